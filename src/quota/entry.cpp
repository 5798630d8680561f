// The quota operations that the rest of the system calls: the reservation before a message is
// committed (applying a quota string from the command line), setting limits, forcing a rebuild,
// recording changes made outside a delivery, and the reports of the administration command.
// Reading and evaluating are left to the others.
#include "quota/quota.h"
#include "quota_seams.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

namespace {

// Evaluates the change, again while the maildir changes under the rebuild (EAGAIN), at most
// QUOTA_RESERVE_ATTEMPTS times; *attempts counts the evaluations. Returns 0, or the errno of the
// last evaluation (ENOSPC, EIO, or EAGAIN when the attempts ran out).
int evaluate_retrying(quota_handle *handle, int64_t size, int64_t count, int32_t *percent,
                      int *attempts)
{
    int err = EAGAIN;
    while (err == EAGAIN && *attempts < QUOTA_RESERVE_ATTEMPTS) {
        ++*attempts;
        err = quota_evaluate(handle, size, count, percent) == 0 ? 0 : errno;
    }
    return err;
}

// The maildir kept changing under every rebuild: deliveries of the same moment were moving
// their messages in. The totals of the last scan are no worse than those of any later one, so
// they decide: a message that fits them goes in with its usage line (appended to the file that
// scan wrote), one that does not is over quota. Letting it in uncounted would let every delivery
// of a busy moment past a full quota.
bool fits_last_scan(const quota_handle *handle, int64_t size, int64_t count)
{
    quota_pair usage;
    if (__builtin_add_overflow(handle->usage.msg_bytes, size, &usage.msg_bytes) ||
        __builtin_add_overflow(handle->usage.msg_count, count, &usage.msg_count))
        return false;
    return quota_compare(&usage, &handle->limits, nullptr) == 0;
}

// Copies what an administrator is shown out of an evaluated handle.
void fill_report(const quota_handle &handle, int32_t percent, int err, quota_report *report)
{
    report->root_path = handle.root_path;
    report->absence = quota_absence_of(&handle);
    if (report->absence != quota_absence::none)
        return;
    report->limits = handle.limits;
    report->usage = handle.usage;
    report->usage_lines = handle.usage_lines;
    report->percent = percent;
    report->over_quota = err == ENOSPC;
    report->replaced = handle.replaced;
    // After a rebuild the file in place is the new descriptor's, not the one read at open.
    struct stat status = handle.file_status;
    if (handle.replaced)
        fstat(handle.descriptor.fd, &status);
    // The clock that stamps files can run a tick ahead of time(): a file just written would show
    // an age of -1 second.
    int64_t age = static_cast<int64_t>(time(nullptr)) - static_cast<int64_t>(status.st_mtime);
    report->file_age = age < 0 ? 0 : age;
}

// Gives a handle without a descriptor the maildirsize of quota_string's limits (wanted): the
// first one, made by one creator among the deliveries of the same moment (the others read what
// it wrote), or, in place of a maildirsize that cannot be opened for update (a link, a FIFO, no
// permission), a new one renamed over it. Returns 0 after the quota was opened again (the handle
// may still lack a descriptor); -1 with errno: EIO when the file could not be made
// (quota_last_rebuild_error says why), or the errno of lstat or of the open.
int give_maildirsize(const char *maildir, quota_handle *handle, const quota_pair &wanted,
                     const char *quota_string)
{
    struct stat st;
    if (lstat(handle->maildirsize_path.c_str(), &st) == 0) {
        // Another delivery's creation may have put it in place since the open found none: it is
        // read, not rebuilt over, which would drop the lines written to it in the meantime.
        if (quota_open(handle, maildir) != 0)
            return -1;
        if (handle->descriptor.fd >= 0)
            return 0;
        if (quota_set_limits(maildir, quota_string) != 0)
            return -1;
    } else if (errno != ENOENT) {
        return -1;
    } else {
        handle->limits = wanted;
        // A scan that saw the maildir change leaves the new file in place with recalc_needed
        // set, and the evaluation rebuilds it.
        if (quota_create(handle) == 0 || errno == EAGAIN)
            return 0;
        if (errno != EEXIST)
            return -1;
    }
    return quota_open(handle, maildir);
}

// Applies the limits of quota_string to the opened handle: creates maildirsize from them when
// there is none, or replaces differing stored limits and asks for a rebuild. A string without a
// positive limit changes nothing. Returns 0, or -1 with errno when the quota of the string could
// not be put in force (see give_maildirsize; EIO also when every attempt left no usable file):
// a message let in then would escape the limits the caller asked for.
int apply_quota_string(const char *maildir, quota_handle *handle, const char *quota_string)
{
    quota_pair wanted;
    quota_parse(quota_string, &wanted);
    if (wanted.msg_bytes <= 0 && wanted.msg_count <= 0)
        return 0;
    for (int attempt = 0; handle->descriptor.fd < 0; ++attempt) {
        if (attempt == QUOTA_CREATE_ATTEMPTS) {
            errno = EIO;
            return -1;
        }
        if (give_maildirsize(maildir, handle, wanted, quota_string) != 0)
            return -1;
    }
    if (wanted.msg_bytes != handle->limits.msg_bytes ||
        wanted.msg_count != handle->limits.msg_count) {
        handle->limits = wanted;
        handle->recalc_needed = 1;
    }
    return 0;
}

} // namespace

