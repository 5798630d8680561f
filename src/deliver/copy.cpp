// Copying a message's bytes from its input into the file in tmp: inside the kernel where the two
// files allow it (copy_file_range, else sendfile), in chunks whose writeback starts while the next
// is copied; through an 8 KB buffer where they do not (a pipe, a file system that refuses both).
// The flush and the close are the caller's.
#include "deliver/deliver.h"
#include "maildir/maildir.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr size_t BUFFER_CHUNK = 8192;
// Bytes asked of one in-kernel call. After each chunk the file's writeback is started, so that
// the disk writes a big message while the rest is copied and the caller's flush has little left
// to wait for; a message smaller than a chunk is copied by one call and left to that flush.
constexpr size_t KERNEL_CHUNK = size_t{4} << 20;

enum class copy_way { file_range, send_file, buffer };

// Adds n bytes to *copied. Returns 0, or -1 with EFBIG when the count would overflow (no file
// system holds that much anyway).
int count_bytes(int64_t *copied, ssize_t n)
{
    if (n > INT64_MAX - *copied) {
        errno = EFBIG;
        return -1;
    }
    *copied += n;
    return 0;
}

// Whether a failed in-kernel copy says only that this pair of files cannot take that way (other
// file systems, a file system without the call, a descriptor kind it does not serve), so that
// the next way is tried; any other errno is the copy's failure.
bool way_refused(int err)
{
    return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP ||
           err == EBADF;
}

// One step of the in-kernel copy. Returns the bytes copied, 0 at the end of the input, or -1.
ssize_t kernel_step(copy_way way, int in_fd, int out_fd)
{
    ssize_t n;
    do {
        if (way == copy_way::file_range)
            n = copy_file_range(in_fd, nullptr, out_fd, nullptr, KERNEL_CHUNK, 0);
        else
            n = sendfile(out_fd, in_fd, nullptr, KERNEL_CHUNK);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Copies from the input's offset as far as the kernel will, advancing both offsets. Returns 0
// when the kernel stopped (the end of the input, or a way this pair refuses, tried before any
// byte of that way), or -1 with errno.
int copy_in_kernel(int in_fd, int out_fd, int64_t *copied)
{
    copy_way way = copy_way::file_range;
    while (way != copy_way::buffer) {
        ssize_t n = kernel_step(way, in_fd, out_fd);
        if (n > 0) {
            if (count_bytes(copied, n) != 0)
                return -1;
            // Only a hint: a write that fails shows again in the caller's flush.
            if (static_cast<size_t>(n) == KERNEL_CHUNK)
                sync_file_range(out_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
            continue;
        }
        if (n == 0)
            return 0;
        if (!way_refused(errno))
            return -1;
        way = way == copy_way::file_range ? copy_way::send_file : copy_way::buffer;
    }
    return 0;
}

} // namespace

int copy_to_end(int in_fd, int out_fd, int64_t *copied)
{
    *copied = 0;
    struct stat st;
    if (fstat(in_fd, &st) == 0 && S_ISREG(st.st_mode) && copy_in_kernel(in_fd, out_fd, copied) != 0)
        return -1;
    // The buffer finishes what the kernel left, and confirms the end it reported: a file system
    // whose in-kernel copy stops short (some answer 0 at once) then still delivers every byte.
    char buf[BUFFER_CHUNK];
    for (;;) {
        ssize_t n = read(in_fd, buf, sizeof buf);
        if (n == 0)
            return 0;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (count_bytes(copied, n) != 0 || write_all(out_fd, buf, static_cast<size_t>(n)) != 0)
            return -1;
    }
}
