// The quota string and the maildirsize file: parsing limits, opening the quota of a maildir
// (climbing out of folders), reading the usage lines, writing and appending lines, closing.
// Deciding whether a delivery fits and rebuilding the file are left to evaluate.cpp and
// recalculate.cpp.
#include "quota/quota.h"
#include "quota_seams.h"

#include "maildir/maildir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// White space of the C library's "C" locale, apart from the newline that ends a line.
bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

// Outcome of reading one number, or one usage line.
enum class reading { numbers, no_numbers, too_large };

// Reads an optional "-" and at least one digit at *p into *value.
reading read_signed(const char **p, int64_t *value)
{
    bool negative = **p == '-';
    if (negative)
        ++*p;
    if (!is_digit(**p))
        return reading::no_numbers;
    return read_decimal64(p, negative, value) == 0 ? reading::numbers : reading::too_large;
}

// Parses one usage line (NUL-terminated) into *size and *count. A line that does not hold two
// numbers adds nothing; neither does one with a number beyond 64 bits, which the caller takes
// as a sign that the file cannot be trusted.
reading parse_usage_line(const char *line, int64_t *size, int64_t *count)
{
    const char *p = line;
    while (is_blank(*p))
        ++p;
    reading first = read_signed(&p, size);
    if (first != reading::numbers)
        return first;
    if (*p == '\0')
        return reading::no_numbers;
    while (is_blank(*p))
        ++p;
    return read_signed(&p, count);
}

// *total plus amount; false (and *total held at the end of the range) when the sum leaves it.
bool add_checked(int64_t *total, int64_t amount)
{
    if (__builtin_add_overflow(*total, amount, total)) {
        *total = amount < 0 ? INT64_MIN : INT64_MAX;
        return false;
    }
    return true;
}

