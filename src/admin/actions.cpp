// The actions of maildir-quota on one maildir: the report, the rebuild (retried while the
// maildir changes), new limits, a recorded change. Every operation on maildirsize is the quota
// engine's; this file only sequences them and says what happened.
#include "admin/admin.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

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

// Why the maildir has no quota, as the command says it.
std::string absence_text(quota_absence absence)
{
    if (absence == quota_absence::unusable_file)
        return "maildirsize cannot be opened for update: a symbolic link, or no permission";
    return "no maildirsize";
}

// Copies what the report shows out of the quota engine's report.
void take_report(const quota_report &report, admin_result *result)
{
    result->opened = 1;
    result->root_path = report.root_path;
    result->has_quota = report.absence == quota_absence::none;
    if (!result->has_quota) {
        result->no_quota_reason = absence_text(report.absence);
        return;
    }
    result->limits = report.limits;
    result->usage = report.usage;
    result->usage_lines = report.usage_lines;
    result->percent = report.percent;
    result->over_quota = report.over_quota;
    result->file_age = report.file_age;
}

// Takes the percentage exactly as the over-quota warning does (the evaluation of a change of
// nothing), keeping its verdict as well. That evaluation rebuilds maildirsize when its totals are
// not to be trusted (too large, negative, or over quota and stale).
void report_quota(const char *maildir, admin_result *result)
{
    quota_report report;
    int inspected = quota_inspect(maildir, &report);
    int err = errno;
    if (inspected != 0 && report.root_path.empty()) {
        fail(result, std::string("cannot read maildirsize: ") + std::strerror(err));
        return;
    }
    take_report(report, result);
    result->report_rebuilt = inspected == 0 && report.replaced;
    if (report.absence == quota_absence::unusable_file) // a file is there, yet not in force
        fail(result, result->no_quota_reason + ", so deliveries see no quota");
    else if (inspected != 0)
        fail(result, errno_text(err));
}

// Rebuilds maildirsize from a scan, evaluating again while the rebuild reports that the
// maildir changed under it, as often as a delivery would before giving up.
void recalculate(const char *maildir, admin_result *result)
{
    quota_report report;
    int err = quota_rebuild_now(maildir, &report) == 0 ? 0 : errno;
    if (err != 0 && report.root_path.empty()) {
        fail(result, std::string("cannot read maildirsize: ") + std::strerror(err));
        return;
    }
    if (report.absence != quota_absence::none) {
        fail(result, absence_text(report.absence) + ", nothing rebuilt (the maildir has no quota)");
        return;
    }
    result->rebuild_attempts = report.attempts;
    result->rebuilt = err == 0;
    result->gave_up = err == EAGAIN;
    if (result->gave_up)
        fail(result, "gave up after " + std::to_string(result->rebuild_attempts) +
                         " rebuilds: the maildir changed under every one");
    else if (!result->rebuilt)
        fail(result, errno_text(err));
}

// Writes the new limits line with a fresh usage line; a failed rebuild leaves the old file.
void set_limits(const admin_options &options, const char *maildir, admin_result *result)
{
    int written = quota_set_limits(maildir, options.quota_string);
    report_quota(maildir, result);
    if (result->opened && written != 0)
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
    if (quota_absence_of(&handle) != quota_absence::none) {
        fail(result, absence_text(quota_absence_of(&handle)) +
                         ", nothing recorded (the maildir has no quota)");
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
