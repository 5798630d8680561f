// Evaluation of an opened quota: percentages, the comparison of usage with limits, and the
// decision when the stored totals may be trusted for a refusal and when maildirsize has to be
// rebuilt first; and the question whether a message fits, asked without changing anything. The
// rebuild itself is recalculate.cpp's.
#include "quota/quota.h"
#include "quota_seams.h"

#include <cerrno>
#include <climits>

namespace {

constexpr int64_t PERCENT_SCALE_DIVISOR = 1024;
constexpr int32_t OVER_QUOTA_PERCENT = 100;

// usage plus the change, held within the 64-bit range: a sum that wrapped would turn a usage
// beyond the limit into a small or negative one and let an over-quota message in.
int64_t clamped_sum(int64_t a, int64_t b)
{
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum))
        return b < 0 ? INT64_MIN : INT64_MAX;
    return sum;
}

quota_pair prospective_usage(const quota_pair &usage, int64_t size, int64_t count)
{
    quota_pair sum;
    sum.msg_bytes = clamped_sum(usage.msg_bytes, size);
    sum.msg_count = clamped_sum(usage.msg_count, count);
    return sum;
}

// A percentage below the range of its type (only a large negative usage gives one) is held at
// the lowest value.
int32_t clamped_percent(int64_t percent)
{
    return percent < INT32_MIN ? INT32_MIN : static_cast<int32_t>(percent);
}

// A file with one usage line that was modified less than MAILDIRSIZE_MAX_AGE ago holds totals
// fresh enough to refuse a message on.
bool file_is_trusted(const quota_handle *handle, time_t now)
{
    return !handle->recalc_needed && handle->usage_lines == 1 &&
           now - MAILDIRSIZE_MAX_AGE < handle->file_status.st_mtime;
}

} // namespace

int usage_percent(int64_t used, int64_t limit, int32_t *percent)
{
    if (limit == 0) {
        *percent = 0;
        return 0;
    }
    if (used > limit) {
        *percent = OVER_QUOTA_PERCENT;
        return -1;
    }
    if (limit > PERCENT_SCALE_LIMIT) {
        // Both amounts are cut to whole multiples of the divisor first; the results that gives
        // are the intended ones. |used / 1024 * 100| stays below 2^63 / 10 for any used.
        int64_t scaled = used / PERCENT_SCALE_DIVISOR * 100 / (limit / PERCENT_SCALE_DIVISOR);
        *percent = clamped_percent(scaled);
    } else if (limit > 0) {
        // used * 100 cannot leave the range for used <= limit <= PERCENT_SCALE_LIMIT; only a
        // usage far below zero could, and its percentage lies below any int32_t anyway.
        *percent = used < INT64_MIN / 100 ? INT32_MIN : clamped_percent(used * 100 / limit);
    } else {
        *percent = 0;
    }
    return 0;
}

int quota_compare(const quota_pair *usage, const quota_pair *limits, int32_t *percent)
{
    int32_t size_percent = 0, count_percent = 0;
    if (usage_percent(usage->msg_bytes, limits->msg_bytes, &size_percent) != 0 ||
        usage_percent(usage->msg_count, limits->msg_count, &count_percent) != 0) {
        if (percent)
            *percent = OVER_QUOTA_PERCENT;
        errno = ENOSPC;
        return -1;
    }
    if (percent)
        *percent = count_percent > size_percent ? count_percent : size_percent;
    return 0;
}

int quota_evaluate(quota_handle *handle, int64_t size, int64_t count, int32_t *percent)
{
    *percent = 0;
    if (handle->descriptor.fd < 0)
        return 0; // no quota in force
    quota_pair usage = prospective_usage(handle->usage, size, count);
    // Stored totals within the limits are trusted without a look at the file's age; a handle
    // that asks for a rebuild is not compared at all.
    if (!handle->recalc_needed && quota_compare(&usage, &handle->limits, percent) == 0)
        return 0;
    if (file_is_trusted(handle, time(nullptr)))
        return -1; // ENOSPC and 100 from the comparison stand
    // Another process may have rebuilt the file since this one read it: its totals serve as well
    // as a rebuild of this one's own, which would only start the same scan again.
    if (quota_adopt_replacement(handle) == 1) {
        usage = prospective_usage(handle->usage, size, count);
        if (!handle->recalc_needed && quota_compare(&usage, &handle->limits, percent) == 0)
            return 0;
        if (file_is_trusted(handle, time(nullptr)))
            return -1;
    }
    if (quota_recalculate(handle) != 0)
        return -1;
    *percent = 0;
    usage = prospective_usage(handle->usage, size, count);
    return quota_compare(&usage, &handle->limits, percent);
}

int quota_check(quota_handle *handle, int64_t size, int64_t count)
{
    int32_t percent = 0;
    return quota_evaluate(handle, size, count, &percent);
}

int32_t quota_percent_used(quota_handle *handle)
{
    int32_t percent = 0;
    quota_evaluate(handle, 0, 0, &percent);
    return percent;
}

int quota_fits(const char *maildir, int64_t size, int64_t count, const char *quota_string)
{
    if (!maildir) {
        errno = EINVAL;
        return -1;
    }
    if (is_counted_folder(maildir) != 1)
        return 0;
    quota_handle handle;
    if (quota_open(&handle, maildir) != 0)
        return -1;
    if (handle.descriptor.fd < 0)
        return 0; // no quota yet: the delivery creates it from the quota string and decides
    quota_pair limits = handle.limits;
    quota_pair wanted;
    quota_parse(quota_string, &wanted);
    if (wanted.msg_bytes > 0 || wanted.msg_count > 0)
        limits = wanted;
    quota_pair usage = prospective_usage(handle.usage, size, count);
    bool over =
        quota_compare(&usage, &limits, nullptr) != 0 && file_is_trusted(&handle, time(nullptr));
    quota_close(&handle);
    if (!over)
        return 0;
    errno = ENOSPC;
    return -1;
}
