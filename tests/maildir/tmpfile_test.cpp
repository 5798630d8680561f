// Tests of the unique names and the creation of files in tmp: the exact shape of both names, a
// taken name, missing directories and planted links, the retry loop, the stream and the release.
#include "maildir/maildir.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

using namespace test_support;

// The names come from the clock, so to plant a file under the exact name an attempt will build,
// this test binary interposes gettimeofday: when armed it hands out the readings a test chose, in
// order, repeating the last. It also interposes sleep, which only the retry loop calls here: the
// waits are counted instead of slept, so the 1200 attempts of an hour run in moments.
namespace fake_time {
bool armed = false;
std::vector<timeval> readings;
size_t next = 0;
unsigned clock_reads = 0; // gettimeofday calls while armed
unsigned sleeps = 0;      // sleep calls
unsigned long slept = 0;  // seconds asked for in total

void use(std::vector<timeval> r)
{
    readings = std::move(r);
    next = 0;
    clock_reads = 0;
    sleeps = 0;
    slept = 0;
    armed = true;
}
} // namespace fake_time

extern "C" int gettimeofday(struct timeval *tv, void *) noexcept
{
    if (!fake_time::armed || fake_time::readings.empty()) {
        struct timespec ts {};
        clock_gettime(CLOCK_REALTIME, &ts);
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = ts.tv_nsec / 1000;
        return 0;
    }
    ++fake_time::clock_reads;
    *tv = fake_time::readings[fake_time::next];
    if (fake_time::next + 1 < fake_time::readings.size())
        ++fake_time::next;
    return 0;
}

extern "C" unsigned int sleep(unsigned int seconds)
{
    ++fake_time::sleeps;
    fake_time::slept += seconds;
    return 0;
}

namespace {

const std::string PID = std::to_string(getpid());

int lowest_free_fd()
{
    int fd = open("/dev/null", O_RDONLY);
    close(fd);
    return fd;
}

// The "V<device>I<inode>" piece that the new name of the file at path must carry: 16 digits of
// the device, 8 of the inode, or 16 when the inode number does not fit 32 bits.
std::string device_inode_piece(const std::string &path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return "<" + path + " missing>";
    auto dev = static_cast<unsigned long long>(st.st_dev);
    auto ino = static_cast<unsigned long long>(st.st_ino);
    char buf[64];
    if (ino > 0xFFFFFFFFull)
        std::snprintf(buf, sizeof buf, "V%016llXI%016llX", dev, ino);
    else
        std::snprintf(buf, sizeof buf, "V%016llXI%08llX", dev, ino);
    return buf;
}

std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

std::string machine_host_name()
{
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0)
        return "localhost";
    return buf;
}

