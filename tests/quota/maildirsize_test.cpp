// Tests of the quota string and the maildirsize file: parsing and its warning, the reading rules
// of the file (size limit, odd lines, huge numbers), the folder climb, the override open, the
// exact bytes written, and appending and closing.
#include "quota/quota.h"
#include "quota/quota_seams.h"

#include "quota_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>

using quota_test::maildir_fixture;
using quota_test::usage_line;

namespace {

// One row for the parser. A limit the text does not set is expected as 0, and several dropped
// numbers are joined in one string with a comma and a blank between them.
struct parse_case {
    const char *text;
    int64_t bytes;
    int64_t count;
    int dropped_count;   // numbers that give no limit
    const char *dropped; // those numbers, each with the letter after it
};

// Each text is parsed twice, with and without the string that collects the dropped numbers. The
// returned count has to be the same both times, so a caller that passes no string still learns
// that something was dropped.
TEST(quota_parse, reads_limits_and_reports_numbers_without_letter)
{
    // In "5 6S 7" only the 6 is followed by a limit letter, so it becomes the byte limit, while 5
    // and 7 are reported and the count is 2. When a letter comes twice the later number wins:
    // "10S20S" gives 20. Letters count in upper case only, and a minus sign is passed over, so
    // "-100S" gives 100.
    const parse_case cases[] = {
        {"100S,20C", 100, 20, 0, ""},
        {"20C,100S", 100, 20, 0, ""},
        {"100S", 100, 0, 0, ""},
        {"20C", 0, 20, 0, ""},
        {"100", 0, 0, 1, "100"},
        {"100s", 0, 0, 1, "100s"},
        {"100S,20", 100, 0, 1, "20"},
        {"10000000S,1000c", 10000000, 0, 1, "1000c"},
        {"1e7S", 7, 0, 1, "1e"}, // no exponents: only the 7 is a limit
        {"1S2x3C", 1, 3, 1, "2x"},
        {"5 6S 7", 6, 0, 2, "5, 7"},
        {"10S20S", 20, 0, 0, ""},
        {"-100S", 100, 0, 0, ""},
        {"S", 0, 0, 0, ""},
        {"", 0, 0, 0, ""},
        {nullptr, 0, 0, 0, ""},
        {"100S,abc", 100, 0, 0, ""},
        // Numbers are read whole up to the 64-bit range.
        {"2147483648S", 2147483648, 0, 0, ""},
        {"4294967396S", 4294967396, 0, 0, ""},
        {"4294967295C", 0, 4294967295, 0, ""},
        {"5000000000S,100000C", 5000000000, 100000, 0, ""},
        {"9223372036854775807S", INT64_MAX, 0, 0, ""},
        // Beyond it a number gives no limit and is reported, never wrapped.
        {"9223372036854775808S", 0, 0, 1, "9223372036854775808S"},
        {"18446744073709551716S,20C", 0, 20, 1, "18446744073709551716S"}, // 2^64 + 100
        {"99999999999999999999999999S", 0, 0, 1, "99999999999999999999999999S"},
    };
    for (const parse_case &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        // Starts at 7 and not at 0, so a field the parser leaves unset shows up as a wrong value.
        // This matters for the null text too, which must still set both fields to 0.
        quota_pair pair{7, 7};
        std::string dropped;
        testing::internal::CaptureStderr();
        int count = quota_parse(c.text, &pair, &dropped);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the engine prints nothing";
        EXPECT_EQ(pair.msg_bytes, c.bytes);
        EXPECT_EQ(pair.msg_count, c.count);
        EXPECT_EQ(dropped, c.dropped);
        EXPECT_EQ(count, c.dropped_count);
        quota_pair again;
        EXPECT_EQ(quota_parse(c.text, &again), count);
    }
}

// One file content and what the open must make of it. usage_lines counts the lines after the
// limits line, including those that add nothing to the totals, because the evaluation treats a
// file of one usage line differently from one with more.
struct read_case {
    const char *name;
    std::string content;
    quota_pair limits;
    quota_pair usage;
    int64_t usage_lines;
    int recalc_needed;
};

// Fills a file to exactly length bytes: the limits line, then "1 1" lines, the last one padded
// with spaces (ignored after the second number) before its newline.
std::string file_of_length(size_t length, int64_t *lines)
{
    std::string text = "100S\n";
    *lines = 0;
    // Stops with 4 to 7 bytes left, which is room for a last line of 3 characters, up to 3 blanks
    // and the newline. For 5119 the loop runs 1277 times and reaches 5113 bytes; the last line
    // then takes 2 blanks, and the file has 1278 usage lines.
    while (text.size() + 8 <= length) {
        text += "1 1\n";
        ++*lines;
    }
    text += "1 1";
    ++*lines;
    // The 1 taken off keeps room for the newline added by the return.
    text.append(length - text.size() - 1, ' ');
    return text + "\n";
}

struct maildirsize_read : maildir_fixture {};

TEST_F(maildirsize_read, applies_the_reading_rules)
{
    // Every generated line is "1 1", so this one number serves as the expected bytes, count and
    // line total of the 5119-byte file. The count for 5120 bytes is not needed, since no usage is
    // expected from that file.
    int64_t lines_5119 = 0, unused = 0;
    std::string file_5119 = file_of_length(5119, &lines_5119);
    std::string file_5120 = file_of_length(5120, &unused);
    // A file of 5120 bytes whose first line runs to its end: the last byte is dropped, so the
    // final "S" is lost and the number no longer counts.
    std::string cut_limits = std::string(5115, ' ') + "1234S";
    // A line with fewer than two numbers counts as a line but adds nothing: "300" followed by "200
    // 1" gives 200 and 1 from 2 lines. A sign also separates numbers, so "5-3" reads as 5 and -3,
    // and with "10 5" the totals are 15 and 2. A rebuild is asked for when either total is below
    // 0, but not at exactly 0. From 5120 bytes on the limits are still taken from the first line,
    // while usage and line count stay 0 and a rebuild is asked for.
    const read_case cases[] = {
        {"empty", "", {0, 0}, {0, 0}, 0, 0},
        {"limits only", "100S,20C\n", {100, 20}, {0, 0}, 0, 0},
        {"limits without newline", "100S,20C", {100, 20}, {0, 0}, 0, 0},
        {"empty limits line", "\n300 1\n", {0, 0}, {300, 1}, 1, 0},
        {"sum of lines", "100S\n300 1\n200 1\n-100 -1\n", {100, 0}, {400, 1}, 3, 0},
        {"empty line counts", "100S\n300 1\n\n200 1\n", {100, 0}, {500, 2}, 3, 0},
        {"one number", "100S\n300\n200 1\n", {100, 0}, {200, 1}, 2, 0},
        {"one number and blanks", "100S\n300 \t\n", {100, 0}, {0, 0}, 1, 0},
        {"letters first", "100S\nabc 300 1\n", {100, 0}, {0, 0}, 1, 0},
        {"lone minus", "100S\n- 5 1\n", {100, 0}, {0, 0}, 1, 0},
        {"no final newline", "100S\n300 1\n200 2", {100, 0}, {500, 3}, 2, 0},
        {"no separator", "100S\n5-3\n10 5\n", {100, 0}, {15, 2}, 2, 0},
        {"words after", "100S\n7   2 and more words\n", {100, 0}, {7, 2}, 1, 0},
        {"blanks", "100S\n \t\v\f\r300\r\t1\r\n", {100, 0}, {300, 1}, 1, 0},
        {"negative totals", "100S\n-100 -1\n", {100, 0}, {-100, -1}, 1, 1},
        {"negative count only", "100S\n5 -3\n", {100, 0}, {5, -3}, 1, 1},
        {"totals of exactly 0", "100S\n100 1\n-100 -1\n", {100, 0}, {0, 0}, 2, 0},
        {"past 32 bits", "100S\n4294967396 4294967297\n", {100, 0}, {4294967396, 4294967297}, 1, 0},
        {"sum past 32 bits", "100S\n2147483647 1\n1 0\n", {100, 0}, {2147483648, 1}, 2, 0},
        {"5 GB quota, 3 GB used",
         "5000000000S,100000C\n3000000000 10\n",
         {5000000000, 100000},
         {3000000000, 10},
         1,
         0},
        {"13-digit lines", "100S\n1000000000000 1\n-999999999999 -1\n", {100, 0}, {1, 0}, 2, 0},
        {"top of the range", "100S\n9223372036854775807 1\n", {100, 0}, {INT64_MAX, 1}, 1, 0},
        {"lowest value",
         "100S\n-9223372036854775808 -9223372036854775808\n",
         {100, 0},
         {INT64_MIN, INT64_MIN},
         1,
         1},
        // Totals that cannot be right add what they can and ask for a rebuild.
        {"sum beyond the range",
         "100S\n9223372036854775807 1\n1 0\n",
         {100, 0},
         {INT64_MAX, 1},
         2,
         1},
        {"number beyond the range",
         "100S\n300 1\n9223372036854775808 1\n",
         {100, 0},
         {300, 1},
         2,
         1},
        {"count beyond the range",
         "100S\n300 1\n5 -9223372036854775809\n",
         {100, 0},
         {300, 1},
         2,
         1},
        // An append torn by a crash leaves NUL bytes; a line appended after them is lost in them.
        {"torn append", "100S\n300 1\n" + std::string(26, '\0'), {100, 0}, {300, 1}, 2, 1},
        {"line after a torn append",
         "100S\n300 1\n" + std::string(26, '\0') + "200 1\n",
         {100, 0},
         {300, 1},
         2,
         1},
        {"5119 bytes", file_5119, {100, 0}, {lines_5119, lines_5119}, lines_5119, 0},
        {"5120 bytes", file_5120, {100, 0}, {0, 0}, 0, 1},
        {"5120 bytes, last byte dropped", cut_limits, {0, 0}, {0, 0}, 0, 1},
        {"larger", "20C\n" + std::string(9000, '\n'), {0, 20}, {0, 0}, 0, 1},
    };
    // The two boundary rows prove something only if the helper hits the lengths exactly: 5119 is
    // the longest file still read in full, 5120 the shortest that is not.
    ASSERT_EQ(file_5119.size(), 5119u);
    ASSERT_EQ(file_5120.size(), 5120u);
    for (const read_case &c : cases) {
        SCOPED_TRACE(c.name);
        write_maildirsize(c.content);
        // Whatever the open prints about odd limits is caught and dropped here, to keep the test
        // output readable; its text is not checked.
        testing::internal::CaptureStderr();
        ASSERT_EQ(quota_open(&handle, md.c_str()), 0) << test_support::errno_text(errno);
        testing::internal::GetCapturedStderr();
        // The descriptor stays open even when the content asks for a rebuild or is too long to be
        // read in full.
        EXPECT_GE(handle.descriptor.fd, 0);
        EXPECT_EQ(handle.limits.msg_bytes, c.limits.msg_bytes);
        EXPECT_EQ(handle.limits.msg_count, c.limits.msg_count);
        EXPECT_EQ(handle.usage.msg_bytes, c.usage.msg_bytes);
        EXPECT_EQ(handle.usage.msg_count, c.usage.msg_count);
        EXPECT_EQ(handle.usage_lines, c.usage_lines);
        EXPECT_EQ(handle.recalc_needed, c.recalc_needed);
        EXPECT_EQ(handle.file_status.st_ino, quota_test::inode_of(path("maildirsize")));
        // The recorded size is that of the whole file, also for the 9004-byte row of which only
        // the beginning is used.
        EXPECT_EQ(handle.file_status.st_size, static_cast<off_t>(c.content.size()));
        EXPECT_EQ(quota_close(&handle), 0);
    }
}

// "100" has no letter after it and so sets no limit, yet the open succeeds and the usage lines
// below it are still added up.
TEST_F(maildirsize_read, an_unparsable_limits_line_gives_no_limit)
{
    write_maildirsize("100\n300 1\n");
    ASSERT_EQ(quota_open(&handle, md.c_str()), 0);
    EXPECT_EQ(handle.limits.msg_bytes, 0);
    EXPECT_EQ(handle.usage.msg_bytes, 300);
}

TEST_F(maildirsize_read, no_usable_file_is_no_quota)
{
    struct missing_case {
        const char *name;
        // A plain function pointer, so the lambdas cannot capture anything; the fixture is handed
        // in as an argument to give them its paths and helpers.
        void (*plant)(maildirsize_read &t);
    };
    const missing_case cases[] = {
        {"missing", [](maildirsize_read &) {}},
        // A link planted at the name would let a rebuild or append reach another file.
        {"symbolic link",
         [](maildirsize_read &t) {
             // The target is a valid file with a limit of 100. If the open followed the link, the
             // limit checked below would be 100 instead of 0.
             t.put("elsewhere", "100S\n");
             ASSERT_EQ(symlink("elsewhere", t.path("maildirsize").c_str()), 0);
         }},
        {"directory", [](maildirsize_read &t) { mkdir(t.path("maildirsize").c_str(), 0755); }},
        // Reading a FIFO without a writer would wait forever.
        {"fifo", [](maildirsize_read &t) { mkfifo(t.path("maildirsize").c_str(), 0644); }},
    };
    for (const missing_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a maildir of its own, because the entry planted by the case before would
        // still occupy the name.
        test_support::temp_dir fresh;
        md = fresh / "Maildir";
        test_support::make_maildir(md);
        c.plant(*this);
        handle.descriptor = owned_fd(open("/dev/null", O_RDONLY)); // closed and cleared by the open
        // Finding no usable file is a success and means no quota. The paths are filled in all the
        // same; only the descriptor tells the two states apart.
        ASSERT_EQ(quota_open(&handle, md.c_str()), 0);
        EXPECT_EQ(handle.descriptor.fd, -1);
        EXPECT_EQ(handle.root_path, md);
        EXPECT_EQ(handle.maildirsize_path, md + "/maildirsize");
        EXPECT_EQ(handle.limits.msg_bytes, 0);
        // Without a descriptor an append has nothing to write to and reports success, so a
        // delivery to a maildir without quota does not fail. The close returns -1 in this state
        // but still clears the paths.
        EXPECT_EQ(quota_append(&handle, 300, 1), 0);
        EXPECT_EQ(quota_close(&handle), -1);
        EXPECT_TRUE(handle.root_path.empty());
        if (std::string(c.name) == "symbolic link") {
            EXPECT_EQ(test_support::read_file(md + "/elsewhere"), "100S\n");
        }
    }
}

TEST_F(maildirsize_read, climbs_out_of_folders)
{
    // Only the top maildir gets a maildirsize, so finding its 100 and 300 through a folder path
    // shows that the climb reached the right directory.
    write_maildirsize("100S\n300 1\n");
    make_folder(".Sent");
    make_folder(".Sent/.Old"); // a folder inside a folder
    const struct {
        std::string maildir, root;
    } cases[] = {
        {md, md},
        {md + "/.Sent", md + "/.Sent/.."},
        {md + "/.Sent/.Old", md + "/.Sent/.Old/../.."},
    };
    // The root is built as text, with one "/.." added to the given path for each folder left, and
    // is not reduced to the shorter path: from ".Sent/.Old" two are added.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.maildir);
        ASSERT_EQ(quota_open(&handle, c.maildir.c_str()), 0);
        EXPECT_EQ(handle.root_path, c.root);
        EXPECT_EQ(handle.maildirsize_path, c.root + "/maildirsize");
        EXPECT_GE(handle.descriptor.fd, 0);
        EXPECT_EQ(handle.limits.msg_bytes, 100);
        EXPECT_EQ(handle.usage.msg_bytes, 300);
        quota_close(&handle);
    }
    // One bound for every caller: 32 levels of folders climb to the root, 33 are refused.
    for (int depth : {QUOTA_ROOT_CLIMB_LIMIT, QUOTA_ROOT_CLIMB_LIMIT + 1}) {
        SCOPED_TRACE(depth);
        test_support::temp_dir deep;
        std::string folder = deep.path;
        // Every level is a marked folder inside the one before, and the temporary directory at the
        // top has no marker. Leaving all of them therefore takes exactly depth steps.
        for (int level = 0; level < depth; ++level) {
            folder += "/.f";
            test_support::make_maildir(folder);
            test_support::write_file(folder + "/maildirfolder", "");
        }
        // A recognisable value, to show that a refused climb leaves the caller's string as it was.
        std::string root = "untouched";
        errno = 0;
        int climbed = quota_root(folder.c_str(), &root);
        if (depth == QUOTA_ROOT_CLIMB_LIMIT) {
            EXPECT_EQ(climbed, 0);
            std::string dots;
            for (int level = 0; level < depth; ++level)
                dots += "/..";
            EXPECT_EQ(root, folder + dots);
        } else {
            EXPECT_EQ(climbed, -1);
            EXPECT_EQ(errno, ELOOP);
            EXPECT_EQ(root, "untouched");
            EXPECT_EQ(quota_open(&handle, folder.c_str()), -1);
            EXPECT_EQ(errno, ELOOP);
        }
    }
    // Any kind of entry marks a folder, a directory too.
    std::string other = md + "/.Drafts";
    test_support::make_maildir(other);
    mkdir((other + "/maildirfolder").c_str(), 0755);
    ASSERT_EQ(quota_open(&handle, other.c_str()), 0);
    EXPECT_EQ(handle.root_path, other + "/..");
}

