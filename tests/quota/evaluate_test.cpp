// Tests of the quota evaluation: percentages with and without scaling, the comparison of both
// quantities, and when the stored totals are trusted and when the maildir is scanned first.
#include "quota/quota.h"
#include "quota/quota_seams.h"

#include "quota_fixture.h"

#include <unistd.h>

#include <climits>
#include <string>

using quota_test::maildir_fixture;
using quota_test::usage_line;

namespace {

struct percent_case {
    int64_t used;
    int64_t limit;
    int result;
    int32_t percent;
};

TEST(usage_percent, gives_the_required_percentages)
{
    const int64_t L = PERCENT_SCALE_LIMIT;
    const percent_case cases[] = {
        {12345, 0, 0, 0},
        {500, 500, 0, 100},
        {501, 500, -1, 100},
        {499, 500, 0, 99},
        {0, 500, 0, 0},
        {L - 1, L, 0, 99},
        {L / 2 * 3 - 1, L / 2 * 3, 0, 100}, // both cut to multiples of 1024
        {L / 2 * 3, L * 2, 0, 74},          // three quarters of twice the scale limit
        {-200, 400, 0, -50},
        {5, -3, -1, 100}, // a negative limit is exceeded by any larger usage
        {-5, -3, 0, 0},
        {INT32_MAX, INT32_MAX, 0, 100},
        {INT32_MIN, INT32_MAX, 0, -100},
        // Products that leave the 32-bit range: no overflow, the lowest value at the most.
        {INT32_MIN, L, 0, -10737},
        {INT32_MIN, 1, 0, INT32_MIN},
        {-30000000, 1000, 0, -3000000},
        // Beyond the old 32-bit range the same rule holds: both amounts cut to multiples of 1024.
        {2147483648, 4294967296, 0, 50},
        {4294967296, 4294967295, -1, 100},
        {3000000000, 5000000000, 0, 59}, // 2929687 * 100 / 4882812
        {4999999999, 5000000000, 0, 100},
        {37500000000, 50000000000, 0, 74},
        {49999999999, 50000000000, 0, 99},
        {INT64_MAX, INT64_MAX, 0, 100},
        {INT64_MIN, INT64_MAX, 0, -100},
        {INT64_MIN, L, 0, INT32_MIN}, // below the range of a percentage: the lowest value
        {INT64_MIN, 1, 0, INT32_MIN},
    };
    for (const percent_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.used << " of " << c.limit);
        int32_t percent = 12345;
        EXPECT_EQ(usage_percent(c.used, c.limit, &percent), c.result);
        EXPECT_EQ(percent, c.percent);
    }
}

TEST(quota_compare, takes_the_larger_percentage_or_refuses)
{
    const struct {
        quota_pair usage, limits;
        int result;
        int32_t percent;
    } cases[] = {
        {{100, 8}, {1000, 10}, 0, 80},      {{800, 1}, {1000, 10}, 0, 80},
        {{500, 5}, {1000, 10}, 0, 50},      {{1001, 1}, {1000, 10}, -1, 100},
        {{1001, 999}, {1000, 10}, -1, 100}, {{10, 11}, {1000, 10}, -1, 100},
        {{5000, 5000}, {0, 0}, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.usage.msg_bytes << "," << c.usage.msg_count);
        int32_t percent = -7;
        errno = 0;
        EXPECT_EQ(quota_compare(&c.usage, &c.limits, &percent), c.result);
        EXPECT_EQ(percent, c.percent);
        if (c.result != 0) {
            EXPECT_EQ(errno, ENOSPC);
        }
        EXPECT_EQ(quota_compare(&c.usage, &c.limits, nullptr), c.result);
    }
}

struct evaluate_case {
    const char *name;
    std::string content; // of maildirsize
    time_t age;          // seconds since its last modification
    int recalc_needed;   // set on the handle after the open
    int64_t size;        // the change
    int64_t count;
    int result;
    int err;
    int32_t percent;
    bool scanned;
};

// The maildir of these cases holds one message of 100 bytes, so a scan gives 100 and 1.
struct evaluate : maildir_fixture {
    void SetUp() override
    {
        maildir_fixture::SetUp();
        put("new/1.a,S=100");
    }

    // Writes the file with its age, opens and evaluates; repeats when the clock passed into the
    // next second meanwhile, so that an age of 899 seconds cannot become 900.
    int run(const evaluate_case &c, int32_t *percent, int *err)
    {
        for (int tries = 0;; ++tries) {
            time_t before = time(nullptr);
            unlink(path("maildirsize").c_str());
            write_maildirsize(c.content);
            quota_test::set_age(path("maildirsize"), c.age);
            EXPECT_EQ(quota_open(&handle, md.c_str()), 0);
            handle.recalc_needed |= c.recalc_needed;
            errno = 0;
            int result = quota_evaluate(&handle, c.size, c.count, percent);
            *err = errno;
            if (time(nullptr) == before || tries == 3)
                return result;
            quota_close(&handle);
        }
    }
};

