// maildir-deliver and maildir-quota run as root on a maildir of an unprivileged user, as some
// sites and MTAs run them: each acts as the owner, so every file it makes is the owner's,
// nothing is written outside the maildir through a link the owner planted, and the owner's own
// deliveries keep their quota. Needs root.
#include "quota/quota.h"
#include "quota/quota_seams.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace test_support;

namespace {

const std::string DELIVER = MAILDIR_DELIVER_PATH;
const std::string QUOTA = MAILDIR_QUOTA_PATH;
constexpr uid_t USER = UNPRIVILEGED_UID;
constexpr gid_t GROUP = UNPRIVILEGED_GID;
const std::string MESSAGE = "Subject: as root\n\nbody\n";

void give(const std::string &path, uid_t uid, gid_t gid)
{
    ASSERT_EQ(lchown(path.c_str(), uid, gid), 0) << path << ": " << errno_text(errno);
}

// Entries below path (path included) whose owner is not uid, as "name uid" texts.
std::vector<std::string> not_owned_by(const std::string &path, uid_t uid)
{
    static std::vector<std::string> *found;
    static uid_t wanted;
    std::vector<std::string> result;
    found = &result;
    wanted = uid;
    nftw(
        path.c_str(),
        [](const char *p, const struct stat *st, int, struct FTW *) {
            if (st->st_uid != wanted)
                found->push_back(std::string(p) + " " + std::to_string(st->st_uid));
            return 0;
        },
        32, FTW_PHYS);
    return result;
}

run_options as_root(input_kind kind, const std::string &data = MESSAGE)
{
    run_options o;
    o.input = kind;
    o.input_data = data;
    return o;
}

run_options as_user(input_kind kind, const std::string &data = MESSAGE)
{
    run_options o = as_root(kind, data);
    o.uid = USER;
    o.gid = GROUP;
    return o;
}

struct root_commands_test : ::testing::Test {
    temp_dir dir;                        // root's, 0755
    std::string home = dir / "home";     // the user's home
    std::string md = home + "/Maildir";  // the user's maildir
    std::string root_only = dir / "etc"; // where only root may write; must stay empty
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: the commands are run as root on a user's maildir";
        chmod(dir.path.c_str(), 0755);
        mkdir(home.c_str(), 0700);
        make_maildir(md);
        mkdir(root_only.c_str(), 0700);
        give(home, USER, GROUP);
        for (const char *sub : {"", "/cur", "/new", "/tmp"})
            give(md + sub, USER, GROUP);
    }
    // Two messages of the user and a maildirsize of a 2-message quota whose totals are too high
    // and stale, so that the next evaluation, even a report's, rebuilds it.
    void full_quota_to_rebuild()
    {
        for (const char *name : {"1.M1P1.h,S=10:2,S", "2.M2P2.h,S=10:2,S"}) {
            write_file(md + "/cur/" + name, "0123456789");
            give(md + "/cur/" + name, USER, GROUP);
        }
        write_file(md + "/maildirsize", "2C\n" + usage_line(0, 5) + usage_line(0, 0));
        give(md + "/maildirsize", USER, GROUP);
        set_age(md + "/maildirsize", 1000);
    }
    void expect_all_owned_by_user(const std::string &path)
    {
        EXPECT_EQ(not_owned_by(path, USER), std::vector<std::string>{});
    }
    // The user's own quota still works: the report opens maildirsize for update and shows it.
    void expect_owner_quota_works()
    {
        run_result r = run_command({QUOTA, "--json", md}, as_user(input_kind::devnull));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("\"quota\":true"), std::string::npos) << r.out;
    }
};

