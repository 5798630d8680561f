// The date text of the warning's "Date: " line: local time with the zone's offset as +hhmm, or
// UTC with +0000 when that offset is not a whole number of minutes. Knows nothing of mail or
// maildirs; send_quota_warning decides where the text goes.
#include "warning/warning.h"

#include <cstdio>
#include <ctime>

namespace {

const char *const DAY_NAMES[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const MONTH_NAMES[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Seconds east of UTC for the broken-down local time: the zone's standard offset (the C
// library's timezone, set by localtime) plus one hour whenever daylight saving is in force,
// whatever shift the zone itself uses.
long local_offset_east(const struct tm &local)
{
    long offset = -timezone;
    if (local.tm_isdst > 0)
        offset += 3600;
    return offset;
}

// Writes the text for an already broken-down time and its printed offset (hhmm, signed).
void write_date(const struct tm &when, long printed_offset, char *buffer)
{
    // An out-of-range field would index past the name tables; it cannot come from the C
    // library's own conversion, but the tables are never read blindly.
    const char *day = when.tm_wday >= 0 && when.tm_wday < 7 ? DAY_NAMES[when.tm_wday] : "???";
    const char *month = when.tm_mon >= 0 && when.tm_mon < 12 ? MONTH_NAMES[when.tm_mon] : "???";
    // The year is formed in long: tm_year + 1900 can exceed int for the largest time values.
    int written = std::snprintf(buffer, DATE_822_SIZE, "%s, %02d %s %04ld %02d:%02d:%02d %+05ld",
                                day, when.tm_mday, month, static_cast<long>(when.tm_year) + 1900L,
                                when.tm_hour, when.tm_min, when.tm_sec, printed_offset);
    if (written < 0)
        buffer[0] = '\0';
}

} // namespace

void format_date_822(time_t t, char *buffer)
{
    // localtime (not localtime_r) reads TZ anew on every call and sets timezone for it.
    const struct tm *broken = std::localtime(&t);
    if (broken == nullptr) {
        buffer[0] = '\0'; // a time beyond what the C library can break down has no date text
        return;
    }
    struct tm when = *broken;
    long offset = local_offset_east(when);
    if (offset % 60 != 0) {
        // A zone of whole seconds cannot be written as +hhmm: give the time in UTC instead.
        broken = std::gmtime(&t);
        if (broken == nullptr) {
            buffer[0] = '\0';
            return;
        }
        when = *broken;
        offset = 0;
    }
    // Both parts truncate toward zero, so five and a half hours west prints as -0530.
    write_date(when, (offset / 3600) * 100 + (offset / 60) % 60, buffer);
}

const char *format_date_822(time_t t)
{
    static char buffer[DATE_822_SIZE];
    format_date_822(t, buffer);
    return buffer;
}