TEST_F(evaluate, trusts_or_rebuilds_as_the_file_deserves)
{
    const evaluate_case cases[] = {
        {"within, fresh", "1000S\n100 1\n", 0, 0, 500, 1, 0, 0, 60, false},
        {"within, stale with many lines", "1000S\n100 1\n100 1\n100 1\n", 5000, 0, 100, 1, 0, 0, 40,
         false},
        {"over, one line, 899 s", "500S\n450 1\n", 899, 0, 100, 1, -1, ENOSPC, 100, false},
        {"over, one line, 900 s", "500S\n450 1\n", 900, 0, 100, 1, 0, 0, 40, true},
        {"over, two lines, fresh", "500S\n400 1\n50 1\n", 0, 0, 100, 1, 0, 0, 40, true},
        {"over, limits line only", "150S\n", 0, 0, 200, 1, -1, ENOSPC, 100, true},
        {"over after the scan too", "150S\n400 1\n400 1\n", 0, 0, 60, 1, -1, ENOSPC, 100, true},
        {"count over, trusted", "1000S,2C\n100 2\n", 0, 0, 100, 1, -1, ENOSPC, 100, false},
        {"count within", "1000S,10C\n100 8\n", 0, 0, 10, 1, 0, 0, 90, false},
        {"no limits", "\n100 1\n", 0, 0, 1000000000, 1, 0, 0, 0, false},
        {"no limits, rebuild asked", "\n100 1\n", 0, 1, 1000000000, 1, 0, 0, 0, true},
        {"rebuild asked, scan over", "150S\n0 0\n", 0, 1, 60, 1, -1, ENOSPC, 100, true},
        {"rebuild asked, scan within", "1000S\n900 9\n", 0, 1, 100, 1, 0, 0, 20, true},
        // The larger of the two percentages: an unlimited count gives 0, above a negative size.
        {"negative usage", "400S,2C\n100 1\n", 0, 0, -300, -2, 0, 0, -50, false},
        {"negative size, count unlimited", "400S\n100 1\n", 0, 0, -300, -1, 0, 0, 0, false},
        {"5 GB quota, 3 GB used", "5000000000S\n3000000000 10\n", 0, 0, 1000000000, 1, 0, 0, 80,
         false},
        {"past 4 GiB is over", "4294967296S\n4294967000 1\n", 0, 0, 297, 1, -1, ENOSPC, 100, false},
        // Usage plus the change is held at the 64-bit range instead of wrapping past it.
        {"sum at the top of the range", "9223372036854775807S\n9223372036854775807 0\n", 0, 0, 1, 0,
         0, 0, 100, false},
        {"sum beyond the range is over", "9000000000000000000S\n8000000000000000000 1\n", 0, 0,
         2000000000000000000, 1, -1, ENOSPC, 100, false},
    };
    for (const evaluate_case &c : cases) {
        SCOPED_TRACE(c.name);
        int32_t percent = -7;
        int err = 0;
        int result = run(c, &percent, &err);
        EXPECT_EQ(result, c.result);
        if (c.result != 0) {
            EXPECT_EQ(err, c.err);
        }
        EXPECT_EQ(percent, c.percent);
        EXPECT_EQ(maildirsize() != c.content, c.scanned) << maildirsize();
        if (c.scanned) {
            EXPECT_EQ(handle.usage.msg_bytes, 100);
            EXPECT_EQ(handle.usage.msg_count, 1);
        }
        quota_close(&handle);
    }
}

