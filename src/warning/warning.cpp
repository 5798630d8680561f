// The over-quota warning: whether it is due (percentage used, the quotawarn marker), its Date:
// and Message-Id: lines before the template, and its delivery into the maildir holding the quota.
// Quota records, unique names and the move into new are the quota engine's and maildir's.
#include "warning/warning.h"

#include "maildir/maildir.h"
#include "quota/quota.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

namespace {

constexpr size_t HEADER_BUFFER_SIZE = 4096; // the headers, then the template's copy chunks
constexpr char MARKER_BYTE = 'X';           // the marker's one byte; nothing reads it

// Is the quota of root used to at least percentage? The limits come from maildirsize alone.
bool quota_reaches(const std::string &root, int32_t percentage)
{
    quota_handle handle;
    if (quota_open(&handle, root.c_str()) != 0)
        return false;
    int32_t used = quota_percent_used(&handle);
    quota_close(&handle);
    return used >= percentage;
}

// Is the marker missing, or a day old or older? "now - interval" cannot overflow for a current
// time, whereas "mtime + interval" could for a marker with a time far in the future.
bool marker_allows(const std::string &marker_path, time_t now)
{
    struct stat st;
    if (stat(marker_path.c_str(), &st) != 0)
        return errno == ENOENT;
    return st.st_mtime <= now - QUOTA_WARNING_INTERVAL;
}

// Creates or truncates the marker and writes its byte, which sets its modification time to now.
// O_NOFOLLOW: a symbolic link planted at quotawarn must not make the delivery truncate the file
// it points to; such a link counts as a marker that cannot be opened. O_NONBLOCK: a FIFO planted
// there fails at once (no reader) instead of holding the delivery forever. Returns false when the
// marker cannot be opened; a failed write is reported against the template's path.
bool refresh_marker(const std::string &marker_path, const char *template_path)
{
    owned_fd fd(
        open(marker_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, 0644));
    if (fd.fd < 0)
        return false;
    if (write(fd.fd, &MARKER_BYTE, 1) != 1)
        perror(template_path);
    return true;
}

// Writes the Date: and Message-Id: lines for now into buffer; returns their length, 0 when
// they do not fit.
size_t compose_headers(char *buffer, size_t size, time_t now)
{
    static const char DATE_PREFIX[] = "Date: ";
    size_t length = sizeof DATE_PREFIX - 1;
    std::memcpy(buffer, DATE_PREFIX, length);
    format_date_822(now, buffer + length);
    length += std::strlen(buffer + length);
    buffer[length++] = '\n';

    char host[HOST_NAME_BUFFER_SIZE];
    machine_host_name(host);
    int written =
        std::snprintf(buffer + length, size - length, "Message-Id: <%lu.overquota@%-1.256s>\n",
                      static_cast<unsigned long>(now), host);
    if (written < 0 || static_cast<size_t>(written) >= size - length)
        return 0;
    return length + static_cast<size_t>(written);
}

// Copies the template into the stream in chunks of the buffer's size. Returns 0; -1 with errno
// when a read fails (the warning then fails like a failed write: no half message goes out); 1
// when a chunk cannot be written (reported against tmp_path).
int copy_template(int template_fd, FILE *stream, char *buffer, size_t size,
                  const std::string &tmp_path)
{
    for (;;) {
        ssize_t got = read(template_fd, buffer, size);
        if (got == 0)
            return 0;
        if (got < 0)
            return -1;
        if (std::fwrite(buffer, static_cast<size_t>(got), 1, stream) != 1) {
            perror(tmp_path.c_str());
            return 1;
        }
    }
}

// Charges the warning to the quota of root, unless root is the trash folder. A usage line goes
// out only when quota_reserve left the handle open, i.e. when the warning fits.
void record_in_quota(const std::string &root, FILE *stream, int64_t size)
{
    if (std::fseek(stream, 0, SEEK_SET) != 0)
        return;
    if (is_counted_folder(root.c_str()) != 1)
        return;
    quota_handle handle;
    (void)quota_reserve(root.c_str(), &handle, size, 1, nullptr);
    quota_append_close(&handle, size, 1);
}

// Throws away a warning file that failed after its creation.
void discard(maildir_tmpfile &request)
{
    if (!request.tmp_path.empty())
        unlink(request.tmp_path.c_str());
    tmpfile_release(request);
}

// Creates the warning in root's tmp, writes headers and template, charges it to the quota and
// moves it into new. The template descriptor stays with the caller. Returns 0, also after the
// failures that the warning keeps to itself; -1 with errno when the template could not be read.
int deliver_warning(const std::string &root, owned_fd &template_fd, char *buffer,
                    size_t header_length, int64_t announced_size)
{
    maildir_tmpfile request{};
    request.maildir = root.c_str();
    request.announced_size = announced_size;
    request.unique_suffix = "warn";
    request.file_mode = 0644;
    request.retry = 1;
    FILE *stream = tmpfile_open_stream(request);
    if (stream == nullptr) {
        discard(request); // only fdopen failed when a path is left: its empty file goes too
        return 0;
    }
    (void)std::fwrite(buffer, header_length, 1, stream);
    int copied =
        copy_template(template_fd.fd, stream, buffer, HEADER_BUFFER_SIZE, request.tmp_path);
    int read_error = copied < 0 ? errno : 0;
    template_fd = owned_fd(); // read to its end: closed before the slow flush
    // Flushed to disk before its name appears in new, like every message: a crash must not
    // leave a truncated warning under a size tag that promises more.
    if (copied != 0 || std::fflush(stream) != 0 || std::ferror(stream) ||
        fsync(fileno(stream)) != 0) {
        std::fclose(stream);
        discard(request);
        errno = read_error;
        return read_error != 0 ? -1 : 0;
    }
    record_in_quota(root, stream, announced_size);
    (void)std::fclose(stream);
    // A move whose flush failed has taken its name out of new again: the warning fails quietly
    // and leaves nothing behind.
    if (link_or_rename(request.tmp_path.c_str(), request.new_path.c_str()) != 0)
        unlink(request.tmp_path.c_str());
    tmpfile_release(request);
    return 0;
}

// Everything after the template is open: the marker test and refresh, the headers, the size.
// Returns what deliver_warning returns, 0 when it does not get that far.
int warn_with_template(const std::string &root, owned_fd &template_fd, const char *template_path)
{
    std::string marker_path = root + "/quotawarn";
    time_t now = time(nullptr);
    if (!marker_allows(marker_path, now) || !refresh_marker(marker_path, template_path))
        return 0;
    // From here the warning counts as sent for a day, whatever happens below.
    char buffer[HEADER_BUFFER_SIZE];
    size_t header_length = compose_headers(buffer, sizeof buffer, now);
    struct stat st;
    if (header_length == 0 || stat(template_path, &st) != 0)
        return 0;
    // The size tag and the usage line carry headers and template together in a signed 64-bit
    // size; a status that does not allow that is not trusted.
    const auto headers = static_cast<int64_t>(header_length);
    if (st.st_size < 0 || st.st_size > INT64_MAX - headers)
        return 0;
    return deliver_warning(root, template_fd, buffer, header_length, headers + st.st_size);
}

} // namespace

int send_quota_warning(const char *maildir, int32_t percentage)
{
    return send_quota_warning_template(maildir, percentage, QUOTA_WARNING_TEMPLATE);
}

int send_quota_warning_template(const char *maildir, int32_t percentage, const char *template_path)
{
    if (maildir == nullptr || template_path == nullptr)
        return 0;
    try {
        std::string root;
        if (percentage < 0 || quota_root(maildir, &root) != 0)
            return 0;
        if (!quota_reaches(root, percentage))
            return 0;
        owned_fd template_fd(open(template_path, O_RDONLY));
        if (template_fd.fd < 0) {
            // The marker stays as it is, so the next delivery tries again; the failure is told
            // only when the marker would have let the warning out.
            errno_keeper keep;
            return marker_allows(root + "/quotawarn", time(nullptr)) ? -1 : 0;
        }
        return warn_with_template(root, template_fd, template_path);
    } catch (const std::bad_alloc &) {
        // Best-effort: without memory for a path there is simply no warning.
    }
    return 0;
}