// A rebuild run as root used to leave maildirsize root's, 0644, and the owner's
// deliveries then saw no quota at all. Each command that rebuilds, run as root.
TEST_F(root_commands_test, a_rebuild_as_root_leaves_maildirsize_to_the_owner)
{
    const struct {
        const char *what;
        std::vector<std::string> argv;
        input_kind input;
    } cases[] = {
        {"maildir-quota --recalculate", {QUOTA, "--recalculate", md}, input_kind::devnull},
        {"a report that rebuilds", {QUOTA, md}, input_kind::devnull},
        {"maildir-deliver with a new quota string", {DELIVER, md, "3C"}, input_kind::file},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        full_quota_to_rebuild();
        run_result r = run_command(c.argv, as_root(c.input));
        EXPECT_EQ(r.status, 0) << r.err;
        struct stat st {};
        ASSERT_EQ(stat((md + "/maildirsize").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, USER);
        EXPECT_EQ(st.st_gid, GROUP);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        expect_all_owned_by_user(md);
        EXPECT_EQ(list_dir(root_only), std::vector<std::string>{});
        expect_owner_quota_works();
        // The owner's next delivery into the full quota is refused, not stored without a line.
        size_t stored = list_dir(md + "/new").size();
        EXPECT_EQ(run_command({DELIVER, md}, as_user(input_kind::file)).status, 77);
        EXPECT_EQ(run_command({DELIVER, md}, as_user(input_kind::pipe)).status, 75);
        EXPECT_EQ(list_dir(md + "/new").size(), stored);
        EXPECT_EQ(list_dir(md + "/tmp"), std::vector<std::string>{});
        for (const std::string &name : list_dir(md + "/new"))
            unlink((md + "/new/" + name).c_str());
    }
}

// Links the owner planted used to lead root where the owner may not write.
TEST_F(root_commands_test, links_planted_by_the_owner_lead_nowhere_the_owner_may_not_write)
{
    // new replaced by a link to a directory only root may write: the move is refused (74).
    ASSERT_EQ(rmdir((md + "/new").c_str()), 0);
    ASSERT_EQ(symlink(root_only.c_str(), (md + "/new").c_str()), 0);
    give(md + "/new", USER, GROUP);
    for (input_kind kind : {input_kind::pipe, input_kind::file}) {
        run_result r = run_command({DELIVER, md}, as_root(kind));
        EXPECT_EQ(r.status, 74) << r.err;
        EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
        EXPECT_EQ(list_dir(md + "/tmp"), std::vector<std::string>{});
    }
    // -c through a linked path component: no maildir is made inside the root-only directory.
    ASSERT_EQ(symlink(root_only.c_str(), (home + "/mail").c_str()), 0);
    give(home + "/mail", USER, GROUP);
    run_result r = run_command({DELIVER, "-c", home + "/mail/Maildir"}, as_root(input_kind::pipe));
    EXPECT_EQ(r.status, 75);
    EXPECT_EQ(r.err, home + "/mail/Maildir: Permission denied\n");
    EXPECT_EQ(list_dir(root_only), std::vector<std::string>{});
    expect_all_owned_by_user(home);
}

// The administrator's link to the user's maildir, and the user's link put in place of the
// maildir, to a maildir only root may write (0700): the user's link makes the user the owner,
// so both commands act as the user, who cannot write there. Nothing is made in it.
TEST_F(root_commands_test, a_users_link_behind_roots_link_leads_nowhere_root_only)
{
    std::string srv = dir / "srv", locked = dir / "locked";
    mkdir(srv.c_str(), 0755);
    make_maildir(locked);
    chmod(locked.c_str(), 0700);
    ASSERT_EQ(symlink(md.c_str(), (srv + "/u").c_str()), 0);
    ASSERT_EQ(rename(md.c_str(), (home + "/Maildir.old").c_str()), 0);
    ASSERT_EQ(symlink(locked.c_str(), md.c_str()), 0);
    give(md, USER, GROUP);
    const struct {
        std::string box;
        const char *quota_error; // as the user, the maildir cannot be looked into
    } cases[] = {
        {srv + "/u", "not a maildir (no cur, new, tmp)"},
        {srv + "/u/.Folder", "Permission denied"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.box);
        for (const std::vector<std::string> &argv :
             {std::vector<std::string>{DELIVER, "-c", c.box}, {DELIVER, c.box}}) {
            run_result r = run_command(argv, as_root(input_kind::pipe));
            EXPECT_EQ(r.status, 75);
            EXPECT_EQ(r.err, c.box + ": Permission denied\n");
        }
        run_result r = run_command({QUOTA, "--set", "1000S", c.box}, as_root(input_kind::devnull));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "maildir-quota: " + c.box + ": " + c.quota_error + "\n");
    }
    EXPECT_EQ(list_dir(locked), (std::vector<std::string>{"cur", "new", "tmp"}));
    for (const char *sub : {"/cur", "/new", "/tmp"})
        EXPECT_EQ(list_dir(locked + sub), std::vector<std::string>{});
}

