// Tests of the number formats: the exact texts at the edges of each value range, that every
// helper stays inside the buffer size that its *_SIZE constant promises, NUL included, and the
// reading of decimal digits into 64 bits at the edges of that range.
#include "maildir/maildir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr char CANARY = '#';
constexpr size_t SLACK = 8;

// Runs one helper on a buffer of `size` bytes followed by a guard area, and checks the returned
// pointer, the text, and that nothing past the promised size was written.
void expect_text(const std::function<char *(char *)> &format, size_t size, const std::string &want)
{
    std::vector<char> buf(size + SLACK, CANARY);
    char *ret = format(buf.data());
    EXPECT_EQ(ret, buf.data()) << "returns the caller's buffer";
    ASSERT_NE(std::memchr(buf.data(), '\0', size), nullptr) << "no NUL within " << size << " bytes";
    EXPECT_EQ(std::string(buf.data()), want);
    for (size_t i = size; i < buf.size(); ++i)
        EXPECT_EQ(buf[i], CANARY) << "byte " << i << " written past the buffer size " << size;
}

struct signed_case {
    int64_t value;
    const char *text;
};

TEST(format_long, renders_signed_64_bit_values_exactly)
{
    const signed_case cases[] = {
        {0, "0"},
        {5, "5"},
        {-5, "-5"},
        {9, "9"},
        {10, "10"},
        {-10, "-10"},
        {-1, "-1"},
        {1000000, "1000000"},
        {std::numeric_limits<int32_t>::max(), "2147483647"},
        {std::numeric_limits<int32_t>::min() + 1, "-2147483647"},
        {std::numeric_limits<int32_t>::min(), "-2147483648"},
        {2147483648, "2147483648"},
        {4294967296, "4294967296"},
        {-4294967296, "-4294967296"},
        {5000000000000, "5000000000000"}, // 13 digits
        {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
        {std::numeric_limits<int64_t>::min() + 1, "-9223372036854775807"},
        {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
    };
    for (const signed_case &c : cases) {
        SCOPED_TRACE(c.text);
        expect_text([&](char *b) { return format_long(c.value, b); }, FORMAT_LONG_SIZE, c.text);
    }
}

TEST(format_ulong, renders_unsigned_values_without_leading_zeros)
{
    const struct {
        uint64_t value;
        const char *text;
    } cases[] = {
        {0, "0"},
        {1, "1"},
        {10, "10"},
        {500, "500"},
        {1000000000u, "1000000000"},
        {2147483648u, "2147483648"}, // above the signed range: no sign, no wrap
        {std::numeric_limits<uint32_t>::max(), "4294967295"},
        {9223372036854775808u, "9223372036854775808"}, // above the signed range: no sign, no wrap
        {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        expect_text([&](char *b) { return format_ulong(c.value, b); }, FORMAT_ULONG_SIZE, c.text);
    }
}

TEST(format_pid, renders_process_ids_in_decimal)
{
    const struct {
        pid_t value;
        const char *text;
    } cases[] = {
        {0, "0"},
        {1, "1"},
        {77, "77"},
        {4194304, "4194304"}, // the kernel's largest pid_max
        {std::numeric_limits<pid_t>::max(), "2147483647"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        expect_text([&](char *b) { return format_pid(c.value, b); }, FORMAT_PID_SIZE, c.text);
    }
}

TEST(format_time, renders_seconds_and_microseconds_without_leading_zeros)
{
    const struct {
        int64_t value;
        const char *text;
    } cases[] = {
        {0, "0"},
        {5, "5"}, // microseconds are not filled up with zeros
        {42, "42"},
        {999999, "999999"},
        {987, "987"},
        {2147483648LL, "2147483648"}, // past 2038: no 32-bit wrap
        {4102444800LL, "4102444800"},
        {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        expect_text([&](char *b) { return format_time(c.value, b); }, FORMAT_TIME_SIZE, c.text);
    }
}

// Negative process ids and times never reach these helpers; the chosen rendering keeps the sign
// instead of producing a huge wrapped number.
TEST(format_pid_and_time, render_a_negative_value_with_its_sign)
{
    expect_text([](char *b) { return format_pid(-1, b); }, FORMAT_PID_SIZE, "-1");
    expect_text([](char *b) { return format_time(-1, b); }, FORMAT_TIME_SIZE, "-1");
}

TEST(format_hex32, gives_exactly_eight_upper_case_digits)
{
    const struct {
        uint32_t value;
        const char *text;
    } cases[] = {
        {0, "00000000"},
        {0x1B3, "000001B3"},
        {0xABCDEF01u, "ABCDEF01"},
        {0x80000000u, "80000000"},
        {std::numeric_limits<uint32_t>::max(), "FFFFFFFF"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        expect_text([&](char *b) { return format_hex32(c.value, b); }, FORMAT_HEX32_SIZE, c.text);
    }
}

TEST(format_hex64, gives_exactly_sixteen_upper_case_digits)
{
    const struct {
        uint64_t value;
        const char *text;
    } cases[] = {
        {0, "0000000000000000"},
        {26, "000000000000001A"},
        {0x803, "0000000000000803"},
        {0x100000000ULL, "0000000100000000"}, // the upper half is not dropped
        {0x0123456789ABCDEFULL, "0123456789ABCDEF"},
        {0x8000000000000000ULL, "8000000000000000"},
        {std::numeric_limits<uint64_t>::max(), "FFFFFFFFFFFFFFFF"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        expect_text([&](char *b) { return format_hex64(c.value, b); }, FORMAT_HEX64_SIZE, c.text);
    }
}

// The whole run of digits is consumed whatever its length; a number outside the signed 64-bit
// range is reported and held at the end of the range instead of wrapping.
TEST(read_decimal64, reads_digits_into_64_bits_and_reports_what_does_not_fit)
{
    constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
    constexpr int64_t MIN = std::numeric_limits<int64_t>::min();
    const struct {
        const char *text;
        bool negative;
        int rc;
        int64_t value;
        size_t consumed;
    } cases[] = {
        {"", false, 0, 0, 0}, // no digit: 0, nothing consumed
        {"x1", false, 0, 0, 0},
        {"0", false, 0, 0, 1},
        {"00042S", false, 0, 42, 5},
        {"2147483647", false, 0, 2147483647, 10},
        {"2147483648", false, 0, 2147483648, 10},
        {"4294967296C", false, 0, 4294967296, 10},
        {"5000000000", true, 0, -5000000000, 10},
        {"9223372036854775807", false, 0, MAX, 19},
        {"9223372036854775808", false, -1, MAX, 19}, // 2^63
        {"9223372036854775808", true, 0, MIN, 19},   // -2^63 fits
        {"9223372036854775809", true, -1, MIN, 19},
        {"18446744073709551616 1", false, -1, MAX, 20}, // 2^64 would wrap to 0
        {"000000000000000000000000009223372036854775807", false, 0, MAX, 45},
        {"99999999999999999999999999999,", false, -1, MAX, 29},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.negative ? "-" : "") + c.text);
        const char *p = c.text;
        int64_t value = -7;
        EXPECT_EQ(read_decimal64(&p, c.negative, &value), c.rc);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(static_cast<size_t>(p - c.text), c.consumed);
    }
}

} // namespace
