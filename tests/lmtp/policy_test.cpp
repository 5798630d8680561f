// Black-box tests of maildir-lmtpd --policy: policy requests over a socket, pipelined and one by
// one, each checked by its action; the bounds of a request, a connection ended inside one, the
// timeout, the log lines, the listeners, and that no query changes anything in a maildir.
#include "lmtp/lmtp_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <thread>

using namespace lmtp_test;

namespace {

// A request as Postfix's smtpd sends it at RCPT, with the attributes given.
std::string request(const std::string &state, const std::string &recipient,
                    const std::string &extra = "")
{
    return "request=smtpd_access_policy\nprotocol_state=" + state +
           "\nprotocol_name=ESMTP\nclient_address=192.0.2.7\nsender=alice@sender.example\n" +
           (recipient == "<none>" ? "" : "recipient=" + recipient + "\n") + extra +
           "queue_id=\ninstance=1a2b.5e6f.0\n\n";
}

const std::string DUNNO = "action=DUNNO\n\n";

std::string refused(const std::string &rcpt, const std::string &code = "552 5.2.2")
{
    return "action=" + code + " <" + rcpt + ">: Mailbox full\n\n";
}

struct policy_case {
    const char *what;
    std::string request;
    std::string action;
};

// The bytes and modification time of a file, or "absent".
std::string fingerprint(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return "absent";
    return read_file(path) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
}

struct policy_test : server_dir_test {
    std::vector<std::string> maildirs;

    // A maildir with the given maildirsize ("" for none).
    std::string maildir(const std::string &name, const std::string &maildirsize)
    {
        std::string md = dir / name;
        make_maildir(md);
        if (!maildirsize.empty())
            write_file(md + "/maildirsize", maildirsize);
        maildirs.push_back(md);
        return md;
    }

    void SetUp() override
    {
        // The server closes a connection whose request is too large while the test still writes.
        signal(SIGPIPE, SIG_IGN);
        std::string full = maildir("full", "1000S\n" + usage_line(1200, 3));
        make_maildir(full + "/.Work");
        write_file(full + "/.Work/maildirfolder", "");
        maildirs.push_back(full + "/.Work");
        std::string room = maildir("room", "1000S,10C\n" + usage_line(600, 3));
        // Over the limits, but only a rebuild could confirm it: two usage lines, or one that old.
        std::string lines = maildir("lines", "1000S\n" + usage_line(600, 1) + usage_line(600, 1));
        std::string stale = maildir("stale", "1000S\n" + usage_line(1200, 3));
        set_age(stale + "/maildirsize", 1000);
        std::string fresh = maildir("fresh", "");
        std::string counted = maildir("counted", "100000S,3C\n" + usage_line(300, 3));
        mkdir((dir / "t").c_str(), 0755);
        maildir("t/carol", "1000S\n" + usage_line(1000, 3));
        write_file(map, "full@example.org " + full +
                            "\n"
                            "room@example.org " +
                            room +
                            "\n"
                            "lines@example.org " +
                            lines +
                            "\n"
                            "stale@example.org " +
                            stale +
                            "\n"
                            "fresh@example.org " +
                            fresh +
                            " 1S\n"
                            // The map's quota string stands above the stored limits.
                            "counted@example.org " +
                            counted +
                            " 100000S,10C\n"
                            "@tmpl.example " +
                            dir.path + "/t/%u\n");
        give_to_server(dir.path);
    }

    std::map<std::string, std::string> fingerprints()
    {
        std::map<std::string, std::string> all;
        for (const std::string &md : maildirs) {
            all[md + "/maildirsize"] = fingerprint(md + "/maildirsize");
            for (const char *sub : {"/new", "/cur", "/tmp"})
                for (const std::string &name : list_dir(md + sub))
                    all[md + sub + "/" + name] = fingerprint(md + sub + "/" + name);
        }
        return all;
    }

    // Starts the policy server on a socket pair; returns the test's end.
    server start(std::vector<std::string> extra = {})
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        std::vector<std::string> args = {"--policy", "--map", map, "--detail-delimiter", "+"};
        args.insert(args.end(), extra.begin(), extra.end());
        server s;
        s.pid = spawn(args, sv[1], -1, log);
        close(sv[1]);
        s.fd = sv[0];
        return s;
    }

