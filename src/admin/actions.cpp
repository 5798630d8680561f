// The actions of maildir-quota on one maildir: the report, the rebuild (retried while the
// maildir changes), new limits, a recorded change. Every operation on maildirsize is the quota
// engine's; this file only sequences them and says what happened.
#include "admin/admin.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The reason for a failure; cause is the system's reason behind a failed rebuild (EIO), if known.
std::string errno_text(int err, int cause = 0)
{
    if (err == EAGAIN)
        return "the maildir changed while maildirsize was rebuilt";
    if (err == EIO)
        return std::string("rebuilding maildirsize failed: ") + std::strerror(cause ? cause : err);
    return std::strerror(err);
}

// The path as it resolves (no "/.Trash/.." left in it); as given when it does not resolve.
std::string resolved(const std::string &path)
{
    char *real = realpath(path.c_str(), nullptr);
    if (!real)
        return path;
    std::string text = real;
    std::free(real);
    return text;
}

// used * 100 / limit (limit > 0), truncated, without leaving the 64-bit range: the whole
// multiples and the rest are taken apart, and a share too large to hold is held at the edge.
int64_t share_of(int64_t used, int64_t limit)
{
    int64_t whole = used / limit;
    int64_t rest = used % limit; // |rest| < limit
    if (whole > INT64_MAX / 100 - 1 || whole < INT64_MIN / 100 + 1)
        return whole > 0 ? INT64_MAX : INT64_MIN;
    int64_t part = limit <= INT64_MAX / 100 ? rest * 100 / limit : rest / (limit / 100);
    return whole * 100 + part;
}

// Usage as a plain share of its limit in percent, the larger of the two; 0 without limits. It
// goes beyond 100 when over quota, where the engine's percentage stops at 100.
int64_t share_percent(const quota_pair &usage, const quota_pair &limits)
{
    int64_t share = 0;
    if (limits.msg_bytes > 0)
        share = share_of(usage.msg_bytes, limits.msg_bytes);
    if (limits.msg_count > 0) {
        int64_t count_share = share_of(usage.msg_count, limits.msg_count);
        share = limits.msg_bytes > 0 && share > count_share ? share : count_share;
    }
    return share;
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
    result->root_path = resolved(report.root_path);
    result->has_quota = report.absence == quota_absence::none;
    if (!result->has_quota) {
        result->no_quota_reason = absence_text(report.absence);
        return;
    }
    result->limits = report.limits;
    result->usage = report.usage;
    result->usage_lines = report.usage_lines;
    result->percent = report.percent;
    result->share_percent = share_percent(report.usage, report.limits);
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
        fail(result, errno_text(err, quota_last_rebuild_error()));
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
        fail(result, errno_text(err, quota_last_rebuild_error()));
}

// What --set means beyond its limits: a limit that the string leaves out is gone, and the next
// delivery with a quota string of its own puts that string's limits in place.
void note_set(const quota_pair &before, const quota_pair &after, const char *quota_string,
              admin_result *result)
{
    std::string from = std::string(" ('") + quota_string + "' sets none)";
    if (before.msg_bytes > 0 && after.msg_bytes <= 0)
        result->notes.push_back("the size limit of " + std::to_string(before.msg_bytes) +
                                " bytes is removed" + from);
    if (before.msg_count > 0 && after.msg_count <= 0)
        result->notes.push_back("the count limit of " + std::to_string(before.msg_count) +
                                " messages is removed" + from);
    result->notes.push_back("a delivery whose command line carries a quota string replaces these "
                            "limits with its own");
}

// Writes the new limits line with a fresh usage line; a failed rebuild leaves the old file.
void set_limits(const admin_options &options, const char *maildir, admin_result *result)
{
    quota_report before;
    if (quota_inspect(maildir, &before) != 0 || before.absence != quota_absence::none)
        before.limits = quota_pair{};
    int written = quota_set_limits(maildir, options.quota_string);
    int err = errno;
    report_quota(maildir, result);
    if (written != 0) {
        fail(result, std::string("the new limits could not be written to maildirsize: ") +
                         std::strerror(err));
        return;
    }
    note_set(before.limits, options.limits, options.quota_string, result);
}

// A maildir holds cur, new and tmp; without them deliveries fail, and a report of "no quota"
// for a home directory named by mistake would mislead. Returns the missing ones ("" for none).
std::string missing_maildir_parts(const char *maildir)
{
    std::string missing;
    for (const char *part : {"cur", "new", "tmp"}) {
        struct stat status;
        std::string path = std::string(maildir) + "/" + part;
        if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
            continue;
        missing += missing.empty() ? part : std::string(", ") + part;
    }
    return missing;
}

// Appends one usage line as a change made outside a delivery is recorded: evaluated first
// (which may rebuild an untrusted file), then recorded whether or not it fits. The append and
// the close are checked here, so that success means the line reached the file.
void record_change(const admin_options &options, const char *maildir, admin_result *result)
{
    quota_record_failure failure;
    if (quota_record_change(maildir, options.change.msg_bytes, options.change.msg_count,
                            &failure) == 0)
        return;
    const char *why = std::strerror(errno);
    switch (failure.step) {
    case quota_record_step::no_quota:
        fail(result,
             absence_text(failure.absence) + ", nothing recorded (the maildir has no quota)");
        return;
    case quota_record_step::append:
        fail(result, std::string("cannot append to maildirsize: ") + why);
        return;
    case quota_record_step::close:
        fail(result, std::string("cannot close maildirsize: ") + why);
        return;
    case quota_record_step::open:
    case quota_record_step::none:
        break;
    }
    fail(result, std::string("cannot read maildirsize: ") + why);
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
    std::string missing = missing_maildir_parts(maildir);
    if (!missing.empty()) {
        fail(result, "not a maildir (no " + missing + ")");
        return;
    }
    switch (options.action) {
    case admin_action::report:
    case admin_action::check: // names no maildir; admin_check does its work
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