// Each test works in its own temporary directory as the working directory, holding the maildir
// "Maildir" and the maildir "." (tmp, new and cur right there), the clock fixed at 987 s 42 us.
struct tmpfile_test : ::testing::Test {
    temp_dir dir;
    cwd_guard in{dir.path};
    mode_t previous_mask = umask(022);
    void SetUp() override
    {
        make_maildir("Maildir");
        make_maildir(".");
        fake_time::use({{987, 42}});
    }
    void TearDown() override
    {
        fake_time::armed = false;
        umask(previous_mask);
    }
    static maildir_tmpfile request(const char *maildir, const char *host, int retry = 0)
    {
        maildir_tmpfile r{};
        r.maildir = maildir;
        r.host_name = host;
        r.file_mode = 0644;
        r.retry = retry;
        return r;
    }
    // The descriptor is open for reading and writing, in neither append nor non-blocking mode,
    // on the empty file at tmp_path, and nothing is in new yet.
    static void expect_fresh_file(const maildir_tmpfile &r, int fd, mode_t mode)
    {
        struct stat by_fd {
        }, by_name{};
        ASSERT_EQ(fstat(fd, &by_fd), 0);
        ASSERT_EQ(lstat(r.tmp_path.c_str(), &by_name), 0) << r.tmp_path;
        EXPECT_EQ(by_fd.st_ino, by_name.st_ino) << "descriptor is not the file in tmp";
        EXPECT_TRUE(S_ISREG(by_name.st_mode));
        EXPECT_EQ(by_name.st_size, 0);
        EXPECT_EQ(by_name.st_mode & 07777, mode);
        EXPECT_EQ(fcntl(fd, F_GETFL) & (O_ACCMODE | O_APPEND | O_NONBLOCK), O_RDWR);
        EXPECT_FALSE(exists(r.new_path)) << "nothing is put into new yet";
    }
    // A failed attempt holds no paths and has left no descriptor open.
    static void expect_clean_failure(const maildir_tmpfile &r, int free_fd)
    {
        EXPECT_EQ(r.tmp_path, "");
        EXPECT_EQ(r.new_path, "");
        EXPECT_EQ(lowest_free_fd(), free_fd) << "descriptor leaked";
    }
    // tmpfile_create_unnamed in maildir fails with error, both stale paths cleared and no
    // descriptor left open.
    static void expect_unnamed_refused(const char *maildir, int error)
    {
        maildir_tmpfile r = request(maildir, "h");
        r.tmp_path = "stale tmp";
        r.new_path = "stale new";
        int free_fd = lowest_free_fd();
        errno = 0;
        EXPECT_EQ(tmpfile_create_unnamed(r), -1);
        EXPECT_EQ(errno, error) << errno_text(errno);
        expect_clean_failure(r, free_fd);
    }
};

TEST_F(tmpfile_test, builds_both_names_piece_by_piece)
{
    const std::string abs = dir / "Maildir";
    const struct {
        const char *maildir;
        uint32_t size;
        const char *suffix;
        const char *host;
        timeval now;
        mode_t mode;
        std::string tmp_name; // {pid}: the process id
        std::string new_name; // {vi}: the device and inode piece
    } cases[] = {
        {"Maildir",
         500,
         nullptr,
         "localhost",
         {987, 42},
         0644,
         "Maildir/tmp/987.M42P{pid}.localhost,S=500",
         "Maildir/new/987.M42P{pid}{vi}.localhost,S=500"},
        {"Maildir",
         0,
         "warn",
         "localhost",
         {987, 42},
         0644,
         "Maildir/tmp/987.M42P{pid}_warn.localhost",
         "Maildir/new/987.M42P{pid}{vi}_warn.localhost"},
        {nullptr,
         0,
         "",
         "h",
         {1000, 5},
         0600, //
         "./tmp/1000.M5P{pid}.h",
         "./new/1000.M5P{pid}{vi}.h"},
        {nullptr,
         UINT32_MAX,
         "warn",
         "mx.example.org",
         {4102444800, 999999},
         0644,
         "./tmp/4102444800.M999999P{pid}_warn.mx.example.org,S=4294967295",
         "./new/4102444800.M999999P{pid}{vi}_warn.mx.example.org,S=4294967295"},
        {"Maildir/",
         1,
         nullptr,
         "odd:host,S=9",
         {0, 0},
         0644, // the host name is used unchanged
         "Maildir//tmp/0.M0P{pid}.odd:host,S=9,S=1",
         "Maildir//new/0.M0P{pid}{vi}.odd:host,S=9,S=1"},
        {abs.c_str(),
         7,
         nullptr,
         "h",
         {1, 10},
         0644, //
         abs + "/tmp/1.M10P{pid}.h,S=7",
         abs + "/new/1.M10P{pid}{vi}.h,S=7"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tmp_name);
        fake_time::use({c.now});
        maildir_tmpfile r = request(c.maildir, c.host);
        r.announced_size = c.size;
        r.unique_suffix = c.suffix;
        r.file_mode = c.mode;
        int fd = tmpfile_create_once(r);
        ASSERT_GE(fd, 0) << errno_text(errno);
        EXPECT_EQ(r.tmp_path, replace_all(c.tmp_name, "{pid}", PID));
        std::string vi = device_inode_piece(r.tmp_path);
        EXPECT_EQ(r.new_path, replace_all(replace_all(c.new_name, "{pid}", PID), "{vi}", vi));

        expect_fresh_file(r, fd, c.mode);
        close(fd);
        unlink(r.tmp_path.c_str());
        tmpfile_release(r);
    }
}

