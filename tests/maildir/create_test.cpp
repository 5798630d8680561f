// Tests of maildir_create: the shapes of path it must accept, the modes of what it creates, what
// it leaves alone, and the errors it reports (a permission failure runs as an unprivileged user).
#include "maildir/maildir.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

using namespace test_support;

namespace {

mode_t mode_of(const std::string &path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode;
}

bool is_dir(const std::string &path)
{
    return S_ISDIR(mode_of(path));
}

// Runs maildir_create(path) in a child process as the unprivileged user and returns the child's
// report: 0 for success, else the errno (or 200+ when the child could not drop its privileges).
int create_as_unprivileged(const std::string &path)
{
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(UNPRIVILEGED_GID) != 0 ||
            setuid(UNPRIVILEGED_UID) != 0)
            _exit(201);
        if (maildir_create(path.c_str()) == 0)
            _exit(0);
        _exit(errno > 0 && errno < 200 ? errno : 202);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 203;
}

// Works in a fresh temporary directory with the usual umask 022, restoring both afterwards.
struct create_test : ::testing::Test {
    temp_dir dir;
    cwd_guard in{dir.path};
    mode_t previous_mask = umask(022);
    void TearDown() override { umask(previous_mask); }
    // The maildir at path (relative to the temporary directory) is complete, every directory
    // listed in made has mode 0700, and the maildir holds nothing but its three directories.
    void expect_made(const std::string &maildir, const std::vector<std::string> &made)
    {
        for (const char *sub : {"cur", "new", "tmp"})
            EXPECT_TRUE(is_dir(maildir + "/" + sub)) << maildir << "/" << sub;
        EXPECT_EQ(list_dir(maildir), (std::vector<std::string>{"cur", "new", "tmp"}));
        for (const std::string &d : made) {
            EXPECT_TRUE(is_dir(d)) << d;
            EXPECT_EQ(mode_of(d) & 07777, 0700u) << d;
        }
    }
};