// With an override the string alone decides the limits. The handle holds /dev/null in place of the
// file, starts with no usage and has the rebuild flag set, so that an evaluation scans the maildir
// instead of relying on totals nobody has read.
TEST_F(maildirsize_read, override_takes_limits_from_the_string)
{
    struct stat null_status;
    ASSERT_EQ(stat("/dev/null", &null_status), 0);
    make_folder(".Sent");
    // The pass without a file has to come first, since both use the same maildir and the file
    // written by the second stays there. Its limit of 5 and usage of 300 must not appear in the
    // handle.
    for (bool with_file : {false, true}) {
        SCOPED_TRACE(with_file ? "maildirsize present" : "no maildirsize");
        if (with_file)
            write_maildirsize("5S\n300 1\n");
        ASSERT_EQ(quota_open_override(&handle, (md + "/.Sent").c_str(), "100S"), 0);
        struct stat st;
        ASSERT_EQ(fstat(handle.descriptor.fd, &st), 0);
        // For a device file st_rdev names the device itself, so equal values show that the
        // descriptor is open on /dev/null.
        EXPECT_EQ(st.st_rdev, null_status.st_rdev);
        EXPECT_EQ(handle.root_path, md + "/.Sent/..");
        EXPECT_EQ(handle.limits.msg_bytes, 100);
        EXPECT_EQ(handle.limits.msg_count, 0);
        EXPECT_EQ(handle.usage.msg_bytes, 0);
        EXPECT_EQ(handle.usage_lines, 0);
        EXPECT_EQ(handle.recalc_needed, 1);
        EXPECT_EQ(handle.file_status.st_mtime, 0);
        EXPECT_EQ(quota_close(&handle), 0);
    }
    // A string that leaves both limits at 0 is refused with EINVAL, unlike a maildirsize without
    // limits, which opens normally. The refused handle is left in the closed state, with no
    // descriptor and empty paths.
    for (const char *no_limit : {"0S", "", "abc", "0S,0C"}) {
        SCOPED_TRACE(no_limit);
        errno = 0;
        EXPECT_EQ(quota_open_override(&handle, md.c_str(), no_limit), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(handle.descriptor.fd, -1);
        EXPECT_TRUE(handle.root_path.empty());
        EXPECT_TRUE(handle.maildirsize_path.empty());
    }
}

// The limits go into the handle, the size and count into the call. The flag chooses whether the
// limits line is written before the usage line.
struct write_case {
    quota_pair limits;
    int64_t size;
    int64_t count;
    bool with_limits_line;
    std::string bytes;
};

struct maildirsize_write : maildir_fixture {};

TEST_F(maildirsize_write, writes_the_exact_bytes)
{
    // A limit of 0 or less is left out of the limits line. With neither limit set the line is
    // still written as a bare newline, because a reader takes the first line as limits and would
    // otherwise lose the usage line. A usage line such as that for 300 and 1 is 26 bytes long: 12
    // for the size, a blank, 12 for the count and the newline.
    const write_case cases[] = {
        {{100, 20}, 300, 1, 1, "100S,20C\n         300            1\n"},
        {{100, 0}, 300, 1, 1, "100S\n         300            1\n"},
        {{0, 20}, 300, 1, 1, "20C\n         300            1\n"},
        {{0, 0}, 0, 0, 1, "\n           0            0\n"},
        {{-5, -5}, 0, 0, 1, "\n           0            0\n"},
        {{100, 20}, -300, -1, 0, "        -300           -1\n"},
        {{INT32_MAX, INT32_MAX},
         INT32_MIN,
         INT32_MAX,
         1,
         "2147483647S,2147483647C\n -2147483648   2147483647\n"},
        // Numbers wider than 11 characters are written whole; the fields grow.
        {{5000000000, 100000},
         3000000000,
         10,
         1,
         "5000000000S,100000C\n  3000000000           10\n"},
        {{4294967296, 0}, 1000000000000, 1, 0, "1000000000000            1\n"},
        {{0, 0}, -100000000000, -10000000000, 0, "-100000000000 -10000000000\n"},
        {{INT64_MAX, INT64_MAX},
         INT64_MIN,
         INT64_MAX,
         1,
         "9223372036854775807S,9223372036854775807C\n"
         "-9223372036854775808 9223372036854775807\n"},
    };
    for (const write_case &c : cases) {
        SCOPED_TRACE(c.bytes);
        std::string file = dir / "lines";
        int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // The handle is not opened here; the writer needs only its limits and takes the descriptor
        // as a separate argument.
        handle.limits = c.limits;
        EXPECT_EQ(quota_write_lines(&handle, fd, c.size, c.count, c.with_limits_line), 0);
        close(fd);
        EXPECT_EQ(test_support::read_file(file), c.bytes);
    }
}

TEST_F(maildirsize_write, reports_a_failed_write)
{
    // On Linux each write to /dev/full fails with ENOSPC, which gives a full disk without filling
    // one.
    int fd = open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(quota_write_lines(&handle, fd, 1, 1, 1), -1);
    EXPECT_EQ(errno, ENOSPC);
    close(fd);
}

TEST_F(maildirsize_write, appends_at_the_end_whatever_others_wrote)
{
    write_maildirsize("100S\n300 1\n");
    ASSERT_EQ(quota_open(&handle, md.c_str()), 0);
    // Another delivery appends after this handle has read the file.
    int other = open(path("maildirsize").c_str(), O_WRONLY | O_APPEND);
    // The file was 11 bytes long when the handle read it, so these 4 bytes start at offset 11. A
    // handle that wrote at the end it had seen, instead of the current one, would overwrite them.
    ASSERT_EQ(write(other, "5 1\n", 4), 4);
    close(other);
    EXPECT_EQ(quota_append(&handle, 200, 1), 0);
    // Appends its line and then closes the handle, which clears the descriptor and the root path.
    EXPECT_EQ(quota_append_close(&handle, -50, -1), 0);
    EXPECT_EQ(handle.descriptor.fd, -1);
    EXPECT_TRUE(handle.root_path.empty());
    EXPECT_EQ(maildirsize(), "100S\n300 1\n5 1\n" + usage_line(200, 1) + usage_line(-50, -1));
    // A closed handle writes nothing and closes nothing.
    EXPECT_EQ(quota_append_close(&handle, 1, 1), -1);
    EXPECT_EQ(quota_close(&handle), -1);
}

// A negative count is handed back as the result, with nothing written and the handle still open
// for the caller. From 0 upwards the change is appended and the handle closed.
TEST_F(maildirsize_write, commit_change_writes_only_for_a_count_of_zero_or_more)
{
    write_maildirsize("100S\n");
    ASSERT_EQ(quota_open(&handle, md.c_str()), 0);
    int fd = handle.descriptor.fd;
    EXPECT_EQ(quota_commit_change(&handle, -300, -1), -1);
    EXPECT_EQ(handle.descriptor.fd, fd);
    EXPECT_EQ(handle.root_path, md);
    EXPECT_EQ(quota_commit_change(&handle, -300, -2), -2);
    // -5000000000 does not fit the int that is returned, so the result is held at the lowest int.
    EXPECT_EQ(quota_commit_change(&handle, -300, -5000000000), INT_MIN); // stays negative
    EXPECT_EQ(maildirsize(), "100S\n");
    // A count of 0 is enough for a write, so a change of size alone is recorded too.
    EXPECT_EQ(quota_commit_change(&handle, 300, 0), 0);
    EXPECT_EQ(handle.descriptor.fd, -1);
    EXPECT_EQ(maildirsize(), "100S\n" + usage_line(300, 0));
}

} // namespace