TEST_F(tmpfile_test, uses_the_machines_host_name_when_none_is_given)
{
    const std::string host = machine_host_name();
    for (const char *given : {static_cast<const char *>(nullptr), ""}) {
        SCOPED_TRACE(given ? "empty host name" : "no host name");
        maildir_tmpfile r = request("Maildir", given);
        int fd = tmpfile_create_once(r);
        ASSERT_GE(fd, 0) << errno_text(errno);
        EXPECT_EQ(r.tmp_path, "Maildir/tmp/987.M42P" + PID + "." + host);
        EXPECT_EQ(r.new_path,
                  "Maildir/new/987.M42P" + PID + device_inode_piece(r.tmp_path) + "." + host);
        close(fd);
        unlink(r.tmp_path.c_str());
        tmpfile_release(r);
    }
}

// With the real clock: the names carry the current time, the same in both, and the device and
// inode of the created file, as the parsed pieces show.
TEST_F(tmpfile_test, names_carry_the_current_time_and_the_files_identity)
{
    fake_time::armed = false;
    maildir_tmpfile r = request("Maildir", "h");
    r.announced_size = 7;
    // The bounds come from the clock the names are made from: time() reads a coarser clock that
    // can still show the second before.
    struct timespec before {
    }, after{};
    clock_gettime(CLOCK_REALTIME, &before);
    int fd = tmpfile_create_once(r);
    clock_gettime(CLOCK_REALTIME, &after);
    ASSERT_GE(fd, 0) << errno_text(errno);
    close(fd);

    const std::regex tmp_re(R"(Maildir/tmp/(0|[1-9]\d*)\.M(0|[1-9]\d*)P([1-9]\d*)\.h,S=7)");
    const std::regex new_re(
        R"(Maildir/new/(\d+\.M\d+P\d+)V([0-9A-F]{16})I([0-9A-F]{8}|[0-9A-F]{16})\.h,S=7)");
    std::smatch t, n;
    ASSERT_TRUE(std::regex_match(r.tmp_path, t, tmp_re)) << r.tmp_path;
    ASSERT_TRUE(std::regex_match(r.new_path, n, new_re)) << r.new_path;
    long long sec = std::stoll(t[1]);
    EXPECT_GE(sec, static_cast<long long>(before.tv_sec));
    EXPECT_LE(sec, static_cast<long long>(after.tv_sec));
    EXPECT_LT(std::stoll(t[2]), 1000000);
    EXPECT_EQ(t[3].str(), PID);
    EXPECT_EQ(n[1].str(), t[1].str() + ".M" + t[2].str() + "P" + t[3].str());

    struct stat st {};
    ASSERT_EQ(lstat(r.tmp_path.c_str(), &st), 0);
    EXPECT_EQ(std::stoull(n[2].str(), nullptr, 16), static_cast<unsigned long long>(st.st_dev));
    EXPECT_EQ(std::stoull(n[3].str(), nullptr, 16), static_cast<unsigned long long>(st.st_ino));
    EXPECT_EQ(n[3].length() == 16, static_cast<unsigned long long>(st.st_ino) > 0xFFFFFFFFull)
        << "16 inode digits only for an inode beyond 32 bits";
    tmpfile_release(r);
}

