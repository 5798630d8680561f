// Black-box tests of maildir-lmtpd: whole sessions written at once (as a pipelining client does)
// over a socket to the server in its standard input and output mode, each checked by its replies
// and by what the maildirs hold afterwards; then the listener on a UNIX socket and on loopback
// TCP, and the sockets systemd passes.
#include "lmtp/lmtp_fixture.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <cstdlib>
#include <regex>
#include <thread>

using namespace lmtp_test;

namespace {

const std::string HEAD = "LHLO client.example\r\nMAIL FROM:<alice@sender.example>\r\n";

// The stored form of a message for one recipient.
std::string stored(const std::string &rcpt, const std::string &body,
                   const std::string &sender = "alice@sender.example")
{
    return "Return-Path: <" + sender + ">\nDelivered-To: " + rcpt + "\n" + body;
}

using codes = std::vector<std::string>;

struct lmtp_session_test : server_dir_test {
    std::string bob = dir / "bob";
    std::string small = dir / "small";

    void SetUp() override
    {
        make_maildir(bob);
        make_maildir(bob + "/.Work");
        write_file(bob + "/.Work/maildirfolder", "");
        make_maildir(small);
        write_file(map, "# test map\n"
                        "bob@Example.ORG " +
                            bob +
                            " 100000S\n"
                            "small@example.org " +
                            small +
                            " 300S   # tiny\n"
                            "@tmpl.example " +
                            dir.path + "/t/%d/%u\n");
        give_to_server(dir.path);
    }

    // Runs one session on stdin/stdout with input written at once; returns the transcript.
    rlim_t file_size_limit = RLIM_INFINITY; // RLIMIT_FSIZE of the server of session()
    rlim_t process_limit = RLIM_INFINITY;   // RLIMIT_NPROC of the server of session()
    std::vector<std::string> server_env;    // extra NAME=value entries for that server

    std::string session(const std::string &input, std::vector<std::string> extra = {},
                        int *status = nullptr)
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        std::vector<std::string> args = {"--map", map, "--detail-delimiter", "+"};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_t pid =
            spawn(args, sv[1], -1, log, true, file_size_limit, {}, process_limit, server_env);
        close(sv[1]);
        std::string out = converse(sv[0], input);
        close(sv[0]);
        int st = wait_status(pid);
        if (status)
            *status = st;
        return out;
    }

    // One transaction to bob on a connection to a listener: its replies from the greeting on,
    // checked; the connection is closed.
    void expect_served(int fd)
    {
        std::string out = converse(fd, HEAD + "RCPT TO:<bob@example.org>\r\nQUIT\r\n");
        close(fd);
        EXPECT_EQ(reply_codes(out), (codes{"220", "250", "250 2.1.0", "250 2.1.5", "221 2.0.0"}))
            << out;
    }

    // Starts the listener with --listen listen, delivers one message to bob over TCP to host and
    // port, checks the bytes stored, and stops the listener with SIGTERM.
    void deliver_over_tcp(const std::string &host, int port, const std::string &listen)
    {
        pid_t pid = spawn({"--map", map, "--listen", listen}, -1, -1, log);
        int fd = connect_when_listening([&] { return inet_connect(host, port); });
        if (fd < 0) {
            kill(pid, SIGKILL);
            ADD_FAILURE() << "nothing listens for " << listen << ", exit status "
                          << wait_status(pid) << ": " << read_file(log);
            return;
        }
        std::string out =
            converse(fd, HEAD + "RCPT TO:<bob@example.org>\r\nDATA\r\n"
                                "Subject: tcp\r\n\r\n..dot\r\n\xe9t\xe9\r\n.\r\nQUIT\r\n");
        close(fd);
        EXPECT_EQ(reply_codes(out),
                  (codes{"220", "250", "250 2.1.0", "250 2.1.5", "354", "250 2.0.0", "221 2.0.0"}))
            << out;
        EXPECT_EQ(messages_of(bob),
                  codes{stored("bob@example.org", "Subject: tcp\n\n.dot\n\xe9t\xe9\n")});
        EXPECT_EQ(stop_listener(pid), 0);
        EXPECT_LT(inet_connect(host, port), 0) << "still accepting after SIGTERM";
    }

    std::vector<std::string> messages_of(const std::string &md)
    {
        std::vector<std::string> bodies;
        for (const std::string &name : list_dir(md + "/new"))
            bodies.push_back(read_file(md + "/new/" + name));
        std::sort(bodies.begin(), bodies.end());
        return bodies;
    }
};