// Reads up to MAILDIRSIZE_READ_LIMIT bytes of fd into buf. Returns the number read, or -1.
ssize_t read_limited(int fd, char *buf)
{
    size_t used = 0;
    while (used < MAILDIRSIZE_READ_LIMIT) {
        ssize_t n = read(fd, buf + used, MAILDIRSIZE_READ_LIMIT - used);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        used += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(used);
}

// Takes the limits line and the usage lines of text (length bytes, NUL-terminated at
// text[length]) into the handle. The lines are cut in place.
void take_lines(quota_handle *handle, char *text, size_t length)
{
    char *end = text + length;
    char *newline = static_cast<char *>(std::memchr(text, '\n', length));
    if (newline)
        *newline = '\0';
    quota_parse(text, &handle->limits);
    // Totals that cannot be right (a number or a sum beyond 64 bits, a negative sum) are not
    // trusted: the next evaluation rebuilds them from a scan.
    bool sound = true;
    quota_pair total;
    for (char *line = newline ? newline + 1 : end; line < end;) {
        newline = static_cast<char *>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
        if (newline)
            *newline = '\0';
        ++handle->usage_lines;
        // NUL bytes are never written: they are an append torn by a crash (the size reached the
        // disk, the bytes did not), and may hide later lines, so the file is rebuilt.
        const char *line_end = newline ? newline : end;
        if (std::memchr(line, '\0', static_cast<size_t>(line_end - line)))
            sound = false;
        int64_t size = 0, count = 0;
        reading read = parse_usage_line(line, &size, &count);
        if (read == reading::numbers) {
            // Both sums are made, so that a failure of the first does not skip the second.
            bool size_fits = add_checked(&total.msg_bytes, size);
            bool count_fits = add_checked(&total.msg_count, count);
            sound = sound && size_fits && count_fits;
        } else if (read == reading::too_large) {
            sound = false;
        }
        line = newline ? newline + 1 : end;
    }
    handle->usage = total;
    if (!sound || total.msg_bytes < 0 || total.msg_count < 0)
        handle->recalc_needed = 1;
}

// Reads the opened maildirsize into the handle. Returns 0, or -1 with the errno of read or fstat.
int read_maildirsize(quota_handle *handle)
{
    char buf[MAILDIRSIZE_READ_LIMIT + 1];
    ssize_t got = read_limited(handle->descriptor.fd, buf);
    if (got < 0 || fstat(handle->descriptor.fd, &handle->file_status) != 0)
        return -1;
    size_t length = static_cast<size_t>(got);
    if (length == MAILDIRSIZE_READ_LIMIT) {
        // Too large to be read: keep the limits of its first line and have it rebuilt.
        buf[MAILDIRSIZE_READ_LIMIT - 1] = '\0';
        if (char *newline = std::strchr(buf, '\n'))
            *newline = '\0';
        quota_parse(buf, &handle->limits);
        handle->recalc_needed = 1;
        return 0;
    }
    buf[length] = '\0';
    take_lines(handle, buf, length);
    return 0;
}

// The procedure shared by quota_open (quota_string null) and quota_open_override.
int open_quota(quota_handle *handle, const char *maildir, const char *quota_string)
{
    *handle = quota_handle{};
    if (!maildir) {
        errno = EINVAL;
        return -1;
    }
    try {
        if (quota_root(maildir, &handle->root_path) != 0) {
            *handle = quota_handle{};
            return -1;
        }
        handle->maildirsize_path = handle->root_path + "/maildirsize";
    } catch (const std::bad_alloc &) {
        *handle = quota_handle{};
        errno = ENOMEM;
        return -1;
    }
    if (quota_string) {
        // Without /dev/null the limits of the string cannot be written: not a maildir without
        // quota.
        handle->descriptor = owned_fd(open("/dev/null", O_RDWR));
        if (handle->descriptor.fd < 0) {
            errno_keeper keep;
            *handle = quota_handle{};
            return -1;
        }
    } else {
        struct stat st;
        handle->descriptor = owned_fd(quota_open_in_place(handle->maildirsize_path.c_str(), &st));
        // A FIFO or device planted at the name would hold the delivery in its first read.
        if (handle->descriptor.fd >= 0 && !S_ISREG(st.st_mode))
            handle->descriptor = owned_fd();
        // Without a descriptor to spare the file is not missing: there is a quota, unread.
        if (handle->descriptor.fd < 0 && is_resource_error(errno)) {
            errno_keeper keep;
            *handle = quota_handle{};
            return -1;
        }
    }
    if (handle->descriptor.fd < 0)
        return 0; // no usable maildirsize: the maildir has no quota
    if (quota_string) {
        quota_parse(quota_string, &handle->limits);
        if (handle->limits.msg_bytes != 0 || handle->limits.msg_count != 0) {
            handle->recalc_needed = 1;
            return 0;
        }
        *handle = quota_handle{};
        errno = EINVAL;
        return -1;
    }
    if (read_maildirsize(handle) != 0) {
        *handle = quota_handle{}; // the descriptor is closed with errno kept
        return -1;
    }
    return 0;
}

// True when path names the file whose status is given (same device and inode).
bool names_file(const char *path, const struct stat &status)
{
    struct stat st;
    return stat(path, &st) == 0 && st.st_dev == status.st_dev && st.st_ino == status.st_ino;
}

} // namespace

int quota_open_in_place(const char *path, struct stat *st)
{
    for (int attempt = 1;; ++attempt) {
        int fd = open_verified(path, O_RDWR | O_APPEND, 0, st);
        if (fd >= 0 || (errno != ENOENT && errno != ESTALE) || attempt == QUOTA_OPEN_ATTEMPTS)
            return fd;
        if (errno == ESTALE)
            continue;
        struct stat now;
        if (lstat(path, &now) != 0 || !S_ISREG(now.st_mode)) {
            errno = ENOENT;
            return -1;
        }
    }
}

