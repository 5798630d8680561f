// Tests of the file-name rules: which folder is the trash, which message is flagged trashed, and
// the ",S=" size tag, each as a table of names with the answer they must give.
#include "maildir/maildir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

struct flag_case {
    const char *name;
    int want;
};

TEST(is_counted_folder, only_a_last_component_trash_is_left_out)
{
    const flag_case cases[] = {
        {".Trash", 0},
        {".Trash/", 0},
        {"Maildir/.Trash", 0},
        {"/home/u/Maildir/.Trash", 0},
        {"Maildir/.Trash/", 0},
        {"/.Trash", 0},
        {"Maildir/.Sent/.Trash", 0},
        {"Maildir/.Trash//", 1}, // two slashes: no longer the bare folder name
        {".Trash//", 1},
        {".Trash.Old", 1},
        {"Maildir/.Trash.Old", 1},
        {"Maildir/x.Trash", 1},
        {".trash", 1}, // case-sensitive
        {"Maildir/.TRASH", 1},
        {"Maildir/.Trash/cur", 1},
        {".Trash/cur", 1},
        {".Sent", 1},
        {"Maildir", 1},
        {"Trash", 1},
        {"/", 1},
        {"", 1},
    };
    for (const flag_case &c : cases)
        EXPECT_EQ(is_counted_folder(c.name), c.want) << '"' << c.name << '"';
}

TEST(is_counted_message, only_a_t_in_the_flags_after_the_first_info_marker_counts)
{
    const flag_case cases[] = {
        {"123.M4P5.host:2,T", 0},
        {"123.M4P5.host:2,ST", 0},
        {"123.M4P5.host:2,Ta", 0},
        {"123.M4P5.host,S=300:2,FST", 0},
        {"cur/123.host:2,T", 0},
        {":2,T", 0},
        {"x:3,T:2,T", 0}, // a ":" not followed by "2," is passed over
        {"x::2,T", 0},    // the second ":" starts the marker
        {"123.M4P5.host:2,FS", 1},
        {"123.M4P5.host:2,aT", 1},  // T behind a lower-case letter
        {"123.M4P5.host:2,S,T", 1}, // T behind another character
        {"123.M4P5.host:2,", 1},
        {"123.M4P5.host:2T", 1},
        {"123.M4P5.host:2", 1},
        {"123.M4P5.host:", 1},
        {"123.M4P5.host", 1},
        {"x:2,a:2,T", 1},        // only the first ":2," is examined
        {"dir:2,T/123.host", 1}, // the info part stands before the last "/"
        {"dir/", 1},
        {"", 1},
    };
    for (const flag_case &c : cases)
        EXPECT_EQ(is_counted_message(c.name), c.want) << '"' << c.name << '"';
}

constexpr int64_t UNTOUCHED = -777;

struct size_case {
    const char *name;
    int rc;
    int64_t size; // UNTOUCHED when the size out must keep its value
};

TEST(size_from_filename, reads_the_last_tag_before_the_info_part)
{
    const size_case cases[] = {
        {"123.M4P5.host,S=300:2,S", 0, 300},
        {"123.M4P5.host,S=300", 0, 300},
        {"123.host,S=12,S=34", 0, 34},
        {",S=12", 0, 12},
        {"123.host,S=12x", 0, 12},
        {"123.host,S=:2,S", 0, 0}, // a tag without digits is size 0
        {"123.host,S=", 0, 0},
        {"123.host,S=007", 0, 7},
        {"new/123.host,S=5", 0, 5},
        {"/abs/dir,S=9/123.host,S=5", 0, 5},
        {"dir/,S=5", 0, 5},
        {"123.host,S=5,W=9", 0, 5},
        {"123.host,S=2147483647", 0, 2147483647},
        {"123.host,S=2147483648", 0, 2147483648}, // beyond the old 32-bit size
        {"123.host,S=4294967296", 0, 4294967296}, // would have wrapped to 0
        {"123.host,S=3221225472:2,S", 0, 3221225472},
        {"123.host,S=9223372036854775807", 0, std::numeric_limits<int64_t>::max()},
        {"123.host:2,,S=5", -1, UNTOUCHED}, // the tag stands only in the info part
        {"123.host:2,S=5", -1, UNTOUCHED},  // ",S=" formed inside the info part
        {"a/b,S=7/c", -1, UNTOUCHED},       // the tag stands only in a directory part
        {"123.M4P5.host", -1, UNTOUCHED},
        {"123.host,s=5", -1, UNTOUCHED},
        {"123.host,S5", -1, UNTOUCHED},
        {"123.host,S", -1, UNTOUCHED},
        {"123.host,", -1, UNTOUCHED},
        {"dir/", -1, UNTOUCHED},
        {"", -1, UNTOUCHED},
    };
    for (const size_case &c : cases) {
        int64_t size = UNTOUCHED;
        EXPECT_EQ(size_from_filename(c.name, &size), c.rc) << '"' << c.name << '"';
        EXPECT_EQ(size, c.size) << '"' << c.name << '"';
    }
}

// A tag too large for the signed 64-bit size saturates at the largest size, so an absurd name
// counts as a huge message and never wraps into a small or negative one.
TEST(size_from_filename, saturates_a_size_beyond_the_64_bit_range)
{
    const char *names[] = {
        "123.host,S=9223372036854775808",  // 2^63
        "123.host,S=18446744073709551616", // would wrap to 0 in 64 bits
        "123.host,S=18446744073709551617",
        "123.host,S=99999999999999999999999999:2,S",
    };
    for (const char *name : names) {
        int64_t size = UNTOUCHED;
        EXPECT_EQ(size_from_filename(name, &size), 0) << name;
        EXPECT_EQ(size, std::numeric_limits<int64_t>::max()) << name;
    }
}

// The tag a name was built with is replaced, never doubled; a name without one gets the tag
// after whatever it ends with. What set_size_tag writes, size_from_filename reads back.
TEST(set_size_tag, replaces_the_tag_the_name_was_built_with_and_appends_to_one_without)
{
    const struct {
        const char *name;
        int64_t tagged_size; // the tag the name was built with, 0 none
        int64_t size;
        const char *tagged;
    } cases[] = {
        {"1.M2P3.host", 0, 900, "1.M2P3.host,S=900"},
        {"1.M2P3.host,S=900", 900, 899, "1.M2P3.host,S=899"},
        {"1.M2P3.host,S=7", 7, 9223372036854775807, "1.M2P3.host,S=9223372036854775807"},
        {"new/1.M2P3.host,S=12", 12, 0, "new/1.M2P3.host,S=0"},
        // A host name that looks like a tag is part of the name.
        {"1.M2P3.odd,S=9", 0, 1, "1.M2P3.odd,S=9,S=1"},
        {"1.M2P3.odd,S=9,S=20", 20, 1, "1.M2P3.odd,S=9,S=1"},
        {"", 0, 7, ",S=7"},
    };
    for (const auto &c : cases) {
        std::string name = c.name;
        set_size_tag(name, c.tagged_size, c.size);
        EXPECT_EQ(name, c.tagged) << '"' << c.name << '"';
        int64_t size = UNTOUCHED;
        EXPECT_EQ(size_from_filename(name.c_str(), &size), 0) << name;
        EXPECT_EQ(size, c.size) << name;
    }
}

} // namespace