// The exit status of a command that is to end by itself; -1 when it still runs after ten
// seconds (it is killed then), so that a command that wrongly goes on does not hang the test.
int status_within_10_s(pid_t pid)
{
    for (int i = 0; i < 1000; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

} // namespace

TEST_F(lmtp_session_test, pipelined_transaction_answers_each_recipient_in_order)
{
    std::string out = session(HEAD + "RCPT TO:<bob@example.org>\r\n"
                                     "RCPT TO:<nobody@example.org>\r\n"
                                     "RCPT TO:<Carol@TMPL.example>\r\n"
                                     "DATA\r\nSubject: hello\r\n\r\nbody\r\n.\r\nQUIT\r\n");
    EXPECT_EQ(reply_codes(out), (codes{"220", "250", "250 2.1.0", "250 2.1.5", "550 5.1.1",
                                       "250 2.1.5", "354", "250 2.0.0", "250 2.0.0", "221 2.0.0"}))
        << out;
    EXPECT_EQ(messages_of(bob), codes{stored("bob@example.org", "Subject: hello\n\nbody\n")});
    // The template takes the local part and the domain in lower case; Delivered-To stays as sent.
    std::string carol = dir / "t/tmpl.example/carol";
    EXPECT_EQ(messages_of(carol), codes{stored("Carol@TMPL.example", "Subject: hello\n\nbody\n")});
    for (const std::string &name : list_dir(bob + "/new"))
        EXPECT_TRUE(std::regex_search(
            name, std::regex(",S=" + std::to_string(read_file(bob + "/new/" + name).size()) + "$")))
            << name;
    EXPECT_EQ(list_dir(bob + "/tmp"), codes{});
    std::string logged = read_file(log);
    EXPECT_NE(logged.find("to=<bob@example.org> maildir=" + bob + " size="), std::string::npos)
        << logged;
    EXPECT_NE(logged.find("to=<nobody@example.org> maildir= size=0 result=550 5.1.1"),
              std::string::npos)
        << logged;
}

// Transactions of 3, then 10, then 20 recipients in one session, each through a template to a
// maildir made for it: the threads that flush them are started as a transaction needs more of
// them, and where none can be started (a process limit of 1 for the server's user) the
// delivering thread flushes every recipient itself. Either way each recipient gets the message
// once and whole, and no tmp keeps anything.
TEST_F(lmtp_session_test, many_recipients_are_delivered_with_threads_started_as_needed_or_none)
{
    for (rlim_t limit : {RLIM_INFINITY, rlim_t{1}}) {
        SCOPED_TRACE(limit == RLIM_INFINITY ? "threads as needed" : "no thread can be started");
        process_limit = limit;
        // The leak checker of a sanitizer build stops the process with a thread of its own at
        // the end, which the limit would refuse it; the server's own threads are what is tested.
        const char *sanitizer = std::getenv("ASAN_OPTIONS");
        server_env.clear();
        if (limit != RLIM_INFINITY)
            server_env.push_back(std::string("ASAN_OPTIONS=") + (sanitizer ? sanitizer : "") +
                                 ":detect_leaks=0");
        std::string input = "LHLO client.example\r\n";
        codes expected = {"220", "250"};
        const std::string tag = limit == RLIM_INFINITY ? "a" : "b";
        const size_t counts[] = {3, 10, 20};
        for (size_t n : counts) {
            input += "MAIL FROM:<alice@sender.example>\r\n";
            expected.push_back("250 2.1.0");
            for (size_t r = 0; r < n; ++r)
                input += "RCPT TO:<" + tag + std::to_string(n) + "-" + std::to_string(r) +
                         "@tmpl.example>\r\n";
            expected.insert(expected.end(), n, "250 2.1.5");
            input += "DATA\r\nSubject: to " + std::to_string(n) + "\r\n\r\nbody\r\n.\r\n";
            expected.push_back("354");
            expected.insert(expected.end(), n, "250 2.0.0");
        }
        input += "QUIT\r\n";
        expected.push_back("221 2.0.0");
        int status = -1;
        std::string out = session(input, {}, &status);
        EXPECT_EQ(reply_codes(out), expected) << out << read_file(log);
        EXPECT_EQ(status, 0);
        for (size_t n : counts)
            for (size_t r = 0; r < n; ++r) {
                std::string rcpt = tag + std::to_string(n) + "-" + std::to_string(r);
                std::string md = dir / ("t/tmpl.example/" + rcpt);
                EXPECT_EQ(messages_of(md),
                          codes{stored(rcpt + "@tmpl.example",
                                       "Subject: to " + std::to_string(n) + "\n\nbody\n")})
                    << md;
                EXPECT_EQ(list_dir(md + "/tmp"), codes{}) << md;
            }
    }
}

// The bytes of DATA as sent and as stored.
struct data_case {
    const char *what;
    std::string sent;   // between DATA and the end of the data
    std::string stored; // the message after the two header lines
};

TEST_F(lmtp_session_test, data_is_stored_as_sent_with_crlf_and_dot_stuffing_undone)
{
    const std::vector<data_case> cases = {
        {"dot-stuffed lines", "..x\r\n...\r\n. \r\n", ".x\n..\n \n"},
        {"bare LF is kept", "a\nb\r\n", "a\nb\n"},
        {"bare CR stays", "a\rb\r\r\n", "a\rb\r\n"},
        {"NUL and 8-bit bytes", std::string("n\0ul\r\n\xe9t\xe9\xff\r\n", 12),
         std::string("n\0ul\n\xe9t\xe9\xff\n", 10)},
        // Only CRLF "." CRLF ends the data: a "." line ended by a bare LF is data (its dot
        // removed), so a command smuggled after it is stored, not run.
        {"dot line with bare LF", "a\r\n.\nRCPT TO:<small@example.org>\r\n",
         "a\n\nRCPT TO:<small@example.org>\n"},
        {"no final line end", "", ""},
        {"long line", std::string(20000, 'y') + "\r\n", std::string(20000, 'y') + "\n"},
    };
    for (const data_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out =
            session(HEAD + "RCPT TO:<bob@example.org>\r\nDATA\r\n" + c.sent + ".\r\nQUIT\r\n");
        EXPECT_EQ(reply_codes(out),
                  (codes{"220", "250", "250 2.1.0", "250 2.1.5", "354", "250 2.0.0", "221 2.0.0"}))
            << out;
        EXPECT_EQ(messages_of(bob), codes{stored("bob@example.org", c.stored)});
        EXPECT_EQ(messages_of(small), codes{});
        for (const std::string &name : list_dir(bob + "/new"))
            unlink((bob + "/new/" + name).c_str());
    }
}

// Look-alikes of the end of the data, each followed by a second envelope for small that the
// client never sent as commands: only CRLF "." CRLF ends the data, so the second envelope is a
// part of bob's message, stored whole, and small gets nothing.
TEST_F(lmtp_session_test, a_look_alike_of_the_end_of_data_smuggles_no_second_envelope)
{
    const std::string envelope = "MAIL FROM:<boss@example.org>\r\nRCPT TO:<small@example.org>\r\n"
                                 "DATA\r\nforged\r\n";
    const std::string stored_envelope =
        "MAIL FROM:<boss@example.org>\nRCPT TO:<small@example.org>\nDATA\nforged\n";
    const std::vector<data_case> cases = {
        {"LF.LF", "hello\n.\n", "hello\n.\n"},
        {"LF.CRLF", "hello\n.\r\n", "hello\n.\n"},
        {"CRLF.LF", "hello\r\n.\n", "hello\n\n"},
        {"CR.CRLF", "hello\r.\r\n", "hello\r.\n"},
        {"CRLF.CR", "hello\r\n.\r", "hello\n\r"},
        {"CR.CR", "hello\r.\r", "hello\r.\r"},
        {"CRLF.CR CRLF", "hello\r\n.\r\r\n", "hello\n\r\n"},
        {"CRLF NUL.CRLF", std::string("hello\r\n\0.\r\n", 11), std::string("hello\n\0.\n", 9)},
        {"CRLF. CRLF", "hello\r\n. \r\n", "hello\n \n"},
    };
    for (const data_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = session(HEAD + "RCPT TO:<bob@example.org>\r\nDATA\r\n" + c.sent +
                                  envelope + ".\r\nQUIT\r\n");
        EXPECT_EQ(reply_codes(out),
                  (codes{"220", "250", "250 2.1.0", "250 2.1.5", "354", "250 2.0.0", "221 2.0.0"}))
            << out;
        EXPECT_EQ(messages_of(bob), codes{stored("bob@example.org", c.stored + stored_envelope)});
        EXPECT_EQ(messages_of(small), codes{});
        for (const std::string &md : {bob, small})
            for (const std::string &name : list_dir(md + "/new"))
                unlink((md + "/new/" + name).c_str());
    }
}

// A message held in memory up to 1 MiB and one that goes on to disk are stored alike, byte for
// byte: past 1 MiB a message for one maildir goes into that maildir's tmp, one for two maildirs
// into the spool directory. A spool directory that cannot be used fails only the messages that
// need it, with 451 for each of their recipients, and the session goes on.
TEST_F(lmtp_session_test, a_message_past_the_memory_bound_goes_through_the_spool_whole)
{
    struct spool_case {
        const char *what;
        size_t size;            // bytes of the decoded message
        bool two;               // to a second maildir as well
        bool spool_usable;      // --spool-directory names a directory the server can write
        const char *after_data; // the reply after DATA, for each recipient
    } const cases[] = {
        {"just within memory", (1u << 20) - 64, false, true, "250 2.0.0"},
        {"just past memory", (1u << 20) + 1, false, true, "250 2.0.0"},
        {"three megabytes", 3u << 20, false, true, "250 2.0.0"},
        {"three megabytes to two maildirs", 3u << 20, true, true, "250 2.0.0"},
        {"within memory, no spool needed", (1u << 20) - 64, true, false, "250 2.0.0"},
        {"past memory to one maildir, no spool needed", (1u << 20) + 1, false, false, "250 2.0.0"},
        {"past memory to two maildirs without a spool", (1u << 20) + 1, true, false, "451 4.3.0"},
    };
    std::string spool = dir / "spool";
    std::string big = dir / "big"; // maildirs without a quota
    std::string big2 = dir / "big2";
    ASSERT_EQ(mkdir(spool.c_str(), 0700), 0);
    make_maildir(big);
    make_maildir(big2);
    write_file(map,
               read_file(map) + "big@example.org " + big + "\nbig2@example.org " + big2 + "\n");
    give_to_server(dir.path);
    for (const spool_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Lines of 63 bytes and LF, a dot line among them, cut to the size.
        std::string message;
        for (size_t i = 0; message.size() < c.size; ++i)
            message += (i % 1000 == 7 ? "." : "") +
                       std::string(62, static_cast<char>('a' + i % 26)) +
                       (i % 1000 == 7 ? "" : "x") + "\n";
        message.resize(c.size - 1);
        message += "\n";
        std::string sent;
        size_t start = 0;
        for (size_t nl; (nl = message.find('\n', start)) != std::string::npos; start = nl + 1)
            sent += (message[start] == '.' ? "." : "") + message.substr(start, nl - start) + "\r\n";
        std::string second = c.two ? "RCPT TO:<big2@example.org>\r\n" : "";
        std::string out =
            session(HEAD + "RCPT TO:<big@example.org>\r\n" + second + "DATA\r\n" + sent +
                        ".\r\nMAIL FROM:<a@b>\r\nRCPT TO:<big@example.org>\r\nDATA\r\nsmall\r\n."
                        "\r\nQUIT\r\n",
                    {"--spool-directory", c.spool_usable ? spool : dir / "missing"});
        codes want_codes = {"220", "250", "250 2.1.0", "250 2.1.5"};
        if (c.two)
            want_codes.push_back("250 2.1.5");
        want_codes.push_back("354");
        want_codes.push_back(c.after_data);
        if (c.two)
            want_codes.push_back(c.after_data);
        for (const char *code : {"250 2.1.0", "250 2.1.5", "354", "250 2.0.0", "221 2.0.0"})
            want_codes.push_back(code);
        EXPECT_EQ(reply_codes(out), want_codes) << out;
        bool stored_big = c.after_data == std::string("250 2.0.0");
        codes want = {"Return-Path: <a@b>\nDelivered-To: big@example.org\nsmall\n"};
        if (stored_big)
            want.push_back(stored("big@example.org", message));
        std::vector<std::string> got = messages_of(big);
        std::sort(want.begin(), want.end());
        EXPECT_TRUE(got == want) << got.size() << " messages";
        codes want2;
        if (c.two && stored_big)
            want2.push_back(stored("big2@example.org", message));
        EXPECT_TRUE(messages_of(big2) == want2) << messages_of(big2).size() << " messages";
        for (const std::string &md : {big, big2}) {
            EXPECT_EQ(list_dir(md + "/tmp"), codes{});
            for (const std::string &name : list_dir(md + "/new"))
                unlink((md + "/new/" + name).c_str());
        }
        EXPECT_EQ(list_dir(spool), codes{});
    }
}

TEST_F(lmtp_session_test, quota_refuses_per_recipient_after_data_and_at_rcpt_with_size)
{
    std::string big = std::string(400, 'x') + "\r\n";
    // After DATA: small cannot take 400 bytes, bob can; permanent unless asked otherwise.
    for (auto [extra, code] : {std::pair<std::vector<std::string>, std::string>{{}, "552 5.2.2"},
                               {{"--quota-tempfail"}, "452 4.2.2"}}) {
        std::string out = session(HEAD +
                                      "RCPT TO:<small@example.org>\r\nRCPT TO:<bob@example.org>\r\n"
                                      "DATA\r\n" +
                                      big + ".\r\nQUIT\r\n",
                                  extra);
        EXPECT_EQ(reply_codes(out), (codes{"220", "250", "250 2.1.0", "250 2.1.5", "250 2.1.5",
                                           "354", code, "250 2.0.0", "221 2.0.0"}))
            << out;
        EXPECT_EQ(list_dir(small + "/new"), codes{});
        EXPECT_EQ(list_dir(small + "/tmp"), codes{});
    }
    EXPECT_EQ(messages_of(bob).size(), 2u);
    EXPECT_EQ(read_file(small + "/maildirsize").substr(0, 5), "300S\n");

    // At RCPT: SIZE= that cannot fit is refused for that recipient only; nothing is reserved.
    std::string before = read_file(bob + "/maildirsize");
    std::string out = session("LHLO c\r\nMAIL FROM:<a@b.example> SIZE=400\r\n"
                              "RCPT TO:<small@example.org>\r\nRCPT TO:<bob@example.org>\r\nRSET\r\n"
                              "MAIL FROM:<a@b.example> SIZE=5000\r\nQUIT\r\n",
                              {"--max-size", "4000"});
    EXPECT_EQ(reply_codes(out), (codes{"220", "250", "250 2.1.0", "552 5.2.2", "250 2.1.5",
                                       "250 2.0.0", "552 5.3.4", "221 2.0.0"}))
        << out;
    EXPECT_EQ(read_file(bob + "/maildirsize"), before);
    EXPECT_NE(out.find("250 SIZE 4000\r\n"), std::string::npos) << out;

    // A message that turns out larger than --max-size is refused for every recipient.
    out = session(HEAD + "RCPT TO:<bob@example.org>\r\nDATA\r\n" + std::string(5000, 'z') +
                      "\r\n.\r\nQUIT\r\n",
                  {"--max-size", "4000"});
    EXPECT_EQ(reply_codes(out),
              (codes{"220", "250", "250 2.1.0", "250 2.1.5", "354", "552 5.3.4", "221 2.0.0"}))
        << out;
    EXPECT_EQ(messages_of(bob).size(), 2u);
}

// A recipient whose quota cannot take the message is refused at RCPT with the class the
// refusal after DATA has; without SIZE= the smallest message decides (the two header lines the
// server adds, 68 bytes for small from alice, and one message). A mailbox with room is accepted.
struct rcpt_quota_case {
    const char *what;
    std::string maildirsize; // small's, before the session
    std::string mail;        // the MAIL command
    bool refused;
};

TEST_F(lmtp_session_test, rcpt_refuses_what_the_quota_cannot_take_with_the_mode_class)
{
    const std::string from = "MAIL FROM:<alice@sender.example>";
    const std::vector<rcpt_quota_case> cases = {
        {"no SIZE=, room for the header lines", "300S\n" + usage_line(232, 1), from, false},
        {"no SIZE=, one byte short of them", "300S\n" + usage_line(233, 1), from, true},
        {"no SIZE=, full", "300S\n" + usage_line(300, 3), from, true},
        {"no SIZE=, over", "300S\n" + usage_line(900, 3), from, true},
        {"no SIZE=, empty mailbox", "300S\n" + usage_line(0, 0), from, false},
        {"SIZE= fits with the header lines", "300S\n" + usage_line(132, 1), from + " SIZE=100",
         false},
        {"SIZE= does not fit with them", "300S\n" + usage_line(133, 1), from + " SIZE=100", true},
        {"SIZE=0 weighs as no SIZE=", "300S\n" + usage_line(233, 1), from + " SIZE=0", true},
    };
    for (const rcpt_quota_case &c : cases) {
        for (auto [extra, code] :
             {std::pair<std::vector<std::string>, std::string>{{}, "552 5.2.2"},
              {{"--quota-tempfail"}, "452 4.2.2"}}) {
            SCOPED_TRACE(std::string(c.what) + (extra.empty() ? "" : " --quota-tempfail"));
            write_file(small + "/maildirsize", c.maildirsize);
            give_to_server(small + "/maildirsize");
            std::string out = session("LHLO c\r\n" + c.mail +
                                          "\r\nRCPT TO:<small@example.org>\r\n"
                                          "RCPT TO:<bob@example.org>\r\nQUIT\r\n",
                                      extra);
            EXPECT_EQ(reply_codes(out),
                      (codes{"220", "250", "250 2.1.0", c.refused ? code : "250 2.1.5", "250 2.1.5",
                             "221 2.0.0"}))
                << out;
            if (c.refused) {
                EXPECT_NE(out.find(code + " <small@example.org>: Mailbox full\r\n"),
                          std::string::npos)
                    << out;
            }
            EXPECT_EQ(read_file(small + "/maildirsize"), c.maildirsize);
        }
    }
}

// told stands in logged exactly once, on the line that begins with line_start.
void expect_told_once(const std::string &logged, const std::string &line_start,
                      const std::string &told)
{
    size_t at = logged.find(line_start);
    ASSERT_NE(at, std::string::npos) << logged;
    EXPECT_EQ(logged.find(told), logged.find(told, at)) << logged;
    EXPECT_LT(logged.find(told), logged.find('\n', at)) << logged;
    EXPECT_EQ(logged.rfind(told), logged.find(told)) << logged;
}

TEST_F(lmtp_session_test, a_quota_string_that_drops_a_number_is_told_in_the_log_line)
{
    std::string lower = dir / "lower";
    make_maildir(lower);
    give_to_server(lower);
    // The limits line stored in maildirsize is read for the same mistakes when the map gives
    // no quota string.
    std::string stored = dir / "stored";
    make_maildir(stored);
    write_file(stored + "/maildirsize", "100000S,10\n" + usage_line(0, 0));
    give_to_server(stored);
    write_file(map, "lower@example.org " + lower + " 100000S,10c\nbob@example.org " + bob +
                        " 100000S\nstored@example.org " + stored + "\n");
    std::string out = session(HEAD + "RCPT TO:<lower@example.org>\r\nRCPT TO:<bob@example.org>\r\n"
                                     "RCPT TO:<stored@example.org>\r\n"
                                     "DATA\r\nSubject: s\r\n\r\nb\r\n.\r\nQUIT\r\n");
    EXPECT_EQ(reply_codes(out),
              (codes{"220", "250", "250 2.1.0", "250 2.1.5", "250 2.1.5", "250 2.1.5", "354",
                     "250 2.0.0", "250 2.0.0", "250 2.0.0", "221 2.0.0"}))
        << out;
    // Once, on the line of the recipient whose string it is.
    std::string logged = read_file(log);
    expect_told_once(logged, "to=<lower@example.org> maildir=" + lower,
                     "(quota string '100000S,10c' not parseable)");
    expect_told_once(logged, "to=<stored@example.org> maildir=" + stored,
                     "(quota string '100000S,10' not parseable)");
}

// SIZE= and --max-size beyond 2 GiB are weighed whole: 3 GB on top of 2.5 GB of a 5 GB quota
// does not fit, 2 GB does.
TEST_F(lmtp_session_test, sizes_beyond_2_gib_are_weighed_whole_at_rcpt)
{
    std::string wide = dir / "wide";
    make_maildir(wide);
    std::string used = "5000000000S\n" + usage_line(2500000000, 1);
    write_file(wide + "/maildirsize", used);
    write_file(map, "wide@example.org " + wide + "\n");
    give_to_server(dir.path);
    std::string out = session("LHLO c\r\nMAIL FROM:<a@b.example> SIZE=3000000000\r\n"
                              "RCPT TO:<wide@example.org>\r\nRSET\r\n"
                              "MAIL FROM:<a@b.example> SIZE=2000000000\r\n"
                              "RCPT TO:<wide@example.org>\r\nQUIT\r\n",
                              {"--max-size", "5000000000"});
    EXPECT_EQ(reply_codes(out), (codes{"220", "250", "250 2.1.0", "552 5.2.2", "250 2.0.0",
                                       "250 2.1.0", "250 2.1.5", "221 2.0.0"}))
        << out;
    EXPECT_NE(out.find("250 SIZE 5000000000\r\n"), std::string::npos) << out;
    EXPECT_EQ(read_file(wide + "/maildirsize"), used);
}

TEST_F(lmtp_session_test, a_delivery_that_fails_answers_451_for_its_recipient_and_leaves_nothing)
{
    // small's maildir has lost new: the message is written in tmp, the move fails.
    ASSERT_EQ(rmdir((small + "/new").c_str()), 0);
    std::string out = session(HEAD + "RCPT TO:<small@example.org>\r\nRCPT TO:<bob@example.org>\r\n"
                                     "DATA\r\nx\r\n.\r\nQUIT\r\n");
    EXPECT_EQ(reply_codes(out), (codes{"220", "250", "250 2.1.0", "250 2.1.5", "250 2.1.5", "354",
                                       "451 4.3.0", "250 2.0.0", "221 2.0.0"}))
        << out;
    EXPECT_EQ(list_dir(small + "/tmp"), codes{});
    // The map's quota string made maildirsize from a scan; the failed message added no line.
    EXPECT_EQ(read_file(small + "/maildirsize"), "300S\n" + usage_line(0, 0));
    EXPECT_EQ(messages_of(bob), codes{stored("bob@example.org", "x\n")});
    std::string logged = read_file(log);
    EXPECT_NE(logged.find("to=<small@example.org> maildir=" + small), std::string::npos) << logged;
    EXPECT_NE(logged.find("451 4.3.0 <small@example.org> Error: local delivery failed ("),
              std::string::npos)
        << logged;
}

TEST_F(lmtp_session_test, a_file_size_limit_answers_451_and_the_session_goes_on)
{
    // A message above the limit cannot be written: without SIGXFSZ ignored the signal would end
    // the server in the middle of the message and leave its file in tmp.
    file_size_limit = 4096;
    unlink((bob + "/maildirsize").c_str());
    int status = -1;
    std::string out = session(HEAD + "RCPT TO:<bob@example.org>\r\nDATA\r\n" +
                                  std::string(10000, 'x') + "\r\n.\r\nNOOP\r\nQUIT\r\n",
                              {}, &status);
    EXPECT_EQ(reply_codes(out), (codes{"220", "250", "250 2.1.0", "250 2.1.5", "354", "451 4.3.0",
                                       "250 2.0.0", "221 2.0.0"}))
        << out;
    EXPECT_EQ(status, 0);
    EXPECT_EQ(list_dir(bob + "/tmp"), codes{});
    EXPECT_EQ(list_dir(bob + "/new"), codes{});
}

struct command_case {
    const char *what;
    std::string input; // after the greeting
    codes replies;     // after "220"
};

TEST_F(lmtp_session_test, commands_out_of_order_or_malformed_are_refused_and_change_nothing)
{
    const std::string lhlo = "LHLO c\r\n";
    const std::vector<command_case> cases = {
        {"MAIL before LHLO", "MAIL FROM:<a@b>\r\n", {"503 5.5.1"}},
        {"HELO and EHLO are SMTP's", "HELO c\r\nEHLO c\r\n", {"500 5.5.1", "500 5.5.1"}},
        {"LHLO without a name", "LHLO\r\n", {"501 5.5.4"}},
        {"RCPT and DATA before MAIL",
         lhlo + "RCPT TO:<bob@example.org>\r\nDATA\r\n",
         {"250", "503 5.5.1", "503 5.5.1"}},
        {"DATA without a recipient",
         lhlo + "MAIL FROM:<a@b>\r\nRCPT TO:<x@nowhere>\r\nDATA\r\n",
         {"250", "250 2.1.0", "550 5.1.1", "503 5.5.1"}},
        {"nested MAIL",
         lhlo + "MAIL FROM:<a@b>\r\nMAIL FROM:<a@b>\r\n",
         {"250", "250 2.1.0", "503 5.5.1"}},
        {"malformed paths",
         lhlo + "MAIL FROM:a@b\r\nMAIL FROM:<a@b> SIZE=x1\r\nMAIL FROM:<>\r\nRCPT TO:<>\r\n"
                "RCPT TO:<a\x01"
                "b@tmpl.example>\r\n",
         {"250", "501 5.5.4", "501 5.5.4", "250 2.1.0", "501 5.5.4", "501 5.5.4"}},
        {"unknown parameters", lhlo + "MAIL FROM:<a@b> BOGUS=1\r\n", {"250", "555 5.5.4"}},
        {"other commands",
         "NOOP\r\nVRFY bob\r\nVRFY\r\nRSET\r\nRSET x\r\nSTARTTLS\r\n",
         {"250 2.0.0", "252 2.5.0", "501 5.5.4", "250 2.0.0", "501 5.5.4", "500 5.5.2"}},
        {"a line over the limit",
         std::string(3000, 'N') + "\r\nNOOP\r\n",
         {"500 5.5.2", "250 2.0.0"}},
        {"too many recipients",
         lhlo + "MAIL FROM:<a@b>\r\nRCPT TO:<bob@example.org>\r\nRCPT TO:<small@example.org>\r\n"
                "RCPT TO:<x@tmpl.example>\r\n",
         {"250", "250 2.1.0", "250 2.1.5", "250 2.1.5", "452 4.5.3"}},
    };
    for (const command_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = session(c.input + "QUIT\r\n", {"--max-recipients", "2"});
        codes want = {"220"};
        want.insert(want.end(), c.replies.begin(), c.replies.end());
        want.push_back("221 2.0.0");
        EXPECT_EQ(reply_codes(out), want) << out;
    }
    EXPECT_EQ(messages_of(bob), codes{});
    EXPECT_FALSE(exists(dir / "t"));
}

// A malformed command is answered with the usage of its verb, in whatever case it was sent.
TEST_F(lmtp_session_test, a_malformed_command_is_answered_with_the_usage_of_its_verb)
{
    // Each line comes where the state allows its verb (MAIL after LHLO, RCPT and DATA inside a
    // transaction), so that it is refused for its arguments alone.
    const std::string lhlo = "LHLO c\r\n";
    const struct {
        std::string before;
        std::string line;
        std::string reply;
    } cases[] = {
        {"", "LHLO", "501 5.5.4 Syntax: LHLO hostname"},
        {"", "lhlo  ", "501 5.5.4 Syntax: LHLO hostname"},
        {lhlo, "MAIL FROM:a@b", "501 5.5.4 Syntax: MAIL FROM:<address>"},
        {HEAD, "RCPT TO:<>", "501 5.5.4 Syntax: RCPT TO:<address>"},
        {HEAD, "data now", "501 5.5.4 Syntax: DATA"},
        {"", "RSET x", "501 5.5.4 Syntax: RSET"},
        {"", "VRFY", "501 5.5.4 Syntax: VRFY address"},
        {"", "Quit now", "501 5.5.4 Syntax: QUIT"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        std::string out = session(c.before + c.line + "\r\nQUIT\r\n");
        EXPECT_NE(out.find("\r\n" + c.reply + "\r\n221 "), std::string::npos) << out;
    }
}

TEST_F(lmtp_session_test, recipients_that_would_leave_the_maildir_are_refused)
{
    const std::vector<std::string> refused = {
        "../etc@tmpl.example",  ".hidden@tmpl.example",  "a/b@tmpl.example",   "..@tmpl.example",
        "bob+../x@example.org", "bob+.Work@example.org", "bob+a/b@example.org"};
    std::string input = HEAD;
    codes want = {"220", "250", "250 2.1.0"};
    for (const std::string &r : refused) {
        input += "RCPT TO:<" + r + ">\r\n";
        want.push_back("550 5.1.1");
    }
    std::string out = session(input + "QUIT\r\n");
    want.push_back("221 2.0.0");
    EXPECT_EQ(reply_codes(out), want) << out;
    EXPECT_FALSE(exists(dir / "t"));
    EXPECT_FALSE(exists(dir / "etc"));
}

// Recipients whose addresses the map resolves to the same maildir (or folder) are one
// recipient for the store: each gets 250 at RCPT and the reply of the first after DATA.
TEST_F(lmtp_session_test, a_duplicate_recipient_is_stored_once_and_answered_for_each_rcpt)
{
    struct duplicate_case {
        const char *what;
        std::vector<std::string> rcpts;
        std::string body;
        codes after_data;  // the replies after DATA, in the order of the RCPTs
        int bob, work, sm; // messages stored in bob, bob/.Work and small
    } const cases[] = {
        {"the same address twice",
         {"bob@example.org", "bob@example.org"},
         "x\r\n",
         {"250 2.0.0", "250 2.0.0"},
         1,
         0,
         0},
        {"domain case and a detail naming no folder",
         {"bob@example.org", "bob@EXAMPLE.ORG", "bob+Nope@example.org", "small@example.org"},
         "x\r\n",
         {"250 2.0.0", "250 2.0.0", "250 2.0.0", "250 2.0.0"},
         1,
         0,
         1},
        {"a folder is another maildir",
         {"bob+Work@example.org", "bob@example.org", "bob+Work@example.org"},
         "x\r\n",
         {"250 2.0.0", "250 2.0.0", "250 2.0.0"},
         1,
         1,
         0},
        {"a refusal is shared too",
         {"small@example.org", "bob@example.org", "small@example.org"},
         std::string(400, 'z') + "\r\n",
         {"552 5.2.2", "250 2.0.0", "552 5.2.2"},
         1,
         0,
         0},
    };
    for (const duplicate_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string input = HEAD;
        codes want = {"220", "250", "250 2.1.0"};
        for (const std::string &rcpt : c.rcpts) {
            input += "RCPT TO:<" + rcpt + ">\r\n";
            want.push_back("250 2.1.5");
        }
        want.push_back("354");
        want.insert(want.end(), c.after_data.begin(), c.after_data.end());
        want.push_back("221 2.0.0");
        std::string out = session(input + "DATA\r\n" + c.body + ".\r\nQUIT\r\n");
        EXPECT_EQ(reply_codes(out), want) << out;
        // The stored copy is the first recipient's.
        std::string first_bob;
        for (const std::string &rcpt : c.rcpts)
            if (first_bob.empty() && rcpt.rfind("bob", 0) == 0 && rcpt.rfind("bob+Work", 0) != 0)
                first_bob = rcpt;
        std::string message = c.body.substr(0, c.body.size() - 2) + "\n";
        EXPECT_EQ(messages_of(bob), codes(c.bob, stored(first_bob, message)));
        EXPECT_EQ(messages_of(bob + "/.Work"),
                  codes(c.work, stored("bob+Work@example.org", message)));
        EXPECT_EQ(messages_of(small), codes(c.sm, stored("small@example.org", message)));
        for (const std::string &md : {bob, bob + "/.Work", small})
            for (const std::string &name : list_dir(md + "/new"))
                unlink((md + "/new/" + name).c_str());
    }
    EXPECT_NE(read_file(log).find("to=<bob@EXAMPLE.ORG> maildir=" + bob), std::string::npos);
}

TEST_F(lmtp_session_test, a_detail_selects_an_existing_folder_else_the_inbox)
{
    std::string out =
        session(HEAD + "RCPT TO:<bob+Work@example.org>\r\nRCPT TO:<bob+Nope@example.org>\r\n"
                       "DATA\r\nx\r\n.\r\nQUIT\r\n");
    EXPECT_EQ(reply_codes(out).size(), 9u) << out;
    EXPECT_EQ(messages_of(bob + "/.Work"), codes{stored("bob+Work@example.org", "x\n")});
    EXPECT_EQ(messages_of(bob), codes{stored("bob+Nope@example.org", "x\n")});
    EXPECT_FALSE(exists(bob + "/.Nope"));
}

// Which maildir each address reaches, with "-" as the delimiter: the whole address before the
// address without its detail, templates last, and case ignored everywhere but in Delivered-To.
TEST_F(lmtp_session_test, the_whole_address_wins_and_case_is_ignored)
{
    std::string mary = dir / "mary", mary_jane = dir / "mary-jane";
    make_maildir(mary);
    make_maildir(mary + "/.work");
    write_file(mary + "/.work/maildirfolder", "");
    make_maildir(mary_jane);
    write_file(map, "mary@example.com " + mary + "\nMary-Jane@example.com " + mary_jane +
                        "\n@tmpl.example " + dir.path + "/t/%u\n");
    give_to_server(dir.path);
    struct route {
        const char *rcpt;
        std::string maildir;
    };
    const std::vector<route> routes = {
        {"mary-jane@example.com", mary_jane},
        {"MARY-JANE@Example.COM", mary_jane},
        {"mary-jane-x@example.com", mary}, // cut at the first delimiter: mary's, no folder "jane-x"
        {"mary-work@example.com", mary + "/.work"},
        {"Mary-Work@example.com", mary + "/.Work"}, // the detail names folders as sent
        {"Joe@tmpl.example", dir / "t/joe"},
        {"joe-work@tmpl.example", dir / "t/joe"},
        {"Mary-Jane@tmpl.example", dir / "t/mary"}, // explicit entries are per domain
    };
    for (const route &r : routes) {
        SCOPED_TRACE(r.rcpt);
        std::string out = session(HEAD + "RCPT TO:<" + r.rcpt + ">\r\nDATA\r\nx\r\n.\r\nQUIT\r\n",
                                  {"--detail-delimiter", "-"});
        EXPECT_EQ(reply_codes(out),
                  (codes{"220", "250", "250 2.1.0", "250 2.1.5", "354", "250 2.0.0", "221 2.0.0"}))
            << out;
        // "Mary-Work" names no existing folder (".Work"): mary's inbox takes it.
        std::string md = r.maildir == mary + "/.Work" ? mary : r.maildir;
        EXPECT_EQ(messages_of(md), codes{stored(r.rcpt, "x\n")});
        for (const std::string &name : list_dir(md + "/new"))
            unlink((md + "/new/" + name).c_str());
    }
    EXPECT_FALSE(exists(dir / "t/Joe"));
}

// The trash is never counted, so a detail never reaches it: bob+Trash@ is held to bob's quota.
TEST_F(lmtp_session_test, a_detail_naming_the_trash_delivers_into_the_maildir_under_its_quota)
{
    std::string tight = dir / "tight";
    make_maildir(tight);
    make_maildir(tight + "/.Trash");
    write_file(tight + "/.Trash/maildirfolder", "");
    write_file(map, "bob@example.org " + tight + " 1000S,2C\n");
    give_to_server(dir.path);
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        std::string out = session(HEAD + "RCPT TO:<bob+Trash@example.org>\r\nDATA\r\n" +
                                  std::string(100, 'x') + "\r\n.\r\nQUIT\r\n");
        codes got = reply_codes(out);
        bool refused = std::find(got.begin(), got.end(), "552 5.2.2") != got.end();
        EXPECT_EQ(refused, i >= 2) << out;
        EXPECT_EQ(list_dir(tight + "/new").size(), static_cast<size_t>(i < 2 ? i + 1 : 2));
    }
    EXPECT_EQ(list_dir(tight + "/.Trash/new"), codes{});
    EXPECT_EQ(list_dir(tight + "/.Trash/cur"), codes{});
}

// A client that pipelines commands without end (here 32 MB of NOOP lines of about 1 KB, which
// never end where a read of the server ends) costs the server no more memory than a line and a
// read: its peak resident size after the first 2 MB grows by less than 8 MB over the rest.
TEST_F(lmtp_session_test, pipelined_commands_without_end_hold_bounded_memory)
{
    const std::string one = "NOOP " + std::string(1000, 'n') + "\r\n";
    const std::string ok = "250 2.0.0 Ok\r\n";
    const size_t count = (32u << 20) / one.size(), warm = (2u << 20) / one.size();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    pid_t pid = spawn({"--map", map}, sv[1], -1, log);
    close(sv[1]);
    std::string input;
    for (size_t i = 0; i < count; ++i)
        input += one;
    // In one piece, so that the socket splits it anywhere in a line.
    std::thread writer([&] { write_all(sv[0], input.data(), input.size()); });
    // The greeting's line, then a reply to each line.
    std::string replies;
    auto answered = [&] {
        size_t end = replies.find("\r\n");
        return end == std::string::npos ? 0 : (replies.size() - end - 2) / ok.size();
    };
    char buf[65536];
    long first_peak = -1;
    while (answered() < count) {
        ssize_t n = read(sv[0], buf, sizeof buf);
        if (n <= 0)
            break;
        replies.append(buf, static_cast<size_t>(n));
        if (first_peak < 0 && answered() >= warm)
            first_peak = peak_kb(pid);
    }
    long last_peak = peak_kb(pid); // the server still runs: the client has not ended
    writer.join();
    shutdown(sv[0], SHUT_WR);
    close(sv[0]);
    wait_status(pid);
    std::string all_ok;
    for (size_t i = 0; i < count; ++i)
        all_ok += ok;
    size_t end = replies.find("\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(replies.substr(end + 2) == all_ok) << "replies of " << replies.size() << " bytes";
    EXPECT_GT(first_peak, 0);
    EXPECT_GT(last_peak, 0);
#if !defined(__SANITIZE_ADDRESS__) // the sanitizer's quarantine keeps every freed line a while
    EXPECT_LT(last_peak - first_peak, 8 * 1024) << "kB, from " << first_peak;
#endif
}

TEST_F(lmtp_session_test, a_client_gone_or_silent_in_data_leaves_nothing)
{
    std::string out =
        session(HEAD + "RCPT TO:<bob@example.org>\r\nDATA\r\nSubject: cut\r\n\r\npart");
    EXPECT_EQ(reply_codes(out).back(), "354") << out;

    // Silent: the idle timeout closes the session with 421.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    pid_t pid = spawn({"--map", map, "--timeout", "1"}, sv[1], -1, log);
    close(sv[1]);
    out = converse(sv[0], HEAD + "RCPT TO:<bob@example.org>\r\nDATA\r\nSubject: cut\r\n", false);
    close(sv[0]);
    EXPECT_EQ(wait_status(pid), 1);
    EXPECT_EQ(reply_codes(out).back(), "421 4.4.2") << out;
    EXPECT_EQ(list_dir(bob + "/new"), codes{});
    EXPECT_EQ(list_dir(bob + "/tmp"), codes{});
}

TEST_F(lmtp_session_test, an_unreadable_map_answers_421_and_a_bad_command_line_64)
{
    int status = 0;
    unlink(map.c_str());
    // The map is read at start too: the command refuses to start without it.
    session("LHLO c\r\n", {}, &status);
    EXPECT_EQ(status, LMTPD_NO_MAP);
    session("", {"--bogus"}, &status);
    EXPECT_EQ(status, LMTPD_USAGE);
    session("", {"-w", "101"}, &status);
    EXPECT_EQ(status, LMTPD_USAGE);
}

// A map that was readable at start and is gone (or unreadable) when a connection comes: the
// session answers 421 with the host's name and ends, and the log line says why; the listener
// goes on and serves the next connection once the map is back.
TEST_F(lmtp_session_test, a_map_gone_after_start_answers_421_to_each_connection_until_it_is_back)
{
    std::string path = dir / "gone.sock";
    pid_t pid = spawn({"--map", map, "--listen", "unix:" + path}, -1, -1, log);
    int probe = connect_when_listening(path);
    ASSERT_GE(probe, 0) << "no listener at " << path;
    close(probe);
    std::string kept = read_file(map);
    ASSERT_EQ(unlink(map.c_str()), 0);
    int fd = unix_connect(path);
    ASSERT_GE(fd, 0);
    std::string out = converse(fd, "LHLO c\r\nQUIT\r\n");
    close(fd);
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(out, "421 4.3.0 " + std::string(host) + " Error: recipient map unavailable\r\n");
    EXPECT_NE(read_file(log).find("421 4.3.0 recipient map unavailable: " + map), std::string::npos)
        << read_file(log);
    write_file(map, kept);
    give_to_server(map);
    fd = unix_connect(path);
    ASSERT_GE(fd, 0);
    expect_served(fd);
    EXPECT_EQ(stop_listener(pid), 0);
}

// --help and --version answer on standard output with status 0, before the root check and
// without a map, whatever else the command line holds; an unknown option still ends with 64.
TEST(lmtpd_command, help_and_version_print_and_exit_0)
{
    struct help_case {
        std::vector<std::string> args;
        int status;
        std::string out; // a pattern for all of standard output
    };
    const std::string help = "Usage: maildir-lmtpd --map FILE [^]*  -h, --help [^]*";
    const std::string version = "maildir-lmtpd [0-9]+\\.[0-9]+\\.[0-9]+\n";
    const std::vector<help_case> cases = {
        {{"--help"}, 0, help},
        {{"-h"}, 0, help},
        {{"--map", "/nonexistent", "--help"}, 0, help},
        {{"--version"}, 0, version},
        {{"-V", "--bogus"}, 0, version},
        {{"--bogus", "--help"}, LMTPD_USAGE, ""},
        {{"--map"}, LMTPD_USAGE, ""},
    };
    for (const help_case &c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        temp_dir dir;
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        pid_t pid = spawn(c.args, sv[1], -1, dir / "log", false);
        close(sv[1]);
        std::string out = converse(sv[0], "");
        close(sv[0]);
        EXPECT_EQ(wait_status(pid), c.status) << read_file(dir / "log");
        EXPECT_TRUE(std::regex_match(out, std::regex(c.out))) << out;
        if (c.status == 0) {
            EXPECT_EQ(read_file(dir / "log"), "");
        }
    }
}

TEST(lmtpd_command, refuses_to_run_as_root)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    temp_dir dir;
    write_file(dir / "map", "");
    pid_t pid = spawn({"--map", dir / "map"}, -1, -1, dir / "log", false);
    EXPECT_EQ(wait_status(pid), LMTPD_AS_ROOT);
    EXPECT_NE(read_file(dir / "log").find("refusing to run as root"), std::string::npos);
}

// The listener: worker processes that serve its connections, the map re-read for each, and SIGTERM
// letting a running session finish; once on a socket of its own and once on one passed as systemd
// passes it.
TEST_F(lmtp_session_test, listener_serves_connections_rereads_the_map_and_stops_on_sigterm)
{
    for (bool inherited : {false, true}) {
        SCOPED_TRACE(inherited ? "socket from LISTEN_FDS" : "--listen unix:");
        std::string path = dir / (inherited ? "passed.sock" : "own.sock");
        pid_t pid = start_unix_listener({"--map", map}, path, inherited, log);
        ASSERT_GT(pid, 0);
        int first = connect_when_listening(path);
        ASSERT_GE(first, 0) << "no listener at " << path;
        const std::string rcpt = inherited ? "new2@example.org" : "new1@example.org";
        const std::string md = dir.path + (inherited ? "/new2" : "/new1");
        std::string out = converse(first, HEAD + "RCPT TO:<" + rcpt + ">\r\nQUIT\r\n");
        close(first);
        EXPECT_EQ(reply_codes(out)[3], "550 5.1.1") << out;

        // An edit of the map counts from the next connection on.
        write_file(map, read_file(map) + rcpt + " " + md + "\n");
        int second = unix_connect(path);
        ASSERT_GE(second, 0);
        EXPECT_EQ(reply_codes(read_until_reply(second, "220")), codes{"220"});
        ASSERT_EQ(write(second, HEAD.data(), HEAD.size()), static_cast<ssize_t>(HEAD.size()));
        read_until_reply(second, "250 2.1.0");
        // SIGTERM while the session is open: it goes on to its end, then the listener exits.
        kill(pid, SIGTERM);
        out = converse(second, "RCPT TO:<" + rcpt + ">\r\nDATA\r\nhi\r\n.\r\nQUIT\r\n");
        close(second);
        EXPECT_EQ(reply_codes(out), (codes{"250 2.1.5", "354", "250 2.0.0", "221 2.0.0"})) << out;
        EXPECT_EQ(wait_status(pid), 0);
        EXPECT_EQ(messages_of(md).size(), 1u);
        EXPECT_LT(unix_connect(path), 0) << "still accepting after SIGTERM";
    }
}

TEST_F(lmtp_session_test, listener_on_ipv4_loopback_delivers_a_message)
{
    int port = free_port("127.0.0.1");
    ASSERT_GT(port, 0);
    deliver_over_tcp("127.0.0.1", port, "inet:127.0.0.1:" + std::to_string(port));
}

TEST_F(lmtp_session_test, listener_on_ipv6_loopback_delivers_a_message)
{
    int port = free_port("::1");
    if (port < 0)
        GTEST_SKIP() << "::1 cannot be bound on this machine (no IPv6 loopback)";
    deliver_over_tcp("::1", port, "inet:[::1]:" + std::to_string(port));
}

// An address the listener cannot use ends the command at start, with 71 and the reason.
TEST_F(lmtp_session_test, an_inet_address_that_cannot_be_listened_on_fails_at_start)
{
    int busy = inet_bind("127.0.0.1", 0, true);
    ASSERT_GE(busy, 0);
    const std::string in_use = "inet:127.0.0.1:" + std::to_string(bound_port(busy));
    const struct {
        std::string listen;
        std::string message;
    } cases[] = {
        {"inet:nohost", "inet:nohost: Invalid argument"},
        {"inet:127.0.0.1:", "inet:127.0.0.1:: Invalid argument"},
        // Addresses are numeric: a host name is not looked up.
        {"inet:localhost:2525", "inet:localhost:2525: Name or service not known"},
        {"inet:127.0.0.1:99999", "inet:127.0.0.1:99999: the port is not a number from 1 to 65535"},
        {"inet:127.0.0.1:0", "inet:127.0.0.1:0: the port is not a number from 1 to 65535"},
        {"inet:127.0.0.1:smtp", "inet:127.0.0.1:smtp: the port is not a number from 1 to 65535"},
        {"inet:127.0.0.1:-25", "inet:127.0.0.1:-25: the port is not a number from 1 to 65535"},
        {in_use, in_use + ": Address already in use"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.listen);
        unlink(log.c_str());
        pid_t pid = spawn({"--map", map, "--listen", c.listen}, -1, -1, log);
        EXPECT_EQ(status_within_10_s(pid), LMTPD_OS_ERROR);
        EXPECT_EQ(read_file(log), "maildir-lmtpd: " + c.message + "\n");
    }
    close(busy);
}

// A socket unit that passes two sockets (a drop-in's address added to the unit's own) ends the
// command at start with 71, rather than leaving the second taking connections no one answers.
TEST_F(lmtp_session_test, more_than_one_passed_socket_fails_at_start)
{
    int first = unix_listen(dir / "passed.sock");
    ASSERT_GE(first, 0);
    child_options opt;
    opt.passed_fd = first;
    opt.env = {"LISTEN_FDS=2"};
    opt.err_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (geteuid() == 0) {
        opt.uid = SERVER_UID;
        opt.gid = SERVER_GID;
    }
    pid_t pid = start_child({MAILDIR_LMTPD_PATH, "--map", map}, opt);
    close(opt.err_fd);
    close(first);
    EXPECT_EQ(status_within_10_s(pid), LMTPD_OS_ERROR);
    EXPECT_NE(read_file(log).find("2 sockets passed (LISTEN_FDS)"), std::string::npos)
        << read_file(log);
}

// systemd with Accept=yes passes the connection it accepted, not a listener: the command serves
// that one session on it and exits.
TEST_F(lmtp_session_test, a_connection_passed_by_systemd_is_served_once)
{
    int lfd = inet_bind("127.0.0.1", 0, true);
    ASSERT_GE(lfd, 0);
    int client = inet_connect("127.0.0.1", bound_port(lfd));
    ASSERT_GE(client, 0);
    int accepted = accept(lfd, nullptr, nullptr); // kept across exec: it becomes descriptor 3
    close(lfd);
    ASSERT_GE(accepted, 0);
    pid_t pid = spawn({"--map", map}, -1, accepted, log);
    close(accepted);
    std::string out =
        converse(client, HEAD + "RCPT TO:<bob@example.org>\r\nDATA\r\nhi\r\n.\r\nQUIT\r\n");
    close(client);
    EXPECT_EQ(reply_codes(out),
              (codes{"220", "250", "250 2.1.0", "250 2.1.5", "354", "250 2.0.0", "221 2.0.0"}))
        << out;
    EXPECT_EQ(status_within_10_s(pid), 0);
    EXPECT_EQ(messages_of(bob), codes{stored("bob@example.org", "hi\n")});
}

// With --max-children 1 a second connection is not served while the first session runs: no
// greeting comes on it (a correct server never sends one, so the wait cannot fail it), and it is
// served once the first session has ended.
TEST_F(lmtp_session_test, listener_serves_no_more_sessions_at_once_than_its_bound)
{
    std::string path = dir / "bound.sock";
    pid_t pid =
        spawn({"--map", map, "--listen", "unix:" + path, "--max-children", "1"}, -1, -1, log);
    int first = connect_when_listening(path);
    ASSERT_GE(first, 0) << "no listener at " << path;
    EXPECT_EQ(reply_codes(read_until_reply(first, "220")), codes{"220"});
    int second = unix_connect(path);
    ASSERT_GE(second, 0);
    struct pollfd p = {second, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 500), 0) << "a second session was served beside the first";
    converse(first, "QUIT\r\n");
    close(first);
    expect_served(second);
    EXPECT_EQ(stop_listener(pid), 0);
}

