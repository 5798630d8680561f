// The first maildirsize of a quota string has one creator: a delivery that meets the file made
// by another while it was making its own reads and counts in that one instead of replacing it,
// so the message of the other is never lost from the totals.
#include "rel_support.h"

#include "maildir/maildir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>

#include <csignal>
#include <string>
#include <vector>

using namespace test_support;
using namespace rel_support;

namespace {

const std::string COMMAND = MAILDIR_DELIVER_PATH;

// A rebuild's file in tmp that already holds its limits line: its writer is about to flush it
// and give it its name.
bool written_temp_in(const std::string &tmp)
{
    for (const std::string &name : list_dir(tmp)) {
        if (name.find("_NeWmAiLdIrSiZe.") != std::string::npos &&
            !read_file(tmp + "/" + name).empty())
            return true;
    }
    return false;
}

// Delivery A stops before each change it makes; once its file for maildirsize is written but not
// yet in place, delivery B runs whole and makes maildirsize first. Then A goes on.
TEST(first_quota, a_second_creator_counts_in_the_first_ones_file)
{
    // A sanitizer build's runtime would refuse the shim loaded before it.
    const std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    for (bool from_file : {true, false}) {
        SCOPED_TRACE(from_file ? "from a file" : "from a pipe");
        temp_dir dir;
        const std::string md = dir / "Maildir";
        make_maildir(md);
        const std::string message_a(46, 'a');
        write_file(dir / "a", message_a);
        owned_fd in(open((dir / "a").c_str(), O_RDONLY));
        ASSERT_GE(in.fd, 0);
        child a;
        spawn_held(a, {DYNAMIC_DELIVER_PATH, md, "10000S"},
                   from_file ? stdin_mode::descriptor : stdin_mode::pipe, in.fd,
                   {"LD_PRELOAD=" + std::string(FS_STEPS_PATH), "REL_STEP_STOP=1",
                    "ASAN_OPTIONS=" + asan + ":verify_asan_link_order=0"});
        release(a);
        if (!from_file) {
            feed(a, message_a);
            close(a.pipe_fd);
            a.pipe_fd = -1;
        }
        bool b_ran = false;
        int status = 0;
        for (;;) {
            ASSERT_EQ(waitpid(a.pid, &status, WUNTRACED), a.pid);
            if (!WIFSTOPPED(status))
                break;
            if (!b_ran && written_temp_in(md + "/tmp")) {
                ASSERT_FALSE(exists(md + "/maildirsize"));
                run_result b = run_clean({COMMAND, md, "10000S"}, std::string(46, 'b'), from_file);
                EXPECT_EQ(b.status, 0) << b.err;
                b_ran = true;
            }
            kill(a.pid, SIGCONT);
        }
        ASSERT_TRUE(b_ran) << "A never wrote a file for maildirsize";
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << read_file(a.err_path);
        EXPECT_EQ(list_dir(md + "/new").size(), 2U);
        EXPECT_EQ(list_dir(md + "/tmp"), std::vector<std::string>{});
        EXPECT_EQ(read_file(md + "/maildirsize"),
                  "10000S\n" + usage_line(0, 0) + usage_line(46, 1) + usage_line(46, 1));
    }
}

} // namespace