// stat follows links, so a file, a directory, or a link to an existing file at the name all make
// it taken; none of them may be opened, truncated or replaced.
TEST_F(tmpfile_test, refuses_a_taken_name_without_touching_it)
{
    const std::string name = "Maildir/tmp/987.M42P" + PID + ".taken";
    write_file("elsewhere", "linked file");
    const struct {
        const char *what;
        void (*plant)(const std::string &);
    } cases[] = {
        {"file", [](const std::string &n) { write_file(n, "first message"); }},
        {"directory", [](const std::string &n) { mkdir(n.c_str(), 0700); }},
        {"link to a file", [](const std::string &n) { symlink("../../elsewhere", n.c_str()); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake_time::use({{987, 42}, {990, 42}});
        c.plant(name);
        ASSERT_TRUE(exists(name));
        struct stat st {};
        ASSERT_EQ(lstat(name.c_str(), &st), 0);
        const mode_t before = st.st_mode;
        // The request still holds paths of an earlier creation; a failure must drop them.
        maildir_tmpfile r = request("Maildir", "taken");
        r.tmp_path = "stale tmp";
        r.new_path = "stale new";
        int free_fd = lowest_free_fd();
        errno = 0;
        EXPECT_EQ(tmpfile_create(r), -1) << "one attempt only, retry is not set";
        EXPECT_EQ(errno, EAGAIN) << errno_text(errno);
        expect_clean_failure(r, free_fd);
        EXPECT_EQ(fake_time::clock_reads, 1u);
        EXPECT_EQ(fake_time::sleeps, 0u);
        EXPECT_EQ(list_dir("Maildir/tmp"), std::vector<std::string>{name.substr(12)});
        EXPECT_TRUE(list_dir("Maildir/new").empty());
        ASSERT_EQ(lstat(name.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode, before);
        EXPECT_EQ(read_file("elsewhere"), "linked file");
        if (S_ISREG(st.st_mode)) {
            EXPECT_EQ(read_file(name), "first message");
        }
        remove_tree(name);
    }
}

TEST_F(tmpfile_test, retries_a_taken_name_three_seconds_later_under_a_new_name)
{
    fake_time::use({{987, 42}, {990, 43}});
    write_file("Maildir/tmp/987.M42P" + PID + ".h", "first message");
    maildir_tmpfile r = request("Maildir", "h", 1);
    int fd = tmpfile_create(r);
    ASSERT_GE(fd, 0) << errno_text(errno);
    EXPECT_EQ(fake_time::sleeps, 1u);
    EXPECT_EQ(fake_time::slept, 3u);
    EXPECT_EQ(r.tmp_path, "Maildir/tmp/990.M43P" + PID + ".h");
    EXPECT_EQ(read_file("Maildir/tmp/987.M42P" + PID + ".h"), "first message");
    close(fd);
    tmpfile_release(r);
}

TEST_F(tmpfile_test, gives_up_after_1200_attempts_at_taken_names)
{
    write_file("Maildir/tmp/987.M42P" + PID + ".h", "first message");
    maildir_tmpfile r = request("Maildir", "h", 1);
    int free_fd = lowest_free_fd();
    errno = 0;
    EXPECT_EQ(tmpfile_create(r), -1);
    EXPECT_EQ(errno, EAGAIN) << errno_text(errno);
    expect_clean_failure(r, free_fd);
    EXPECT_EQ(fake_time::clock_reads, 1200u) << "attempts";
    EXPECT_EQ(fake_time::sleeps, 1200u);
    EXPECT_EQ(fake_time::slept, 3600u);
    EXPECT_EQ(list_dir("Maildir/tmp").size(), 1u);
}

// A failure other than a taken name ends at once, after one attempt, even with retry set; a
// missing tmp must show as ENOENT, which the delivery answers by creating the maildir.
TEST_F(tmpfile_test, reports_missing_or_broken_directories_after_one_attempt)
{
    mkdir("NoTmp", 0700);
    mkdir("NoTmp/new", 0700);
    mkdir("FileTmp", 0700);
    write_file("FileTmp/tmp", "not a directory");
    const struct {
        const char *maildir;
        int err;
    } cases[] = {
        {"NoTmp", ENOENT},
        {"Absent", ENOENT},
        {"FileTmp", ENOTDIR},
    };
    for (int retry : {0, 1}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.maildir) + (retry ? ", retry" : ", no retry"));
            fake_time::use({{987, 42}, {990, 42}});
            maildir_tmpfile r = request(c.maildir, "h", retry);
            r.tmp_path = "stale tmp";
            int free_fd = lowest_free_fd();
            errno = 0;
            EXPECT_EQ(tmpfile_create(r), -1);
            EXPECT_EQ(errno, c.err) << errno_text(errno);
            expect_clean_failure(r, free_fd);
            EXPECT_EQ(fake_time::clock_reads, 1u) << "attempts";
            EXPECT_EQ(fake_time::sleeps, 0u);
        }
    }
    EXPECT_EQ(list_dir("NoTmp"), std::vector<std::string>{"new"});
    EXPECT_FALSE(exists("Absent"));
    EXPECT_EQ(read_file("FileTmp/tmp"), "not a directory");
}

