// Flushing directories to stable storage. The bytes of a file reach the disk through its own
// fsync; its name, and a directory made a moment ago, only through an fsync of the directory that
// holds the entry. Which directory must be flushed when is decided by the callers.
#include "maildir/maildir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string_view>

int sync_directory(const char *path)
{
    if (!path || !*path) {
        errno = EINVAL;
        return -1;
    }
    owned_fd dir(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0)
        return -1;
    if (fsync(dir.fd) != 0)
        return -1;
    return owned_fd_close(dir);
}

int sync_parent_directory(const char *path)
{
    if (!path || !*path) {
        errno = EINVAL;
        return -1;
    }
    // Trailing slashes name the same entry: "a/b/" lives in "a".
    std::string_view entry(path);
    while (entry.size() > 1 && entry.back() == '/')
        entry.remove_suffix(1);
    size_t slash = entry.rfind('/');
    if (slash == std::string_view::npos)
        return sync_directory(".");
    try {
        std::string parent(entry.substr(0, slash == 0 ? 1 : slash));
        return sync_directory(parent.c_str());
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}
