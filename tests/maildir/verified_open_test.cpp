// Tests of the opens that refuse symbolic links (open_verified, open_verified_follow), the reading
// of link texts, and the move of a finished file into place (link_or_rename).
#include "maildir/maildir.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

using namespace test_support;

// A name replaced between the open and the check cannot be timed from outside, so this test
// binary interposes fstat, which open_verified calls between its open and its lstat: when armed,
// the hook renames a file over the name (or removes the name) right after the descriptor's status
// is read. Unarmed, it is a plain fstat.
namespace swap_hook {
// One-shot: the hook clears this before it acts, so the open's later fstat calls are plain, and a
// test that finds it false afterwards knows the hook ran.
bool armed = false;
std::string path;        // the name open_verified is checking
std::string replacement; // renamed over path; empty: path is removed instead
// The hook never resets this, and it is tested before the swap. A test that wants a swap after a
// failure must set it back to 0 first.
int fail_with = 0;       // not 0: the armed fstat fails with this errno and changes nothing
} // namespace swap_hook

// C linkage gives the definition the plain symbol name fstat, so calls linked into this binary
// resolve here instead of in the C library.
extern "C" int fstat(int fd, struct stat *st) noexcept
{
    if (swap_hook::armed && swap_hook::fail_with != 0) {
        swap_hook::armed = false;
        errno = swap_hook::fail_with;
        return -1;
    }
    // With an empty path and AT_EMPTY_PATH, fstatat reports on the descriptor itself. Calling
    // fstat here would recurse into this function.
    int rc = fstatat(fd, "", st, AT_EMPTY_PATH);
    // The swap comes only after the status was read successfully: the caller then holds the old
    // file's status, while its following lstat meets the new file or no name at all.
    if (rc == 0 && swap_hook::armed) {
        swap_hook::armed = false;
        // unlink and rename may set errno; restoring it keeps the swap invisible to a caller that
        // just saw its fstat succeed.
        int saved = errno;
        if (swap_hook::replacement.empty())
            unlink(swap_hook::path.c_str());
        else
            rename(swap_hook::replacement.c_str(), swap_hook::path.c_str());
        errno = saved;
    }
    return rc;
}

namespace {

// The descriptor number the next open would get; a call that leaks a descriptor moves it.
int lowest_free_fd()
{
    // POSIX hands out the lowest unused number, so equal results before and after a call mean that
    // no descriptor below it was left open. Closing it at once leaves the table as it was.
    int fd = open("/dev/null", O_RDONLY);
    close(fd);
    return fd;
}

std::string read_fd(int fd)
{
    lseek(fd, 0, SEEK_SET);
    return slurp_fd(fd);
}

// Uses stat, so a symbolic link gives the inode of its target. A failure is recorded without
// ending the test, and the zeroed status then makes the result 0.
ino_t inode_of(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path << ": " << errno_text(errno);
    return st.st_ino;
}

// dir must stay declared first, because the other members' initialisers build on it. link_path is
// only a name here: each test that needs a link creates it.
struct verified_open_test : ::testing::Test {
    temp_dir dir;
    std::string target = dir / "target";
    std::string link_path = dir / "link";
    void SetUp() override { write_file(target, "keep"); }
};

TEST_F(verified_open_test, opens_a_plain_file_and_fills_the_status_out)
{
    struct stat st {};
    int fd = open_verified(target.c_str(), O_RDONLY, 0, &st);
    ASSERT_GE(fd, 0) << errno_text(errno);
    EXPECT_EQ(st.st_ino, inode_of(target));
    EXPECT_EQ(st.st_size, 4);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_fd(fd), "keep");
    close(fd);
}

TEST_F(verified_open_test, creates_a_missing_file_with_the_mode)
{
    // An empty mask lets the requested mode arrive whole; under 077, for example, 0640 would
    // become 0600. The mask belongs to the whole process, so it is put back before the ASSERT that
    // may leave the test.
    mode_t old_mask = umask(0);
    std::string path = dir / "fresh";
    struct stat st {};
    int fd = open_verified(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0640, &st);
    umask(old_mask);
    ASSERT_GE(fd, 0) << errno_text(errno);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_ino, inode_of(path));
    close(fd);
}

