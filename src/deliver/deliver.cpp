// Delivery of one message into a maildir: the file in tmp, the unbuffered copy, the flush to
// stable storage, the size tag of the final name, the quota check of a size learned while copying,
// and the move into new. Every failure removes the file in tmp and ends the process here.
#include "deliver/deliver.h"
#include "maildir/maildir.h"
#include "quota/quota.h"
#include "warning/warning.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

namespace {

constexpr size_t COPY_CHUNK = 8192;

// Removes the file in tmp, prints its path with the errno of the failure, and exits.
[[noreturn]] void fail_with_tmpfile(const maildir_tmpfile &request, int status)
{
    int saved = errno;
    unlink(request.tmp_path.c_str());
    errno = saved;
    std::perror(request.tmp_path.c_str());
    std::exit(status);
}

// Creates the file in tmp; with create set, a missing maildir is created once and the creation
// tried again. Exits with 75 when no file can be made.
int create_tmpfile(maildir_tmpfile &request, const char *maildir, int create)
{
    for (;;) {
        int fd = tmpfile_create(request);
        if (fd >= 0)
            return fd;
        if (errno == ENOENT && create) {
            create = 0;
            if (maildir_create(maildir) == 0)
                continue;
        }
        std::perror(maildir);
        std::exit(EXIT_TEMP_FAILURE);
    }
}

// Writes all n bytes, completing partial writes. Returns 0, or -1 with errno.
int write_all(int fd, const char *buf, size_t n)
{
    while (n > 0) {
        ssize_t done = write(fd, buf, n);
        if (done < 0)
            return -1;
        buf += done;
        n -= static_cast<size_t>(done);
    }
    return 0;
}

// Copies input into the file in tmp and makes it durable: the bytes reach the disk (fsync) and
// the close succeeds before the message may be reported as delivered. Returns the bytes copied;
// exits with 74 on any read, write, flush or close failure.
int32_t copy_message(int input_fd, int fd, const maildir_tmpfile &request)
{
    static char buf[COPY_CHUNK];
    int32_t copied = 0;
    for (;;) {
        ssize_t n = read(input_fd, buf, sizeof buf);
        if (n == 0)
            break;
        if (n < 0) {
            int saved = errno;
            close(fd);
            errno = saved;
            fail_with_tmpfile(request, EXIT_IO_ERROR);
        }
        // Sizes are signed 32-bit: a message that would pass that cannot carry a true tag.
        bool too_large = n > INT32_MAX - copied;
        if (too_large)
            errno = EFBIG;
        if (too_large || write_all(fd, buf, static_cast<size_t>(n)) != 0) {
            int saved = errno;
            close(fd);
            errno = saved;
            fail_with_tmpfile(request, EXIT_IO_ERROR);
        }
        copied += static_cast<int32_t>(n);
    }
    if (fsync(fd) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        fail_with_tmpfile(request, EXIT_IO_ERROR);
    }
    if (close(fd) != 0)
        fail_with_tmpfile(request, EXIT_IO_ERROR);
    return copied;
}

// Gives new_path the size tag of the bytes actually stored, replacing the announced one.
void correct_size_tag(maildir_tmpfile &request, int32_t announced_size, int32_t copied)
{
    try {
        std::string name = request.new_path;
        if (announced_size != 0) {
            size_t comma = name.rfind(',');
            if (comma != std::string::npos)
                name.resize(comma);
        }
        char digits[FORMAT_LONG_SIZE];
        name.append(",S=").append(format_long(copied, digits));
        request.new_path = std::move(name);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        fail_with_tmpfile(request, EXIT_NO_MEMORY);
    }
}

} // namespace

int32_t deliver_message(int input_fd, const char *maildir, int32_t announced_size, int create,
                        int32_t percentage, const char *unique_suffix, const char *quota_string)
{
    maildir_tmpfile request{};
    request.maildir = maildir;
    request.announced_size = static_cast<uint32_t>(announced_size);
    request.unique_suffix = unique_suffix;
    request.file_mode = 0644;
    request.retry = 1;

    int fd = create_tmpfile(request, maildir, create);
    int32_t copied = copy_message(input_fd, fd, request);

    if (copied != announced_size) {
        correct_size_tag(request, announced_size, copied);
        if (is_counted_folder(maildir)) {
            // The driver records an announced message with a count of 1 after this returns, so
            // the correction carries a count of 0: the message is counted once.
            int32_t change = static_cast<int32_t>(static_cast<uint32_t>(copied) -
                                                  static_cast<uint32_t>(announced_size));
            int32_t count = announced_size == 0 ? 1 : 0;
            quota_handle handle;
            if (quota_reserve(maildir, &handle, change, count, quota_string) != 0) {
                unlink(request.tmp_path.c_str());
                std::puts("Mail quota exceeded.");
                std::exit(EXIT_TEMP_FAILURE);
            }
            quota_append_close(&handle, change, count);
        }
    }

    if (link_or_rename(request.tmp_path.c_str(), request.new_path.c_str()) != 0)
        fail_with_tmpfile(request, EXIT_IO_ERROR);
    tmpfile_release(request);

    if (percentage >= 0)
        send_quota_warning(maildir, percentage);
    return copied;
}
