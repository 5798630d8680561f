// Faults around one delivery that need no mounts: input that cannot be read, a delivery killed
// mid-copy, a new directory that refuses the link, plain files where directories belong. Each
// ends with its status and leaves nothing in new or in maildirsize.
#include "quota/quota.h"
#include "quota/quota_seams.h"
#include "rel_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

using namespace test_support;
using namespace rel_support;

namespace {

const std::string COMMAND = MAILDIR_DELIVER_PATH;
const std::string LIMITS = "1000000S,1000C\n";
const std::string ONE_LINE = "         100            1\n";

struct faults_test : ::testing::Test {
    temp_dir dir;
    std::string md = dir / "Maildir";
    void SetUp() override
    {
        make_maildir(md);
        write_file(md + "/maildirsize", LIMITS + ONE_LINE);
    }
    void expect_nothing_stored(const run_result &r)
    {
        EXPECT_TRUE(list_dir(md + "/tmp").empty()) << r.err;
        EXPECT_TRUE(list_dir(md + "/new").empty()) << r.err;
        EXPECT_EQ(read_file(md + "/maildirsize"), LIMITS + ONE_LINE);
    }
};

// Standard input open for writing only: read fails with EBADF after the file in tmp exists. A
// regular file takes the road that reserves the quota first, the pipe's end the other one.
TEST_F(faults_test, input_that_fails_to_read_is_74_on_both_roads_and_records_nothing)
{
    write_file(dir / "message", std::string(500, 'm'));
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    struct {
        const char *what;
        int fd;
    } inputs[] = {
        {"regular file opened write-only", open((dir / "message").c_str(), O_WRONLY)},
        {"writing end of a pipe", pipe_fds[1]},
    };
    for (const auto &in : inputs) {
        SCOPED_TRACE(in.what);
        ASSERT_GE(in.fd, 0);
        child c;
        spawn_held(c, {COMMAND, md}, stdin_mode::descriptor, in.fd);
        release(c);
        run_result r = finish(c);
        EXPECT_EQ(r.status, 74);
        EXPECT_EQ(r.err.rfind(md + "/tmp/", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(": Bad file descriptor\n"), std::string::npos) << r.err;
        expect_nothing_stored(r);
        close(in.fd);
    }
    close(pipe_fds[0]);
}

// No descriptor 0 at all: the command puts /dev/null, write-only, in its place, so the read
// fails as for any unreadable input and no empty message is invented.
TEST_F(faults_test, no_standard_input_is_74_and_records_nothing)
{
    child c;
    spawn_held(c, {COMMAND, md}, stdin_mode::closed);
    release(c);
    run_result r = finish(c);
    EXPECT_EQ(r.status, 74) << r.err;
    EXPECT_NE(r.err.find(": Bad file descriptor\n"), std::string::npos) << r.err;
    expect_nothing_stored(r);
}

// SIGKILL while the command waits for the rest of a large message: the partial file stays in
// tmp under its unique name (no reader looks there), nothing reaches new, no usage line is
// written, and a rebuild does not count the leftover.
TEST_F(faults_test, delivery_killed_mid_copy_leaves_nothing_in_new)
{
    const std::string part(300000, 'k');
    child c;
    spawn_held(c, {COMMAND, md}, stdin_mode::pipe);
    release(c);
    feed(c, part);
    std::vector<std::string> in_tmp;
    struct stat st {};
    for (int i = 0; i < 1000; ++i) { // the copy is blocked in read once all 300000 bytes are in
        in_tmp = list_dir(md + "/tmp");
        if (in_tmp.size() == 1 && stat((md + "/tmp/" + in_tmp[0]).c_str(), &st) == 0 &&
            st.st_size == static_cast<off_t>(part.size()))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(st.st_size, static_cast<off_t>(part.size())) << "the copy never got that far";
    kill(c.pid, SIGKILL);
    run_result r = finish(c);
    EXPECT_EQ(r.status, 128 + SIGKILL);
    EXPECT_TRUE(list_dir(md + "/new").empty());
    EXPECT_EQ(read_file(md + "/maildirsize"), LIMITS + ONE_LINE);
    EXPECT_EQ(list_dir(md + "/tmp"), in_tmp);

    ASSERT_EQ(quota_force_recalculation(md.c_str()), 0);
    EXPECT_EQ(read_file(md + "/maildirsize"), LIMITS + "           0            0\n");
}

// The delivery may create its file in tmp but not link it into new: 74, the file removed.
TEST_F(faults_test, new_that_refuses_the_link_is_74_and_cleans_tmp)
{
    chmod(dir.path.c_str(), 0755);
    chmod(md.c_str(), 0755);
    ASSERT_EQ(chown((md + "/tmp").c_str(), UNPRIVILEGED_UID, UNPRIVILEGED_GID), 0);
    unlink((md + "/maildirsize").c_str());
    for (input_kind kind : {input_kind::pipe, input_kind::file}) {
        run_options o;
        o.input = kind;
        o.input_data = "Subject: refused link\n\nbody\n";
        o.uid = UNPRIVILEGED_UID;
        o.gid = UNPRIVILEGED_GID;
        run_result r = run_command({COMMAND, md}, o);
        EXPECT_EQ(r.status, 74);
        EXPECT_EQ(r.err.rfind(md + "/tmp/", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(": Permission denied\n"), std::string::npos) << r.err;
        EXPECT_TRUE(list_dir(md + "/tmp").empty());
        EXPECT_TRUE(list_dir(md + "/new").empty());
    }
}

// The flush of new after the move fails (the preloaded shim answers EIO for a directory): the
// message is not reported as delivered. 74 with the path and the error, its name taken out of
// new again and the file out of tmp, so that the sender keeps it; the next delivery works.
TEST_F(faults_test, failing_flush_of_new_is_74_and_leaves_nothing)
{
    unlink((md + "/maildirsize").c_str()); // the pipe's road records its line before the move
    const char *asan = std::getenv("ASAN_OPTIONS");
    for (input_kind kind : {input_kind::pipe, input_kind::file}) {
        run_options o;
        o.input = kind;
        o.input_data = "Subject: unflushed\n\nbody\n";
        o.env = {"LD_PRELOAD=" + std::string(FS_STEPS_PATH), "REL_FAIL_DIR_SYNC=1",
                 "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":verify_asan_link_order=0"};
        run_result r = run_command({DYNAMIC_DELIVER_PATH, md}, o);
        EXPECT_EQ(r.status, 74);
        EXPECT_EQ(r.err.rfind(md + "/tmp/", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(": Input/output error\n"), std::string::npos) << r.err;
        EXPECT_TRUE(list_dir(md + "/tmp").empty());
        EXPECT_TRUE(list_dir(md + "/new").empty());

        o.env.clear();
        r = run_command({DYNAMIC_DELIVER_PATH, md}, o);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> names = list_dir(md + "/new");
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(read_file(md + "/new/" + names[0]), o.input_data);
        unlink((md + "/new/" + names[0]).c_str());
    }
}

// A rebuild of another process renames its maildirsize over the one a delivery is opening:
// either the name shows another file than the one opened by the time the delivery checks, or,
// on a network store, the open fails with ESTALE. The delivery opens the file in place and
// counts against it, never taking the quota for none: its totals leave no room for the message,
// so it is refused on both roads and nothing is stored.
TEST_F(faults_test, a_maildirsize_renamed_in_under_the_open_is_the_quota_in_force)
{
    const char *asan = std::getenv("ASAN_OPTIONS");
    const std::string rebuilt = dir / "rebuilt";
    const struct {
        const char *race;
        input_kind kind;
        int status;
    } cases[] = {{"swapped", input_kind::file, 77},
                 {"swapped", input_kind::pipe, 75},
                 {"stale", input_kind::file, 77},
                 {"stale", input_kind::pipe, 75}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.race) + (c.kind == input_kind::file ? " file" : " pipe"));
        bool swapped = std::string(c.race) == "swapped";
        write_file(md + "/maildirsize", "1000S\n" + usage_line(swapped ? 100 : 950, 1));
        write_file(rebuilt, "1000S\n" + usage_line(950, 1));
        run_options o;
        o.input = c.kind;
        o.input_data = "Subject: swapped\n\n" + std::string(200, 'b') + "\n";
        o.env = {"LD_PRELOAD=" + std::string(FS_STEPS_PATH),
                 swapped ? "REL_SWAP_MAILDIRSIZE=" + rebuilt : "REL_STALE_MAILDIRSIZE=1",
                 "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":verify_asan_link_order=0"};
        run_result r = run_command({DYNAMIC_DELIVER_PATH, md}, o);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, "Mail quota exceeded.\n");
        if (swapped) {
            EXPECT_FALSE(test_support::exists(rebuilt)) << "the swap did not happen";
        }
        EXPECT_TRUE(list_dir(md + "/tmp").empty());
        EXPECT_TRUE(list_dir(md + "/new").empty());
        EXPECT_EQ(read_file(md + "/maildirsize"), "1000S\n" + usage_line(950, 1));
    }
}

// A rebuild whose rename cannot be flushed (the new limits ask for one) fails as any failed
// rebuild does: 75 before the copy, with the cause, nothing stored. The rebuilt file is in place,
// the limits it carries are the new ones, and the next delivery goes through.
TEST_F(faults_test, failing_flush_of_a_rebuild_is_75_and_stores_nothing)
{
    const char *asan = std::getenv("ASAN_OPTIONS");
    run_options o;
    o.input = input_kind::file;
    o.input_data = "Subject: rebuilt\n\nbody\n";
    o.env = {"LD_PRELOAD=" + std::string(FS_STEPS_PATH), "REL_FAIL_DIR_SYNC=1",
             "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":verify_asan_link_order=0"};
    run_result r = run_command({DYNAMIC_DELIVER_PATH, md, "2000000S,1000C"}, o);
    EXPECT_EQ(r.status, 75);
    EXPECT_EQ(r.err, md + ": cannot rebuild maildirsize: Input/output error\n");
    EXPECT_TRUE(list_dir(md + "/tmp").empty());
    EXPECT_TRUE(list_dir(md + "/new").empty());
    EXPECT_EQ(read_file(md + "/maildirsize").rfind("2000000S,1000C\n", 0), 0u);

    o.env.clear();
    r = run_command({DYNAMIC_DELIVER_PATH, md, "2000000S,1000C"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(list_dir(md + "/new").size(), 1u);
}

// Plain files where directories belong: nothing can be created, 75, with and without -c, and
// the files themselves stay as they were.
TEST_F(faults_test, plain_files_in_place_of_directories_are_75)
{
    struct {
        const char *what;
        std::string replaced; // the directory that becomes a plain file
        std::string target;   // the maildir named on the command line
    } cases[] = {
        {"tmp is a file", md + "/tmp", md},
        {"the maildir is a file", dir / "File", dir / "File"},
        {"a parent of the maildir is a file", dir / "Parent", dir / "Parent/Maildir"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(c.replaced);
        write_file(c.replaced, "not a directory\n");
        for (const std::vector<std::string> &opts :
             {std::vector<std::string>{}, std::vector<std::string>{"-c"}}) {
            for (input_kind kind : {input_kind::pipe, input_kind::file}) {
                std::vector<std::string> argv{COMMAND};
                argv.insert(argv.end(), opts.begin(), opts.end());
                argv.push_back(c.target);
                run_options o;
                o.input = kind;
                o.input_data = "Subject: nowhere\n\nbody\n";
                run_result r = run_command(argv, o);
                EXPECT_EQ(r.status, 75) << r.err;
                EXPECT_EQ(r.err, c.target + ": Not a directory\n");
                EXPECT_EQ(read_file(c.replaced), "not a directory\n");
            }
        }
    }
    EXPECT_TRUE(list_dir(md + "/new").empty());
}

} // namespace
