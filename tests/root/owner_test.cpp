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

// Decides the owner of path and checks the outcome: the result, the owner's user id, and for a
// failure its errno.
void expect_owner(const std::string &path, int result, uid_t uid, int err)
{
    maildir_owner owner;
    owner.uid = 99; // sentinel: must be overwritten on every outcome
    errno = 0;
    EXPECT_EQ(maildir_find_owner(path.c_str(), &owner), result) << errno_text(errno);
    EXPECT_EQ(owner.uid, uid);
    if (result != 0) {
        EXPECT_EQ(errno, err) << errno_text(errno);
    }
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
        expect_owner(c.path, c.result, c.uid, EPERM);
    }
}

// A symbolic link at path to target, given to uid.
void plant(const std::string &target, const std::string &path, uid_t uid)
{
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path << ": " << errno_text(errno);
    give(path, uid, uid);
}

// A user's link met anywhere while the path resolves makes that user the owner, even when the
// path as written and the directory it ends in are all root's: in a chain, inside a link's
// target, relative or absolute, through "..". More links than the kernel follows give ELOOP.
TEST_F(owner_test, a_users_link_anywhere_on_the_way_makes_the_user_the_owner)
{
    std::string srv = dir / "srv"; // root's directory of the administrator's links
    std::string hop = dir / "hop"; // root's directory of a maildir reached through a user's link
    mkdir(srv.c_str(), 0755);
    make_maildir(hop + "/Maildir");
    // The user replaces ~/Maildir by a link to the root-only directory; root's link still
    // names ~/Maildir.
    ASSERT_EQ(rename(md.c_str(), (home + "/Maildir.old").c_str()), 0);
    plant(root_only, md, USER);
    plant(md, srv + "/u", 0);
    // A chain of three links, the user's in the middle, all targets root's.
    plant("b", srv + "/a", 0);
    plant(hop + "/Maildir", srv + "/b", USER);
    // A root link whose target goes through the user's link, relative and with "..".
    plant("../hop", home + "/to-hop", USER);
    plant(home + "/to-hop/Maildir", srv + "/via-target", 0);
    plant("../home/to-hop/./Maildir", srv + "/relative", 0);
    // The same shapes with root's links only: root stays the owner.
    plant("../hop", srv + "/root-hop", 0);
    plant("root-hop/Maildir", srv + "/root-relative", 0);
    // Chains of root's links: 40 are followed, the 41st is one too many, a loop never ends.
    for (int i = 1; i <= 41; ++i)
        plant(i == 1 ? hop + "/Maildir" : "chain" + std::to_string(i - 1),
              srv + "/chain" + std::to_string(i), 0);
    plant("self", srv + "/self", 0);

    const struct {
        const char *what;
        std::string path;
        int result;
        uid_t uid;
        int err;
    } cases[] = {
        {"root's link to ~/Maildir, which is the user's link to a root-only directory", srv + "/u",
         0, USER, 0},
        {"the same with -c completing a maildir below it", srv + "/u/Box", 0, USER, 0},
        {"the user's link in the middle of a chain of root's links", srv + "/a", 0, USER, 0},
        {"the user's link in a component of a link's target", srv + "/via-target", 0, USER, 0},
        {"a relative target through \"..\" and the user's link", srv + "/relative", 0, USER, 0},
        {"relative links of root's only", srv + "/root-relative", 0, 0, 0},
        {"40 links of root's", srv + "/chain40", 0, 0, 0},
        {"41 links", srv + "/chain41", -1, 0, ELOOP},
        {"a link to itself", srv + "/self/Maildir", -1, 0, ELOOP},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        expect_owner(c.path, c.result, c.uid, c.err);
    }
}

// A relative path is resolved from the working directory, which is as much on the way: the
// user's working directory makes the user an owner, and the target of a relative link is walked
// from the link's directory like any other component.
TEST_F(owner_test, a_relative_path_counts_the_working_directory_and_its_links)
{
    mkdir((dir / "srv").c_str(), 0755);
    make_maildir(dir / "RootMaildir");
    plant("../home/../RootMaildir", dir / "srv/through-home", 0);
    const struct {
        const char *what;
        std::string cwd;
        const char *path;
        uid_t uid;
    } cases[] = {
        {"root's maildir from root's directory", dir / "srv", "../RootMaildir", 0},
        {"root's maildir from the user's home", home, "../RootMaildir", USER},
        {"root's relative link whose target passes the user's home", dir / "srv", "through-home",
         USER},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(chdir(c.cwd.c_str()), 0) << errno_text(errno);
        maildir_owner owner;
        owner.uid = 99;
        EXPECT_EQ(maildir_find_owner(c.path, &owner), 0) << errno_text(errno);
        EXPECT_EQ(owner.uid, c.uid);
    }
    ASSERT_EQ(chdir("/"), 0);
}

// The missing tail of a path is made through the same walk: a name that became a user's link
// after root was decided the owner stops the creation before anything is made behind it, and a
// dangling link's target is not made.
TEST_F(owner_test, creation_makes_the_missing_tail_only_as_the_decided_owner)
{
    std::string pub = dir / "pub"; // root's
    mkdir(pub.c_str(), 0755);
    maildir_owner root;
    ASSERT_EQ(maildir_find_owner((pub + "/box/Maildir").c_str(), &root), 0);
    ASSERT_EQ(root.uid, 0u);
    ASSERT_EQ(maildir_create_path((pub + "/made/Maildir").c_str(), root), 0) << errno_text(errno);
    EXPECT_EQ(list_dir(pub + "/made"), std::vector<std::string>{"Maildir"});
    EXPECT_EQ(list_dir(pub + "/made/Maildir"), (std::vector<std::string>{"cur", "new", "tmp"}));

    plant(root_only, pub + "/box", USER); // put in place of the missing name after the decision
    errno = 0;
    EXPECT_EQ(maildir_create_path((pub + "/box/Maildir").c_str(), root), -1);
    EXPECT_EQ(errno, EPERM) << errno_text(errno);
    EXPECT_EQ(list_dir(root_only), std::vector<std::string>{});

    maildir_owner user;
    user.uid = USER;
    plant(dir / "nowhere", home + "/dangling", USER);
    EXPECT_EQ(maildir_create_path((home + "/dangling/Maildir").c_str(), user), 0);
    EXPECT_EQ(access((dir / "nowhere").c_str(), F_OK), -1);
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
