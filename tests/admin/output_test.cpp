// Table tests of the output helpers of maildir-quota: human-readable sizes and ages at their
// unit boundaries and signs, and JSON strings for bytes that need escaping or are not UTF-8.
#include "admin/admin.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(format_size, switches_units_at_1024_and_keeps_the_sign)
{
    const std::pair<int64_t, const char *> cases[] = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {1023, "1023 bytes"},
        {1024, "1.0 KiB (1024 bytes)"},
        {1536, "1.5 KiB (1536 bytes)"},
        {1048523, "1023.9 KiB (1048523 bytes)"},
        {1048575, "1.0 MiB (1048575 bytes)"}, // not "1024.0 KiB"
        {1048576, "1.0 MiB (1048576 bytes)"},
        {INT32_MAX, "2.0 GiB (2147483647 bytes)"},
        {5000000000, "4.7 GiB (5000000000 bytes)"},
        {1099511627776, "1.0 TiB (1099511627776 bytes)"},
        {INT64_MAX, "8.0 EiB (9223372036854775807 bytes)"},
        {-1, "-1 byte"},
        {-300, "-300 bytes"},
        {-2048, "-2.0 KiB (-2048 bytes)"},
        {INT32_MIN, "-2.0 GiB (-2147483648 bytes)"},
        {INT64_MIN, "-8.0 EiB (-9223372036854775808 bytes)"},
    };
    for (const auto &[bytes, text] : cases)
        EXPECT_EQ(admin_format_size(bytes), text) << bytes;
}

TEST(format_age, reads_in_the_two_largest_units)
{
    const std::pair<int64_t, const char *> cases[] = {
        {0, "0 s"},
        {1, "1 s"},
        {59, "59 s"},
        {60, "1 min 0 s"},
        {3599, "59 min 59 s"},
        {3600, "1 h 0 min"},
        {86399, "23 h 59 min"},
        {86400 * 3 + 3600 * 4 + 59, "3 d 4 h"},
        {-5, "0 s"}, // a file stamped a tick ahead of the clock is as new as can be
    };
    for (const auto &[seconds, text] : cases)
        EXPECT_EQ(admin_format_age(seconds), text) << seconds;
}

TEST(json_string, escapes_what_json_requires_and_replaces_what_is_not_utf8)
{
    const std::pair<std::string, std::string> cases[] = {
        {"plain/Maildir", "\"plain/Maildir\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"tab\tnl\ncr\r\x01\x1f", "\"tab\\u0009nl\\u000acr\\u000d\\u0001\\u001f\""},
        {"\x7f", "\"\x7f\""}, // DEL is allowed as it is
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x93\xa7", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x93\xa7\""},
        {"\xff", "\"\\ufffd\""},                                  // never valid
        {"\xc0\x80", "\"\\ufffd\\ufffd\""},                       // overlong NUL
        {"\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\""},            // overlong slash
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},            // a UTF-16 surrogate
        {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""}, // above U+10FFFF
        {"\xe2\x82", "\"\\ufffd\\ufffd\""},                       // cut short at the end
        {"\xe2\x82x", "\"\\ufffd\\ufffdx\""},                     // cut short before ASCII
        {std::string("a\0b", 3), "\"a\\u0000b\""},
    };
    for (const auto &[text, json] : cases)
        EXPECT_EQ(admin_json_string(text), json) << json;
}

} // namespace
