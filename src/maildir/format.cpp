// Number formats for file names and maildirsize lines: the number-to-text helpers, which work
// into caller buffers so that building a name needs no formatted output and no locale, and the
// reader of decimal digits that every number in a name or in maildirsize goes through.
#include "maildir/maildir.h"

#include <climits>

namespace {

// Writes the decimal digits of magnitude, with a leading "-" when negative is set.
char *format_decimal(uint64_t magnitude, bool negative, char *buf)
{
    char digits[24];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    char *out = buf;
    if (negative)
        *out++ = '-';
    while (n > 0)
        *out++ = digits[--n];
    *out = '\0';
    return buf;
}

// Magnitude of a signed value, exact for the lowest value of its range.
uint64_t magnitude_of(int64_t value)
{
    return value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
}

char *format_hex(uint64_t value, int digits, char *buf)
{
    static const char hex[] = "0123456789ABCDEF";
    for (int i = digits - 1; i >= 0; --i) {
        buf[i] = hex[value & 0xF];
        value >>= 4;
    }
    buf[digits] = '\0';
    return buf;
}

} // namespace

int read_decimal64(const char **p, bool negative, int64_t *value)
{
    // The magnitude may reach 2^63 only for a negative value.
    const uint64_t bound = negative ? static_cast<uint64_t>(INT64_MAX) + 1 : INT64_MAX;
    uint64_t magnitude = 0;
    bool fits = true;
    for (; **p >= '0' && **p <= '9'; ++*p) {
        auto digit = static_cast<uint64_t>(**p - '0');
        if (!fits || magnitude > (bound - digit) / 10) {
            fits = false; // the rest of the run is still consumed
            continue;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (!fits) {
        *value = negative ? INT64_MIN : INT64_MAX;
        return -1;
    }
    // 0 - magnitude in unsigned arithmetic is the two's complement; 2^63 becomes INT64_MIN.
    *value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return 0;
}

char *format_long(int64_t value, char *buf)
{
    return format_decimal(magnitude_of(value), value < 0, buf);
}

char *format_ulong(uint64_t value, char *buf)
{
    return format_decimal(value, false, buf);
}

// Process ids and times are never negative here; should one be, it is rendered with its sign
// rather than as a wrapped number.
char *format_pid(pid_t value, char *buf)
{
    return format_decimal(magnitude_of(value), value < 0, buf);
}

char *format_time(int64_t value, char *buf)
{
    return format_decimal(magnitude_of(value), value < 0, buf);
}

char *format_hex64(uint64_t value, char *buf)
{
    return format_hex(value, 16, buf);
}

char *format_hex32(uint32_t value, char *buf)
{
    return format_hex(value, 8, buf);
}