TEST_F(create_test, creates_the_maildir_and_every_missing_directory_above_it)
{
    const struct {
        const char *path;
        const char *maildir;
        std::vector<std::string> made;
    } cases[] = {
        {"Maildir", "Maildir", {"Maildir", "Maildir/cur", "Maildir/new", "Maildir/tmp"}},
        {"a/b/Maildir", "a/b/Maildir", {"a", "a/b", "a/b/Maildir", "a/b/Maildir/tmp"}},
        {"m/", "m", {"m", "m/cur", "m/new", "m/tmp"}},
        {"t//", "t", {"t", "t/cur"}},
        {"./dot", "dot", {"dot", "dot/new"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        errno = 0;
        ASSERT_EQ(maildir_create(c.path), 0) << errno_text(errno);
        expect_made(c.maildir, c.made);
    }
}

TEST_F(create_test, accepts_an_absolute_path)
{
    std::string path = dir / "home/u/Maildir";
    ASSERT_EQ(maildir_create(path.c_str()), 0) << errno_text(errno);
    expect_made(path, {dir / "home", dir / "home/u", path, path + "/cur"});
    EXPECT_EQ(mode_of(dir.path) & 07777, 0700u) << "an existing ancestor keeps its mode";
}

TEST_F(create_test, leaves_an_existing_maildir_as_it_was)
{
    ASSERT_EQ(mkdir("Maildir", 0755), 0);
    for (const char *sub : {"Maildir/cur", "Maildir/new", "Maildir/tmp"})
        ASSERT_EQ(mkdir(sub, 0755), 0);
    write_file("Maildir/new/1.M1P1.host", "message");
    write_file("Maildir/maildirsize", "100S\n");

    ASSERT_EQ(maildir_create("Maildir"), 0) << errno_text(errno);
    ASSERT_EQ(maildir_create("Maildir/"), 0) << errno_text(errno);
    for (const char *d : {"Maildir", "Maildir/cur", "Maildir/new", "Maildir/tmp"})
        EXPECT_EQ(mode_of(d) & 07777, 0755u) << d;
    EXPECT_EQ(read_file("Maildir/new/1.M1P1.host"), "message");
    EXPECT_EQ(read_file("Maildir/maildirsize"), "100S\n");
    EXPECT_EQ(list_dir("Maildir"), (std::vector<std::string>{"cur", "maildirsize", "new", "tmp"}));
}

TEST_F(create_test, completes_a_maildir_that_lacks_some_directories)
{
    ASSERT_EQ(mkdir("Maildir", 0755), 0);
    ASSERT_EQ(mkdir("Maildir/new", 0755), 0);
    ASSERT_EQ(maildir_create("Maildir"), 0) << errno_text(errno);
    EXPECT_EQ(mode_of("Maildir/new") & 07777, 0755u);
    EXPECT_EQ(mode_of("Maildir/cur") & 07777, 0700u);
    EXPECT_EQ(mode_of("Maildir/tmp") & 07777, 0700u);
}

TEST_F(create_test, reports_a_plain_file_in_place_of_the_maildir_or_an_ancestor)
{
    write_file("plain", "not a directory");
    for (const char *path : {"plain", "plain/Maildir", "plain/a/Maildir"}) {
        SCOPED_TRACE(path);
        errno = 0;
        EXPECT_EQ(maildir_create(path), -1);
        EXPECT_EQ(errno, ENOTDIR) << errno_text(errno);
    }
    EXPECT_EQ(read_file("plain"), "not a directory");
}

// Existing names are accepted without looking at them: a file in place of cur is the delivery's
// problem later, and the rest of the maildir is still made.
TEST_F(create_test, accepts_a_plain_file_in_place_of_a_subdirectory)
{
    ASSERT_EQ(mkdir("Maildir", 0700), 0);
    write_file("Maildir/cur", "squatter");
    EXPECT_EQ(maildir_create("Maildir"), 0) << errno_text(errno);
    EXPECT_EQ(read_file("Maildir/cur"), "squatter");
    EXPECT_TRUE(is_dir("Maildir/new"));
    EXPECT_TRUE(is_dir("Maildir/tmp"));
}

TEST_F(create_test, refuses_an_empty_or_missing_path)
{
    errno = 0;
    EXPECT_EQ(maildir_create(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(maildir_create(""), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(list_dir(dir.path).empty()) << "nothing may be created";
}

TEST_F(create_test, gives_created_directories_0700_whatever_the_umask_allows)
{
    for (mode_t mask : {0u, 077u}) {
        SCOPED_TRACE(mask);
        umask(mask);
        std::string path = "m" + std::to_string(mask) + "/Maildir";
        ASSERT_EQ(maildir_create(path.c_str()), 0) << errno_text(errno);
        mode_t want = 0700 & ~mask;
        for (const std::string &d :
             {path.substr(0, path.find('/')), path, path + "/cur", path + "/new", path + "/tmp"})
            EXPECT_EQ(mode_of(d) & 07777, want) << d;
    }
}

// As root every mkdir succeeds, so the permission failure runs in a child as an ordinary user.
// Processes that create the same maildir at once, named in several ways (one with a doubled
// slash, whose levels are made in place one by one), all succeed, and afterwards nothing but the
// maildir's own directories is left on the way down: the losers remove what they built beside the
// place they lost.
TEST_F(create_test, concurrent_creations_all_succeed_and_leave_nothing_beside)
{
    const std::string paths[] = {"a/b/c/Maildir", "./a/b/c/Maildir", "a/b/c/Maildir/",
                                 "a//b/c/Maildir"};
    constexpr int rounds = 20, per_path = 3;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        std::vector<pid_t> children;
        for (const std::string &p : paths) {
            for (int i = 0; i < per_path; ++i) {
                pid_t pid = fork();
                ASSERT_GE(pid, 0);
                if (pid == 0)
                    _exit(maildir_create(p.c_str()) == 0 ? 0 : 1);
                children.push_back(pid);
            }
        }
        int failed = 0;
        for (pid_t pid : children) {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        EXPECT_EQ(failed, 0);
        expect_made("a/b/c/Maildir", {"a", "a/b", "a/b/c", "a/b/c/Maildir"});
        EXPECT_EQ(list_dir("."), std::vector<std::string>{"a"});
        EXPECT_EQ(list_dir("a"), std::vector<std::string>{"b"});
        EXPECT_EQ(list_dir("a/b"), std::vector<std::string>{"c"});
        EXPECT_EQ(list_dir("a/b/c"), std::vector<std::string>{"Maildir"});
        ASSERT_EQ(std::system("rm -rf a"), 0);
    }
}

// The building below a descriptor: the whole tail is put in place, a name taken first or a level
// that is not the owner's leaves nothing of what was built, and what was there stays as it was.
TEST_F(create_test, builds_below_a_descriptor_whole_or_not_at_all)
{
    ASSERT_EQ(mkdir("taken", 0755), 0);
    write_file("taken/mark", "winner's");
    const struct {
        std::vector<std::string> names;
        uid_t owner;
        int result, err;
    } cases[] = {
        {{"x", "y", "Maildir"}, geteuid(), 1, 0},
        {{"taken", "Maildir"}, geteuid(), 0, 0},
        {{"z", "Maildir"}, geteuid() + 1, -1, EPERM},
        {{}, geteuid(), -1, EINVAL},
    };
    owned_fd here(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(here.fd, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.names.empty() ? "" : c.names[0]);
        errno = 0;
        EXPECT_EQ(maildir_build_below(here.fd, c.names, c.owner), c.result) << errno_text(errno);
        if (c.result < 0) {
            EXPECT_EQ(errno, c.err) << errno_text(errno);
        }
    }
    EXPECT_EQ(list_dir("."), (std::vector<std::string>{"taken", "x"}));
    expect_made("x/y/Maildir", {"x", "x/y", "x/y/Maildir", "x/y/Maildir/new"});
    EXPECT_EQ(list_dir("taken"), std::vector<std::string>{"mark"});
}

TEST_F(create_test, reports_a_parent_that_cannot_be_made_and_keeps_what_it_made)
{
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    ASSERT_EQ(mkdir("locked", 0755), 0); // root's: the ordinary user may not write here
    ASSERT_EQ(mkdir("open", 0700), 0);
    ASSERT_EQ(chmod("open", 0777), 0); // writable by everyone, whatever the umask
    const struct {
        std::string path;
        std::string kept; // made by the child before the failure, must remain ("" none)
    } cases[] = {
        {dir / "locked/sub/Maildir", ""},
        {dir / "locked/Maildir", ""},
        {dir / "open/made/../../locked/y/Maildir", dir / "open/made"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(create_as_unprivileged(c.path), EACCES);
        EXPECT_TRUE(list_dir(dir / "locked").empty());
        if (!c.kept.empty()) {
            EXPECT_TRUE(is_dir(c.kept)) << "a directory made before the failure was removed";
        }
    }
}

} // namespace
