// Resource limits under a delivery and a rebuild: a file-size limit (what ulimit -f and an MTA's
// limit on the commands it runs set) and a shortage of descriptors. A limit shows as a failed
// write or listing with the command's status: never a signal, never a file left in tmp, never a
// rebuild that counts too little and lets a message in. Run as root, the maildir is a user's.
#include "rel_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace test_support;
using namespace rel_support;

namespace {

const std::string COMMAND = MAILDIR_DELIVER_PATH;
const std::string QUOTA = MAILDIR_QUOTA_PATH;
const std::string PRLIMIT = "/usr/bin/prlimit";
const std::string SETPRIV = "/usr/bin/setpriv";
// Over quota by its stored totals and not to be trusted (two lines): every evaluation rebuilds.
const std::string STALE = "2C\n" + usage_line(0, 5) + usage_line(0, 0);

struct limits_test : ::testing::Test {
    user_maildir box;
    std::string md = box.path;
    void SetUp() override
    {
        if (access(PRLIMIT.c_str(), X_OK) != 0)
            GTEST_SKIP() << "prlimit (util-linux) is not installed";
        // The messages lie only in a folder, as in the report of the fault: three of them, one
        // more than the quota allows.
        make_maildir(md + "/.Lists");
        write_file(md + "/.Lists/maildirfolder", "");
        for (int i = 1; i <= 3; ++i)
            write_file(md + "/.Lists/cur/" + std::to_string(i) + ".M1P1.h,S=100:2,S", "m");
        write_file(md + "/maildirsize", STALE);
        box.hand_over();
    }
    void expect_nothing_left(const run_result &r)
    {
        EXPECT_EQ(list_dir(md + "/tmp"), std::vector<std::string>{}) << r.err;
        EXPECT_EQ(list_dir(md + "/new"), std::vector<std::string>{}) << r.err;
        EXPECT_EQ(box.strays(), std::vector<std::string>{});
    }
    // The owner's own report opens maildirsize for update and finds the three messages.
    void expect_owner_quota_works()
    {
        run_options o;
        o.input = input_kind::devnull;
        if (box.as_root) {
            o.uid = UNPRIVILEGED_UID;
            o.gid = UNPRIVILEGED_GID;
        }
        run_result r = run_command({QUOTA, "-r", md}, o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(md + "/maildirsize"), "2C\n" + usage_line(300, 3));
    }
};

// A file size limit: the copy used to go on past the limit, SIGXFSZ killed the command, and the
// partial file stayed in tmp.
TEST_F(limits_test, a_file_size_limit_during_the_copy_is_74_with_tmp_empty)
{
    unlink((md + "/maildirsize").c_str());
    for (bool file : {false, true}) {
        SCOPED_TRACE(file ? "regular file" : "pipe");
        run_result r =
            run_clean({PRLIMIT, "--fsize=4096", COMMAND, md}, std::string(10000, 'x'), file);
        EXPECT_EQ(r.status, 74) << r.err;
        EXPECT_NE(r.err.find(": File too large\n"), std::string::npos) << r.err;
        expect_nothing_left(r);
    }
}

// The limit met by a rebuild (its file holds 33 bytes): the rebuild fails, the old maildirsize
// stays byte for byte, and the delivery is a temporary failure with the cause, not a bounce. The
// same rebuild asked of maildir-quota fails alike. The warning meets it after a delivery.
TEST_F(limits_test, a_file_size_limit_during_a_rebuild_keeps_the_old_file)
{
    run_result r = run_clean({PRLIMIT, "--fsize=20", COMMAND, md}, "Subject: s\n\nbody\n", true);
    EXPECT_EQ(r.status, 75);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, md + ": cannot rebuild maildirsize: File too large\n");
    EXPECT_EQ(read_file(md + "/maildirsize"), STALE);
    expect_nothing_left(r);

    r = run_clean({PRLIMIT, "--fsize=20", QUOTA, "-r", md}, "", false);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("rebuilding maildirsize failed"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(md + "/maildirsize"), STALE);
    expect_nothing_left(r);
    expect_owner_quota_works();
}

// The warning (a 3000-byte template under a 1000-byte limit) is quietly not sent: the message
// is delivered, nothing of the warning stays in tmp. The template is put in place inside a
// private mount namespace, which needs root.
TEST_F(limits_test, a_file_size_limit_during_the_warning_sends_none_and_leaves_nothing)
{
    if (!box.as_root || access("/usr/bin/unshare", X_OK) != 0)
        GTEST_SKIP() << "the warning template is put in place in a mount namespace: needs root";
    unlink((md + "/maildirsize").c_str());
    temp_dir scratch;
    write_file(scratch / "template", "Subject: full\n\n" + std::string(3000, 'w') + "\n");
    run_result r =
        run_clean({"/usr/bin/unshare", "-m", "/bin/sh", WITH_TEMPLATE_PATH, scratch.path,
                   scratch / "template", PRLIMIT, "--fsize=1000", COMMAND, "-w", "0", md},
                  "Subject: s\n\nbody\n", false);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> stored = list_dir(md + "/new");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].find("_warn"), std::string::npos) << stored[0];
    EXPECT_EQ(list_dir(md + "/tmp"), std::vector<std::string>{});
    EXPECT_TRUE(exists(md + "/quotawarn")) << "the warning was due";
    EXPECT_EQ(box.strays(), std::vector<std::string>{});
}

