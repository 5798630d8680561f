// Faults in one LMTP session of maildir-lmtpd: every call it makes failed in turn by the
// preloaded shim, for a message held in memory, for a spooled one and for one written into its
// only maildir's tmp, and the spool and the recipients' files on a file system without unnamed
// files.
#include "rel_support.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>
#include <vector>

using namespace test_support;
using namespace rel_support;

namespace {

// Three, so that the flushes of the transaction are issued at once from threads.
const char *const RECIPIENTS[] = {"alice@example.org", "bob@example.org", "carol@example.org"};
constexpr size_t RECIPIENT_COUNT = sizeof RECIPIENTS / sizeof RECIPIENTS[0];

struct message_road {
    const char *what;
    size_t lines;      // lines of 99 bytes and CRLF in the message
    size_t recipients; // the first of RECIPIENTS that it goes to
};

const message_road ROADS[] = {{"a message in memory", 90, RECIPIENT_COUNT},
                              {"a message in memory to two recipients", 90, 2},
                              {"a spooled message", 10700, RECIPIENT_COUNT},
                              {"a message written into its maildir's tmp", 10700, 1}};

struct injected_call {
    const char *name;
    int error;
};

const injected_call CALLS[] = {
    {"read", EIO},      {"write", EIO},
    {"write", ENOSPC},  {"fsync", EIO},
    {"fsync", ENOSPC},  {"open", EIO},
    {"open", ENOSPC},   {"openat", EIO},
    {"openat", ENOSPC}, {"close", EIO},
    {"fstat", EIO},     {"stat", EIO},
    {"lstat", EIO},     {"fcntl", EIO},
    {"link", EIO},      {"link", ENOSPC},
    {"rename", EIO},    {"rename", ENOSPC},
    {"unlink", EIO},    {"opendir", EIO},
    {"readdir", EIO},   {"mkdir", EIO},
    {"pread", EIO},     {"send", EPIPE},
    {"send", EIO},      {"memfd_create", EMFILE},
    {"sendfile", EIO},  {"copy_file_range", EIO},
    {"linkat", EIO},    {"linkat", ENOSPC},
};

// The environment that makes the shim fail call number at of the function name with error.
std::vector<std::string> shim_env(const std::string &name, int at, int error,
                                  const std::string &mark)
{
    const char *asan = std::getenv("ASAN_OPTIONS");
    return {"LD_PRELOAD=" + std::string(FAIL_CALL_PATH), "REL_FAIL_CALL=" + name,
            "REL_FAIL_AT=" + std::to_string(at), "REL_FAIL_ERRNO=" + std::to_string(error),
            "REL_FAIL_MARK=" + mark,
            // the shim comes before the sanitizer runtime in the list of libraries
            "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":verify_asan_link_order=0"};
}

// The final reply lines' codes ("220", "354", "451 4.3.0"): the code and its enhanced code.
std::vector<std::string> final_codes(const std::string &transcript)
{
    std::vector<std::string> codes;
    size_t start = 0;
    for (size_t end; (end = transcript.find("\r\n", start)) != std::string::npos; start = end + 2) {
        std::string line = transcript.substr(start, end - start);
        if (line.size() < 4 || line[3] != ' ')
            continue;
        std::string second = line.substr(4, line.find(' ', 4) - 4);
        bool enhanced =
            second.size() >= 5 && second[0] >= '2' && second[0] <= '5' && second[1] == '.';
        codes.push_back(enhanced ? line.substr(0, 4 + second.size()) : line.substr(0, 3));
    }
    return codes;
}

struct lmtp_injection_test : ::testing::Test {
    temp_dir dir;
    std::string maildirs[RECIPIENT_COUNT] = {dir / "alice", dir / "bob", dir / "carol"};
    std::string spool = dir / "spool";
    std::string map = dir / "map";
    temp_dir marks;    // where the shim notes that it failed a call
    std::string place; // where the maildirs are when not in dir (on_place)

    // Moves the maildirs, spool and map to where (made afresh there), before SetUp.
    void on_place(const std::string &where)
    {
        place = where;
        const char *names[RECIPIENT_COUNT] = {"/alice", "/bob", "/carol"};
        for (size_t r = 0; r < RECIPIENT_COUNT; ++r)
            maildirs[r] = where + names[r];
        spool = where + "/spool";
        map = where + "/map";
    }

    void SetUp() override
    {
        chmod(marks.path.c_str(), 0777);
        write_file(map, std::string(RECIPIENTS[0]) + " " + maildirs[0] + " 100000000S,1000C\n" +
                            RECIPIENTS[1] + " " + maildirs[1] + "\n" + RECIPIENTS[2] + " " +
                            maildirs[2] + "\n");
        for (const std::string &md : maildirs)
            make_maildir(md);
        mkdir(spool.c_str(), 0700);
    }

    void reset()
    {
        for (const std::string &md : maildirs)
            for (const char *sub : {"/new/", "/tmp/"})
                for (const std::string &name : list_dir(md + sub))
                    unlink((md + sub + name).c_str());
        unlink((maildirs[0] + "/maildirsize").c_str());
        for (const std::string &name : list_dir(spool))
            unlink((spool + "/" + name).c_str());
        if (geteuid() == 0) {
            std::string cmd = "chown -R " + std::to_string(UNPRIVILEGED_UID) + ":" +
                              std::to_string(UNPRIVILEGED_GID) + " '" + dir.path + "'" +
                              (place.empty() ? "" : " '" + place + "'");
            if (std::system(cmd.c_str()) != 0)
                ADD_FAILURE() << cmd;
        }
    }

    // Runs one session with the shim's settings in env; returns the transcript, the exit status
    // in *status and the log in *log.
    std::string session(const std::string &input, const std::vector<std::string> &env, int *status,
                        std::string *log)
    {
        signal(SIGPIPE, SIG_IGN);
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
            throw std::runtime_error("socketpair: " + errno_text(errno));
        std::string log_path = dir / "log";
        unlink(log_path.c_str());
        child_options child;
        child.in_fd = child.out_fd = sv[1];
        child.err_fd = open_output(log_path);
        child.test_ends = {sv[0]};
        child.close_others = true;
        if (geteuid() == 0) {
            child.uid = UNPRIVILEGED_UID;
            child.gid = UNPRIVILEGED_GID;
        }
        child.env = env;
        pid_t pid = start_child(
            {MAILDIR_LMTPD_PATH, "--map", map, "--spool-directory", spool, "--timeout", "10"},
            child);
        close(sv[1]);
        close(child.err_fd);
        write_all(sv[0], input);
        shutdown(sv[0], SHUT_WR);
        std::string out = slurp_fd(sv[0]);
        close(sv[0]);
        *status = wait_child(pid);
        *log = read_file(log_path);
        return out;
    }

    // The promises of one run; empty when all are kept.
    std::string broken_promise(const std::string &out, int status, const injected_call &call,
                               const std::string &body, size_t count)
    {
        // 0 after QUIT, 1 without it; 71 and 78: the start failed (the socket, the map).
        if (status != 0 && status != 1 && status != 71 && status != 78)
            return "exit status " + std::to_string(status);
        std::vector<std::string> codes = final_codes(out);
        for (const std::string &code : codes)
            if (code.compare(0, 3, "552") == 0 || code == "452 4.2.2")
                return "refused as over quota: " + out;
        // Each command of the pipelined session has one reply, in order: greeting, LHLO, MAIL,
        // the RCPTs, DATA's 354, one reply per accepted recipient, QUIT. A reply the client
        // never saw (the session or its writing failed first) decides nothing.
        auto seen = [&](size_t i) { return i < codes.size(); };
        auto ok = [&](size_t i) { return seen(i) && codes[i].compare(0, 3, "250") == 0; };
        const size_t data = 3 + count; // DATA's reply
        size_t next = data + 1;        // the reply after DATA of the next accepted recipient
        for (size_t r = 0; r < count; ++r) {
            const std::string &md = maildirs[r];
            std::string who = RECIPIENTS[r];
            std::vector<std::string> in_new = list_dir(md + "/new");
            std::string whole =
                "Return-Path: <s@sender.example>\nDelivered-To: " + who + "\n" + body;
            for (const std::string &name : in_new)
                if (read_file(md + "/new/" + name) != whole)
                    return who + ": a message in new is not whole";
            std::string refused; // the reply that refused this recipient, if one did
            if (seen(3 + r) && !ok(3 + r))
                refused = "RCPT " + codes[3 + r];
            else if (seen(data) && codes[data] != "354")
                refused = "DATA " + codes[data];
            if (ok(3 + r) && seen(data) && codes[data] == "354") {
                size_t mine = next++;
                if (ok(mine) && in_new.size() != 1)
                    return who + ": 250 after DATA, but " + std::to_string(in_new.size()) +
                           " messages in new";
                if (seen(mine) && !ok(mine))
                    refused = "after DATA " + codes[mine];
            }
            if (!refused.empty() && !in_new.empty())
                return who + ": refused (" + refused + "), but a message in new";
            if (in_new.size() > 1)
                return who + ": " + std::to_string(in_new.size()) + " messages in new";
            std::vector<std::string> in_tmp = list_dir(md + "/tmp");
            if (!in_tmp.empty() && !(std::string(call.name) == "unlink" && in_tmp.size() == 1))
                return std::string(RECIPIENTS[r]) + ": left in tmp: " + in_tmp[0];
        }
        if (exists(maildirs[0] + "/maildirsize")) {
            std::string problem = maildirsize_problem(maildirs[0] + "/maildirsize");
            if (!problem.empty())
                return "maildirsize: " + problem;
        }
        std::vector<std::string> spooled = list_dir(spool);
        if (!spooled.empty() && !(std::string(call.name) == "unlink" && spooled.size() == 1))
            return "left in the spool: " + spooled[0];
        return "";
    }

    void fail_every_call(const message_road &road);
};

// Runs the session of road with each call of CALLS failing in turn: the server serves a
// pipelined session on its standard input and output (a socket), one message to the road's
// recipients (three, the first two, or the first alone), the first with a quota string in the map
// that makes its maildirsize; the n-th call of one function fails, n = 1, 2, ... until a run no
// longer meets it. Each run keeps every promise: a 250 after DATA only for a recipient whose
// message is in new once and whole; any other reply stores nothing; a recipient whose reply never
// reached the client holds the message once, whole, or not at all; tmp and the spool empty (a
// failed unlink may leave the one name it could not remove); maildirsize well formed; never an
// over-quota refusal (the quota is far away).
void lmtp_injection_test::fail_every_call(const message_road &road)
{
    int runs = 0, failures_met = 0;
    {
        std::string body, sent;
        for (size_t i = 0; i < road.lines; ++i) {
            std::string line = std::string(99, static_cast<char>('a' + i % 26));
            body += line + "\n";
            sent += line + "\r\n";
        }
        std::string input = "LHLO client.example\r\nMAIL FROM:<s@sender.example>\r\n";
        for (size_t r = 0; r < road.recipients; ++r)
            input += std::string("RCPT TO:<") + RECIPIENTS[r] + ">\r\n";
        std::vector<std::string> clean = {"220", "250", "250 2.1.0"};
        clean.insert(clean.end(), road.recipients, "250 2.1.5");
        clean.push_back("354");
        clean.insert(clean.end(), road.recipients, "250 2.0.0");
        clean.push_back("221 2.0.0");
        input += "DATA\r\n" + sent + ".\r\nQUIT\r\n";
        for (const injected_call &call : CALLS) {
            for (int at = 1; at < 2000; ++at) {
                SCOPED_TRACE(std::string(road.what) + ", call " + std::to_string(at) + " of " +
                             call.name + " fails with " + std::strerror(call.error));
                reset();
                std::string mark = marks / "met";
                unlink(mark.c_str());
                std::vector<std::string> env = shim_env(call.name, at, call.error, mark);
                int status = -1;
                std::string log;
                std::string out = session(input, env, &status, &log);
                ++runs;
                if (!exists(mark)) {
                    // The session makes fewer calls than that: the function is done with. A run
                    // that met no failure delivers to all.
                    EXPECT_EQ(final_codes(out), clean) << out << log;
                    break;
                }
                ++failures_met;
                EXPECT_EQ(broken_promise(out, status, call, body, road.recipients), "")
                    << "status " << status << ":\n"
                    << out << log;
            }
        }
    }
    std::printf("FIGURE %s: runs = %d, failures met = %d\n", road.what, runs, failures_met);
}

TEST_F(lmtp_injection_test, every_failed_call_of_a_session_in_memory_keeps_every_promise)
{
    fail_every_call(ROADS[0]);
}

// Two recipients: flushed one after the other in this thread, each new after both links, not
// on the threads that take three or more.
TEST_F(lmtp_injection_test, every_failed_call_of_a_session_to_two_recipients_keeps_every_promise)
{
    fail_every_call(ROADS[1]);
}

TEST_F(lmtp_injection_test, every_failed_call_of_a_spooled_session_keeps_every_promise)
{
    fail_every_call(ROADS[2]);
}

TEST_F(lmtp_injection_test, every_failed_call_of_a_session_writing_into_tmp_keeps_every_promise)
{
    fail_every_call(ROADS[3]);
}

// The spool on a file system without O_TMPFILE: the open of the spool's unnamed file fails with
// EOPNOTSUPP, as on such a file system, and the session takes a named file that is removed at
// once: both recipients get the message whole and the spool stays empty. Any other failure of
// that open (EIO) means the message cannot be held: 451 for both, nothing stored.
TEST_F(lmtp_injection_test, a_spool_without_unnamed_files_takes_a_name_removed_at_once)
{
    struct spool_case {
        int error;
        std::vector<std::string> after_data;
    } const cases[] = {
        {EOPNOTSUPP, {"250 2.0.0", "250 2.0.0"}},
        {EIO, {"451 4.3.0", "451 4.3.0"}},
    };
    std::string body, sent;
    for (size_t i = 0; i < 20000; ++i) { // 2 MB: past what a session holds in memory
        body += std::string(99, 'q') + "\n";
        sent += std::string(99, 'q') + "\r\n";
    }
    std::string input = "LHLO client.example\r\nMAIL FROM:<s@sender.example>\r\n"
                        "RCPT TO:<alice@example.org>\r\nRCPT TO:<bob@example.org>\r\nDATA\r\n" +
                        sent + ".\r\nQUIT\r\n";
    for (const spool_case &c : cases) {
        SCOPED_TRACE(std::strerror(c.error));
        reset();
        std::string mark = marks / "met";
        unlink(mark.c_str());
        std::vector<std::string> env = shim_env("open_tmpfile", 1, c.error, mark);
        int status = -1;
        std::string log;
        std::string out = session(input, env, &status, &log);
        EXPECT_TRUE(exists(mark)) << "the session opened no unnamed file";
        std::vector<std::string> want = {"220",       "250",       "250 2.1.0",
                                         "250 2.1.5", "250 2.1.5", "354"};
        want.insert(want.end(), c.after_data.begin(), c.after_data.end());
        want.push_back("221 2.0.0");
        EXPECT_EQ(final_codes(out), want) << out << log;
        for (size_t r = 0; r < 2; ++r) {
            std::vector<std::string> in_new = list_dir(maildirs[r] + "/new");
            std::string whole =
                "Return-Path: <s@sender.example>\nDelivered-To: " + std::string(RECIPIENTS[r]) +
                "\n" + body;
            EXPECT_EQ(in_new.size(), c.error == EIO ? 0u : 1u);
            for (const std::string &name : in_new)
                EXPECT_TRUE(read_file(maildirs[r] + "/new/" + name) == whole) << name;
        }
        EXPECT_EQ(list_dir(spool), std::vector<std::string>{});
    }
}

// A recipient's file where no unnamed file can be made: the open of its unnamed file fails (with
// EOPNOTSUPP, as on such a file system, or with EIO), and that recipient's file is made with a
// name in tmp instead, beside the others' unnamed files in the same transaction. All three get
// the message whole, and no name is left in tmp.
// Unnamed files are made only where a link is logged with its entry: ext4 with a journal.
struct lmtp_injection_logged_test : lmtp_injection_test {
    ext4_dir logged;
    void SetUp() override
    {
        on_place(logged.path);
        lmtp_injection_test::SetUp();
    }
};

TEST_F(lmtp_injection_logged_test, a_recipient_without_an_unnamed_file_takes_a_named_one)
{
    if (!logged.mounted)
        GTEST_SKIP() << "ext4 with a journal is made and mounted as root only";
    std::string body = "Subject: small\n\nkept in memory\n";
    std::string input = "LHLO client.example\r\nMAIL FROM:<s@sender.example>\r\n";
    for (const char *who : RECIPIENTS)
        input += std::string("RCPT TO:<") + who + ">\r\n";
    input += "DATA\r\nSubject: small\r\n\r\nkept in memory\r\n.\r\nQUIT\r\n";
    std::vector<std::string> want = {"220", "250", "250 2.1.0"};
    want.insert(want.end(), RECIPIENT_COUNT, "250 2.1.5");
    want.push_back("354");
    want.insert(want.end(), RECIPIENT_COUNT, "250 2.0.0");
    want.push_back("221 2.0.0");
    for (int error : {EOPNOTSUPP, EIO})
        for (int at : {1, 3}) {
            SCOPED_TRACE(std::string(std::strerror(error)) + " at open " + std::to_string(at));
            reset();
            std::string mark = marks / "met";
            unlink(mark.c_str());
            int status = -1;
            std::string log;
            std::string out =
                session(input, shim_env("open_tmpfile", at, error, mark), &status, &log);
            EXPECT_TRUE(exists(mark)) << "the session opened no unnamed file";
            EXPECT_EQ(final_codes(out), want) << out << log;
            for (size_t r = 0; r < RECIPIENT_COUNT; ++r) {
                std::vector<std::string> in_new = list_dir(maildirs[r] + "/new");
                ASSERT_EQ(in_new.size(), 1u) << RECIPIENTS[r];
                EXPECT_EQ(read_file(maildirs[r] + "/new/" + in_new[0]),
                          "Return-Path: <s@sender.example>\nDelivered-To: " +
                              std::string(RECIPIENTS[r]) + "\n" + body);
                EXPECT_EQ(list_dir(maildirs[r] + "/tmp"), std::vector<std::string>{});
            }
        }
}

} // namespace