// An unnamed file has no entry in tmp until it is linked, and then only the name in new that
// tmpfile_create_unnamed built for it (the shape of a named file's, with this file's identity); a
// link never replaces a name, and a file closed unlinked leaves nothing. A maildir without its
// tmp fails the creation with both paths cleared. On ext4 with a journal, which logs a link with
// its entry: elsewhere no unnamed file is made (the next test).
TEST_F(tmpfile_test, an_unnamed_file_is_named_only_by_its_link_into_new)
{
    ext4_dir logged;
    cwd_guard into{logged.path};
    make_maildir("Maildir");
    fake_time::armed = false;
    maildir_tmpfile r = request("Maildir", "h");
    r.announced_size = 7;
    int fd = tmpfile_create_unnamed(r);
    if (fd < 0 && errno == EOPNOTSUPP)
        GTEST_SKIP() << "the file system of the test directory makes no unnamed files";
    ASSERT_GE(fd, 0) << errno_text(errno);
    EXPECT_EQ(r.tmp_path, "");
    EXPECT_EQ(list_dir("Maildir/tmp"), std::vector<std::string>{});
    const std::regex new_re(
        R"(Maildir/new/\d+\.M\d+P\d+V([0-9A-F]{16})I([0-9A-F]{8}|[0-9A-F]{16})\.h,S=7)");
    std::smatch n;
    ASSERT_TRUE(std::regex_match(r.new_path, n, new_re)) << r.new_path;
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(std::stoull(n[1].str(), nullptr, 16), static_cast<unsigned long long>(st.st_dev));
    EXPECT_EQ(std::stoull(n[2].str(), nullptr, 16), static_cast<unsigned long long>(st.st_ino));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
    EXPECT_EQ(list_dir("Maildir/new"), std::vector<std::string>{});

    ASSERT_EQ(write(fd, "message", 7), 7);
    ASSERT_EQ(tmpfile_link_unnamed(fd, r.new_path.c_str()), 0) << errno_text(errno);
    EXPECT_EQ(read_file(r.new_path), "message");
    errno = 0;
    EXPECT_EQ(tmpfile_link_unnamed(fd, r.new_path.c_str()), -1);
    EXPECT_EQ(errno, EEXIST);
    close(fd);

    maildir_tmpfile other = request("Maildir", "h");
    int unlinked = tmpfile_create_unnamed(other);
    ASSERT_GE(unlinked, 0) << errno_text(errno);
    EXPECT_NE(other.new_path, r.new_path);
    ASSERT_EQ(write(unlinked, "gone", 4), 4);
    close(unlinked);
    EXPECT_EQ(list_dir("Maildir/tmp"), std::vector<std::string>{});
    EXPECT_EQ(list_dir("Maildir/new").size(), 1u);

    mkdir("NoTmp", 0700);
    expect_unnamed_refused("NoTmp", ENOENT);
}

// On ext4 without a journal the flush of new after the link would make the name durable without
// the link count the inode was flushed with (none), and a file system check after a crash would
// free the message under it: no unnamed file is made there (EOPNOTSUPP, both paths cleared,
// nothing left), and the caller takes the named road.
TEST_F(tmpfile_test, no_unnamed_file_where_a_link_is_not_logged_with_its_entry)
{
    ext4_dir plain(false);
    if (!plain.mounted)
        GTEST_SKIP() << "ext4 without a journal is made and mounted as root only";
    cwd_guard into{plain.path};
    make_maildir("Maildir");
    expect_unnamed_refused("Maildir", EOPNOTSUPP);
    EXPECT_EQ(list_dir("Maildir/tmp"), std::vector<std::string>{});
}

