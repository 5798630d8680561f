// Tests of the rebuild of maildirsize: what a scan counts, the new file and its adoption into the
// handle, the temporary name in tmp, and the detection of a counted directory that changes
// between the two passes.
#include "quota/quota.h"
#include "quota/quota_seams.h"

#include "quota_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <climits>

using quota_test::maildir_fixture;
using quota_test::usage_line;

namespace {

struct recalculate : maildir_fixture {
    // Opens the quota with the limits of quota_string, asking for a rebuild.
    void open_with(const char *quota_string)
    {
        ASSERT_EQ(quota_open_override(&handle, md.c_str(), quota_string), 0);
    }
};

TEST_F(recalculate, empty_maildir_gives_zero_totals)
{
    open_with("100S,20C");
    ASSERT_EQ(quota_recalculate(&handle), 0) << test_support::errno_text(errno);
    EXPECT_EQ(maildirsize(), "100S,20C\n" + usage_line(0, 0));
    EXPECT_EQ(handle.usage.msg_bytes, 0);
    EXPECT_EQ(handle.usage.msg_count, 0);
    EXPECT_EQ(handle.usage_lines, 1);
    EXPECT_EQ(handle.recalc_needed, 0);
    EXPECT_TRUE(test_support::list_dir(path("tmp")).empty());
}

TEST_F(recalculate, counts_the_messages_of_counted_folders)
{
    struct entry {
        std::string rel;
        std::string content;
        bool counted;
        int64_t size; // what it adds when counted
    };
    const entry entries[] = {
        {"new/1.a,S=300", "ten bytes!", true, 300}, // the tag wins over the real size
        {"cur/2.b", "seven b", true, 7},
        {"cur/3.c:2,S", "eleven byte", true, 11},
        {"cur/4.d,S=50:2,ST", "x", false, 0},   // trashed
        {"cur/5.e,S=60:2,T", "x", false, 0},    // trashed
        {"cur/.6.f,S=70", "x", false, 0},       // a dot name
        {"new/.hidden", "x", false, 0},         // a dot name
        {".Sent/new/7.g,S=100", "", true, 100}, // a folder
        {".Sent/cur/8.h:2,aT", "abc", true, 3}, // T behind a lower-case letter does not count
        {".Trash/cur/9.i,S=1000", "", false, 0},
        {".Trash/new/10.j,S=1000", "", false, 0},
        {".Trash.Old/new/11.k,S=20", "", true, 20}, // only begins with .Trash
        {"sub/new/12.l,S=5000", "", false, 0},      // not a dot name: no folder
    };
    for (const char *folder : {".Sent", ".Trash", ".Trash.Old", "sub"})
        make_folder(folder);
    mkdir(path(".NoCur").c_str(), 0755); // a folder without cur is counted from new alone
    mkdir(path(".NoCur/new").c_str(), 0755);
    put(".NoCur/new/13.m,S=1");
    put(".profile", "not a folder");
    int64_t size = 1, count = 1;
    for (const entry &e : entries) {
        put(e.rel, e.content);
        if (e.counted) {
            size += e.size;
            ++count;
        }
    }
    // Any other entry of new or cur is a message with the size that its status reports; an
    // entry whose status cannot be had (removed after the listing) adds nothing at all.
    mkdir(path("cur/14.n").c_str(), 0755);
    struct stat st;
    ASSERT_EQ(stat(path("cur/14.n").c_str(), &st), 0);
    size += st.st_size;
    ++count;
    ASSERT_EQ(symlink("gone", path("new/15.o").c_str()), 0);

    open_with("100000S");
    ASSERT_EQ(quota_recalculate(&handle), 0) << test_support::errno_text(errno);
    EXPECT_EQ(handle.usage.msg_bytes, size);
    EXPECT_EQ(handle.usage.msg_count, count);
    EXPECT_EQ(maildirsize(), "100000S\n" + usage_line(size, count));
}

TEST_F(recalculate, totals_saturate_instead_of_overflowing)
{
    // Past 32 bits the sizes add up exactly.
    put("new/1,S=2147483647");
    put("new/2,S=2147483647");
    put("cur/3,S=5000000000");
    scan_totals totals;
    ASSERT_EQ(scan_folder(md.c_str(), &totals), 0);
    EXPECT_EQ(totals.size, 9294967294);
    EXPECT_EQ(totals.count, 3);
    // A sum past the 64-bit range stops at its top.
    put("cur/4,S=9223372036854775000");
    put("cur/5,S=99999999999999999999");
    totals = scan_totals{};
    ASSERT_EQ(scan_folder(md.c_str(), &totals), 0);
    EXPECT_EQ(totals.size, INT64_MAX);
    EXPECT_EQ(totals.count, 5);
}

TEST_F(recalculate, newest_time_is_that_of_the_latest_directory)
{
    make_folder(".Sent");
    quota_test::set_age(path("new"), 500);
    quota_test::set_age(path("cur"), 400);
    quota_test::set_age(path(".Sent/new"), 300);
    quota_test::set_age(path(".Sent/cur"), 200);
    // Within one second of .Sent/cur, and later by a nanosecond: the nanosecond decides.
    struct stat st;
    ASSERT_EQ(stat(path(".Sent/cur").c_str(), &st), 0);
    struct timespec later[2] = {st.st_atim, st.st_mtim};
    later[1].tv_nsec = later[1].tv_nsec == 999999999 ? 999999999 : later[1].tv_nsec + 1;
    if (later[1].tv_nsec == st.st_mtim.tv_nsec)
        later[1].tv_nsec = 0, ++later[1].tv_sec;
    ASSERT_EQ(utimensat(AT_FDCWD, path(".Sent/new").c_str(), later, 0), 0);
    ASSERT_EQ(stat(path(".Sent/new").c_str(), &st), 0);
    scan_totals totals;
    ASSERT_EQ(scan_folder(md.c_str(), &totals), 0);
    ASSERT_EQ(scan_folder(path(".Sent").c_str(), &totals), 0);
    EXPECT_EQ(totals.newest_mtime.tv_sec, st.st_mtim.tv_sec);
    EXPECT_EQ(totals.newest_mtime.tv_nsec, st.st_mtim.tv_nsec);
    struct timespec newest {};
    ASSERT_EQ(folder_newest_mtime(md.c_str(), &newest), 0);
    ASSERT_EQ(folder_newest_mtime(path(".Sent").c_str(), &newest), 0);
    ASSERT_EQ(folder_newest_mtime(path(".Missing").c_str(), &newest), 0);
    EXPECT_EQ(newest.tv_sec, st.st_mtim.tv_sec);
    EXPECT_EQ(newest.tv_nsec, st.st_mtim.tv_nsec);
    // Only ever raised.
    newest.tv_sec = st.st_mtim.tv_sec + 1000;
    ASSERT_EQ(folder_newest_mtime(md.c_str(), &newest), 0);
    EXPECT_EQ(newest.tv_sec, st.st_mtim.tv_sec + 1000);
}

TEST_F(recalculate, adopts_the_new_file_into_the_handle)
{
    write_maildirsize("100S\n5 5\n5 5\n");
    put("new/1,S=40");
    ASSERT_EQ(quota_open(&handle, md.c_str()), 0);
    int old_fd = handle.descriptor.fd;
    ASSERT_EQ(quota_recalculate(&handle), 0) << test_support::errno_text(errno);
    EXPECT_NE(handle.descriptor.fd, old_fd);
    EXPECT_EQ(fcntl(old_fd, F_GETFD), -1); // the previous descriptor is closed
    struct stat by_fd;
    ASSERT_EQ(fstat(handle.descriptor.fd, &by_fd), 0);
    EXPECT_EQ(by_fd.st_ino, quota_test::inode_of(path("maildirsize")));
    EXPECT_EQ(by_fd.st_mode & 0777, 0644u);
    EXPECT_EQ(handle.usage.msg_bytes, 40);
    EXPECT_EQ(handle.usage_lines, 1);
    EXPECT_EQ(quota_append(&handle, 7, 1), 0);
    EXPECT_EQ(maildirsize(), "100S\n" + usage_line(40, 1) + usage_line(7, 1));
    EXPECT_TRUE(test_support::list_dir(path("tmp")).empty());
}

TEST_F(recalculate, a_failed_creation_ends_at_once_and_changes_nothing)
{
    write_maildirsize("100S\n5 5\n5 5\n");
    ASSERT_EQ(quota_open(&handle, md.c_str()), 0);
    ASSERT_EQ(rmdir(path("tmp").c_str()), 0);
    int old_fd = handle.descriptor.fd;
    auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(quota_recalculate(&handle), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(handle.descriptor.fd, old_fd);
    EXPECT_EQ(handle.usage.msg_bytes, 10);
    EXPECT_EQ(handle.usage_lines, 2);
    EXPECT_EQ(maildirsize(), "100S\n5 5\n5 5\n");
}

TEST_F(recalculate, a_failed_rename_leaves_nothing_behind)
{
    mkdir(path("maildirsize").c_str(), 0755);
    put("maildirsize/keep"); // a directory that rename cannot replace
    open_with("100S");
    int old_fd = handle.descriptor.fd;
    errno = 0;
    EXPECT_EQ(quota_recalculate(&handle), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(handle.descriptor.fd, old_fd);
    EXPECT_EQ(handle.recalc_needed, 1);
    EXPECT_TRUE(test_support::list_dir(path("tmp")).empty());
}

// The temporary name of the current second as the rebuild builds it.
std::string temp_name_at(const std::string &md, time_t when)
{
    char host[256] = {};
    gethostname(host, 255);
    return md + "/tmp/" + std::to_string(when) + "." + std::to_string(getpid()) +
           "_NeWmAiLdIrSiZe." + host;
}

TEST_F(recalculate, a_taken_name_is_left_alone_and_a_new_one_tried_at_the_next_second)
{
    // Takes the names of this second and the next; the attempt of the second after is free: the
    // rebuild waits for the name to change twice.
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    for (time_t t = now.tv_sec; t < now.tv_sec + 2; ++t)
        test_support::write_file(temp_name_at(md, t), "someone else's");
    open_with("100S");
    ASSERT_EQ(quota_recalculate(&handle), 0) << test_support::errno_text(errno);
    // The clock of the names, read after the return: the rebuild cannot end before the second
    // whose name is free (a wait measured from a start after the set-up would count less).
    struct timespec after {};
    clock_gettime(CLOCK_REALTIME, &after);
    EXPECT_GE(after.tv_sec, now.tv_sec + 2);
    EXPECT_EQ(maildirsize(), "100S\n" + usage_line(0, 0));
    std::vector<std::string> left = test_support::list_dir(path("tmp"));
    EXPECT_EQ(left.size(), 2u);
    for (const std::string &name : left)
        EXPECT_EQ(test_support::read_file(path("tmp/" + name)), "someone else's");
}

struct change_case {
    const char *directory; // where a message is delivered between the two passes
    int result;
    int err;          // errno after a failure
    bool aged = true; // false: the directories were just made, the change lands in their second
};

void deliver_between_passes(void *arg)
{
    const std::string &directory = *static_cast<const std::string *>(arg);
    test_support::write_file(directory + "/99.late,S=5", "");
}

TEST_F(recalculate, a_change_between_the_passes_yields_eagain)
{
    const change_case cases[] = {
        {"new", -1, EAGAIN},
        {"cur", -1, EAGAIN},
        {".Sent/new", -1, EAGAIN},
        {".Sent/cur", -1, EAGAIN},
        {".Trash/new", 0, 0}, // not counted, not watched
        {"tmp", 0, 0},
        // Times are compared to the nanosecond: a change within the second of the first look.
        {"new", -1, EAGAIN, false},
        {".Sent/cur", -1, EAGAIN, false},
    };
    for (const change_case &c : cases) {
        SCOPED_TRACE(std::string(c.directory) + (c.aged ? "" : ", not aged"));
        test_support::temp_dir fresh;
        md = fresh / "Maildir";
        test_support::make_maildir(md);
        make_folder(".Sent");
        make_folder(".Trash");
        put("new/1,S=10");
        if (c.aged)
            age_directories({".Sent", ".Trash"});
        std::string target = path(c.directory);
        quota_set_recalc_hook(deliver_between_passes, &target);
        open_with("100S");
        errno = 0;
        EXPECT_EQ(quota_recalculate(&handle), c.result);
        if (c.result != 0) {
            EXPECT_EQ(errno, c.err);
        }
        // Either way the new file, with the totals of the first pass, is in place and adopted.
        EXPECT_EQ(maildirsize(), "100S\n" + usage_line(10, 1));
        EXPECT_EQ(handle.usage.msg_bytes, 10);
        EXPECT_EQ(handle.recalc_needed, c.result == 0 ? 0 : 1);
        EXPECT_EQ(handle.usage_lines, c.result == 0 ? 1 : 0);
        struct stat by_fd;
        ASSERT_EQ(fstat(handle.descriptor.fd, &by_fd), 0);
        EXPECT_EQ(by_fd.st_ino, quota_test::inode_of(path("maildirsize")));
        quota_close(&handle);
    }
}

} // namespace
