// The quota string of a map line for a recipient whose maildir does not exist yet: a failure to
// make its maildirsize (a call that fails for want of descriptors) answers 451 and stores
// nothing, never a delivery without the quota.
#include "lmtp/lmtp_fixture.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <sstream>
#include <thread>

using namespace lmtp_test;

namespace {

const std::string HEAD = "LHLO client.example\r\nMAIL FROM:<alice@sender.example>\r\n";
using codes = std::vector<std::string>;

// The sums of the usage lines of a maildirsize text (the first line is the limits).
std::pair<long, long> totals_of(const std::string &text)
{
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    long size = 0, count = 0, sum_size = 0, sum_count = 0;
    while (in >> size >> count) {
        sum_size += size;
        sum_count += count;
    }
    return {sum_size, sum_count};
}

struct lmtp_quota_test : server_dir_test {
    std::string fresh = dir / "fresh"; // the map's maildir, made by the first delivery

    void SetUp() override
    {
        write_file(map, "fresh@example.org " + fresh + " 10000S\n");
        give_to_server(dir.path);
    }
};

// Every open and every listing of one session fails in turn, as for want of descriptors. A 250
// after DATA only with the map's quota in force (maildirsize counting the message); any other
// reply leaves nothing in new or tmp.
TEST_F(lmtp_quota_test, a_quota_that_cannot_be_made_for_want_of_descriptors_answers_451)
{
    const std::string mark = dir / "mark";
    const std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    for (const char *call : {"opendir", "open"}) {
        for (int at = 1;; ++at) {
            SCOPED_TRACE(std::string(call) + " " + std::to_string(at));
            ASSERT_LT(at, 200) << "the failure is never met";
            remove_tree(fresh);
            unlink(mark.c_str());
            setenv("LD_PRELOAD", FAIL_CALL_PATH, 1);
            setenv("REL_FAIL_CALL", call, 1);
            setenv("REL_FAIL_AT", std::to_string(at).c_str(), 1);
            setenv("REL_FAIL_ERRNO", std::to_string(EMFILE).c_str(), 1);
            setenv("REL_FAIL_MARK", mark.c_str(), 1);
            // A sanitizer build's runtime would refuse the shim loaded before it.
            setenv("ASAN_OPTIONS", (asan + ":verify_asan_link_order=0").c_str(), 1);
            int sv[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
            pid_t pid = spawn({"--map", map}, sv[1], -1, log);
            for (const char *name :
                 {"LD_PRELOAD", "REL_FAIL_CALL", "REL_FAIL_AT", "REL_FAIL_ERRNO", "REL_FAIL_MARK"})
                unsetenv(name);
            setenv("ASAN_OPTIONS", asan.c_str(), 1);
            close(sv[1]);
            std::string out = converse(
                sv[0], HEAD + "RCPT TO:<fresh@example.org>\r\nDATA\r\nhello\r\n.\r\nQUIT\r\n");
            close(sv[0]);
            wait_status(pid);
            if (!exists(mark))
                break; // the session made fewer such calls: all were failed once
            codes got = reply_codes(out);
            std::string after_data = got.size() >= 6 && got[4] == "354" ? got[5] : "";
            if (after_data == "250 2.0.0") {
                EXPECT_EQ(list_dir(fresh + "/new").size(), 1U);
                std::string text = read_file(fresh + "/maildirsize");
                EXPECT_EQ(text.rfind("10000S\n", 0), 0U) << text;
                EXPECT_EQ(totals_of(text).second, 1) << text;
            } else if (exists(fresh)) {
                EXPECT_EQ(list_dir(fresh + "/new"), codes{}) << out;
                EXPECT_EQ(list_dir(fresh + "/tmp"), codes{}) << out;
            }
        }
    }
}

// Runs one session of the server with at most limit descriptors (RLIMIT_NOFILE), as a server
// started under a low "ulimit -n" would; returns the transcript.
std::string session_with_descriptors(const std::string &map, const std::string &log, rlim_t limit,
                                     const std::string &input)
{
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    child_options child;
    child.in_fd = child.out_fd = sv[1];
    int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    child.err_fd = log_fd;
    child.close_others = true;
    if (geteuid() == 0) {
        child.uid = SERVER_UID;
        child.gid = SERVER_GID;
    }
    child.limits = {{RLIMIT_NOFILE, limit}};
    pid_t pid = start_child({MAILDIR_LMTPD_PATH, "--map", map}, child);
    if (log_fd >= 0)
        close(log_fd);
    close(sv[1]);
    std::string out = converse(sv[0], input);
    close(sv[0]);
    wait_status(pid);
    return out;
}

// The server itself short of descriptors, from far too few to enough: two recipients, one whose
// map line gives a quota of 10 bytes to a maildir without maildirsize, the other without a
// quota. The quota's recipient never gets 250 (its maildirsize cannot be made: 451; once it can,
// the quota refuses the message: 552) and nothing reaches its new; the other is stored only with
// a 250. The plain build meets the shortage at 4 and 5 descriptors (a sanitizer build needs more
// to start at all); every build ends with the quota in force.
TEST_F(lmtp_quota_test, a_server_short_of_descriptors_never_delivers_past_a_map_quota)
{
    const std::string open_box = dir / "open";
    write_file(map, "fresh@example.org " + fresh + " 10S\nopen@example.org " + open_box + "\n");
    bool quota_met = false;
    for (rlim_t limit = 3; limit <= 16; ++limit) {
        SCOPED_TRACE("descriptors " + std::to_string(limit));
        remove_tree(fresh);
        remove_tree(open_box);
        make_maildir(fresh);
        make_maildir(open_box);
        give_to_server(dir.path);
        std::string out = session_with_descriptors(
            map, log, limit,
            HEAD + "RCPT TO:<fresh@example.org>\r\nRCPT TO:<open@example.org>\r\nDATA\r\n"
                   "a message longer than ten bytes\r\n.\r\nQUIT\r\n");
        codes got = reply_codes(out);
        std::string fresh_reply = got.size() >= 8 && got[5] == "354" ? got[6] : "";
        std::string open_reply = got.size() >= 8 && got[5] == "354" ? got[7] : "";
        EXPECT_NE(fresh_reply, "250 2.0.0") << out;
        EXPECT_EQ(list_dir(fresh + "/new"), codes{}) << out;
        EXPECT_EQ(list_dir(fresh + "/tmp"), codes{}) << out;
        EXPECT_EQ(list_dir(open_box + "/new").size(), open_reply == "250 2.0.0" ? 1U : 0U) << out;
        if (fresh_reply == "552 5.2.2") {
            quota_met = true;
            EXPECT_EQ(read_file(fresh + "/maildirsize").rfind("10S\n", 0), 0U);
        }
    }
    EXPECT_TRUE(quota_met) << "no limit was enough for the quota to refuse the message";
}

// Forty sessions at once, each the first delivery to a recipient whose maildir does not exist
// yet, with room for every message: one of them makes maildirsize, the others count in the file
// it made, so every stored message is in its totals (a maildirsize made again by each would drop
// the lines written before it, and the quota would let later messages in uncounted).
TEST_F(lmtp_quota_test, parallel_first_deliveries_all_count_in_one_maildirsize)
{
    write_file(map, "fresh@example.org " + fresh + " 1000000S\n");
    const std::string body(960, 'x');
    constexpr int SESSIONS = 40;
    std::vector<int> ends(SESSIONS);
    std::vector<pid_t> pids(SESSIONS);
    for (int i = 0; i < SESSIONS; ++i) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        pids[i] = spawn({"--map", map}, sv[1], -1, log);
        close(sv[1]);
        ends[i] = sv[0];
    }
    std::vector<std::string> outs(SESSIONS);
    std::vector<std::thread> clients;
    for (int i = 0; i < SESSIONS; ++i)
        clients.emplace_back([&, i] {
            outs[i] = converse(ends[i], HEAD + "RCPT TO:<fresh@example.org>\r\nDATA\r\n" + body +
                                            "\r\n.\r\nQUIT\r\n");
        });
    for (std::thread &t : clients)
        t.join();
    long delivered = 0;
    for (int i = 0; i < SESSIONS; ++i) {
        close(ends[i]);
        wait_status(pids[i]);
        codes got = reply_codes(outs[i]);
        EXPECT_EQ(got.size(), 7U) << outs[i];
        if (got.size() == 7U && got[5] == "250 2.0.0")
            ++delivered;
    }
    EXPECT_EQ(delivered, SESSIONS);
    long stored_size = 0;
    codes names = list_dir(fresh + "/new");
    for (const std::string &name : names)
        stored_size += static_cast<long>(read_file(fresh + "/new/" + name).size());
    std::string text = read_file(fresh + "/maildirsize");
    EXPECT_EQ(text.rfind("1000000S\n", 0), 0U) << text;
    EXPECT_EQ(totals_of(text),
              (std::pair<long, long>{stored_size, static_cast<long>(names.size())}))
        << text;
    EXPECT_EQ(static_cast<long>(names.size()), delivered);
}

} // namespace