// A dangling link at the name passes the lookup (stat finds nothing behind it), so the creation
// itself must refuse it, or the file would be made wherever the link points.
TEST_F(tmpfile_test, refuses_a_dangling_link_at_the_name_and_creates_nothing_behind_it)
{
    const std::string name = "Maildir/tmp/987.M42P" + PID + ".h";
    const std::string victim = dir / "victim";
    ASSERT_EQ(symlink(victim.c_str(), name.c_str()), 0);
    for (int retry : {0, 1}) {
        SCOPED_TRACE(retry ? "retry" : "no retry");
        fake_time::use({{987, 42}});
        maildir_tmpfile r = request("Maildir", "h", retry);
        int free_fd = lowest_free_fd();
        errno = 0;
        EXPECT_EQ(tmpfile_create(r), -1);
        EXPECT_EQ(errno, ENOENT) << errno_text(errno);
        expect_clean_failure(r, free_fd);
        EXPECT_FALSE(exists(victim)) << "the file was created through the link";
        EXPECT_EQ(fake_time::sleeps, 0u);
        EXPECT_EQ(read_link_text(name.c_str()).value_or(""), victim);
    }
}

TEST_F(tmpfile_test, open_stream_writes_into_the_file_in_tmp)
{
    maildir_tmpfile r = request("Maildir", "h", 1);
    r.unique_suffix = "warn";
    FILE *stream = tmpfile_open_stream(r);
    ASSERT_NE(stream, nullptr) << errno_text(errno);
    EXPECT_EQ(r.tmp_path, "Maildir/tmp/987.M42P" + PID + "_warn.h");
    ASSERT_GE(std::fputs("Subject: warning\n", stream), 0);
    ASSERT_EQ(std::fflush(stream), 0);
    std::rewind(stream);
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, stream), nullptr) << "stream is not readable";
    EXPECT_STREQ(line, "Subject: warning\n");
    EXPECT_EQ(std::fclose(stream), 0);
    EXPECT_EQ(read_file(r.tmp_path), "Subject: warning\n");
    tmpfile_release(r);
}

TEST_F(tmpfile_test, open_stream_reports_a_failed_creation)
{
    maildir_tmpfile r = request("Absent", "h", 1);
    int free_fd = lowest_free_fd();
    errno = 0;
    EXPECT_EQ(tmpfile_open_stream(r), nullptr);
    EXPECT_EQ(errno, ENOENT);
    expect_clean_failure(r, free_fd);
}

TEST_F(tmpfile_test, release_empties_the_record_for_another_creation)
{
    fake_time::use({{987, 42}, {987, 43}, {987, 44}});
    maildir_tmpfile r = request("Maildir", "h");
    int first = tmpfile_create_once(r);
    ASSERT_GE(first, 0) << errno_text(errno);
    const std::string first_tmp = r.tmp_path;
    close(first);

    // A second creation over the paths still held replaces them.
    int second = tmpfile_create_once(r);
    ASSERT_GE(second, 0) << errno_text(errno);
    close(second);
    EXPECT_EQ(r.tmp_path, "Maildir/tmp/987.M43P" + PID + ".h");
    EXPECT_EQ(r.new_path.substr(0, 20 + PID.size()), "Maildir/new/987.M43P" + PID);

    tmpfile_release(r);
    EXPECT_EQ(r.tmp_path, "");
    EXPECT_EQ(r.new_path, "");
    tmpfile_release(r); // releasing an empty record is harmless
    EXPECT_EQ(r.tmp_path, "");

    int third = tmpfile_create_once(r);
    ASSERT_GE(third, 0) << errno_text(errno);
    close(third);
    EXPECT_EQ(r.tmp_path, "Maildir/tmp/987.M44P" + PID + ".h");
    EXPECT_TRUE(exists(first_tmp)) << "release must not remove files";
    EXPECT_EQ(list_dir("Maildir/tmp").size(), 3u);
    tmpfile_release(r);
}

} // namespace
