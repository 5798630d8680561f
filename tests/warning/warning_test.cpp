// Tests of send_quota_warning through its entry with a template of the test's own: when the
// warning is due (percentage, quotawarn marker), where it lands (folders climb to the main
// maildir), what it holds, how it is charged to the quota, and its quiet failures.
#include "warning/warning.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

// A failing flush of new cannot be caused from outside, so this test binary interposes fsync:
// when armed, the fsync of a directory fails with EIO; otherwise it is the plain call.
namespace sync_hook {
bool armed = false;
} // namespace sync_hook

extern "C" int fsync(int fd)
{
    struct stat st;
    if (sync_hook::armed && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EIO;
        return -1;
    }
    return static_cast<int>(syscall(SYS_fsync, fd));
}

// The marker's age is measured against time(): this binary interposes it too, so that a case
// can hold the clock at one second for the whole call (0: the real clock).
namespace clock_hook {
time_t frozen = 0;
} // namespace clock_hook

extern "C" time_t time(time_t *out) noexcept
{
    time_t now = clock_hook::frozen;
    if (now == 0) {
        struct timespec ts;
        syscall(SYS_clock_gettime, CLOCK_REALTIME, &ts);
        now = ts.tv_sec;
    }
    if (out)
        *out = now;
    return now;
}

namespace {

using test_support::exists;
using test_support::list_dir;
using test_support::make_maildir;
using test_support::read_file;
using test_support::temp_dir;
using test_support::write_file;

const std::string TEMPLATE_TEXT = "From: postmaster\nSubject: Mailbox almost full\n\nClean up.\n";

void set_mtime(const std::string &path, time_t when)
{
    struct timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0) << path << ": " << test_support::errno_text(errno);
}

time_t mtime_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

std::string host_name()
{
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return host;
}

using test_support::usage_line;

// A maildir (with an optional maildirsize) and a template outside it.
struct warning_fixture : ::testing::Test {
    temp_dir tmp;
    std::string maildir = tmp / "Maildir";
    std::string template_path = tmp / "quotawarnmsg";
    std::string marker = maildir + "/quotawarn";

    void SetUp() override
    {
        make_maildir(maildir);
        write_file(template_path, TEMPLATE_TEXT);
    }
    void send(const std::string &dir, int32_t percentage)
    {
        send_quota_warning_template(dir.c_str(), percentage, template_path.c_str());
    }
    // The one message in dir/new, or "" after a failed check.
    static std::string only_message(const std::string &dir)
    {
        std::vector<std::string> names = list_dir(dir + "/new");
        EXPECT_EQ(names.size(), 1u) << dir << "/new";
        return names.size() == 1 ? dir + "/new/" + names[0] : "";
    }
};

// --- When the warning is due --------------------------------------------------------------

constexpr time_t NO_MARKER = -1;

struct due_case {
    const char *name;
    const char *maildirsize; // null: none
    int32_t percentage;      // the -w value
    time_t marker_age;       // seconds since the last warning, or NO_MARKER
    bool warned;
};

// 85 messages of a 100-message limit are 85 percent.
const due_case DUE_CASES[] = {
    {"85 percent, -w 90", "100C\n0 85\n", 90, NO_MARKER, false},
    {"85 percent, -w 86", "100C\n0 85\n", 86, NO_MARKER, false},
    {"85 percent, -w 85", "100C\n0 85\n", 85, NO_MARKER, true},
    {"85 percent, -w 80, no marker", "100C\n0 85\n", 80, NO_MARKER, true},
    {"85 percent, -w 90, old marker untouched", "100C\n0 85\n", 90, 2 * 86400, false},
    {"85 percent, -w 80, old marker", "100C\n0 85\n", 80, 2 * 86400, true},
    {"marker 86399 seconds old", "100C\n0 85\n", 80, 86399, false},
    {"marker 86400 seconds old", "100C\n0 85\n", 80, 86400, true},
    {"marker written just now", "100C\n0 85\n", 0, 0, false},
    {"no maildirsize, -w 0", nullptr, 0, NO_MARKER, true},
    {"no maildirsize, -w 1", nullptr, 1, NO_MARKER, false},
    {"no maildirsize, -w 0, fresh marker", nullptr, 0, 100, false},
    {"negative percentage", nullptr, -1, NO_MARKER, false},
};

// Runs one case in a maildir of its own, with the clock held at the second the case starts, so
// that a marker of 86399 seconds cannot cross the limit while the call runs.
void run_due_case(const due_case &c, const std::string &template_path)
{
    temp_dir tmp;
    std::string maildir = tmp / "Maildir", marker = maildir + "/quotawarn";
    make_maildir(maildir);
    if (c.maildirsize)
        write_file(maildir + "/maildirsize", c.maildirsize);
    clock_hook::frozen = 0;
    clock_hook::frozen = time(nullptr);
    time_t now = clock_hook::frozen;
    if (c.marker_age != NO_MARKER) {
        write_file(marker, "X");
        set_mtime(marker, now - c.marker_age);
    }
    send_quota_warning_template(maildir.c_str(), c.percentage, template_path.c_str());
    clock_hook::frozen = 0;
    EXPECT_EQ(list_dir(maildir + "/new").size(), c.warned ? 1u : 0u);
    if (c.warned) {
        EXPECT_GE(mtime_of(marker), now) << "the marker is refreshed";
    } else if (c.marker_age == NO_MARKER) {
        EXPECT_FALSE(exists(marker)) << "no marker without a warning";
    } else {
        EXPECT_EQ(mtime_of(marker), now - c.marker_age) << "the marker is not touched";
    }
}