// Another process renamed a rebuilt maildirsize over the one this handle read (as a rebuild on
// another host does). The maildir holds one message of 100 bytes, so a scan of this process's own
// would find room: an evaluation that takes the other rebuild instead tells by its verdict.
TEST_F(evaluate, takes_a_rebuild_made_since_the_file_was_read)
{
    const struct {
        const char *name;
        const char *replacement; // renamed over maildirsize after the open
        int result;
        bool kept; // the replacement is still in place, untouched by a rebuild
    } cases[] = {
        {"fresh, one line, over", "500S\n600 1\n", -1, true},
        {"fresh, one line, within", "500S\n300 1\n", 0, true},
        {"other limits: rebuilt here", "700S\n600 1\n", 0, false},
        {"two lines, over: rebuilt here", "500S\n300 1\n300 1\n", 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_maildirsize("500S\n400 1\n200 1\n"); // over, and two lines: not to be trusted
        ASSERT_EQ(quota_open(&handle, md.c_str()), 0);
        put("tmp/other", c.replacement);
        ASSERT_EQ(rename(path("tmp/other").c_str(), path("maildirsize").c_str()), 0);
        errno = 0;
        EXPECT_EQ(quota_check(&handle, 100, 1), c.result);
        if (c.result != 0) {
            EXPECT_EQ(errno, ENOSPC);
        }
        EXPECT_EQ(maildirsize() == c.replacement, c.kept) << maildirsize();
        quota_close(&handle);
    }
}

// What the recalculation hook of the test below does: the first call, right after this
// process's rename, renames another rebuild's file over it (as a rebuild on another host does a
// moment later); every call is counted.
struct other_rebuild {
    std::string staged;   // the other file, in the maildir's tmp
    std::string in_place; // maildirsize
    std::string text;     // what the other rebuild wrote
    int calls = 0;
};

void rename_other_rebuild(void *arg)
{
    auto *other = static_cast<other_rebuild *>(arg);
    if (other->calls++ == 0) {
        test_support::write_file(other->staged, other->text);
        rename(other->staged.c_str(), other->in_place.c_str());
    }
}

// A delivery's move that a rebuild's rename raced is counted by a rebuild of its own made after
// the move. Another rebuild's file renamed in at once over that one's may come from a host whose
// listing did not show the message yet (here it holds only the first message): it is rebuilt
// over, so that the message is counted; and a rebuild under way in tmp is not waited for.
TEST_F(evaluate, a_raced_move_is_counted_by_a_scan_of_its_own)
{
    for (bool under_way : {false, true}) {
        SCOPED_TRACE(under_way ? "another rebuild under way in tmp" : "another file renamed in");
        test_support::temp_dir fresh;
        md = fresh / "Maildir";
        test_support::make_maildir(md);
        put("new/1.a,S=100");
        write_maildirsize("1000S\n100 1\n");
        ASSERT_EQ(quota_open(&handle, md.c_str()), 0);
        quota_hold_in_place(&handle);
        put("tmp/elsewhere", "1000S\n100 1\n"); // a rebuild elsewhere, renamed in during the move
        ASSERT_EQ(rename(path("tmp/elsewhere").c_str(), path("maildirsize").c_str()), 0);
        put("new/2.b,S=50");
        quota_note_moved(&handle);
        other_rebuild other;
        other.staged = path("tmp/other");
        other.in_place = path("maildirsize");
        other.text = "1000S\n100 1\n";
        if (under_way)
            put("tmp/" + std::to_string(time(nullptr)) + ".99999_NeWmAiLdIrSiZe.otherhost",
                "1000S\n100 1\n");
        else
            quota_set_recalc_hook(rename_other_rebuild, &other);
        int result = quota_append(&handle, 50, 1);
        quota_set_recalc_hook(nullptr, nullptr);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(other.calls, under_way ? 0 : 2); // the second: its own rebuild again
        EXPECT_EQ(maildirsize(), "1000S\n" + usage_line(150, 2));
        quota_close(&handle);
    }
}

// A line recorded after a rebuild renamed another file over the one the handle opened goes to
// the file in place; without a replacement it goes to the handle's own file as always.
TEST_F(evaluate, a_line_goes_to_the_file_in_place)
{
    for (bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced since the open" : "the same file");
        write_maildirsize("1000S\n100 1\n");
        ASSERT_EQ(quota_open(&handle, md.c_str()), 0);
        ASSERT_EQ(link(path("maildirsize").c_str(), path("tmp/opened").c_str()), 0);
        if (replaced) {
            put("tmp/other", "1000S\n300 3\n");
            ASSERT_EQ(rename(path("tmp/other").c_str(), path("maildirsize").c_str()), 0);
        }
        ASSERT_EQ(quota_append_close(&handle, 50, 1), 0);
        const std::string line = usage_line(50, 1);
        EXPECT_EQ(maildirsize(), replaced ? "1000S\n300 3\n" + line : "1000S\n100 1\n" + line);
        EXPECT_EQ(test_support::read_file(path("tmp/opened")),
                  replaced ? "1000S\n100 1\n" : "1000S\n100 1\n" + line);
        ASSERT_EQ(unlink(path("tmp/opened").c_str()), 0);
    }
}

TEST_F(evaluate, without_maildirsize_everything_fits)
{
    ASSERT_EQ(quota_open(&handle, md.c_str()), 0);
    int32_t percent = -7;
    EXPECT_EQ(quota_evaluate(&handle, INT64_MAX, INT64_MAX, &percent), 0);
    EXPECT_EQ(percent, 0);
    EXPECT_EQ(quota_percent_used(&handle), 0);
    EXPECT_FALSE(test_support::exists(path("maildirsize")));
}

TEST_F(evaluate, a_failed_rebuild_reports_eio_and_its_percentage)
{
    ASSERT_EQ(rmdir(path("tmp").c_str()), 0); // the rebuild cannot create its file
    const struct {
        const char *name;
        int recalc_needed;
        int32_t percent;
    } cases[] = {
        {"over quota", 0, 100},
        {"rebuild asked", 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_maildirsize("500S\n450 1\n10 0\n");
        ASSERT_EQ(quota_open(&handle, md.c_str()), 0);
        handle.recalc_needed = c.recalc_needed;
        int32_t percent = -7;
        errno = 0;
        EXPECT_EQ(quota_evaluate(&handle, 100, 1, &percent), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(percent, c.percent);
        quota_close(&handle);
    }
    write_maildirsize("500S\n450 1\n");
    ASSERT_EQ(quota_open(&handle, md.c_str()), 0);
    EXPECT_EQ(quota_percent_used(&handle), 90);
    handle.recalc_needed = 1;
    EXPECT_EQ(quota_percent_used(&handle), 0);
}

} // namespace
