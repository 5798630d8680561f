// Delivery of one message into a maildir: the file in tmp, the unbuffered copy, the flush to
// stable storage, the size tag of the final name, the quota check of a size learned while copying,
// and the durable move into new; and the two roads of the command around it. Every failure removes
// the file in tmp and is handed back as a result.
#include "deliver/deliver.h"
#include "maildir/maildir.h"
#include "quota/quota.h"
#include "warning/warning.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <utility>

namespace {

constexpr size_t COPY_CHUNK = 8192;
constexpr const char *OVER_QUOTA_TEXT = "Mail quota exceeded.\n";

// The text of a failure as perror would print it: "subject: text of errno\n".
void set_failure_text(delivery_result *result, const char *subject, int error)
{
    try {
        result->text.assign(subject).append(": ").append(std::strerror(error)).append("\n");
    } catch (const std::bad_alloc &) {
        result->text.clear();
    }
}

// Reports a failure: status, errno, and the text perror would print for subject. Returns status.
int delivery_fail(delivery_result *result, int status, const char *subject)
{
    int error = errno;
    *result = delivery_result{};
    result->status = status;
    result->error = error;
    result->stream = delivery_stream::standard_error;
    set_failure_text(result, subject, error);
    return status;
}

// Reports the refusal of the quota on standard output. Returns status.
int delivery_over_quota(delivery_result *result, int status)
{
    *result = delivery_result{};
    result->status = status;
    result->stream = delivery_stream::standard_output;
    try {
        result->text = OVER_QUOTA_TEXT;
    } catch (const std::bad_alloc &) {
        result->text.clear();
    }
    return status;
}

// A quota that could not be evaluated (its rebuild failed: no room, no descriptors, a failed
// write or rename; or maildirsize could not be opened for want of resources) is no verdict on
// the message: a temporary failure with the cause, so that the MTA keeps the message and tries
// again, never a bounce as "Mail quota exceeded.". err is the errno of quota_reserve.
int delivery_quota_failed(delivery_result *result, const char *maildir, int err)
{
    bool rebuild = err == EIO && quota_last_rebuild_error() != 0;
    std::string subject;
    try {
        subject.assign(maildir).append(rebuild ? ": cannot rebuild maildirsize"
                                               : ": cannot open maildirsize");
    } catch (const std::bad_alloc &) {
        subject.clear();
    }
    errno = rebuild ? quota_last_rebuild_error() : err;
    return delivery_fail(result, EXIT_TEMP_FAILURE, subject.c_str());
}

// Removes the file in tmp (keeping errno) and reports the failure of its path.
int fail_with_tmpfile(const maildir_tmpfile &request, int status, delivery_result *result)
{
    {
        errno_keeper keep;
        unlink(request.tmp_path.c_str());
    }
    return delivery_fail(result, status, request.tmp_path.c_str());
}

// Creates the file in tmp; with create set, a missing maildir is created once and the creation
// tried again. Returns the descriptor, or -1 with the failure (75) reported in *result.
int create_tmpfile(maildir_tmpfile &request, const char *maildir, int create,
                   delivery_result *result)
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
        delivery_fail(result, EXIT_TEMP_FAILURE, maildir);
        return -1;
    }
}

// Copies the request's header and then the input into the file in tmp and makes it durable: the
// bytes reach the disk (fsync) and the close succeeds before the message may be reported as
// delivered. Closes fd on every path. Returns 0 with the bytes copied in *copied, or -1 with errno
// of the read, write, flush or close.
int copy_message(const delivery_request &request, owned_fd fd, int64_t *copied)
{
    char buf[COPY_CHUNK];
    *copied = 0;
    if (request.header_size > 0) {
        if (write_all(fd.fd, request.header, request.header_size) != 0)
            return -1;
        *copied = static_cast<int64_t>(request.header_size);
    }
    int input_fd = request.input_fd;
    for (;;) {
        ssize_t n = read(input_fd, buf, sizeof buf);
        if (n == 0)
            break;
        if (n < 0)
            return -1;
        // The count of bytes must never overflow; no file system holds that much anyway.
        if (n > INT64_MAX - *copied) {
            errno = EFBIG;
            return -1;
        }
        if (write_all(fd.fd, buf, static_cast<size_t>(n)) != 0)
            return -1;
        *copied += n;
    }
    if (fsync(fd.fd) != 0)
        return -1;
    return owned_fd_close(fd);
}