int quota_parse(const char *text, quota_pair *pair, std::string *dropped)
{
    *pair = quota_pair{};
    if (!text || !*text)
        return 0;
    int count = 0;
    for (const char *p = text; *p;) {
        if (!is_digit(*p)) {
            ++p;
            continue;
        }
        const char *start = p;
        int64_t value = 0;
        // A number beyond 64 bits is dropped as unreadable: a limit that silently became
        // smaller or larger than written would be worse than no limit from it.
        bool fits = read_decimal64(&p, false, &value) == 0;
        if (fits && *p == 'S') {
            pair->msg_bytes = value;
        } else if (fits && *p == 'C') {
            pair->msg_count = value;
        } else {
            ++count;
            if (dropped) {
                if (!dropped->empty())
                    dropped->append(", ");
                bool letter = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z');
                dropped->append(start, static_cast<size_t>(p - start) + (letter ? 1 : 0));
            }
        }
    }
    return count;
}

int quota_read_limits_line(const char *maildir, std::string *line)
{
    line->clear();
    std::string path;
    if (quota_root(maildir, &path) != 0)
        return -1;
    try {
        path += "/maildirsize";
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
    // Read-only and without waiting: a FIFO planted at the name would hold the open otherwise.
    struct stat st;
    owned_fd fd(open_verified(path.c_str(), O_RDONLY | O_NONBLOCK, 0, &st));
    if (fd.fd < 0)
        return is_resource_error(errno) ? -1 : 0;
    if (!S_ISREG(st.st_mode))
        return 0;
    char buf[MAILDIRSIZE_READ_LIMIT];
    ssize_t got = read_limited(fd.fd, buf);
    if (got < 0)
        return -1;
    size_t length = static_cast<size_t>(got);
    if (const void *newline = std::memchr(buf, '\n', length))
        length = static_cast<size_t>(static_cast<const char *>(newline) - buf);
    try {
        line->assign(buf, length);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

int quota_root(const char *path, std::string *root)
{
    try {
        std::string climbed(path);
        for (int level = 0; level <= QUOTA_ROOT_CLIMB_LIMIT; ++level) {
            struct stat st;
            if (stat((climbed + "/maildirfolder").c_str(), &st) != 0) {
                *root = std::move(climbed);
                return 0;
            }
            climbed += "/..";
        }
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
    errno = ELOOP;
    return -1;
}

quota_absence quota_absence_of(const quota_handle *handle)
{
    if (handle->descriptor.fd >= 0)
        return quota_absence::none;
    struct stat st;
    if (lstat(handle->maildirsize_path.c_str(), &st) == 0)
        return quota_absence::unusable_file;
    return quota_absence::no_file;
}

int quota_open(quota_handle *handle, const char *maildir)
{
    return open_quota(handle, maildir, nullptr);
}

int quota_open_override(quota_handle *handle, const char *maildir, const char *quota_string)
{
    return open_quota(handle, maildir, quota_string ? quota_string : "");
}

int quota_write_lines(const quota_handle *handle, int descriptor, int64_t size, int64_t count,
                      bool with_limits_line)
{
    // Longest text: "9223372036854775807S,9223372036854775807C\n" (42 bytes) and a usage line of
    // two 20-character numbers (42 bytes).
    char text[96];
    size_t used = 0;
    char number[FORMAT_LONG_SIZE];
    if (with_limits_line) {
        if (handle->limits.msg_bytes > 0) {
            used +=
                static_cast<size_t>(std::snprintf(text + used, sizeof text - used, "%sS",
                                                  format_long(handle->limits.msg_bytes, number)));
        }
        if (handle->limits.msg_count > 0) {
            used += static_cast<size_t>(
                std::snprintf(text + used, sizeof text - used, "%s%sC", used ? "," : "",
                              format_long(handle->limits.msg_count, number)));
        }
        text[used++] = '\n';
    }
    used += static_cast<size_t>(
        std::snprintf(text + used, sizeof text - used, "%12s ", format_long(size, number)));
    used += static_cast<size_t>(
        std::snprintf(text + used, sizeof text - used, "%12s\n", format_long(count, number)));

    // One write carries the whole text, so that concurrent appends never interleave inside a line.
    return write_all(descriptor, text, used);
}

void quota_hold_in_place(quota_handle *handle)
{
    handle->held = false;
    handle->raced = false;
    struct stat status;
    if (handle->descriptor.fd < 0 || fstat(handle->descriptor.fd, &status) != 0)
        return;
    if (!names_file(handle->maildirsize_path.c_str(), status)) {
        owned_fd in_place(quota_open_in_place(handle->maildirsize_path.c_str(), &status));
        if (in_place.fd < 0 || !S_ISREG(status.st_mode))
            return;
        handle->descriptor = std::move(in_place);
    }
    handle->held = true;
    handle->held_device = status.st_dev;
    handle->held_inode = status.st_ino;
}

void quota_note_moved(quota_handle *handle)
{
    if (!handle->held)
        return;
    struct stat st;
    handle->raced = stat(handle->maildirsize_path.c_str(), &st) != 0 ||
                    st.st_dev != handle->held_device || st.st_ino != handle->held_inode;
}

int quota_append(quota_handle *handle, int64_t size, int64_t count)
{
    if (handle->descriptor.fd < 0)
        return 0;
    if (handle->held && handle->raced) {
        // Whether the rebuild renamed in during the move counted the message cannot be told: a
        // rebuild now, after the move, counts it once. It keeps the limits of the file in place.
        quota_handle fresh;
        if (quota_open(&fresh, handle->root_path.c_str()) != 0)
            return -1;
        int err = EAGAIN;
        for (int attempt = 0;
             fresh.descriptor.fd >= 0 && err == EAGAIN && attempt < QUOTA_RESERVE_ATTEMPTS;
             ++attempt)
            // A rebuild of its own, never another's: only a scan from this host after the move
            // is sure to see the message, where another host's listing may show it late.
            err = quota_recalculate(&fresh) == 0 ? 0 : errno;
        quota_close(&fresh);
        errno = err;
        return err == 0 ? 0 : -1;
    }
    if (handle->held)
        return quota_write_lines(handle, handle->descriptor.fd, size, count, false);
    // A rebuild of another process may have renamed a new file into place since this one was
    // opened: a line appended to the old one would be lost, so it goes to the file in place.
    struct stat status;
    if (fstat(handle->descriptor.fd, &status) == 0 && S_ISREG(status.st_mode) &&
        !names_file(handle->maildirsize_path.c_str(), status)) {
        owned_fd in_place(quota_open_in_place(handle->maildirsize_path.c_str(), &status));
        if (in_place.fd >= 0 && S_ISREG(status.st_mode))
            return quota_write_lines(handle, in_place.fd, size, count, false);
    }
    return quota_write_lines(handle, handle->descriptor.fd, size, count, false);
}

int quota_adopt_replacement(quota_handle *handle)
{
    struct stat status;
    if (handle->descriptor.fd < 0 || fstat(handle->descriptor.fd, &status) != 0 ||
        !S_ISREG(status.st_mode) || names_file(handle->maildirsize_path.c_str(), status))
        return 0;
    quota_handle fresh;
    if (quota_open(&fresh, handle->root_path.c_str()) != 0 || fresh.descriptor.fd < 0 ||
        fresh.limits.msg_bytes != handle->limits.msg_bytes ||
        fresh.limits.msg_count != handle->limits.msg_count)
        return 0;
    fresh.replaced = handle->replaced;
    *handle = std::move(fresh);
    return 1;
}

int quota_append_close(quota_handle *handle, int64_t size, int64_t count)
{
    quota_append(handle, size, count);
    return quota_close(handle);
}

int quota_commit_change(quota_handle *handle, int64_t size, int64_t count)
{
    if (count < 0)
        return count < INT_MIN ? INT_MIN : static_cast<int>(count);
    return quota_append_close(handle, size, count);
}

int quota_close(quota_handle *handle)
{
    owned_fd fd = std::move(handle->descriptor);
    *handle = quota_handle{};
    if (fd.fd < 0)
        return -1;
    return owned_fd_close(fd);
}