// The folder climb: a maildirfolder in the maildir and one in the home directory
// used to make root write quotawarn into the directory above the home. The warning template is
// put in place inside a private mount namespace, so the warning really is due.
TEST_F(root_commands_test, a_planted_folder_climb_writes_nothing_above_the_home)
{
    if (access("/usr/bin/unshare", X_OK) != 0)
        GTEST_SKIP() << "unshare (util-linux) is not installed";
    write_file(md + "/maildirfolder", "");
    write_file(home + "/maildirfolder", "");
    give(md + "/maildirfolder", USER, GROUP);
    give(home + "/maildirfolder", USER, GROUP);
    temp_dir scratch;
    write_file(scratch / "template", "Subject: over quota\n\ntext\n");
    run_result r = run_command({"/usr/bin/unshare", "-m", "/bin/sh", WITH_TEMPLATE_PATH,
                                scratch.path, scratch / "template", DELIVER, "-w", "0", md},
                               as_root(input_kind::pipe));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(list_dir(md + "/new").size(), 1u);
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"etc", "home"}));
    expect_all_owned_by_user(home);
}

// -c as root into the user's missing maildir used to make root's directories, so
// the owner could neither read the message nor deliver again.
TEST_F(root_commands_test, a_maildir_made_by_root_belongs_to_the_owner)
{
    std::string fresh = home + "/Fresh/Maildir";
    run_result r = run_command({DELIVER, "-c", fresh, "1000000S,2C"}, as_root(input_kind::pipe));
    ASSERT_EQ(r.status, 0) << r.err;
    expect_all_owned_by_user(home + "/Fresh");
    EXPECT_EQ(list_dir(root_only), std::vector<std::string>{});
    // The owner reads the message, delivers the second, and the quota refuses the third.
    std::vector<std::string> names = list_dir(fresh + "/new");
    ASSERT_EQ(names.size(), 1u);
    run_result read =
        run_command({"/bin/cat", fresh + "/new/" + names[0]}, as_user(input_kind::devnull));
    EXPECT_EQ(read.out, MESSAGE) << read.err;
    EXPECT_EQ(run_command({DELIVER, fresh}, as_user(input_kind::file)).status, 0);
    EXPECT_EQ(run_command({DELIVER, fresh}, as_user(input_kind::file)).status, 77);
    EXPECT_EQ(list_dir(fresh + "/new").size(), 2u);
    expect_all_owned_by_user(home + "/Fresh");
}

// First deliveries with -c as root, all at once, into one missing maildir below missing parents,
// named in several ways (one with "." that makes its level in place): every one is delivered,
// and on the way down nothing is left but the maildir's own directories, all the owner's, 0700,
// where the owner then delivers.
TEST_F(root_commands_test, concurrent_first_deliveries_as_root_make_one_whole_maildir)
{
    const std::string message = dir / "message";
    write_file(message, MESSAGE);
    const std::string box = home + "/a/b/Maildir";
    const std::string names[] = {box, home + "/a/b/Maildir/", home + "/a/./b/Maildir"};
    constexpr int rounds = 5, per_name = 3;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        int hold[2];
        ASSERT_EQ(pipe(hold), 0);
        std::vector<pid_t> children;
        for (const std::string &name : names) {
            for (int i = 0; i < per_name; ++i) {
                child_options o;
                o.hold_fd = hold[0];
                o.test_ends = {hold[1]};
                o.in_fd = open(message.c_str(), O_RDONLY | O_CLOEXEC);
                children.push_back(start_child({DELIVER, "-c", name}, o));
                close(o.in_fd);
            }
        }
        close(hold[0]);
        write_all(hold[1], std::string(children.size(), 'g'));
        close(hold[1]);
        std::vector<int> statuses;
        for (pid_t pid : children)
            statuses.push_back(wait_child(pid));
        EXPECT_EQ(statuses, std::vector<int>(children.size(), 0));
        EXPECT_EQ(list_dir(home), (std::vector<std::string>{"Maildir", "a"}));
        EXPECT_EQ(list_dir(home + "/a"), std::vector<std::string>{"b"});
        EXPECT_EQ(list_dir(home + "/a/b"), std::vector<std::string>{"Maildir"});
        EXPECT_EQ(list_dir(box), (std::vector<std::string>{"cur", "new", "tmp"}));
        EXPECT_EQ(list_dir(box + "/new").size(), children.size());
        EXPECT_EQ(list_dir(box + "/tmp"), std::vector<std::string>{});
        expect_all_owned_by_user(home + "/a");
        for (const std::string &d : {home + "/a", home + "/a/b", box, box + "/tmp"}) {
            struct stat st {};
            EXPECT_EQ(lstat(d.c_str(), &st), 0) << d;
            EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
        }
        EXPECT_EQ(list_dir(root_only), std::vector<std::string>{});
        // The owner, unprivileged, delivers into what root made.
        run_result own = run_command({DELIVER, box}, as_user(input_kind::pipe));
        EXPECT_EQ(own.status, 0) << own.err;
        ASSERT_EQ(std::system(("rm -rf " + home + "/a").c_str()), 0);
    }
}