// Gives new_path the size tag of the bytes actually stored, replacing the announced one.
// Returns 0, or -1 with ENOMEM.
int correct_size_tag(maildir_tmpfile &request, int64_t announced_size, int64_t copied)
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
        return 0;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

// Checks and records the quota of a size learned while copying. The road of a known size records
// the announced message with a count of 1 after this returns, so the correction carries a count
// of 0: the message is counted once. Returns 0, or -1 when the quota refuses it.
int charge_correction(const delivery_request &request, int64_t copied)
{
    int64_t change = copied - request.announced_size; // both lie in 0..INT64_MAX
    int64_t count = request.announced_size == 0 ? 1 : 0;
    quota_handle handle;
    if (quota_reserve(request.maildir, &handle, change, count, request.quota_string) != 0)
        return -1;
    quota_append_close(&handle, change, count);
    return 0;
}

// Sends the over-quota warning when one was asked for. Returns 0, or the errno that says why a
// warning that was due could not read its template.
int warn(const delivery_request &request)
{
    if (request.percentage < 0 || send_quota_warning(request.maildir, request.percentage) == 0)
        return 0;
    return errno != 0 ? errno : EIO;
}

// The two roads of deliver_input, without its notices.
int deliver_by_road(const delivery_request &request, delivery_result *result)
{
    delivery_request known = request;
    known.announced_size = 0;
    struct stat st;
    if (fstat(request.input_fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
        return deliver_message(known, result);
    known.announced_size = st.st_size + static_cast<int64_t>(request.header_size);
    if (!is_counted_folder(request.maildir))
        return deliver_message(known, result);

    quota_handle handle;
    if (quota_reserve(request.maildir, &handle, known.announced_size, 1, request.quota_string) !=
        0) {
        if (errno != ENOSPC)
            return delivery_quota_failed(result, request.maildir, errno);
        int template_error = warn(request);
        delivery_over_quota(result, EXIT_OVER_QUOTA);
        result->warning_template_error = template_error;
        return EXIT_OVER_QUOTA;
    }
    // A failed delivery records nothing; the reservation's descriptor is released all the same.
    if (deliver_message(known, result) != EXIT_DELIVERED) {
        quota_close(&handle);
        return result->status;
    }
    quota_append_close(&handle, known.announced_size, 1);
    return EXIT_DELIVERED;
}

} // namespace

int deliver_message(const delivery_request &request, delivery_result *result)
{
    maildir_tmpfile tmp{};
    tmp.maildir = request.maildir;
    tmp.announced_size = request.announced_size;
    tmp.unique_suffix = request.unique_suffix;
    tmp.file_mode = 0644;
    tmp.retry = 1;

    owned_fd fd(create_tmpfile(tmp, request.maildir, request.create, result));
    if (fd.fd < 0)
        return result->status;
    int64_t copied = 0;
    if (copy_message(request, std::move(fd), &copied) != 0)
        return fail_with_tmpfile(tmp, EXIT_IO_ERROR, result);

    if (copied != request.announced_size) {
        if (correct_size_tag(tmp, request.announced_size, copied) != 0)
            return fail_with_tmpfile(tmp, EXIT_NO_MEMORY, result);
        if (is_counted_folder(request.maildir) && charge_correction(request, copied) != 0) {
            int err = errno;
            unlink(tmp.tmp_path.c_str());
            if (err != ENOSPC)
                return delivery_quota_failed(result, request.maildir, err);
            return delivery_over_quota(result, EXIT_TEMP_FAILURE);
        }
    }

    // Delivered means the name in new is on disk: a move whose flush failed is a failure (the
    // name is out of new again), so that the sender keeps the message and tries later.
    if (link_or_rename(tmp.tmp_path.c_str(), tmp.new_path.c_str()) != 0)
        return fail_with_tmpfile(tmp, EXIT_IO_ERROR, result);
    tmpfile_release(tmp);

    int template_error = warn(request);
    *result = delivery_result{};
    result->copied = copied;
    result->warning_template_error = template_error;
    return EXIT_DELIVERED;
}

int deliver_input(const delivery_request &request, delivery_result *result)
{
    int status = deliver_by_road(request, result);
    quota_pair limits;
    result->quota_string_dropped = quota_parse(request.quota_string, &limits);
    return status;
}