TEST_F(warning_fixture, due_by_percentage_and_marker_age)
{
    for (const due_case &c : DUE_CASES) {
        SCOPED_TRACE(c.name);
        run_due_case(c, template_path);
    }
}

TEST_F(warning_fixture, second_warning_within_a_day_is_not_sent)
{
    send(maildir, 0);
    send(maildir, 0);
    EXPECT_EQ(list_dir(maildir + "/new").size(), 1u);
}

// --- The message ------------------------------------------------------------------------

TEST_F(warning_fixture, message_is_date_and_id_lines_then_the_template_unchanged)
{
    // CR LF, NUL and high bytes, no final newline, and more than two 4096-byte chunks.
    std::string body = "X-Warning: quota\r\n\r\n";
    for (int i = 0; i < 10000; ++i)
        body.push_back(static_cast<char>(i % 256));
    body += "no newline at the end";
    write_file(template_path, body);

    testing::internal::CaptureStderr();
    time_t before = time(nullptr);
    send(maildir, 0);
    time_t after = time(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    std::string path = only_message(maildir);
    ASSERT_FALSE(path.empty());
    std::string text = read_file(path);
    size_t first_end = text.find('\n'), second_end = text.find('\n', first_end + 1);
    ASSERT_NE(second_end, std::string::npos);
    std::string id_line = text.substr(first_end + 1, second_end - first_end);
    unsigned long seconds = 0;
    ASSERT_EQ(std::sscanf(id_line.c_str(), "Message-Id: <%lu.", &seconds), 1) << id_line;
    EXPECT_GE(static_cast<time_t>(seconds), before);
    EXPECT_LE(static_cast<time_t>(seconds), after);

    std::string date_line =
        std::string("Date: ") + format_date_822(static_cast<time_t>(seconds)) + "\n";
    std::string id =
        "Message-Id: <" + std::to_string(seconds) + ".overquota@" + host_name() + ">\n";
    EXPECT_EQ(text, date_line + id + body);

    // The name carries the suffix and the size tag of the whole message.
    std::string tail = "_warn." + host_name() + ",S=" + std::to_string(text.size());
    EXPECT_EQ(path.substr(path.size() - tail.size()), tail) << path;
    EXPECT_TRUE(list_dir(maildir + "/tmp").empty());
    EXPECT_EQ(read_file(marker).size(), 1u);
}

// --- Charging the warning to the quota ----------------------------------------------------

struct charge_case {
    const char *name;
    const char *maildirsize;
    bool usage_line_added;
};

const charge_case CHARGE_CASES[] = {
    // 85 of 100 messages: one more message fits.
    {"warning fits", "100C\n0 85\n", true},
    // 85 of 100 bytes: the warning is far larger than the 15 bytes left.
    {"warning exceeds the quota", "100S\n85 1\n", false},
};

TEST_F(warning_fixture, usage_line_only_when_the_warning_fits)
{
    for (const charge_case &c : CHARGE_CASES) {
        SCOPED_TRACE(c.name);
        temp_dir case_dir;
        std::string dir = case_dir / "Maildir";
        make_maildir(dir);
        write_file(dir + "/maildirsize", c.maildirsize);
        send(dir, 80);
        std::string path = only_message(dir);
        ASSERT_FALSE(path.empty()) << "the warning is delivered either way";
        std::string expected = c.maildirsize;
        if (c.usage_line_added)
            expected += usage_line(static_cast<long>(read_file(path).size()), 1);
        EXPECT_EQ(read_file(dir + "/maildirsize"), expected);
    }
}

TEST_F(warning_fixture, trash_folder_is_not_charged)
{
    std::string trash = tmp / ".Trash"; // a maildir of its own, no maildirfolder
    make_maildir(trash);
    write_file(trash + "/maildirsize", "100C\n0 85\n");
    send(trash, 80);
    EXPECT_FALSE(only_message(trash).empty());
    EXPECT_EQ(read_file(trash + "/maildirsize"), "100C\n0 85\n");
}

// --- Folders ----------------------------------------------------------------------------

TEST_F(warning_fixture, folder_delivery_warns_in_the_main_maildir)
{
    for (const char *folder : {"/.Sent", "/.A/.B"}) {
        SCOPED_TRACE(folder);
        temp_dir case_dir;
        std::string main_dir = case_dir / "Maildir", target = main_dir + folder;
        make_maildir(main_dir);
        write_file(main_dir + "/maildirsize", "100C\n0 85\n");
        std::vector<std::string> folders; // innermost first
        for (std::string dir = target; dir != main_dir; dir = dir.substr(0, dir.rfind('/')))
            folders.push_back(dir);
        for (auto dir = folders.rbegin(); dir != folders.rend(); ++dir) {
            make_maildir(*dir);
            write_file(*dir + "/maildirfolder", "");
        }
        send(target, 80);
        std::string path = only_message(main_dir);
        ASSERT_FALSE(path.empty());
        EXPECT_TRUE(list_dir(target + "/new").empty());
        EXPECT_TRUE(exists(main_dir + "/quotawarn"));
        EXPECT_FALSE(exists(target + "/quotawarn"));
        EXPECT_EQ(read_file(main_dir + "/maildirsize"),
                  "100C\n0 85\n" + usage_line(static_cast<long>(read_file(path).size()), 1));
    }
}

TEST_F(warning_fixture, folder_climb_is_bounded_at_32_levels)
{
    for (int depth : {32, 33}) {
        SCOPED_TRACE(depth);
        temp_dir case_dir;
        std::string root = case_dir / "Maildir", dir = root;
        make_maildir(root);
        for (int level = 0; level < depth; ++level) {
            dir += "/.f";
            make_maildir(dir);
            write_file(dir + "/maildirfolder", "");
        }
        send(dir, 0);
        EXPECT_EQ(list_dir(root + "/new").size(), depth == 32 ? 1u : 0u);
    }
}

// --- Quiet failures ---------------------------------------------------------------------

TEST_F(warning_fixture, missing_template_sends_nothing_and_leaves_no_marker)
{
    unlink(template_path.c_str());
    testing::internal::CaptureStderr();
    send(maildir, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(list_dir(maildir + "/new").empty());
    EXPECT_FALSE(exists(marker));

    // The next delivery tries again.
    write_file(template_path, TEMPLATE_TEXT);
    send(maildir, 0);
    EXPECT_EQ(list_dir(maildir + "/new").size(), 1u);
}

TEST_F(warning_fixture, symbolic_link_at_marker_is_not_followed)
{
    const time_t old = time(nullptr) - 2 * 86400;
    std::string target = tmp / "precious", dangling = tmp / "not-there";
    write_file(target, "keep me");
    set_mtime(target, old);
    for (const std::string &points_to : {target, dangling}) {
        SCOPED_TRACE(points_to);
        unlink(marker.c_str());
        ASSERT_EQ(symlink(points_to.c_str(), marker.c_str()), 0);
        testing::internal::CaptureStderr();
        send(maildir, 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_TRUE(list_dir(maildir + "/new").empty());
        struct stat st;
        ASSERT_EQ(lstat(marker.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
    EXPECT_EQ(read_file(target), "keep me");
    EXPECT_EQ(mtime_of(target), old);
    EXPECT_FALSE(exists(dangling));
}

TEST_F(warning_fixture, fifo_at_marker_does_not_hold_the_delivery)
{
    // Opening a FIFO for writing waits for a reader; the warning must give up instead.
    ASSERT_EQ(mkfifo(marker.c_str(), 0644), 0);
    set_mtime(marker, time(nullptr) - 2 * 86400); // old enough for a warning to be due
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        send(maildir, 0);
        _exit(0);
    }
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 500 && done == 0; ++i) {
        done = waitpid(child, &status, WNOHANG);
        if (done == 0)
            usleep(10000);
    }
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    EXPECT_EQ(done, child) << "the warning blocked on the FIFO";
    EXPECT_TRUE(list_dir(maildir + "/new").empty());
}

TEST_F(warning_fixture, failure_after_the_marker_still_counts_as_sent)
{
    // Without tmp no file can be created: the marker is refreshed all the same.
    rmdir((maildir + "/tmp").c_str());
    testing::internal::CaptureStderr();
    send(maildir, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(list_dir(maildir + "/new").empty());
    EXPECT_TRUE(exists(marker));

    make_maildir(maildir);
    send(maildir, 0);
    EXPECT_TRUE(list_dir(maildir + "/new").empty()) << "not tried again within a day";
}

TEST_F(warning_fixture, unreadable_template_makes_the_warning_fail)
{
    // A directory opens and has a size, but every read of it fails: no partial message.
    unlink(template_path.c_str());
    ASSERT_EQ(mkdir(template_path.c_str(), 0755), 0);
    testing::internal::CaptureStderr();
    send(maildir, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(list_dir(maildir + "/new").empty());
    EXPECT_TRUE(list_dir(maildir + "/tmp").empty()) << "the file in tmp is removed";
    EXPECT_TRUE(exists(marker));
}

TEST_F(warning_fixture, failing_flush_of_new_fails_quietly_and_leaves_nothing)
{
    sync_hook::armed = true;
    testing::internal::CaptureStderr();
    send(maildir, 0);
    sync_hook::armed = false;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(list_dir(maildir + "/new").empty()) << "the name is taken out of new again";
    EXPECT_TRUE(list_dir(maildir + "/tmp").empty());
    EXPECT_TRUE(exists(marker)) << "it counts as sent, as after the other failures";
}

} // namespace