TEST_F(verified_open_test, reports_what_open_reports_for_a_missing_name)
{
    int free_fd = lowest_free_fd();
    EXPECT_EQ(open_verified((dir / "absent").c_str(), O_RDONLY, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(open_verified((dir / "no/such").c_str(), O_RDWR | O_CREAT, 0600), -1);
    EXPECT_EQ(errno, ENOENT);
    // target is a regular file and cannot serve as a directory in a path, hence ENOTDIR where the
    // two names above give ENOENT.
    EXPECT_EQ(open_verified((dir / "target/x").c_str(), O_RDWR | O_CREAT, 0600), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(lowest_free_fd(), free_fd) << "descriptor leaked";
    // Two of the failed opens asked for creation; the listing shows that neither left a file in
    // the directory.
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"target"});
}

// A link planted at the name must never hand out, create or truncate the file it points to.
TEST_F(verified_open_test, refuses_a_symbolic_link_at_the_name_with_and_without_creation)
{
    ASSERT_EQ(symlink(target.c_str(), link_path.c_str()), 0);
    const struct {
        const char *what;
        int flags;
    } cases[] = {
        {"read", O_RDONLY},
        {"read-write", O_RDWR},
        {"append", O_WRONLY | O_APPEND},
        {"create-truncate", O_RDWR | O_CREAT | O_TRUNC},
        {"create-append", O_WRONLY | O_CREAT | O_APPEND},
    };
    int free_fd = lowest_free_fd();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared in each round, so that an ENOENT left over from the previous case cannot satisfy
        // the check below.
        errno = 0;
        EXPECT_EQ(open_verified(link_path.c_str(), c.flags, 0644), -1);
        EXPECT_EQ(errno, ENOENT) << errno_text(errno);
        // Checked per case, since the flags do different harm if the link is followed: O_TRUNC
        // would empty the target even if the descriptor were refused afterwards.
        EXPECT_EQ(read_file(target), "keep") << "link target changed";
        EXPECT_EQ(lowest_free_fd(), free_fd) << "descriptor leaked";
    }
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and report a regular file even with the
    // link intact.
    ASSERT_EQ(lstat(link_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link itself was replaced";
}

TEST_F(verified_open_test, does_not_create_the_target_of_a_dangling_link)
{
    std::string missing = dir / "created-through-link";
    ASSERT_EQ(symlink(missing.c_str(), link_path.c_str()), 0);
    for (int flags : {O_RDWR | O_CREAT | O_TRUNC, O_WRONLY | O_CREAT | O_APPEND, O_RDONLY}) {
        SCOPED_TRACE(flags);
        // A plain open with O_CREAT follows a dangling link and creates the file it names, so
        // refusing only after such an open would be too late.
        EXPECT_EQ(open_verified(link_path.c_str(), flags, 0644), -1);
        EXPECT_EQ(errno, ENOENT) << errno_text(errno);
        EXPECT_FALSE(exists(missing)) << "the link's target was created";
    }
}

TEST_F(verified_open_test, keeps_append_and_never_keeps_nonblocking_mode)
{
    const struct {
        const char *what;
        int flags;
        bool append;
    } cases[] = {
        {"read", O_RDONLY, false},
        {"write", O_WRONLY, false},
        {"append", O_WRONLY | O_APPEND, true},
        {"create-append", O_RDWR | O_CREAT | O_APPEND, true},
        {"create-truncate", O_RDWR | O_CREAT | O_TRUNC, false},
        {"caller asks for nonblocking", O_RDONLY | O_NONBLOCK, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(target, "keep");
        int fd = open_verified(target.c_str(), c.flags, 0644);
        ASSERT_GE(fd, 0) << errno_text(errno);
        // F_GETFL returns the access mode and the status flags in one value, so each is masked out
        // separately below.
        int fl = fcntl(fd, F_GETFL);
        EXPECT_EQ(fl & O_ACCMODE, c.flags & O_ACCMODE);
        EXPECT_EQ((fl & O_APPEND) != 0, c.append);
        EXPECT_EQ(fl & O_NONBLOCK, 0);
        close(fd);
    }
}

// The open itself must not wait for a writer on a FIFO; the descriptor ends up blocking.
TEST_F(verified_open_test, opens_a_fifo_without_a_writer_at_once)
{
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    alarm(10); // a blocking open ends the test process instead of hanging the suite
    int fd = open_verified(fifo.c_str(), O_RDONLY, 0);
    // Cancelled before the ASSERT can leave the test; a pending alarm would otherwise kill the
    // process during some later test.
    alarm(0);
    ASSERT_GE(fd, 0) << errno_text(errno);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    close(fd);
}

TEST_F(verified_open_test, refuses_a_name_replaced_or_removed_after_the_open)
{
    const struct {
        const char *what;
        int flags;
        bool replace;
    } cases[] = {
        {"replaced, existing file", O_RDONLY, true},
        {"replaced, created file", O_RDWR | O_CREAT | O_TRUNC, true},
        {"removed", O_RDONLY, false},
    };
    int free_fd = lowest_free_fd();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = dir / "name";
        std::string other = dir / "other";
        // The creating case must start without the file, so that the open makes it and the swap
        // hits a file just created.
        if (!(c.flags & O_CREAT))
            write_file(name, "original");
        // Written before the open, so both files exist at the same time when the swap happens and
        // cannot share an inode number.
        write_file(other, "swapped in");
        swap_hook::path = name;
        swap_hook::replacement = c.replace ? other : "";
        swap_hook::armed = true;
        errno = 0;
        EXPECT_EQ(open_verified(name.c_str(), c.flags, 0644), -1);
        EXPECT_FALSE(swap_hook::armed) << "the hook did not run";
        // Disarms even if the open never reached fstat; otherwise the next unrelated fstat in this
        // process would carry out the swap.
        swap_hook::armed = false;
        EXPECT_EQ(errno, ENOENT) << errno_text(errno);
        EXPECT_EQ(lowest_free_fd(), free_fd) << "descriptor leaked";
        // After a swap the replacement sits at name, and the creating case needs that name free.
        // One of the two unlinks finds nothing, because the hook has already moved or removed that
        // file; the failure does no harm.
        unlink(name.c_str());
        unlink(other.c_str());
    }
}

// create_verified removes the file it made when a check after the open fails, but leaves alone
// a file that the check found at the name in its place.
TEST_F(verified_open_test, a_created_file_whose_check_fails_is_removed_unless_replaced)
{
    std::string name = dir / "fresh";
    std::string other = dir / "other";
    int free_fd = lowest_free_fd();

    // The failing fstat of the first half does not use path; it is the swap in the second half
    // that needs it.
    swap_hook::path = name;
    swap_hook::fail_with = EIO;
    swap_hook::armed = true;
    EXPECT_EQ(create_verified(name.c_str(), O_RDWR | O_TRUNC, 0644), -1);
    // Without this reset the second arming would fail with EIO again and never reach the rename.
    swap_hook::fail_with = 0;
    EXPECT_FALSE(swap_hook::armed) << "the hook did not run";
    EXPECT_EQ(errno, EIO) << errno_text(errno);
    EXPECT_FALSE(exists(name)) << "the created file stayed";

    write_file(other, "swapped in");
    swap_hook::replacement = other;
    swap_hook::armed = true;
    EXPECT_EQ(create_verified(name.c_str(), O_RDWR | O_TRUNC, 0644), -1);
    swap_hook::armed = false;
    EXPECT_EQ(errno, ENOENT) << errno_text(errno);
    // The rename took the name away from the file just made. A cleanup that unlinked by name
    // without comparing would delete the other file here.
    EXPECT_EQ(read_file(name), "swapped in") << "the file now at the name was touched";
    EXPECT_EQ(lowest_free_fd(), free_fd) << "descriptor leaked";
}

TEST(read_link_text, returns_link_texts_of_every_length_whole)
{
    temp_dir dir;
    std::string path = dir / "link";
    // readlink cuts a long text silently and adds no terminator, so a text that exactly fills a
    // buffer looks like a cut one. The lengths lie around 256 and 512, up to 4095, the longest
    // text Linux accepts.
    for (size_t len : {1u, 255u, 256u, 257u, 511u, 512u, 1000u, 4095u}) {
        SCOPED_TRACE(len);
        std::string text;
        // The running alphabet makes most lost or shifted pieces visible: the text of length 255
        // ends at i = 254, and 254 % 26 = 20 gives 'u'.
        for (size_t i = 0; i < len; ++i)
            text.push_back(static_cast<char>('a' + i % 26));
        // symlink fails with EEXIST on a taken name, so the link of the previous round has to go.
        // The texts need not name existing files.
        unlink(path.c_str());
        ASSERT_EQ(symlink(text.c_str(), path.c_str()), 0) << errno_text(errno);
        std::optional<std::string> got = read_link_text(path.c_str());
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->size(), len);
        EXPECT_EQ(*got, text);
    }
}

TEST(read_link_text, gives_none_for_a_file_or_a_missing_name)
{
    temp_dir dir;
    write_file(dir / "file", "x");
    EXPECT_FALSE(read_link_text((dir / "file").c_str()).has_value());
    EXPECT_FALSE(read_link_text((dir / "missing").c_str()).has_value());
    // A directory is no link either.
    EXPECT_FALSE(read_link_text(dir.path.c_str()).has_value());
}

// Each file holds a different text, so the content read tells which file a link led to. Two are
// called target, in sub and in the top directory, to expose a link resolved from the wrong place.
struct follow_test : ::testing::Test {
    temp_dir dir;
    std::string sub = dir / "dir/sub";
    void SetUp() override
    {
        ASSERT_EQ(mkdir((dir / "dir").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((dir / "dir/other").c_str(), 0700), 0);
        write_file(sub + "/target", "in sub");
        write_file(dir / "dir/other/t", "in other");
        write_file(dir / "target", "decoy in the working directory");
    }
    // Opens path through open_verified_follow and returns what the descriptor reads.
    std::string content_via(const std::string &path)
    {
        int fd = open_verified_follow(path.c_str(), O_RDONLY, 0);
        // An error becomes part of the returned string, so a test checks success and failure with
        // the same comparison.
        if (fd < 0)
            return "error " + errno_text(errno);
        std::string s = read_fd(fd);
        close(fd);
        return s;
    }
};

TEST_F(follow_test, resolves_a_relative_link_from_the_links_directory)
{
    // From here the link text "target" would reach the decoy if taken as it stands. Joined to the
    // link's directory it becomes dir/sub/target, and "../other/t" becomes dir/sub/../other/t,
    // which is dir/other/t.
    cwd_guard in(dir.path);
    ASSERT_EQ(symlink("target", "dir/sub/link"), 0);
    ASSERT_EQ(symlink("../other/t", "dir/sub/up"), 0);
    EXPECT_EQ(content_via("dir/sub/link"), "in sub");
    EXPECT_EQ(content_via("dir/sub/up"), "in other");
    EXPECT_EQ(content_via(sub + "/link"), "in sub");
}

TEST_F(follow_test, resolves_a_link_without_a_slash_from_the_working_directory)
{
    cwd_guard in(sub);
    ASSERT_EQ(symlink("target", "link"), 0);
    EXPECT_EQ(content_via("link"), "in sub");
}

TEST_F(follow_test, takes_an_absolute_link_text_as_it_stands)
{
    std::string link = sub + "/abs";
    ASSERT_EQ(symlink((dir / "dir/other/t").c_str(), link.c_str()), 0);
    // Putting the link's directory in front of this text would name a path that does not exist.
    EXPECT_EQ(content_via(link), "in other");
}

TEST_F(follow_test, opens_a_name_that_is_no_link_itself)
{
    EXPECT_EQ(content_via(sub + "/target"), "in sub");
    EXPECT_EQ(content_via(sub + "/missing"), "error " + errno_text(ENOENT));
}

TEST_F(follow_test, follows_only_one_level)
{
    ASSERT_EQ(symlink("target", (sub + "/first").c_str()), 0);
    ASSERT_EQ(symlink("first", (sub + "/second").c_str()), 0);
    int free_fd = lowest_free_fd();
    // second leads to first, which is a link again; the verified open refuses it with ENOENT,
    // though the chain ends at a readable file.
    EXPECT_EQ(content_via(sub + "/second"), "error " + errno_text(ENOENT));
    EXPECT_EQ(lowest_free_fd(), free_fd) << "descriptor leaked";
    EXPECT_EQ(read_file(sub + "/target"), "in sub");
}

TEST_F(follow_test, creates_the_target_of_a_dangling_link_when_asked)
{
    ASSERT_EQ(symlink("made", (sub + "/dangling").c_str()), 0);
    int fd = open_verified_follow((sub + "/dangling").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0) << errno_text(errno);
    close(fd);
    struct stat st {};
    // The text "made" is resolved beside the link, so the new file must be sub/made; lstat makes
    // sure it is a real file and not another link.
    ASSERT_EQ(lstat((sub + "/made").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

struct link_or_rename_test : ::testing::Test {
    temp_dir dir;
    std::string current = dir / "current";
    std::string final_path = dir / "final";
    void SetUp() override { write_file(current, "message"); }
};

TEST_F(link_or_rename_test, moves_the_file_and_removes_the_old_name)
{
    // Taken before the move, since the old name is gone afterwards.
    ino_t ino = inode_of(current);
    ASSERT_EQ(link_or_rename(current.c_str(), final_path.c_str()), 0) << errno_text(errno);
    EXPECT_FALSE(exists(current));
    EXPECT_EQ(read_file(final_path), "message");
    EXPECT_EQ(inode_of(final_path), ino) << "the same file, not a copy";
}

TEST_F(link_or_rename_test, never_replaces_an_existing_name)
{
    write_file(final_path, "earlier message");
    EXPECT_EQ(link_or_rename(current.c_str(), final_path.c_str()), -1);
    // EEXIST has to end the call: going on to a rename would replace the earlier message.
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_file(current), "message");
    EXPECT_EQ(read_file(final_path), "earlier message");
}

TEST_F(link_or_rename_test, reports_a_missing_source_or_directory)
{
    EXPECT_EQ(link_or_rename((dir / "absent").c_str(), final_path.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(exists(final_path));
    EXPECT_EQ(link_or_rename(current.c_str(), (dir / "no/such").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    // The source must survive a failed move, as it is the only copy of the message.
    EXPECT_EQ(read_file(current), "message");
}

// Across file systems the link fails with EXDEV and the fallback rename is tried; on Linux that
// fails in the same way, so the file must stay where it was.
TEST_F(link_or_rename_test, leaves_the_file_in_place_when_no_move_across_devices_works)
{
    struct stat here {
    }, there{};
    // A failed stat or equal device numbers mean there is no second file system to cross to, so
    // the test is skipped.
    if (stat("/dev/shm", &there) != 0 || stat(dir.path.c_str(), &here) != 0 ||
        here.st_dev == there.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    // mkdtemp writes the generated name over the X characters, which takes a writable array and
    // not a string literal.
    char templ[] = "/dev/shm/mdtest.XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr) << errno_text(errno);
    std::string other = std::string(templ) + "/final";
    int rc = link_or_rename(current.c_str(), other.c_str());
    // Saved at once, because exists and remove_tree may change errno. The results are all gathered
    // before the cleanup and judged after it.
    int err = errno;
    bool moved = exists(other);
    remove_tree(templ);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, EXDEV);
    EXPECT_FALSE(moved);
    EXPECT_EQ(read_file(current), "message");
}

} // namespace
