// The actions of maildir-quota on one maildir: the report, the rebuild (retried while the
// maildir changes), new limits, a recorded change. Every operation on maildirsize is the quota
// engine's; this file only sequences them and says what happened.
#include "admin/admin.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

std::string errno_text(int err)
{
    if (err == EAGAIN)
        return "the maildir changed while maildirsize was rebuilt";
    if (err == EIO)
        return "rebuilding maildirsize failed";
    return std::strerror(err);
}

void fail(admin_result *result, const std::string &why)
{
    result->ok = 0;
    if (result->error.empty()) // the first cause is the one worth reading
        result->error = why;
}

// Why an opened quota has no descriptor: no file, or one that open_verified would not open for
// update (a symbolic link, or no permission). Deliveries see no quota either way.
std::string no_quota_reason(const quota_handle &handle)
{
    struct stat status;
    if (lstat(handle.maildirsize_path.c_str(), &status) == 0)
        return "maildirsize cannot be opened for update: a symbolic link, or no permission";
    return "no maildirsize";
}

// Copies what the report shows out of an open handle. rebuilt: the evaluation replaced the
// file, whose modification time is then the new descriptor's, not the one taken at open.
void take_handle(const quota_handle &handle, int rebuilt, admin_result *result)
{
    result->limits = handle.limits;
    result->usage = handle.usage;
    result->usage_lines = handle.usage_lines;
    time_t modified = handle.file_status.st_mtime;
    struct stat now_status;
    if (rebuilt && fstat(handle.descriptor.fd, &now_status) == 0)
        modified = now_status.st_mtime;
    result->file_age = static_cast<int64_t>(time(nullptr)) - static_cast<int64_t>(modified);
}

// Opens the quota and takes the percentage exactly as the over-quota warning does (the
// evaluation of a change of nothing), keeping its verdict as well. That evaluation rebuilds
// maildirsize when its totals are not to be trusted (too large, negative, or over quota and stale).
void report_quota(const char *maildir, admin_result *result)
{
    quota_handle handle;
    if (quota_open(&handle, maildir) != 0) {
        fail(result, std::string("cannot read maildirsize: ") + std::strerror(errno));
        return;
    }
    result->opened = 1;
    result->root_path = handle.root_path;
    result->has_quota = handle.descriptor.fd >= 0;
    if (!result->has_quota) {
        result->no_quota_reason = no_quota_reason(handle);
        if (result->no_quota_reason != "no maildirsize") // a file is there, yet not in force
            fail(result, result->no_quota_reason + ", so deliveries see no quota");
    } else {
        int before = handle.descriptor.fd; // a rebuild opens its new file before closing this one
        int evaluated = quota_evaluate(&handle, 0, 0, &result->percent);
        int err = errno;
        int verdict = evaluated == 0 || err == ENOSPC; // over quota is a verdict, no failure
        result->over_quota = evaluated != 0 && err == ENOSPC;
        result->report_rebuilt = verdict && handle.descriptor.fd != before;
        take_handle(handle, handle.descriptor.fd != before, result);
        if (!verdict)
            fail(result, errno_text(err));
    }
    quota_close(&handle);
}

// Rebuilds maildirsize from a scan, evaluating again while the rebuild reports that the
// maildir changed under it, as often as a delivery would before giving up.
void recalculate(const char *maildir, admin_result *result)
{
    quota_handle handle;
    if (quota_open(&handle, maildir) != 0) {
        fail(result, std::string("cannot read maildirsize: ") + std::strerror(errno));
        return;
    }
    if (handle.descriptor.fd < 0) {
        fail(result, no_quota_reason(handle) + ", nothing rebuilt (the maildir has no quota)");
        quota_close(&handle);
        return;
    }
    handle.recalc_needed = 1;
    int err = EAGAIN;
    while (err == EAGAIN && result->rebuild_attempts < QUOTA_RESERVE_ATTEMPTS) {
        ++result->rebuild_attempts;
        int32_t percent;
        err = quota_evaluate(&handle, 0, 0, &percent) == 0 ? 0 : errno;
    }
    quota_close(&handle);
    result->rebuilt = err == 0 || err == ENOSPC; // over quota is a verdict on fresh totals
    result->gave_up = err == EAGAIN;
    if (result->gave_up)
        fail(result, "gave up after " + std::to_string(result->rebuild_attempts) +
                         " rebuilds: the maildir changed under every one");
    else if (!result->rebuilt)
        fail(result, errno_text(err));
}

// Writes the new limits line with a fresh usage line, then checks that the file now holds
// them: the engine's operation reports nothing, and a failed rebuild leaves the old file.
void set_limits(const admin_options &options, const char *maildir, admin_result *result)
{
    quota_set_limits(maildir, options.quota_string);
    report_quota(maildir, result);
    if (!result->opened)
        return;
    if (!result->has_quota || result->limits.msg_bytes != options.limits.msg_bytes ||
        result->limits.msg_count != options.limits.msg_count)
        fail(result, "the new limits could not be written to maildirsize");
}

// Appends one usage line as a change made outside a delivery is recorded: evaluated first
// (which may rebuild an untrusted file), then recorded whether or not it fits. The append and
// the close are checked here, so that success means the line reached the file.
void record_change(const admin_options &options, const char *maildir, admin_result *result)
{
    quota_handle handle;
    if (quota_open(&handle, maildir) != 0) {
        fail(result, std::string("cannot read maildirsize: ") + std::strerror(errno));
        return;
    }
    if (handle.descriptor.fd < 0) {
        fail(result, no_quota_reason(handle) + ", nothing recorded (the maildir has no quota)");
        quota_close(&handle);
        return;
    }
    quota_check(&handle, options.change.msg_bytes, options.change.msg_count);
    if (quota_append(&handle, options.change.msg_bytes, options.change.msg_count) != 0) {
        int err = errno;
        quota_close(&handle);
        fail(result, std::string("cannot append to maildirsize: ") + std::strerror(err));
        return;
    }
    if (quota_close(&handle) != 0)
        fail(result, std::string("cannot close maildirsize: ") + std::strerror(errno));
}

} // namespace

void admin_run(const admin_options &options, const char *maildir, admin_result *result)
{
    result->maildir = maildir;
    // A mistyped path would otherwise read as a maildir without quota.
    struct stat status;
    if (stat(maildir, &status) != 0) {
        fail(result, std::strerror(errno));
        return;
    }
    if (!S_ISDIR(status.st_mode)) {
        fail(result, std::strerror(ENOTDIR));
        return;
    }
    switch (options.action) {
    case admin_action::report:
        report_quota(maildir, result);
        return;
    case admin_action::set:
        set_limits(options, maildir, result);
        return;
    case admin_action::recalculate:
        recalculate(maildir, result);
        break;
    case admin_action::record:
        record_change(options, maildir, result);
        break;
    }
    report_quota(maildir, result); // the quota as it stands after the action
}
