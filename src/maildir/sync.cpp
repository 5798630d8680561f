// Flushing directories to stable storage. The bytes of a file reach the disk through its own
// fsync; its name, and a directory made a moment ago, only through an fsync of the directory that
// holds the entry. Which directory must be flushed when is decided by the callers, with what the
// file system's journal makes of a link (journal_of).
#include "maildir/maildir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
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

namespace {

constexpr long EXT4_MAGIC = 0xEF53;
constexpr long XFS_MAGIC = 0x58465342;
constexpr long BTRFS_MAGIC = 0x9123683E;

// The journal of the ext4 file system on dev, by the kernel's table of the device (filed under
// its kernel name, the last part of /sys/dev/block/<major>:<minor>): its journal_task is the
// journal's thread, or "<none>".
fs_journal ext4_journal(dev_t dev)
{
    char link[64], target[PATH_MAX];
    std::snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(dev), minor(dev));
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return fs_journal::unknown;
    target[n] = '\0';
    const char *slash = std::strrchr(target, '/');
    char table[PATH_MAX + 64];
    std::snprintf(table, sizeof table, "/sys/fs/ext4/%s/journal_task", slash ? slash + 1 : target);
    owned_fd fd(open(table, O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0)
        return fs_journal::unknown;
    char text[16];
    ssize_t got = read(fd.fd, text, sizeof text);
    if (got <= 0)
        return fs_journal::unknown;
    return got >= 6 && std::memcmp(text, "<none>", 6) == 0 ? fs_journal::none : fs_journal::logged;
}

} // namespace

fs_journal journal_of(const char *path)
{
    struct known {
        dev_t dev;
        fs_journal journal;
    };
    static std::mutex lock;
    static known seen[8];
    static size_t seen_count = 0;
    struct stat st;
    if (!path || stat(path, &st) != 0) {
        if (!path)
            errno = EINVAL;
        return fs_journal::unknown;
    }
    errno_keeper keep; // past the stat, errno tells nothing
    {
        std::lock_guard<std::mutex> hold(lock);
        for (size_t i = 0; i < seen_count; ++i)
            if (seen[i].dev == st.st_dev)
                return seen[i].journal;
    }
    struct statfs fs;
    fs_journal journal = fs_journal::unknown;
    if (statfs(path, &fs) == 0) {
        if (fs.f_type == XFS_MAGIC || fs.f_type == BTRFS_MAGIC)
            journal = fs_journal::logged;
        else if (fs.f_type == EXT4_MAGIC)
            journal = ext4_journal(st.st_dev);
    }
    std::lock_guard<std::mutex> hold(lock);
    if (seen_count < std::size(seen))
        seen[seen_count++] = known{st.st_dev, journal};
    return journal;
}