    // Sends input at once and reads until the server closes; *status its exit status.
    std::string converse_all(const std::string &input, int *status,
                             std::vector<std::string> extra = {})
    {
        server s = start(extra);
        std::string out = converse(s.fd, input);
        close(s.fd);
        *status = wait_status(s.pid);
        return out;
    }
};

// Reads one action (up to its empty line) from fd.
std::string read_action(int fd)
{
    std::string got;
    char c;
    while (got.size() < 2 || got.compare(got.size() - 2, 2, "\n\n") != 0) {
        if (read(fd, &c, 1) != 1)
            break;
        got += c;
    }
    return got;
}

} // namespace

TEST_F(policy_test, each_request_gets_its_action_pipelined_or_one_by_one_and_nothing_changes)
{
    const std::string long_value(30000, 'v');
    const std::vector<policy_case> cases = {
        {"full mailbox", request("RCPT", "full@example.org"), refused("full@example.org")},
        {"room, no size: the smallest message", request("RCPT", "room@example.org"), DUNNO},
        {"room for the size", request("RCPT", "room@example.org", "size=300\n"), DUNNO},
        {"size 0 is no size", request("RCPT", "room@example.org", "size=0\n"), DUNNO},
        {"no room for the size", request("RCPT", "room@example.org", "size=400\n"),
         refused("room@example.org")},
        {"state in lower case", request("rcpt", "full@example.org"), refused("full@example.org")},
        {"case of the address", request("RCPT", "Full@EXAMPLE.org"), refused("Full@EXAMPLE.org")},
        {"a detail naming a folder", request("RCPT", "full+Work@example.org"),
         refused("full+Work@example.org")},
        {"a detail naming nothing", request("RCPT", "full+x@example.org"),
         refused("full+x@example.org")},
        {"a template, in another case", request("RCPT", "Carol@tmpl.example"),
         refused("Carol@tmpl.example")},
        {"a template with no maildir yet", request("RCPT", "dave@tmpl.example"), DUNNO},
        {"the map's count limit replaces the stored one", request("RCPT", "counted@example.org"),
         DUNNO},
        {"over, but two usage lines", request("RCPT", "lines@example.org"), DUNNO},
        {"over, but a file 1000 s old", request("RCPT", "stale@example.org"), DUNNO},
        {"no maildirsize yet, a quota string of 1S", request("RCPT", "fresh@example.org"), DUNNO},
        {"unknown recipient", request("RCPT", "nobody@example.org"), DUNNO},
        {"unknown domain", request("RCPT", "full@elsewhere.example"), DUNNO},
        {"a name that would leave the maildir", request("RCPT", "../full@tmpl.example"), DUNNO},
        {"empty recipient", request("RCPT", ""), DUNNO},
        {"no recipient", request("RCPT", "<none>"), DUNNO},
        {"END-OF-MESSAGE with an empty recipient", request("END-OF-MESSAGE", ""), DUNNO},
        {"END-OF-MESSAGE for a full mailbox", request("END-OF-MESSAGE", "full@example.org"), DUNNO},
        {"DATA", request("DATA", "full@example.org"), DUNNO},
        {"no state", "recipient=full@example.org\n\n", DUNNO},
        {"a long unknown attribute before the size",
         request("RCPT", "room@example.org", "ccert_subject=" + long_value + "\nsize=400\n"),
         refused("room@example.org")},
        {"CRLF line ends", "protocol_state=RCPT\r\nrecipient=full@example.org\r\n\r\n",
         refused("full@example.org")},
        {"a line without =", "protocol_state=RCPT\nnonsense\nrecipient=full@example.org\n\n",
         refused("full@example.org")},
    };
    std::map<std::string, std::string> before = fingerprints();
    std::string all, want;
    for (const policy_case &c : cases) {
        all += c.request;
        want += c.action;
    }
    int status = 0;
    EXPECT_EQ(converse_all(all, &status), want);
    EXPECT_EQ(status, 0);

    server s = start();
    for (const policy_case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(write(s.fd, c.request.data(), c.request.size()),
                  static_cast<ssize_t>(c.request.size()));
        EXPECT_EQ(read_action(s.fd), c.action);
    }
    shutdown(s.fd, SHUT_WR);
    EXPECT_EQ(slurp_fd(s.fd), "");
    close(s.fd);
    EXPECT_EQ(wait_status(s.pid), 0);

    EXPECT_EQ(fingerprints(), before);
    EXPECT_FALSE(exists(dir / "t/dave"));
    // One log line per refusal (two runs of the table) and per malformed request.
    std::string logged = read_file(log);
    const std::string full_line =
        "to=<full@example.org> maildir=" + dir / "full" +
        " size=0 result=policy 552 5.2.2 <full@example.org>: Mailbox full";
    size_t lines = 0;
    for (size_t at = logged.find(full_line); at != std::string::npos;
         at = logged.find(full_line, at + 1))
        ++lines;
    EXPECT_EQ(lines, 8u) << logged; // full, lower-case state, CRLF, no "=", twice each
    EXPECT_NE(logged.find("to=<room@example.org> maildir=" + dir / "room" +
                          " size=400 result=policy 552"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("malformed request"), std::string::npos) << logged;
}

TEST_F(policy_test, quota_tempfail_refuses_with_452)
{
    int status = 0;
    EXPECT_EQ(
        converse_all(request("RCPT", "full@example.org") + request("RCPT", "room@example.org"),
                     &status, {"--quota-tempfail"}),
        refused("full@example.org", "452 4.2.2") + DUNNO);
    EXPECT_EQ(status, 0);
}

// A request past its bounds, or cut off, ends the connection after the actions of the requests
// before it, with a log line, and gets no action of its own.
TEST_F(policy_test, a_request_beyond_its_bounds_or_cut_off_ends_the_connection)
{
    std::string many;
    for (int i = 0; i <= POLICY_MAX_ATTRIBUTES; ++i)
        many += "x" + std::to_string(i) + "=y\n";
    // Each case follows a request that is answered; the bound cases are followed by another
    // that never is.
    const std::string next = request("RCPT", "full@example.org");
    const std::vector<policy_case> cases = {
        {"101 attributes", many + "protocol_state=RCPT\nrecipient=full@example.org\n\n" + next,
         "request beyond"},
        {"one attribute of 64 KB",
         "protocol_state=RCPT\nx=" + std::string(POLICY_MAX_REQUEST, 'v') + "\n\n" + next,
         "request beyond"},
        {"64 KB without a line end", std::string(POLICY_MAX_REQUEST + 10, 'v') + "\n\n" + next,
         "request beyond"},
        {"closed inside a request", "protocol_state=RCPT\nrecipient=full@example.org\n",
         "connection ended inside a request"},
    };
    for (const policy_case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(log.c_str());
        int status = 0;
        EXPECT_EQ(converse_all(request("RCPT", "full@example.org") + c.request, &status),
                  refused("full@example.org"));
        EXPECT_EQ(status, 1);
        EXPECT_NE(read_file(log).find(c.action), std::string::npos) << read_file(log);
    }
    // A request of 100 attributes is served.
    std::string hundred;
    for (int i = 0; i < POLICY_MAX_ATTRIBUTES - 2; ++i)
        hundred += "x" + std::to_string(i) + "=y\n";
    int status = 0;
    EXPECT_EQ(
        converse_all(hundred + "protocol_state=RCPT\nrecipient=full@example.org\n\n", &status),
        refused("full@example.org"));
}

// A client that pipelines without end (here 32 MB of requests, each with an 8 KB attribute it
// does not know) costs the server no more memory than a request and a read: its peak resident
// size after the first 2 MB grows by less than 8 MB over the rest.
TEST_F(policy_test, pipelined_requests_without_end_hold_bounded_memory)
{
    const std::string one =
        request("RCPT", "room@example.org", "x=" + std::string(8192, 'v') + "\n");
    const size_t count = (32u << 20) / one.size(), warm = (2u << 20) / one.size();
    server s = start();
    std::thread writer([&] {
        for (size_t i = 0; i < count; ++i)
            if (write_all(s.fd, one.data(), one.size()) != 0)
                break;
    });
    std::string actions;
    char buf[65536];
    long first_peak = -1;
    while (actions.size() < count * DUNNO.size()) {
        ssize_t n = read(s.fd, buf, sizeof buf);
        if (n <= 0)
            break;
        actions.append(buf, static_cast<size_t>(n));
        if (first_peak < 0 && actions.size() >= warm * DUNNO.size())
            first_peak = peak_kb(s.pid);
    }
    writer.join();
    long last_peak = peak_kb(s.pid);
    shutdown(s.fd, SHUT_WR);
    close(s.fd);
    EXPECT_EQ(wait_status(s.pid), 0);
    std::string all_dunno;
    for (size_t i = 0; i < count; ++i)
        all_dunno += DUNNO;
    EXPECT_EQ(actions, all_dunno);
    EXPECT_GT(first_peak, 0);
    EXPECT_LT(last_peak - first_peak, 8 * 1024) << "kB, from " << first_peak;
}

// A client that falls silent between requests loses its connection after --timeout.
TEST_F(policy_test, a_silent_client_is_closed_after_the_timeout)
{
    server s = start({"--timeout", "1"});
    struct timeval limit = {10, 0}; // a server that never closes fails the test, not hangs it
    ASSERT_EQ(setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    std::string out = converse(s.fd, request("RCPT", "full@example.org"), false);
    close(s.fd);
    EXPECT_EQ(out, refused("full@example.org"));
    EXPECT_EQ(wait_status(s.pid), 1);
    EXPECT_NE(read_file(log).find("policy: timeout exceeded"), std::string::npos) << read_file(log);
}

// The listeners of the LMTP mode serve the policy mode too: its own socket, a listening socket
// systemd passes (two connections at once), and one connection systemd accepted.
TEST_F(policy_test, the_listeners_serve_policy_connections)
{
    std::string req = request("RCPT", "full@example.org");
    for (bool passed : {false, true}) {
        SCOPED_TRACE(passed ? "LISTEN_FDS" : "--listen");
        std::string path = dir / (passed ? "passed.sock" : "policy.sock");
        pid_t pid = start_unix_listener({"--policy", "--map", map}, path, passed, log);
        ASSERT_GT(pid, 0);
        int a = connect_when_listening(path);
        int b = connect_when_listening(path);
        ASSERT_GE(a, 0) << read_file(log);
        ASSERT_GE(b, 0) << read_file(log);
        ASSERT_EQ(write(a, req.data(), req.size()), static_cast<ssize_t>(req.size()));
        ASSERT_EQ(write(b, req.data(), req.size()), static_cast<ssize_t>(req.size()));
        EXPECT_EQ(read_action(b), refused("full@example.org"));
        EXPECT_EQ(read_action(a), refused("full@example.org"));
        close(a);
        close(b);
        // A map gone after the start: each request of a new connection is answered DUNNO.
        std::string kept = read_file(map);
        unlink(map.c_str());
        int c = connect_when_listening(path);
        ASSERT_GE(c, 0);
        EXPECT_EQ(converse(c, req + req), DUNNO + DUNNO);
        close(c);
        EXPECT_NE(read_file(log).find("recipient map unavailable"), std::string::npos);
        write_file(map, kept);
        EXPECT_EQ(stop_listener(pid), 0);
    }

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    int accepted = dup(sv[1]); // without close-on-exec: it becomes descriptor 3
    close(sv[1]);
    pid_t pid = spawn({"--policy", "--map", map}, -1, accepted, log);
    close(accepted);
    EXPECT_EQ(converse(sv[0], req), refused("full@example.org"));
    close(sv[0]);
    EXPECT_EQ(wait_status(pid), 0);
}

TEST_F(policy_test, an_unreadable_map_ends_the_command_at_start)
{
    unlink(map.c_str());
    int status = 0;
    EXPECT_EQ(converse_all(request("RCPT", "full@example.org"), &status), "");
    EXPECT_EQ(status, LMTPD_NO_MAP);
}
