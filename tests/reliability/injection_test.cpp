// Every call of a delivery made to fail in turn. A preloaded shim fails the n-th
// call of one function (read, write, fsync, open, close, the status queries, fcntl, link,
// rename, unlink, the listings) with EIO, or ENOSPC where a full disk can cause it, for n = 1, 2,
// ... until a run no longer meets the n-th call; from a pipe and from a regular file, with and
// without a rebuild of maildirsize. Every run keeps every promise: a status of the table, the
// message whole in new or absent, no over-quota verdict (the maildir is far within its quota),
// maildirsize well formed, and tmp empty (the file just made is
// removed again also when a check after its creation fails). Run as root, the maildir is a user's.
#include "rel_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace test_support;
using namespace rel_support;

namespace {

const std::string COMMAND = DYNAMIC_DELIVER_PATH;
const std::string MESSAGE = "Subject: injected\n\n" + std::string(9000, 'b') + "\n";
const std::string LIMITS = "1000000S,1000C\n";

struct road {
    const char *what;
    bool file;    // standard input a regular file (the quota reserved before the copy)
    bool rebuild; // maildirsize too large to be read: the evaluation rebuilds it
};

struct injected_call {
    const char *name;
    int error;
};

const road ROADS[] = {
    {"pipe", false, false},
    {"regular file", true, false},
    {"pipe with a rebuild", false, true},
    {"regular file with a rebuild", true, true},
};

const injected_call CALLS[] = {
    {"read", EIO},      {"write", EIO},   {"write", ENOSPC}, {"fsync", EIO},   {"fsync", ENOSPC},
    {"open", EIO},      {"open", ENOSPC}, {"close", EIO},    {"fstat", EIO},   {"stat", EIO},
    {"lstat", EIO},     {"fcntl", EIO},   {"link", EIO},     {"link", ENOSPC}, {"rename", EIO},
    {"rename", ENOSPC}, {"unlink", EIO},  {"opendir", EIO},  {"readdir", EIO},
};

std::vector<std::string> shim_env(const injected_call &call, int at, const std::string &mark)
{
    const char *asan = std::getenv("ASAN_OPTIONS");
    return {"LD_PRELOAD=" + std::string(FAIL_CALL_PATH), std::string("REL_FAIL_CALL=") + call.name,
            "REL_FAIL_AT=" + std::to_string(at), "REL_FAIL_ERRNO=" + std::to_string(call.error),
            "REL_FAIL_MARK=" + mark,
            // the shim comes before the sanitizer runtime in the list of libraries
            "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":verify_asan_link_order=0"};
}

struct injection_test : ::testing::Test {
    user_maildir box;
    std::string md = box.path;
    temp_dir marks; // where the shim notes that it failed a call; the owner may write there

    void SetUp() override { chmod(marks.path.c_str(), 0777); }

    void reset(const road &r)
    {
        for (const char *sub : {"/new/", "/tmp/"})
            for (const std::string &name : list_dir(md + sub))
                unlink((md + sub + name).c_str());
        std::string text = LIMITS + usage_line(100, 1);
        if (r.rebuild)
            for (int i = 0; i < 200; ++i)
                text += usage_line(100, 1);
        write_file(md + "/maildirsize", text);
        box.hand_over();
    }

    // The promises of one run; empty when all are kept.
    std::string broken_promise(const run_result &r, const injected_call &call)
    {
        if (!in_status_table(r.status))
            return "status " + std::to_string(r.status);
        // The maildir is far within its quota: a failure is never an over-quota verdict.
        if (r.status == 77 || !r.out.empty())
            return "refused as over quota: " + r.out;
        std::vector<std::string> in_new = list_dir(md + "/new");
        if (r.status == 0 && in_new.size() != 1)
            return "delivered, but " + std::to_string(in_new.size()) + " messages in new";
        if (r.status != 0 && !in_new.empty())
            return "failed, but a message in new";
        if (!in_new.empty() && read_file(md + "/new/" + in_new[0]) != MESSAGE)
            return "the message in new is not whole";
        // A failed unlink cannot be cleaned up after: it is the removal itself that failed.
        std::vector<std::string> in_tmp = list_dir(md + "/tmp");
        if (!in_tmp.empty() && !(std::string(call.name) == "unlink" && in_tmp.size() == 1))
            return "left in tmp: " + in_tmp[0];
        std::string problem = maildirsize_problem(md + "/maildirsize");
        if (!problem.empty())
            return "maildirsize: " + problem;
        return "";
    }
};

TEST_F(injection_test, every_failed_call_keeps_every_promise)
{
    int runs = 0, failures_met = 0;
    for (const road &road : ROADS) {
        for (const injected_call &call : CALLS) {
            for (int at = 1; at < 500; ++at) {
                SCOPED_TRACE(std::string(road.what) + ", call " + std::to_string(at) + " of " +
                             call.name + " fails with " + std::strerror(call.error));
                reset(road);
                std::string mark = marks / "met";
                unlink(mark.c_str());
                run_result r =
                    run_clean({COMMAND, md}, MESSAGE, road.file, shim_env(call, at, mark));
                ++runs;
                if (!exists(mark)) {
                    // The command makes fewer calls than that: the function is done with. A run
                    // that met no failure delivers.
                    EXPECT_EQ(r.status, 0) << r.err;
                    break;
                }
                ++failures_met;
                EXPECT_EQ(broken_promise(r, call), "") << "status " << r.status << ": " << r.err;
            }
        }
    }
    EXPECT_EQ(box.strays(), std::vector<std::string>{});
    std::printf("FIGURE runs = %d, failures met = %d\n", runs, failures_met);
}

// maildir-quota --record: an append that fails is a failure of the command naming the cause,
// and maildirsize keeps what it held.
TEST(record_injection, a_failed_append_of_a_record_is_told_and_leaves_the_file_as_it_was)
{
    for (int error : {EIO, ENOSPC}) {
        SCOPED_TRACE(std::strerror(error));
        temp_dir dir;
        std::string md = dir / "Maildir";
        make_maildir(md);
        const std::string before = "1000000S\n" + usage_line(100, 1);
        write_file(md + "/maildirsize", before);
        run_options opt;
        opt.env = shim_env({"write", error}, 1, dir / "met");
        run_result r = run_command({MAILDIR_QUOTA_PATH, "--record", "300", "1", md}, opt);
        ASSERT_TRUE(exists(dir / "met")) << "the append was not the first write";
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(std::string("cannot append to maildirsize: ") + std::strerror(error)),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(read_file(md + "/maildirsize"), before);
    }
}

} // namespace
