// The message of one DATA while it arrives: in a memory file up to LMTP_MEMORY_HOLD bytes, then
// moved into an unnamed file in the spool directory, so that a session holds a bounded amount of
// memory whatever the message's size, and nothing it spools can outlive it.
#include "lmtp/lmtp.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace {

// An unnamed file in directory: O_TMPFILE where the file system has it; elsewhere a new name,
// taken exclusively and removed at once, so that only a crash in between can leave it.
int open_unnamed(const std::string &directory)
{
    int fd = open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return fd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        std::string name = directory + "/.maildir-lmtpd." + std::to_string(getpid()) + "." +
                           std::to_string(now.tv_nsec) + "." + std::to_string(attempt);
        fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd >= 0 && unlink(name.c_str()) != 0) {
            int saved = errno;
            close(fd);
            errno = saved;
            return -1;
        }
        return fd;
    }
    errno = EEXIST;
    return -1;
}

// Copies the n bytes of from (read from its start) to the end of to. Returns 0, or -1 with errno.
int copy_held(int from, int to, int64_t n)
{
    char buf[65536];
    int64_t off = 0;
    while (off < n) {
        size_t want =
            n - off < static_cast<int64_t>(sizeof buf) ? static_cast<size_t>(n - off) : sizeof buf;
        ssize_t got = pread(from, buf, want, off);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got == 0)
                errno = EIO;
            return -1;
        }
        if (write_all(to, buf, static_cast<size_t>(got)) != 0)
            return -1;
        off += got;
    }
    return 0;
}

} // namespace

int spool_open(message_spool *spool, const std::string &directory)
{
    *spool = message_spool{};
    spool->directory = directory;
    spool->fd = owned_fd(memfd_create("lmtp-message", MFD_CLOEXEC));
    return spool->fd.fd < 0 ? -1 : 0;
}

int spool_write(message_spool *spool, const char *data, size_t n)
{
    if (n == 0)
        return 0;
    if (!spool->on_disk && spool->size + static_cast<int64_t>(n) > LMTP_MEMORY_HOLD) {
        owned_fd file(open_unnamed(spool->directory));
        if (file.fd < 0)
            return -1;
        if (copy_held(spool->fd.fd, file.fd, spool->size) != 0) {
            int saved = errno;
            owned_fd_close(file);
            errno = saved;
            return -1;
        }
        spool->fd = std::move(file); // the memory file goes with its descriptor
        spool->on_disk = true;
    }
    if (write_all(spool->fd.fd, data, n) != 0)
        return -1;
    spool->size += static_cast<int64_t>(n);
    return 0;
}
