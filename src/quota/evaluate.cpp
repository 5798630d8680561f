// Evaluation of an opened quota: percentages, the comparison of usage with limits, and the
// decision when the stored totals may be trusted for a refusal and when maildirsize has to be
// rebuilt first. The rebuild itself is recalculate.cpp's.
#include "quota/quota.h"

#include <cerrno>
#include <climits>

namespace {

constexpr int32_t PERCENT_SCALE_DIVISOR = 1024;
constexpr int32_t OVER_QUOTA_PERCENT = 100;

// usage plus the change, held within the 32-bit range: a sum that wrapped would turn a usage
// beyond the limit into a small or negative one and let an over-quota message in.
int32_t clamped_sum(int32_t a, int32_t b)
{
    int64_t sum = static_cast<int64_t>(a) + b;
    if (sum > INT32_MAX)
        return INT32_MAX;
    if (sum < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(sum);
}

quota_pair prospective_usage(const quota_pair &usage, int32_t size, int32_t count)
{
    quota_pair sum;
    sum.msg_bytes = clamped_sum(usage.msg_bytes, size);
    sum.msg_count = clamped_sum(usage.msg_count, count);
    return sum;
}

// A file with one usage line that was modified less than MAILDIRSIZE_MAX_AGE ago holds totals
// fresh enough to refuse a message on.
bool file_is_trusted(const quota_handle *handle, time_t now)
{
    return !handle->recalc_needed && handle->usage_lines == 1 &&
           now - MAILDIRSIZE_MAX_AGE < handle->file_status.st_mtime;
}

} // namespace

int usage_percent(int32_t used, int32_t limit, int32_t *percent)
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
        // are the intended ones. No product here can leave the 32-bit range.
        *percent = (used / PERCENT_SCALE_DIVISOR * 100) / (limit / PERCENT_SCALE_DIVISOR);
    } else if (limit > 0) {
        // used * 100 fits 32 bits for 0 <= used <= limit; a large negative usage needs 64 bits,
        // and a result below the 32-bit range is held at its lowest value.
        int64_t scaled = static_cast<int64_t>(used) * 100 / limit;
        *percent = scaled < INT32_MIN ? INT32_MIN : static_cast<int32_t>(scaled);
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

int quota_evaluate(quota_handle *handle, int32_t size, int32_t count, int32_t *percent)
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
    if (quota_recalculate(handle) != 0)
        return -1;
    *percent = 0;
    usage = prospective_usage(handle->usage, size, count);
    return quota_compare(&usage, &handle->limits, percent);
}

int quota_check(quota_handle *handle, int32_t size, int32_t count)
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
