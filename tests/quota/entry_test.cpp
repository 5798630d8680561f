// Tests of the quota entry points: the reservation with and without a quota string, its retries
// while the maildir changes under the rebuild, setting limits, forcing a rebuild and recording
// changes made outside a delivery.
#include "quota/quota.h"
#include "quota/quota_seams.h"

#include "quota_fixture.h"

#include <unistd.h>

#include <chrono>

using quota_test::maildir_fixture;
using quota_test::set_age;
using quota_test::usage_line;

namespace {

// The maildir of these tests holds one message of 30 bytes, so a scan gives 30 and 1.
struct entry : maildir_fixture {
    void SetUp() override
    {
        maildir_fixture::SetUp();
        put("new/1.a,S=30");
    }
};

TEST_F(entry, reserve_without_quota_lets_everything_in)
{
    EXPECT_EQ(quota_reserve(md.c_str(), &handle, INT32_MAX, 1, nullptr), 0);
    EXPECT_EQ(handle.descriptor.fd, -1);
    EXPECT_EQ(handle.root_path, md);
    EXPECT_EQ(quota_append_close(&handle, INT32_MAX, 1), -1);
    EXPECT_FALSE(test_support::exists(path("maildirsize")));
}

struct reserve_case {
    const char *name;
    const char *content; // of maildirsize before, or null for none
    const char *quota_string;
    int32_t size;
    int result;
    quota_pair limits; // of the handle when it stays open
    std::string after; // maildirsize after the reservation
};

TEST_F(entry, reserve_applies_the_quota_string)
{
    const std::string scanned = usage_line(30, 1);
    const reserve_case cases[] = {
        {"created", nullptr, "100S", 50, 0, {100, 0}, "100S\n" + scanned},
        {"created, over", nullptr, "100S", 80, -1, {}, "100S\n" + scanned},
        {"same limits", "100S\n10 1\n", "100S", 50, 0, {100, 0}, "100S\n10 1\n"},
        {"count dropped", "100S,20C\n10 1\n", "100S", 50, 0, {100, 0}, "100S\n" + scanned},
        {"size raised", "100S\n10 1\n", "200S,5C", 50, 0, {200, 5}, "200S,5C\n" + scanned},
        {"zero limit", "100S,20C\n10 1\n", "0S", 50, 0, {100, 20}, "100S,20C\n10 1\n"},
        {"no number", "100S,20C\n10 1\n", "abc", 50, 0, {100, 20}, "100S,20C\n10 1\n"},
        {"unparsable", "100S,20C\n10 1\n", "5", 50, 0, {100, 20}, "100S,20C\n10 1\n"},
        {"unparsable part, created", nullptr, "100S,7", 50, 0, {100, 0}, "100S\n" + scanned},
    };
    for (const reserve_case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(path("maildirsize").c_str());
        if (c.content)
            write_maildirsize(c.content);
        ino_t before = quota_test::inode_of(path("maildirsize"));
        testing::internal::CaptureStderr();
        errno = 0;
        int result = quota_reserve(md.c_str(), &handle, c.size, 1, c.quota_string);
        int err = errno;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "")
            << "the delivery tells, not the engine";
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(maildirsize(), c.after);
        if (c.content && c.after == c.content) {
            EXPECT_EQ(quota_test::inode_of(path("maildirsize")), before) << "rebuilt";
        }
        if (result == 0) {
            EXPECT_GE(handle.descriptor.fd, 0);
            EXPECT_EQ(handle.limits.msg_bytes, c.limits.msg_bytes);
            EXPECT_EQ(handle.limits.msg_count, c.limits.msg_count);
            EXPECT_EQ(quota_append_close(&handle, c.size, 1), 0);
            EXPECT_EQ(maildirsize(), c.after + usage_line(c.size, 1));
        } else {
            EXPECT_EQ(err, ENOSPC);
            EXPECT_EQ(handle.descriptor.fd, -1);
            EXPECT_TRUE(handle.root_path.empty());
        }
        EXPECT_TRUE(test_support::list_dir(path("tmp")).empty());
    }
}