int quota_reserve(const char *maildir, quota_handle *handle, int64_t size, int64_t count,
                  const char *quota_string)
{
    if (quota_open(handle, maildir) != 0) {
        if (is_resource_error(errno))
            return -1; // a quota that could not be read for want of resources is no verdict
        handle->descriptor = owned_fd(); // a quota that cannot be opened is no quota
    }
    if (quota_string && apply_quota_string(maildir, handle, quota_string) != 0) {
        errno_keeper keep;
        quota_close(handle);
        return -1;
    }
    if (handle->descriptor.fd < 0)
        return 0;
    int32_t percent = 0;
    int attempts = 0;
    int err = evaluate_retrying(handle, size, count, &percent, &attempts);
    if (err == EAGAIN && fits_last_scan(handle, size, count))
        return 0;
    if (err == 0)
        return 0;
    quota_close(handle);
    errno = err == EAGAIN ? ENOSPC : err;
    return -1;
}

int quota_set_limits(const char *maildir, const char *quota_string)
{
    quota_handle handle;
    if (quota_open_override(&handle, maildir, quota_string) != 0)
        return -1;
    quota_check(&handle, 0, 0); // rebuilds maildirsize with the new limits line
    int replaced = handle.replaced;
    int err = quota_last_rebuild_error() != 0 ? quota_last_rebuild_error() : EIO;
    quota_close(&handle);
    if (replaced)
        return 0;
    errno = err;
    return -1;
}

int quota_inspect(const char *maildir, quota_report *report)
{
    *report = quota_report{};
    quota_handle handle;
    if (quota_open(&handle, maildir) != 0)
        return -1;
    int32_t percent = 0;
    int err = quota_evaluate(&handle, 0, 0, &percent) == 0 ? 0 : errno;
    fill_report(handle, percent, err, report);
    quota_close(&handle);
    if (err == 0 || err == ENOSPC) // over quota is a verdict, no failure
        return 0;
    errno = err;
    return -1;
}

int quota_rebuild_now(const char *maildir, quota_report *report)
{
    *report = quota_report{};
    quota_handle handle;
    if (quota_open(&handle, maildir) != 0)
        return -1;
    if (handle.descriptor.fd < 0) {
        fill_report(handle, 0, 0, report);
        errno = ENOENT;
        return -1;
    }
    handle.recalc_needed = 1; // every evaluation rebuilds: this one, and each after an EAGAIN
    int32_t percent = 0;
    int attempts = 0;
    int err = evaluate_retrying(&handle, 0, 0, &percent, &attempts);
    fill_report(handle, percent, err, report);
    report->attempts = attempts;
    quota_close(&handle);
    if (err == 0 || err == ENOSPC) // over quota is a verdict on fresh totals
        return 0;
    errno = err;
    return -1;
}

int quota_force_recalculation(const char *maildir)
{
    quota_handle handle;
    if (quota_open(&handle, maildir) != 0)
        return -1;
    handle.recalc_needed = 1;
    quota_percent_used(&handle);
    return quota_close(&handle);
}

int quota_record_change(const char *maildir, int64_t size, int64_t count,
                        quota_record_failure *failure)
{
    quota_record_failure ignored;
    if (!failure)
        failure = &ignored;
    *failure = quota_record_failure{};
    quota_handle handle;
    if (quota_open(&handle, maildir) != 0) {
        failure->step = quota_record_step::open;
        return -1;
    }
    if (handle.descriptor.fd < 0) {
        failure->step = quota_record_step::no_quota;
        failure->absence = quota_absence_of(&handle);
        quota_close(&handle);
        errno = ENOENT;
        return -1;
    }
    quota_check(&handle, size, count); // may rebuild the file; the change is recorded anyway
    if (quota_append(&handle, size, count) != 0) {
        errno_keeper keep;
        failure->step = quota_record_step::append;
        quota_close(&handle);
        return -1;
    }
    if (quota_close(&handle) != 0) {
        failure->step = quota_record_step::close;
        return -1;
    }
    return 0;
}

int quota_begin_change(const char *maildir, quota_handle *handle, int64_t size, int64_t count)
{
    if (count >= 0)
        return quota_reserve(maildir, handle, size, count, nullptr);
    quota_record_change(maildir, size, count);
    return 0;
}
