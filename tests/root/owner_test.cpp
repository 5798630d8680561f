// Whose maildir a path names (maildir_find_owner), on layouts of root's and users' entries and
// links, and taking that owner's identity (maildir_become_owner) in a child. Needs root, to give
// entries to other users.
#include "maildir/maildir.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace test_support;

namespace {

constexpr uid_t USER = UNPRIVILEGED_UID;
constexpr uid_t OTHER = 4242; // a second user, without an entry in /etc/passwd

void give(const std::string &path, uid_t uid, gid_t gid)
{
    ASSERT_EQ(lchown(path.c_str(), uid, gid), 0) << path << ": " << errno_text(errno);
}

struct owner_test : ::testing::Test {
    temp_dir dir;
    std::string home = dir / "home";     // the user's home
    std::string md = home + "/Maildir";  // the user's maildir
    std::string root_only = dir / "etc"; // a directory only root may write
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to give entries to other users";
        mkdir(home.c_str(), 0755);
        make_maildir(md);
        mkdir(root_only.c_str(), 0700);
        give(home, USER, USER);
        give(md, USER, UNPRIVILEGED_GID);
    }
};

TEST_F(owner_test, decides_the_owner_from_every_entry_without_trusting_links)
{
    ASSERT_EQ(symlink(md.c_str(), (dir / "root-link").c_str()), 0); // root's link to the maildir
    ASSERT_EQ(symlink(root_only.c_str(), (home + "/to-etc").c_str()), 0);
    give(home + "/to-etc", USER, USER); // the user's link into a root-only directory
    ASSERT_EQ(symlink((dir / "nowhere").c_str(), (home + "/dangling").c_str()), 0);
    give(home + "/dangling", USER, USER);
    make_maildir(dir / "RootMaildir");
    mkdir((dir / "other").c_str(), 0755);
    give(dir / "other", OTHER, OTHER);
    make_maildir(dir / "other/Maildir");
    give(dir / "other/Maildir", USER, USER);
    ASSERT_EQ(symlink(md.c_str(), (dir / "other/to-user").c_str()), 0);
    give(dir / "other/to-user", OTHER, OTHER);

    const struct {
        const char *what;
        std::string path;
        int result;
        uid_t uid;
    } cases[] = {
        {"every entry root's", dir / "RootMaildir", 0, 0},
        {"the user's maildir below root's directories", md, 0, USER},
        {"a folder of it, written with dots", md + "/./.Sent/../", 0, USER},
        {"root's link to the user's maildir: the target counts", dir / "root-link", 0, USER},
        // The link counts as its own owner, so the user is taken, who cannot write in etc.
        {"the user's link into a root-only directory", home + "/to-etc/Maildir", 0, USER},
        {"a missing maildir below the user's home (-c)", home + "/new-box/Maildir", 0, USER},
        {"a dangling link of the user", home + "/dangling/Maildir", 0, USER},
        {"the user's maildir in another user's directory", dir / "other/Maildir", -1, 0},
        {"another user's link to the user's maildir", dir / "other/to-user", -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        maildir_owner owner;
        owner.uid = 99; // sentinel: must be overwritten on every outcome
        errno = 0;
        EXPECT_EQ(maildir_find_owner(c.path.c_str(), &owner), c.result) << errno_text(errno);
        EXPECT_EQ(owner.uid, c.uid);
        if (c.result != 0) {
            EXPECT_EQ(errno, EPERM);
        }
    }
}

// Runs become in a child and reports its ids: "<uid> <gid> <groups...>", or "fail <errno>".
std::string ids_after_becoming(const maildir_owner &owner)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string text;
        if (maildir_become_owner(owner) != 0) {
            text = "fail " + std::to_string(errno);
        } else {
            gid_t groups[64];
            int n = getgroups(64, groups);
            text = std::to_string(getuid()) + " " + std::to_string(getgid());
            for (int i = 0; i < n; ++i)
                text += " " + std::to_string(groups[i]);
            if (setuid(0) == 0)
                text += " regained-root";
        }
        ssize_t ignored = write(fds[1], text.data(), text.size());
        (void)ignored;
        _exit(0);
    }
    close(fds[1]);
    std::string text = slurp_fd(fds[0]);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return text;
}

TEST_F(owner_test, becomes_the_owner_for_good)
{
    maildir_owner named; // nobody: its passwd entry gives the group, no other group lists it
    named.uid = USER;
    named.gid = 12345; // ignored: the passwd entry's group wins
    EXPECT_EQ(ids_after_becoming(named), std::to_string(USER) + " " +
                                             std::to_string(UNPRIVILEGED_GID) + " " +
                                             std::to_string(UNPRIVILEGED_GID));
    maildir_owner unnamed; // no entry: the maildir's group, and no other
    unnamed.uid = OTHER;
    unnamed.gid = 4343;
    EXPECT_EQ(ids_after_becoming(unnamed), "4242 4343 4343");
}

} // namespace
