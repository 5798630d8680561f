// Tests of the number-to-text helpers: the exact texts at the edges of each value range, and that
// every helper stays inside the buffer size that its *_SIZE constant promises, NUL included.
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
    int32_t value;
    const char *text;
};

TEST(format_long, renders_signed_32_bit_values_exactly)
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
    };
    for (const signed_case &c : cases) {
        SCOPED_TRACE(c.text);
        expect_text([&](char *b) { return format_long(c.value, b); }, FORMAT_LONG_SIZE, c.text);
    }
}

TEST(format_ulong, renders_unsigned_32_bit_values_without_leading_zeros)
{
    const struct {
        uint32_t value;
        const char *text;
    } cases[] = {
        {0, "0"},
        {1, "1"},
        {10, "10"},
        {500, "500"},
        {1000000000u, "1000000000"},
        {2147483648u, "2147483648"}, // above the signed range: no sign, no wrap
        {std::numeric_limits<uint32_t>::max(), "4294967295"},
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

} // namespace
