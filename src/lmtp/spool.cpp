// The message of one DATA while it arrives: in a memory file up to LMTP_MEMORY_HOLD bytes, then
// moved into an unnamed file in the spool directory (or, for a message that one maildir stores,
// in that maildir's tmp, with its header first), so that a session holds a bounded amount of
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

void spool_direct(message_spool *spool, const std::string &tmp_dir, const std::string &header)
{
    if (access("/proc/self/fd", X_OK) != 0)
        return;
    spool->direct_tmp = tmp_dir;
    spool->header = header;
}

namespace {

// The file on disk in the maildir's tmp, the header and what memory held written into it.
// Returns its descriptor, or -1 (nothing left: the file has no name).
int open_direct(const message_spool *spool)
{
    owned_fd file(open(spool->direct_tmp.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644));
    if (file.fd < 0 || write_all(file.fd, spool->header.data(), spool->header.size()) != 0 ||
        copy_held(spool->fd.fd, file.fd, spool->size) != 0)
        return -1;
    return owned_fd_release(file);
}

// Moves the message held in memory to disk: into the maildir's tmp when asked and possible, else
// into the spool directory. Returns 0, or -1 with errno.
int move_to_disk(message_spool *spool)
{
    owned_fd file;
    if (!spool->direct_tmp.empty()) {
        file = owned_fd(open_direct(spool));
        spool->written = file.fd >= 0;
    }
    if (file.fd < 0) {
        file = owned_fd(open_unnamed(spool->directory));
        if (file.fd < 0)
            return -1;
        if (copy_held(spool->fd.fd, file.fd, spool->size) != 0) {
            int saved = errno;
            owned_fd_close(file);
            errno = saved;
            return -1;
        }
    }
    spool->fd = std::move(file); // the memory file goes with its descriptor
    spool->on_disk = true;
    return 0;
}

// Bytes of the written file after which its writeback is started again: the disk writes the
// message while the rest arrives, and the flush at its end has little left to wait for.
constexpr int64_t WRITEBACK_STEP = int64_t{4} << 20;

} // namespace

int spool_write(message_spool *spool, const char *data, size_t n)
{
    if (n == 0)
        return 0;
    if (!spool->on_disk && spool->size + static_cast<int64_t>(n) > LMTP_MEMORY_HOLD &&
        move_to_disk(spool) != 0)
        return -1;
    if (write_all(spool->fd.fd, data, n) != 0)
        return -1;
    spool->size += static_cast<int64_t>(n);
    // Only a hint: a write that fails shows again in the delivery's flush.
    if (spool->written && spool->size - spool->hinted >= WRITEBACK_STEP) {
        sync_file_range(spool->fd.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        spool->hinted = spool->size;
    }
    return 0;
}