// Entries of two users on the path: neither is taken, nothing is delivered or rebuilt.
TEST_F(root_commands_test, a_path_with_entries_of_two_users_is_refused)
{
    std::string shared = dir / "shared";
    mkdir(shared.c_str(), 0755);
    give(shared, 4242, 4242);
    std::string box = shared + "/Maildir";
    make_maildir(box);
    for (const char *sub : {"", "/cur", "/new", "/tmp"})
        give(box + sub, USER, GROUP);
    write_file(box + "/maildirsize", "2C\n" + usage_line(0, 0) + usage_line(0, 0));
    give(box + "/maildirsize", USER, GROUP);
    const std::string why = box + ": entries on the path belong to more than one user\n";
    for (input_kind kind : {input_kind::pipe, input_kind::file}) {
        run_result r = run_command({DELIVER, box}, as_root(kind));
        EXPECT_EQ(r.status, 75);
        EXPECT_EQ(r.err, why);
    }
    run_result r = run_command({QUOTA, "--recalculate", box}, as_root(input_kind::devnull));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "maildir-quota: " + why);
    EXPECT_EQ(list_dir(box + "/new"), std::vector<std::string>{});
    EXPECT_EQ(read_file(box + "/maildirsize"), "2C\n" + usage_line(0, 0) + usage_line(0, 0));
}

// Root without the capabilities to change ids (a bounding set without setuid and setgid):
// the owner cannot be taken, so nothing is delivered and nothing is rebuilt.
TEST_F(root_commands_test, an_owner_that_cannot_be_taken_stops_the_command)
{
    if (access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "setpriv (util-linux) is not installed";
    full_quota_to_rebuild();
    const std::string before = read_file(md + "/maildirsize");
    const std::string why = md + ": cannot act as its owner (user id 65534): "
                                 "Operation not permitted\n";
    run_result r =
        run_command({"/usr/bin/setpriv", "--bounding-set=-setuid,-setgid", DELIVER, md, "5C"},
                    as_root(input_kind::file));
    EXPECT_EQ(r.status, 75);
    EXPECT_EQ(r.err, why);
    r = run_command({"/usr/bin/setpriv", "--bounding-set=-setuid,-setgid", QUOTA, "-r", md},
                    as_root(input_kind::devnull));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "maildir-quota: " + why);
    EXPECT_EQ(list_dir(md + "/new"), std::vector<std::string>{});
    EXPECT_EQ(list_dir(md + "/tmp"), std::vector<std::string>{});
    EXPECT_EQ(read_file(md + "/maildirsize"), before);
}

