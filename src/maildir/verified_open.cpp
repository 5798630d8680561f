// Opens that refuse to work through a symbolic link planted at the name, the durable move of a
// finished file into place, and the reading of link texts.
#include "maildir/maildir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace {

// What open_and_verify found when it failed after the open.
enum class verify_failure {
    none,       // the open itself failed, or nothing failed
    check,      // fcntl, fstat or lstat failed: the name may still denote the opened file
    other_file, // the name is a link or denotes another file than the one opened
};

// The steps of open_verified; *failure says how far a failure got.
int open_and_verify(const char *path, int flags, mode_t mode, struct stat *status_out,
                    verify_failure *failure)
{
    *failure = verify_failure::none;
    struct stat own_status;
    struct stat *fd_status = status_out ? status_out : &own_status;
    int open_flags = flags | O_NONBLOCK;
    // Creating through a link planted at the name would create or truncate the file it points
    // to before the comparison below could notice; O_NOFOLLOW makes the open itself refuse.
    if (flags & O_CREAT)
        open_flags |= O_NOFOLLOW;
    owned_fd fd(open(path, open_flags, mode));
    if (fd.fd < 0) {
        if ((flags & O_CREAT) && errno == ELOOP)
            errno = ENOENT;
        return -1;
    }
    // Clear O_NONBLOCK (used only so that opening a FIFO cannot hang); keep O_APPEND.
    struct stat name_status;
    if (fcntl(fd.fd, F_SETFL, flags & O_APPEND) != 0 || fstat(fd.fd, fd_status) != 0 ||
        lstat(path, &name_status) != 0) {
        *failure = verify_failure::check;
        return -1;
    }
    // The name must still denote the opened file: a symbolic link at the name, or a name swapped
    // between the open and the lstat, shows as a different device or inode.
    if (name_status.st_dev != fd_status->st_dev || name_status.st_ino != fd_status->st_ino) {
        *failure = verify_failure::other_file;
        errno = ENOENT;
        return -1;
    }
    return owned_fd_release(fd);
}

} // namespace

int open_verified(const char *path, int flags, mode_t mode, struct stat *status_out)
{
    verify_failure failure;
    return open_and_verify(path, flags, mode, status_out, &failure);
}

int create_verified(const char *path, int flags, mode_t mode, struct stat *status_out)
{
    verify_failure failure;
    int fd = open_and_verify(path, flags | O_CREAT, mode, status_out, &failure);
    // The file just made must not stay behind a failed check. A name shown to denote another
    // file is someone else's now (a link, or a file renamed over it): that one is left alone.
    if (fd < 0 && failure == verify_failure::check) {
        errno_keeper keep;
        unlink(path);
    }
    return fd;
}

std::optional<std::string> read_link_text(const char *path)
{
    try {
        for (size_t size = 256;; size += 256) {
            std::string buf(size, '\0');
            ssize_t n = readlink(path, buf.data(), size);
            if (n < 0)
                return std::nullopt;
            if (static_cast<size_t>(n) < size) {
                buf.resize(static_cast<size_t>(n));
                return buf;
            }
        }
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        perror("malloc");
        return std::nullopt;
    }
}

int open_verified_follow(const char *path, int flags, mode_t mode)
{
    std::optional<std::string> link = read_link_text(path);
    if (!link)
        return open_verified(path, flags, mode);
    try {
        std::string target;
        if (!link->empty() && (*link)[0] == '/') {
            target = *link;
        } else {
            std::string dir(path);
            size_t slash = dir.rfind('/');
            target = slash == std::string::npos ? *link : dir.substr(0, slash + 1) + *link;
        }
        return open_verified(target.c_str(), flags, mode);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

int link_or_rename_unsynced(const char *current_path, const char *final_path, bool *renamed)
{
    *renamed = false;
    if (link(current_path, final_path) == 0)
        return 0;
    if (errno != EXDEV || rename(current_path, final_path) != 0)
        return -1;
    *renamed = true;
    return 0;
}

int link_or_rename(const char *current_path, const char *final_path)
{
    bool renamed = false;
    if (link_or_rename_unsynced(current_path, final_path, &renamed) != 0)
        return -1;
    bool linked = !renamed;
    // The file's bytes were flushed by its writer; its new name is flushed here. A name whose
    // flush failed may not survive a crash, so it is taken back: the caller must not report
    // the file as in place.
    if (sync_parent_directory(final_path) != 0) {
        errno_keeper keep;
        unlink(final_path);
        return -1;
    }
    if (linked)
        unlink(current_path);
    return 0;
}