// Connects to path and pipelines commands (NOOPs unless told) without ever reading a reply,
// until the server takes no more for half a second (it is blocked writing replies the client
// does not take). Returns the connection, left open.
int stalled_client(const std::string &path, size_t *sent, const std::string &command = "NOOP\r\n")
{
    int fd = connect_when_listening(path);
    if (fd < 0)
        return -1;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string noops;
    for (int i = 0; i < 1000; ++i)
        noops += command;
    *sent = 0;
    for (;;) {
        struct pollfd p = {fd, POLLOUT, 0};
        if (poll(&p, 1, 500) <= 0 || *sent >= 4000000)
            return fd;
        ssize_t n = write(fd, noops.data(), noops.size());
        if (n > 0)
            *sent += static_cast<size_t>(n);
    }
}

double seconds_since(const timespec &start)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) +
           static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

// A client that stops taking its replies, or takes them only slowly, loses its session after
// --timeout: with one worker, the next client is greeted within the timeout, and SIGTERM stops
// the listener within it too.
TEST_F(lmtp_session_test, a_client_that_takes_no_replies_loses_its_session_within_the_timeout)
{
    // The time beyond the timeout that the server may take to drop the session and greet the
    // next client. A sanitizer build parses each of the pipelined commands several times slower
    // before it starts to write their replies, and on a machine of two busy processors that
    // took 4.5 s once.
#if defined(__SANITIZE_ADDRESS__)
    const double slack = 9.0;
#else
    const double slack = 3.0;
#endif
    std::string path = dir / "stall.sock";
    pid_t pid =
        spawn({"--map", map, "--listen", "unix:" + path, "--max-children", "1", "--timeout", "3"},
              -1, -1, log);
    size_t sent = 0;
    int stalled = stalled_client(path, &sent);
    ASSERT_GE(stalled, 0) << "no listener at " << path;
    ASSERT_LT(sent, 4000000u) << "the server took every NOOP though no reply was read";
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int second = unix_connect(path);
    ASSERT_GE(second, 0);
    struct timeval limit = {15, 0};
    setsockopt(second, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    EXPECT_EQ(reply_codes(read_until_reply(second, "220")), codes{"220"});
    EXPECT_LT(seconds_since(start), 3 + slack) << "the second client waited past the timeout";
    std::string out = converse(second, HEAD + "RCPT TO:<bob@example.org>\r\nQUIT\r\n");
    EXPECT_EQ(reply_codes(out), (codes{"250", "250 2.1.0", "250 2.1.5", "221 2.0.0"})) << out;
    close(second);
    close(stalled);

    // A client that takes a little of its replies now and then loses its session all the same:
    // the timeout bounds the writing of the replies waiting for it, not each wait for room. Its
    // one-byte unknown commands each wait for a 40-byte reply, more than it reads in 10 s.
    stalled = stalled_client(path, &sent, "X\r\n");
    ASSERT_GE(stalled, 0);
    clock_gettime(CLOCK_MONOTONIC, &start);
    std::atomic<bool> dripping = true;
    std::thread drip([&] {
        char buf[32768];
        while (dripping) {
            usleep(250000);
            struct pollfd p = {stalled, POLLIN, 0};
            if (poll(&p, 1, 0) == 1 && read(stalled, buf, sizeof buf) == 0)
                break;
        }
    });
    second = unix_connect(path);
    ASSERT_GE(second, 0);
    setsockopt(second, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    EXPECT_EQ(reply_codes(read_until_reply(second, "220")), codes{"220"});
    EXPECT_LT(seconds_since(start), 3 + slack) << "a client reading slowly held the worker";
    dripping = false;
    drip.join();
    close(second);
    close(stalled);

    stalled = stalled_client(path, &sent);
    ASSERT_GE(stalled, 0);
    clock_gettime(CLOCK_MONOTONIC, &start);
    kill(pid, SIGTERM);
    EXPECT_EQ(status_within_10_s(pid), 0);
    EXPECT_LT(seconds_since(start), 3 + slack) << "SIGTERM waited past the timeout";
    close(stalled);
}

// A worker serves one connection after another: with --max-children 1 the log lines of three
// sessions come from one process, not the listener's. A worker that dies is replaced for the
// next connection.
TEST_F(lmtp_session_test, listener_workers_serve_connections_in_turn_and_are_replaced)
{
    std::string path = dir / "pool.sock";
    pid_t pid =
        spawn({"--map", map, "--listen", "unix:" + path, "--max-children", "1"}, -1, -1, log);
    auto refused = [&](const std::string &rcpt) {
        int fd = connect_when_listening(path);
        if (fd < 0)
            return std::string("no listener");
        std::string out = converse(fd, HEAD + "RCPT TO:<" + rcpt + ">\r\nQUIT\r\n");
        close(fd);
        return reply_codes(out).size() > 3 ? reply_codes(out)[3] : out;
    };
    // The process id of each log line, in order.
    auto logged_pids = [&] {
        std::vector<std::string> pids;
        std::string text = read_file(log);
        std::regex line(R"(maildir-lmtpd\[(\d+)\]: to=<)");
        for (std::sregex_iterator m(text.begin(), text.end(), line), end; m != end; ++m)
            pids.push_back((*m)[1]);
        return pids;
    };
    for (const char *rcpt : {"one@example.org", "two@example.org", "three@example.org"})
        EXPECT_EQ(refused(rcpt), "550 5.1.1") << rcpt;
    std::vector<std::string> pids = logged_pids();
    ASSERT_EQ(pids.size(), 3u);
    EXPECT_EQ(pids[1], pids[0]);
    EXPECT_EQ(pids[2], pids[0]);
    EXPECT_NE(pids[0], std::to_string(pid));

    kill(static_cast<pid_t>(std::stol(pids[0])), SIGKILL);
    EXPECT_EQ(refused("four@example.org"), "550 5.1.1");
    pids = logged_pids();
    ASSERT_EQ(pids.size(), 4u);
    EXPECT_NE(pids[3], pids[0]);
    EXPECT_EQ(stop_listener(pid), 0);
}

// SIGTERM to the listener and its worker at once (as a service manager stops a whole group):
// the open session goes on to its end, and the connection that waits behind it is not taken up.
TEST_F(lmtp_session_test, a_stop_of_the_whole_group_finishes_the_session_and_takes_no_more)
{
    std::string path = dir / "stop.sock";
    pid_t pid =
        spawn({"--map", map, "--listen", "unix:" + path, "--max-children", "1"}, -1, -1, log);
    int first = connect_when_listening(path);
    ASSERT_GE(first, 0) << "no listener at " << path;
    std::string head = HEAD + "RCPT TO:<nobody@example.org>\r\n";
    ASSERT_EQ(write(first, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    read_until_reply(first, "550");
    std::smatch m;
    std::string text = read_file(log);
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(maildir-lmtpd\[(\d+)\]: to=<)")));
    pid_t worker = static_cast<pid_t>(std::stol(m[1]));
    int waiting = unix_connect(path);
    ASSERT_GE(waiting, 0);
    kill(pid, SIGTERM);
    kill(worker, SIGTERM);
    std::string out = converse(first, "RCPT TO:<bob@example.org>\r\nDATA\r\nhi\r\n.\r\nQUIT\r\n");
    close(first);
    EXPECT_EQ(reply_codes(out), (codes{"250 2.1.5", "354", "250 2.0.0", "221 2.0.0"})) << out;
    // The waiting connection ends unserved once the group is gone (a greeting would come first).
    struct pollfd p = {waiting, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 30000), 1);
    char c;
    EXPECT_LE(read(waiting, &c, 1), 0) << "the waiting connection was served after the stop";
    close(waiting);
    EXPECT_EQ(wait_status(pid), 0);
    EXPECT_EQ(messages_of(bob).size(), 1u);
}

// -w: a delivery that brings the quota to the percentage is followed by the over-quota warning
// in the same maildir. The template's fixed path is given a private /etc (as root, unshare).
TEST_F(lmtp_session_test, dash_w_sends_the_over_quota_warning_after_a_delivery)
{
    const std::string unshare = "/usr/bin/unshare";
    if (geteuid() != 0 || access(unshare.c_str(), X_OK) != 0)
        GTEST_SKIP() << "needs root and unshare for a private /etc holding the template";
    const std::string text = "Subject: Your mailbox is nearly full\n\nPlease clean up.\n";
    write_file(dir / "template", text);
    chmod((dir / "template").c_str(), 0644);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // The server's user is taken inside the namespace, after the template is in place.
    pid_t pid = spawn({"--map", map, "-w", "10"}, sv[1], -1, log, false, RLIM_INFINITY,
                      {unshare, "-m", "sh", WITH_TEMPLATE_PATH, dir / "overlay", dir / "template",
                       "setpriv", "--reuid=" + std::to_string(SERVER_UID),
                       "--regid=" + std::to_string(SERVER_GID), "--clear-groups"});
    close(sv[1]);
    // The warning counts the message it follows: the first delivery, into an empty maildir,
    // brings the quota to about 40 percent and is followed by the warning.
    std::string out = converse(sv[0], HEAD + "RCPT TO:<small@example.org>\r\nDATA\r\n" +
                                          std::string(60, 'w') + "\r\n.\r\nQUIT\r\n");
    close(sv[0]);
    EXPECT_EQ(wait_status(pid), 0);
    EXPECT_EQ(reply_codes(out),
              (codes{"220", "250", "250 2.1.0", "250 2.1.5", "354", "250 2.0.0", "221 2.0.0"}))
        << out;
    std::vector<std::string> warnings;
    for (const std::string &name : list_dir(small + "/new"))
        if (name.find("_warn.") != std::string::npos)
            warnings.push_back(read_file(small + "/new/" + name));
    ASSERT_EQ(warnings.size(), 1u) << read_file(log);
    EXPECT_EQ(warnings[0].substr(0, 6), "Date: ");
    EXPECT_EQ(warnings[0].substr(warnings[0].size() - text.size()), text);
}