// Whoever rebuilds, the owner can update the new maildirsize: root in the same process (a
// caller that did not become the owner) hands the file over; a member of the maildir's group,
// who could not, fails the rebuild and leaves the old file as it was.
TEST_F(root_commands_test, a_rebuild_never_leaves_a_file_the_owner_cannot_update)
{
    full_quota_to_rebuild();
    ASSERT_EQ(quota_force_recalculation(md.c_str()), 0);
    struct stat st {};
    ASSERT_EQ(stat((md + "/maildirsize").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, USER);
    EXPECT_EQ(st.st_gid, GROUP);
    expect_owner_quota_works();

    constexpr gid_t SHARED = 4343;
    chmod(home.c_str(), 0770);
    for (const char *sub : {"", "/cur", "/new", "/tmp"}) {
        give(md + sub, USER, SHARED);
        chmod((md + sub).c_str(), 0770);
    }
    chmod((md + "/maildirsize").c_str(), 0660);
    give(home, USER, SHARED);
    give(md + "/maildirsize", USER, SHARED);
    const std::string before = "2C\n" + usage_line(0, 5) + usage_line(0, 0);
    write_file(md + "/maildirsize", before);
    run_options member = as_root(input_kind::devnull);
    member.uid = 4242;
    member.gid = SHARED;
    run_result r = run_command({QUOTA, "-r", md}, member);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("rebuilding maildirsize failed"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(md + "/maildirsize"), before);
    EXPECT_EQ(list_dir(md + "/tmp"), std::vector<std::string>{});
    expect_all_owned_by_user(md);
}

// maildir-quota on several maildirs: each is worked on as its own owner, root's as root, and a
// refusal of one does not stop the others; the results keep their order.
TEST_F(root_commands_test, maildir_quota_takes_each_owner_in_turn)
{
    full_quota_to_rebuild();
    std::string root_box = dir / "RootMaildir";
    make_maildir(root_box);
    write_file(root_box + "/maildirsize", "5C\n" + usage_line(0, 0) + usage_line(0, 0));
    run_result r = run_command({QUOTA, "--json", "-r", md, dir / "missing", root_box},
                               as_root(input_kind::devnull));
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = r.out.find('\n', start)) != std::string::npos;
         start = end + 1)
        lines.push_back(r.out.substr(start, end - start));
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0].rfind("{\"maildir\":\"" + md + "\"", 0), 0u);
    EXPECT_NE(lines[0].find("\"ok\":true"), std::string::npos);
    EXPECT_NE(lines[1].find("\"ok\":false"), std::string::npos);
    EXPECT_NE(lines[2].find("\"ok\":true"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat((md + "/maildirsize").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, USER);
    ASSERT_EQ(stat((root_box + "/maildirsize").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

// The owner's supplementary groups are taken too: the maildir lies in a directory that only
// a group of the owner may enter.
TEST_F(root_commands_test, the_owners_supplementary_groups_are_taken)
{
    const std::string name = "mdroot" + std::to_string(getpid());
    ASSERT_EQ(std::system(("groupadd " + name + "g && useradd --no-create-home --user-group -G " +
                           name + "g " + name)
                              .c_str()),
              0);
    struct group_cleanup {
        std::string name;
        ~group_cleanup()
        {
            int ignored = std::system(("userdel " + name + "; groupdel " + name + "g").c_str());
            (void)ignored;
        }
    } cleanup{name};
    struct passwd *user = getpwnam(name.c_str());
    struct group *extra = getgrnam((name + "g").c_str());
    ASSERT_TRUE(user && extra);
    std::string gate = dir / "gate";
    mkdir(gate.c_str(), 0750);
    give(gate, 0, extra->gr_gid); // root's: only the group may enter
    std::string box = gate + "/Maildir";
    make_maildir(box);
    for (const char *sub : {"", "/cur", "/new", "/tmp"})
        give(box + sub, user->pw_uid, user->pw_gid);
    run_result r = run_command({DELIVER, box}, as_root(input_kind::pipe));
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names = list_dir(box + "/new");
    ASSERT_EQ(names.size(), 1u);
    struct stat st {};
    ASSERT_EQ(stat((box + "/new/" + names[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user->pw_uid);
    EXPECT_EQ(st.st_gid, user->pw_gid);
}

// Output that is lost fails the command alike whoever runs it: as root the report is printed by
// a child acting as the owner, whose flush is its own to check.
TEST_F(root_commands_test, maildir_quota_into_a_full_output_fails_as_root_as_for_the_owner)
{
    full_quota_to_rebuild();
    for (bool root : {true, false}) {
        SCOPED_TRACE(root ? "as root" : "as the owner");
        // Two maildirs lose their output as one does: the loss is told once.
        for (const std::string &maildirs : {md, md + " " + md}) {
            for (const char *action : {"--json", "-r"}) {
                SCOPED_TRACE(std::string(action) + " " + maildirs);
                run_options o = root ? as_root(input_kind::devnull) : as_user(input_kind::devnull);
                run_result r = run_command(
                    {"/bin/sh", "-c", QUOTA + " " + action + " " + maildirs + " >/dev/full"}, o);
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, "maildir-quota: standard output: No space left on device\n");
            }
        }
    }
    expect_all_owned_by_user(md);
}

} // namespace
