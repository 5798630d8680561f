// The totals of maildirsize when a rebuild lands in the middle of a delivery: the delivery stops
// before each change it makes to the file system, and at one of those moments a whole rebuild
// runs; afterwards maildirsize must agree exactly with a count, for every moment in turn and
// both roads (a message of known size, whose line follows its move into new, and a message from
// a pipe, whose size is learned while copying).
#include "rel_support.h"

#include "maildir/maildir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

using namespace test_support;
using namespace rel_support;

namespace {

struct totals {
    int64_t bytes = 0;
    int64_t count = 0;
    bool operator==(const totals &) const = default;
};

std::ostream &operator<<(std::ostream &out, const totals &t)
{
    return out << t.bytes << " bytes in " << t.count << " messages";
}

// The sum of the usage lines of the maildirsize at path.
totals stored_totals(const std::string &path)
{
    std::istringstream in(read_file(path));
    std::string line;
    std::getline(in, line); // the limits line
    totals sum;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        int64_t bytes = 0, count = 0;
        fields >> bytes >> count;
        sum.bytes += bytes;
        sum.count += count;
    }
    return sum;
}

// Bytes and messages in new and cur, by the files' sizes.
totals counted_totals(const std::string &maildir)
{
    totals sum;
    for (const char *sub : {"/new", "/cur"}) {
        for (const std::string &name : list_dir(maildir + sub)) {
            struct stat st;
            if (stat((maildir + sub + "/" + name).c_str(), &st) == 0) {
                sum.bytes += st.st_size;
                ++sum.count;
            }
        }
    }
    return sum;
}

// Runs one delivery that stops before each change it makes; at its stop number rebuild_at (1
// the first) maildir-quota -r runs whole. Returns the number of stops the delivery made.
int deliver_with_rebuild_at(const std::string &md, bool from_file, int rebuild_at)
{
    const std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    test_support::temp_dir scratch;
    const std::string message = "Subject: t\n\n" + std::string(300, 'x') + "\n";
    write_file(scratch / "m", message);
    owned_fd in(open((scratch / "m").c_str(), O_RDONLY));
    EXPECT_GE(in.fd, 0);
    child d;
    spawn_held(d, {DYNAMIC_DELIVER_PATH, md}, from_file ? stdin_mode::descriptor : stdin_mode::pipe,
               in.fd,
               {"LD_PRELOAD=" + std::string(FS_STEPS_PATH), "REL_STEP_STOP=1",
                "ASAN_OPTIONS=" + asan + ":verify_asan_link_order=0"});
    release(d);
    if (!from_file) {
        feed(d, message);
        close(d.pipe_fd);
        d.pipe_fd = -1;
    }
    int stops = 0, status = 0;
    for (;;) {
        EXPECT_EQ(waitpid(d.pid, &status, WUNTRACED), d.pid);
        if (!WIFSTOPPED(status))
            break;
        if (++stops == rebuild_at) {
            run_result r = run_clean({MAILDIR_QUOTA_PATH, "-r", md}, "", false);
            EXPECT_EQ(r.status, 0) << r.err;
        }
        kill(d.pid, SIGCONT);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(d.err_path);
    return stops;
}

TEST(totals, a_rebuild_at_any_step_of_a_delivery_leaves_exact_totals)
{
    for (bool from_file : {true, false}) {
        int stops = 1;
        for (int at = 1; at <= stops; ++at) {
            SCOPED_TRACE(std::string(from_file ? "from a file" : "from a pipe") +
                         ", rebuild at stop " + std::to_string(at));
            temp_dir dir;
            const std::string md = dir / "Maildir";
            make_maildir(md);
            write_file(md + "/new/1700000000.M1P1.host,S=500", std::string(500, 'a'));
            write_file(md + "/maildirsize", "1000000S\n" + usage_line(500, 1) + usage_line(0, 0));
            stops = deliver_with_rebuild_at(md, from_file, at);
            ASSERT_GT(stops, 3) << "the delivery made no steps to stop at";
            EXPECT_EQ(list_dir(md + "/new").size(), 2U);
            EXPECT_EQ(maildirsize_problem(md + "/maildirsize"), "");
            EXPECT_EQ(stored_totals(md + "/maildirsize"), counted_totals(md));
        }
    }
}

} // namespace