// Too few descriptors: the listings used to fail with EMFILE, the rebuild counted
// them as empty, wrote a total of 0 and let an over-quota message in. The command holds the
// standard descriptors and maildirsize (3); a rebuild lists one directory at a time, below the
// listing of the root while it visits the folders. At 3 descriptors maildirsize cannot be opened,
// at 4 the root's new cannot be listed, at 5 the folder's; at 6 the rebuild counts all three
// messages and refuses the fourth. Run as root, the owner's walk of the path needs 5.
TEST_F(limits_test, a_listing_without_descriptors_fails_the_rebuild_instead_of_counting_nothing)
{
    const struct {
        int descriptors;
        int status;
        const char *err;
    } cases[] = {
        // No descriptor for maildirsize itself: not a maildir without quota, but an unread one.
        // As root, the walk that decides the owner holds a directory and the entry below it, so
        // below five descriptors it cannot be made, and nothing is touched.
        {3, 75,
         box.as_root ? ": Too many open files\n"
                     : ": cannot open maildirsize: Too many open files\n"},
        {4, 75,
         box.as_root ? ": Too many open files\n"
                     : ": cannot rebuild maildirsize: Too many open files\n"},
        {5, 75, ": cannot rebuild maildirsize: Too many open files\n"},
        {6, 77, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.descriptors);
        write_file(md + "/maildirsize", STALE);
        box.hand_over();
        std::string limit = "--nofile=" + std::to_string(c.descriptors);
        run_result r = run_clean({PRLIMIT, limit, COMMAND, md}, "Subject: s\n\nbody\n", true);
        // A dynamically linked build (the sanitizer one) needs a fourth descriptor to load its
        // libraries and never starts with three; the statically linked command does.
        if (c.descriptors == 3 && r.status == 127 &&
            r.err.find("error while loading shared libraries") != std::string::npos) {
            EXPECT_EQ(read_file(md + "/maildirsize"), STALE);
            continue;
        }
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.err[0] ? md + c.err : "");
        EXPECT_EQ(read_file(md + "/maildirsize"),
                  c.status == 75 ? STALE : "2C\n" + usage_line(300, 3));
        expect_nothing_left(r);
    }
    write_file(md + "/maildirsize", STALE);
    box.hand_over();
    run_result r = run_clean({PRLIMIT, "--nofile=5", QUOTA, "-r", md}, "", false);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(md + "/maildirsize"), STALE);
    expect_owner_quota_works();
}

// No maildirsize yet and a quota string: the creation of its file needs the scan's listings and
// the flush of the new name. Short of descriptors for any of them the quota string is not in
// force, and the message is not let in as into a maildir without quota: 75, nothing stored. At 4
// descriptors the file is linked into place and only its flush fails; from 5 the string holds.
TEST_F(limits_test, a_quota_string_whose_file_cannot_be_made_is_75_never_no_quota)
{
    if (box.as_root && access(SETPRIV.c_str(), X_OK) != 0)
        GTEST_SKIP() << "setpriv (util-linux) is not installed";
    const std::string message(46, 'x');
    const struct {
        int descriptors;
        const char *quota;
        int status;
        const char *err;
        const char *maildirsize; // limits line of maildirsize after the run
    } cases[] = {
        {4, "10S", 75, ": cannot create maildirsize: Too many open files\n", "10S\n"},
        {4, "1000S", 75, ": cannot create maildirsize: Too many open files\n", "1000S\n"},
        {5, "10S", 77, "", "10S\n"},
        {5, "1000S", 0, "", "1000S\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.descriptors) + " " + c.quota);
        test_support::remove_tree(md);
        make_maildir(md);
        box.hand_over();
        // As root the walk that finds the owner needs more descriptors than the creation: the
        // owner runs the command, as after that walk.
        std::vector<std::string> argv = {PRLIMIT, "--nofile=" + std::to_string(c.descriptors),
                                         COMMAND, md, c.quota};
        if (box.as_root)
            argv.insert(argv.begin(),
                        {SETPRIV, "--reuid=" + std::to_string(UNPRIVILEGED_UID),
                         "--regid=" + std::to_string(UNPRIVILEGED_GID), "--clear-groups"});
        run_result r = run_clean(argv, message, true);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.err[0] ? md + c.err : "");
        std::string usage = usage_line(0, 0) + (c.status == 0 ? usage_line(46, 1) : "");
        EXPECT_EQ(read_file(md + "/maildirsize"), c.maildirsize + usage);
        EXPECT_EQ(list_dir(md + "/tmp"), std::vector<std::string>{});
        EXPECT_EQ(list_dir(md + "/new").size(), c.status == 0 ? 1U : 0U);
        EXPECT_EQ(box.strays(), std::vector<std::string>{});
    }
    // maildir-quota --set makes the same file: short of descriptors it fails with the reason
    // and leaves none.
    for (int descriptors : {4, 5}) {
        SCOPED_TRACE("--set, " + std::to_string(descriptors));
        test_support::remove_tree(md);
        make_maildir(md);
        box.hand_over();
        std::vector<std::string> argv = {
            PRLIMIT, "--nofile=" + std::to_string(descriptors), QUOTA, "--set", "10S", md};
        if (box.as_root)
            argv.insert(argv.begin(),
                        {SETPRIV, "--reuid=" + std::to_string(UNPRIVILEGED_UID),
                         "--regid=" + std::to_string(UNPRIVILEGED_GID), "--clear-groups"});
        run_result r = run_clean(argv, "", false);
        if (descriptors == 4) {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find(md + ": the new limits could not be written to maildirsize: "
                                      "Too many open files\n"),
                      std::string::npos)
                << r.err;
            EXPECT_FALSE(test_support::exists(md + "/maildirsize"));
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(read_file(md + "/maildirsize"), "10S\n" + usage_line(0, 0));
        }
        EXPECT_EQ(list_dir(md + "/tmp"), std::vector<std::string>{});
    }
}

} // namespace