TEST_F(entry, reserve_in_a_folder_uses_the_quota_of_its_maildir)
{
    make_folder(".Sent");
    put(".Sent/cur/2.b,S=20");
    std::string folder = path(".Sent");
    EXPECT_EQ(quota_reserve(folder.c_str(), &handle, 10, 1, "100S"), 0);
    EXPECT_EQ(handle.root_path, folder + "/..");
    EXPECT_EQ(quota_append_close(&handle, 10, 1), 0);
    EXPECT_EQ(maildirsize(), "100S\n" + usage_line(50, 2) + usage_line(10, 1));
    EXPECT_FALSE(test_support::exists(folder + "/maildirsize"));
}

// The quota string's file cannot be made without tmp: no wait, and no "no quota" either, since
// a message let in would escape the limits asked for.
TEST_F(entry, reserve_does_not_wait_when_the_file_cannot_be_created)
{
    ASSERT_EQ(rmdir(path("tmp").c_str()), 0);
    auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(quota_reserve(md.c_str(), &handle, 10, 1, "100S"), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(quota_last_rebuild_error(), ENOENT);
    EXPECT_EQ(quota_last_rebuild_created(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(handle.descriptor.fd, -1);
    EXPECT_FALSE(test_support::exists(path("maildirsize")));
}

// The first maildirsize is linked into place, never over a file that another process put there
// meanwhile: that one is left as it is, and the loser reads it.
TEST_F(entry, create_makes_only_the_first_maildirsize)
{
    for (const char *present : {static_cast<const char *>(nullptr), "200S\n10 1\n"}) {
        SCOPED_TRACE(present ? "present" : "none");
        unlink(path("maildirsize").c_str());
        if (present)
            write_maildirsize(present);
        ino_t before = quota_test::inode_of(path("maildirsize"));
        ASSERT_EQ(quota_open(&handle, md.c_str()), 0);
        handle.descriptor = owned_fd(); // as when the file was not there yet at the open
        handle.limits = {100, 0};
        errno = 0;
        EXPECT_EQ(quota_create(&handle), present ? -1 : 0);
        if (present) {
            EXPECT_EQ(errno, EEXIST);
            EXPECT_EQ(handle.descriptor.fd, -1);
            EXPECT_EQ(maildirsize(), present);
            EXPECT_EQ(quota_test::inode_of(path("maildirsize")), before);
        } else {
            EXPECT_GE(handle.descriptor.fd, 0);
            EXPECT_EQ(handle.usage.msg_bytes, 30);
            EXPECT_EQ(maildirsize(), "100S\n" + usage_line(30, 1));
        }
        EXPECT_EQ(test_support::list_dir(path("tmp")), std::vector<std::string>{});
        quota_close(&handle);
    }
}

// Delivers a message into new between the passes of the first `changes` rebuilds, each time
// giving new a time in another second than the one the rebuild saw.
struct changing_maildir {
    std::string new_dir;
    int changes = 0;
    int calls = 0;
};

void change_maildir(void *arg)
{
    auto *m = static_cast<changing_maildir *>(arg);
    ++m->calls;
    if (m->calls > m->changes)
        return;
    test_support::write_file(m->new_dir + "/late" + std::to_string(m->calls) + ",S=1", "");
    quota_test::set_age(m->new_dir, 3600 - 10 * m->calls);
}

// While the maildir changes under every rebuild the attempts run out; the totals of the last
// scan then decide, and a message let in is counted in the file that scan wrote.
TEST_F(entry, reserve_evaluates_again_while_the_maildir_changes)
{
    const struct {
        int changes;
        int calls; // rebuilds made
        int32_t size;
        int result; // the handle is left open for the usage line when 0
    } cases[] = {
        {2, 3, 10, 0},
        {QUOTA_RESERVE_ATTEMPTS, QUOTA_RESERVE_ATTEMPTS, 10, 0},
        {QUOTA_RESERVE_ATTEMPTS + 3, QUOTA_RESERVE_ATTEMPTS, 10, 0},
        // 30 and 4 late messages of 1 byte on the last scan (the fifth came after it), and 67
        // more: over 100.
        {QUOTA_RESERVE_ATTEMPTS, QUOTA_RESERVE_ATTEMPTS, 67, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.changes) + " " + std::to_string(c.size));
        unlink(path("maildirsize").c_str());
        for (const std::string &name : test_support::list_dir(path("new")))
            if (name.rfind("late", 0) == 0)
                unlink(path("new/" + name).c_str());
        write_maildirsize("100S\n200 1\n0 0\n"); // over quota on two lines: rebuilt first
        age_directories();
        changing_maildir m{path("new"), c.changes, 0};
        quota_set_recalc_hook(change_maildir, &m);
        errno = 0;
        EXPECT_EQ(quota_reserve(md.c_str(), &handle, c.size, 1, nullptr), c.result);
        if (c.result != 0) {
            EXPECT_EQ(errno, ENOSPC);
        }
        EXPECT_EQ(m.calls, c.calls);
        EXPECT_EQ(handle.descriptor.fd >= 0, c.result == 0);
        std::string rebuilt = maildirsize();
        quota_append_close(&handle, c.size, 1);
        EXPECT_EQ(maildirsize(), c.result == 0 ? rebuilt + usage_line(c.size, 1) : rebuilt);
        quota_set_recalc_hook(nullptr, nullptr);
    }
}

TEST_F(entry, set_limits_rebuilds_with_the_new_limits)
{
    write_maildirsize("5S\n900 9\n");
    EXPECT_EQ(quota_set_limits(md.c_str(), "100S,3C"), 0);
    EXPECT_EQ(maildirsize(), "100S,3C\n" + usage_line(30, 1));
    errno = 0;
    EXPECT_EQ(quota_set_limits(md.c_str(), "0C"), -1); // no limit: nothing happens
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(maildirsize(), "100S,3C\n" + usage_line(30, 1));
    // Without tmp the rebuild cannot write its file: the old one stays, and the caller hears why.
    ASSERT_EQ(rmdir(path("tmp").c_str()), 0);
    errno = 0;
    EXPECT_EQ(quota_set_limits(md.c_str(), "200S"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(maildirsize(), "100S,3C\n" + usage_line(30, 1));
}

TEST_F(entry, rebuild_now_retries_like_the_reserve_and_reports_what_it_did)
{
    const struct {
        int changes;  // rebuilds that see the maildir change
        int result;   // of quota_rebuild_now
        int attempts; // rebuilds made
    } cases[] = {
        {0, 0, 1},
        {2, 0, 3},
        {QUOTA_RESERVE_ATTEMPTS, -1, QUOTA_RESERVE_ATTEMPTS}, // EAGAIN: gave up
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.changes);
        test_support::temp_dir fresh;
        md = fresh / "Maildir";
        test_support::make_maildir(md);
        write_maildirsize("100S\n5 5\n");
        set_age(path("maildirsize"), 600);
        age_directories();
        changing_maildir m{path("new"), c.changes, 0};
        quota_set_recalc_hook(change_maildir, &m);
        quota_report report;
        report.attempts = -7; // sentinel: every field is written
        errno = 0;
        EXPECT_EQ(quota_rebuild_now(md.c_str(), &report), c.result);
        if (c.result != 0) {
            EXPECT_EQ(errno, EAGAIN);
        }
        EXPECT_EQ(report.attempts, c.attempts);
        EXPECT_EQ(report.replaced, 1);
        EXPECT_EQ(report.absence, quota_absence::none);
        EXPECT_EQ(report.root_path, md);
        EXPECT_EQ(report.limits.msg_bytes, 100);
        EXPECT_EQ(report.usage.msg_count, c.attempts - 1); // the files of the changes it saw
        EXPECT_LE(report.file_age, 5) << "the age of the new file, not of the one read first";
        quota_set_recalc_hook(nullptr, nullptr);
    }
}

TEST_F(entry, rebuild_now_and_inspect_say_why_there_is_no_quota)
{
    quota_report report;
    EXPECT_EQ(quota_rebuild_now(md.c_str(), &report), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(report.absence, quota_absence::no_file);
    EXPECT_FALSE(test_support::exists(path("maildirsize")));
    ASSERT_EQ(symlink("elsewhere", path("maildirsize").c_str()), 0);
    EXPECT_EQ(quota_inspect(md.c_str(), &report), 0);
    EXPECT_EQ(report.absence, quota_absence::unusable_file);
    EXPECT_EQ(report.root_path, md);
    EXPECT_EQ(report.replaced, 0);
}

TEST_F(entry, inspect_rebuilds_only_what_is_not_to_be_trusted)
{
    const struct {
        const char *content;
        time_t age;
        int replaced;
        int over_quota;
        int32_t percent;
    } cases[] = {
        {"100S\n5 1\n", 600, 0, 0, 5},
        {"10S\n30 1\n", 600, 0, 1, 100},      // over quota, one fresh line: trusted
        {"10S\n30 1\n0 0\n", 600, 1, 1, 100}, // over quota on two lines: rebuilt, still over
        {"100S\n-5 1\n", 600, 1, 0, 30},      // negative: rebuilt from the scan
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content);
        write_maildirsize(c.content);
        set_age(path("maildirsize"), c.age);
        quota_report report;
        EXPECT_EQ(quota_inspect(md.c_str(), &report), 0);
        EXPECT_EQ(report.replaced, c.replaced);
        EXPECT_EQ(report.over_quota, c.over_quota);
        EXPECT_EQ(report.percent, c.percent);
        if (c.replaced) {
            EXPECT_LE(report.file_age, 5);
        } else {
            EXPECT_GE(report.file_age, c.age);
        }
    }
}

TEST_F(entry, force_recalculation_rebuilds_an_existing_file_only)
{
    EXPECT_EQ(quota_force_recalculation(md.c_str()), -1);
    EXPECT_FALSE(test_support::exists(path("maildirsize")));
    write_maildirsize("100S\n5 5\n");
    EXPECT_EQ(quota_force_recalculation(md.c_str()), 0);
    EXPECT_EQ(maildirsize(), "100S\n" + usage_line(30, 1));
}

TEST_F(entry, record_change_appends_whether_or_not_it_fits)
{
    quota_record_failure failure;
    failure.step = quota_record_step::append;
    errno = 0;
    EXPECT_EQ(quota_record_change(md.c_str(), 50, 1, &failure), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(failure.step, quota_record_step::no_quota);
    EXPECT_EQ(failure.absence, quota_absence::no_file);
    EXPECT_FALSE(test_support::exists(path("maildirsize")));
    write_maildirsize("10S\n30 1\n");
    EXPECT_EQ(quota_record_change(md.c_str(), 50, 1, &failure), 0);
    EXPECT_EQ(failure.step, quota_record_step::none);
    EXPECT_EQ(maildirsize(), "10S\n30 1\n" + usage_line(50, 1));
}

TEST_F(entry, begin_change_records_a_removal_at_once)
{
    write_maildirsize("100S\n30 1\n");
    handle.root_path = "untouched";
    EXPECT_EQ(quota_begin_change(md.c_str(), &handle, -30, -1), 0);
    EXPECT_EQ(handle.root_path, "untouched");
    EXPECT_EQ(handle.descriptor.fd, -1);
    EXPECT_EQ(maildirsize(), "100S\n30 1\n" + usage_line(-30, -1));
    EXPECT_EQ(quota_commit_change(&handle, -30, -1), -1);
    EXPECT_EQ(maildirsize(), "100S\n30 1\n" + usage_line(-30, -1));

    EXPECT_EQ(quota_begin_change(md.c_str(), &handle, 20, 1), 0);
    EXPECT_GE(handle.descriptor.fd, 0);
    EXPECT_EQ(quota_commit_change(&handle, 20, 1), 0);
    EXPECT_EQ(maildirsize(), "100S\n30 1\n" + usage_line(-30, -1) + usage_line(20, 1));
    // Over quota: refused, handle closed.
    errno = 0;
    EXPECT_EQ(quota_begin_change(md.c_str(), &handle, 90, 1), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(handle.descriptor.fd, -1);
}

} // namespace
