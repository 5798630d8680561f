// The mail log: the mistakes maildir-deliver goes past (a quota string with a number that gives
// no limit, an over-quota warning that is due but has no template to read) reach syslog's mail
// facility once per delivery, naming the maildir; maildir-lmtpd --syslog sends its line of each
// recipient there. The command runs in a mount namespace of its own, where /dev holds the
// test's listening socket as /dev/log and /etc/brastel is empty.
#include "lmtp/lmtp_fixture.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

using namespace test_support;

namespace {

const std::string COMMAND = MAILDIR_DELIVER_PATH;
const char *const MAIL_WARNING = "<20>"; // LOG_MAIL | LOG_WARNING
const char *const MAIL_INFO = "<22>";    // LOG_MAIL | LOG_INFO
const char *const STRING_WARNING = "WARN: quota string '";
const char *const TEMPLATE_WARNING = "WARN: over-quota warning not sent: ";

// A datagram socket bound at dir/log, as syslogd listens on /dev/log.
struct log_listener {
    int fd = -1;
    explicit log_listener(const std::string &path)
    {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (fd < 0 || path.size() >= sizeof address.sun_path)
            throw std::runtime_error("log socket: " + errno_text(errno));
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            throw std::runtime_error("bind " + path + ": " + errno_text(errno));
    }
    ~log_listener() { close(fd); }
    log_listener(const log_listener &) = delete;
    log_listener &operator=(const log_listener &) = delete;

    // Every line received so far. The command has ended when this runs, so all it sent is queued.
    std::vector<std::string> take()
    {
        std::vector<std::string> lines;
        char buffer[4096];
        ssize_t got;
        while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0)
            lines.emplace_back(buffer, static_cast<size_t>(got));
        return lines;
    }
};

size_t occurrences(const std::string &text, const std::string &part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

struct mail_log : ::testing::Test {
    temp_dir dir;
    std::string md = dir / "Maildir";
    std::string dev = dir / "dev";
    std::string brastel = dir / "brastel";
    std::unique_ptr<log_listener> listener;

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for a mount namespace with a private /dev/log";
        if (access("/usr/bin/unshare", X_OK) != 0)
            GTEST_SKIP() << "needs unshare(1) from util-linux";
        make_maildir(md);
        mkdir(dev.c_str(), 0755);
        mkdir(brastel.c_str(), 0755);
        for (const char *node : {"null", "zero", "urandom"})
            write_file(dev + "/" + node, "");
        listener = std::make_unique<log_listener>(dev + "/log");
    }

    // Runs command (a program and its arguments) in a namespace where /dev/log is the
    // listener's socket and no template exists; the devices it may open are bound in from the
    // real /dev.
    run_result run_with_private_log(const std::vector<std::string> &command,
                                    const run_options &options)
    {
        std::string script = "set -e; mount --make-rprivate /;";
        for (const char *node : {"null", "zero", "urandom"})
            script += std::string(" mount --bind /dev/") + node + " " + dev + "/" + node + ";";
        script += " mount --bind " + dev + " /dev;";
        script += " if [ -d /etc/brastel ]; then mount --bind " + brastel + " /etc/brastel; fi;";
        script += " exec \"$@\"";
        std::vector<std::string> argv{"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, "sh"};
        argv.insert(argv.end(), command.begin(), command.end());
        return run_command(argv, options);
    }

    run_result deliver(const std::vector<std::string> &args, input_kind input)
    {
        std::vector<std::string> command{COMMAND};
        command.insert(command.end(), args.begin(), args.end());
        run_options options;
        options.input = input;
        options.input_data = "Subject: log test\n\nbody\n";
        return run_with_private_log(command, options);
    }
};

} // namespace

TEST_F(mail_log, a_quota_string_that_drops_a_number_is_logged_once_per_delivery)
{
    const struct {
        const char *quota_string;
        input_kind input;
        bool with_maildirsize;
        const char *dropped; // as the log line names it; null: nothing logged
        int status;
    } cases[] = {
        {"10000000S,1000c", input_kind::pipe, false, "1000c", 0},
        // The road of a known size used to parse the string twice when it created the file.
        {"10000000S,1000c", input_kind::file, false, "1000c", 0},
        {"10000000S,1000c", input_kind::file, true, "1000c", 0},
        // A limit of 7 bytes: the message is refused, and the log says why.
        {"1e7S", input_kind::pipe, false, "1e", 75},
        {"5 6000S 7", input_kind::file, true, "5, 7", 0},
        {"10000000S,1000C", input_kind::file, false, nullptr, 0},
        {"10000000S,1000C", input_kind::pipe, true, nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.quota_string) +
                     (c.input == input_kind::file ? ", file" : ", pipe") +
                     (c.with_maildirsize ? ", maildirsize" : ""));
        unlink((md + "/maildirsize").c_str());
        if (c.with_maildirsize)
            write_file(md + "/maildirsize", "20000000S,2000C\n" + usage_line(0, 0));
        run_result r = deliver({md, c.quota_string}, c.input);
        EXPECT_EQ(r.status, c.status) << r.err;
        std::vector<std::string> lines = listener->take();
        if (!c.dropped) {
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(lines.empty()) << lines.front();
            continue;
        }
        EXPECT_EQ(
            r.err.rfind(std::string(STRING_WARNING) + c.quota_string + "' not parseable\n", 0), 0u)
            << r.err;
        EXPECT_EQ(occurrences(r.err, STRING_WARNING), 1u) << r.err;
        ASSERT_EQ(lines.size(), 1u);
        const std::string &line = lines[0];
        EXPECT_EQ(line.rfind(MAIL_WARNING, 0), 0u) << line;
        EXPECT_NE(line.find(" maildir-deliver["), std::string::npos) << line;
        EXPECT_NE(line.find("]: maildir " + md + ": quota string '" + c.quota_string +
                            "' not parseable: " + c.dropped + " gave no limit"),
                  std::string::npos)
            << line;
    }
}

// The limits line stored in maildirsize is read for the same mistakes while it is in force: once
// per delivery on either road, on standard error as a quota string's and in the log naming
// maildirsize. A quota string of the delivery that gives limits replaces the line, so the stored
// line's mistakes are not told then.
TEST_F(mail_log, a_stored_limits_line_that_drops_a_number_is_told_once_per_delivery)
{
    const struct {
        const char *limits_line;
        const char *quota_string; // of the delivery; null: none
        input_kind input;
        const char *dropped; // as the log line names it; null: nothing told
    } cases[] = {
        {"1000000S,20", nullptr, input_kind::pipe, "20"},
        {"1000000S,20", nullptr, input_kind::file, "20"},
        {"1000s", nullptr, input_kind::file, "1000s"},
        {"1000s", nullptr, input_kind::pipe, "1000s"},
        {"1000000S,20", "2000000S", input_kind::file, nullptr},
        {"1000000S,20C", nullptr, input_kind::file, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.limits_line) + (c.quota_string ? " with a quota string" : "") +
                     (c.input == input_kind::file ? ", file" : ", pipe"));
        write_file(md + "/maildirsize", std::string(c.limits_line) + "\n" + usage_line(0, 0));
        std::vector<std::string> args{md};
        if (c.quota_string)
            args.push_back(c.quota_string);
        run_result r = deliver(args, c.input);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> lines = listener->take();
        if (!c.dropped) {
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(lines.empty()) << lines.front();
            continue;
        }
        EXPECT_EQ(r.err, std::string(STRING_WARNING) + c.limits_line + "' not parseable\n");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind(MAIL_WARNING, 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find("]: maildir " + md + ": quota string '" + c.limits_line +
                                "' not parseable in maildirsize: " + c.dropped + " gave no limit"),
                  std::string::npos)
            << lines[0];
    }
}

TEST_F(mail_log, a_due_warning_without_its_template_is_logged)
{
    const struct {
        const char *why;
        input_kind input;
        const char *quota_string; // the delivery's, which puts the maildir over 90 % or not
        bool fresh_marker;        // a warning went out less than a day ago
        int status;
        bool logged;
    } cases[] = {
        {"delivered, due", input_kind::pipe, "30C", false, 0, true},
        {"refused before the copy, due", input_kind::file, "1C", false, 77, true},
        {"refused after the copy: no warning on that road", input_kind::pipe, "1C", false, 75,
         false},
        {"delivered, below the percentage", input_kind::pipe, "100C", false, 0, false},
        {"delivered, a warning sent today", input_kind::file, "30C", true, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        remove_tree(md);
        make_maildir(md);
        write_file(md + "/new/1.M1P1.host,S=10", "0123456789");
        write_file(md + "/maildirsize", std::string(c.quota_string) + "\n" + usage_line(10, 1));
        if (c.fresh_marker)
            write_file(md + "/quotawarn", "X");
        run_result r = deliver({"-w", "3", md}, c.input);
        EXPECT_EQ(r.status, c.status) << r.err;
        std::vector<std::string> lines = listener->take();
        EXPECT_FALSE(exists(md + "/quotawarn") && !c.fresh_marker) << "the marker waits";
        if (!c.logged) {
            EXPECT_EQ(occurrences(r.err, TEMPLATE_WARNING), 0u) << r.err;
            EXPECT_TRUE(lines.empty()) << lines.front();
            continue;
        }
        EXPECT_EQ(occurrences(r.err, std::string(TEMPLATE_WARNING) +
                                         "/etc/brastel/quotawarnmsg: No such file or directory\n"),
                  1u)
            << r.err;
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind(MAIL_WARNING, 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find("]: maildir " + md +
                                ": over-quota warning due but not sent: "
                                "/etc/brastel/quotawarnmsg: No such file or directory"),
                  std::string::npos)
            << lines[0];
    }
}

// maildir-lmtpd: one line per recipient (delivered, unknown, over quota) with its address,
// maildir, size and reply; with --syslog at mail.info and none of it on standard error, without
// it the same lines on standard error and nothing to syslog.
TEST_F(mail_log, lmtpd_logs_each_recipient_to_the_mail_facility_with_syslog_else_to_stderr)
{
    using lmtp_test::SERVER_GID;
    using lmtp_test::SERVER_UID;
    std::string full = dir / "full";
    make_maildir(full);
    // A quota already stored, so that RCPT knows the mailbox is full before any delivery.
    write_file(full + "/maildirsize", "10S\n0 0\n");
    write_file(dir / "map", "bob@example.org " + md + "\nfull@example.org " + full + " 10S\n");
    lmtp_test::give_to_server(dir.path);
    const std::string session = "LHLO c\r\nMAIL FROM:<alice@sender.example>\r\n"
                                "RCPT TO:<bob@example.org>\r\nRCPT TO:<nobody@example.org>\r\n"
                                "RCPT TO:<full@example.org>\r\n"
                                "DATA\r\nSubject: log test\r\n\r\nbody\r\n.\r\nQUIT\r\n";
    // The size is that of the stored message, its two header lines included.
    auto stored_size = [](const std::string &rcpt) {
        return std::to_string(("Return-Path: <alice@sender.example>\nDelivered-To: " + rcpt +
                               "\nSubject: log test\n\nbody\n")
                                  .size());
    };
    // In the order they happen: the unknown recipient and the full one (whose 10-byte quota
    // cannot take even the smallest message) at RCPT, the delivered one after DATA.
    const std::vector<std::string> want = {
        "to=<nobody@example.org> maildir= size=0 result=550 5.1.1 <nobody@example.org>: User "
        "unknown",
        "to=<full@example.org> maildir=" + full +
            " size=0 result=552 5.2.2 <full@example.org>: Mailbox full",
        "to=<bob@example.org> maildir=" + md + " size=" + stored_size("bob@example.org") +
            " result=250 2.0.0 <bob@example.org> Ok: delivered",
    };
    // A syslog line is "<PRI>Mmm dd hh:mm:ss maildir-lmtpd[pid]: text", a line of standard
    // error "maildir-lmtpd[pid]: text".
    const std::regex syslog_line(std::string(MAIL_INFO) +
                                 "[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                 "maildir-lmtpd\\[([0-9]+)\\]: (.*)");
    const std::regex stderr_line("maildir-lmtpd\\[([0-9]+)\\]: (.*)");
    for (bool to_syslog : {true, false}) {
        SCOPED_TRACE(to_syslog ? "--syslog" : "standard error");
        for (const std::string &name : list_dir(md + "/new"))
            unlink((md + "/new/" + name).c_str());
        std::vector<std::string> command{"/usr/bin/setpriv",
                                         "--reuid=" + std::to_string(SERVER_UID),
                                         "--regid=" + std::to_string(SERVER_GID),
                                         "--clear-groups",
                                         MAILDIR_LMTPD_PATH,
                                         "--map",
                                         dir / "map"};
        if (to_syslog)
            command.push_back("--syslog");
        run_options options;
        options.input_data = session;
        run_result r = run_with_private_log(command, options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(lmtp_test::reply_codes(r.out),
                  (std::vector<std::string>{"220", "250", "250 2.1.0", "250 2.1.5", "550 5.1.1",
                                            "552 5.2.2", "354", "250 2.0.0", "221 2.0.0"}))
            << r.out;
        std::vector<std::string> names = list_dir(md + "/new");
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(std::to_string(read_file(md + "/new/" + names[0]).size()),
                  stored_size("bob@example.org"));

        std::vector<std::string> datagrams = listener->take();
        std::vector<std::string> lines;
        if (to_syslog) {
            EXPECT_EQ(r.err, "");
            lines = datagrams;
        } else {
            EXPECT_TRUE(datagrams.empty()) << datagrams.front();
            std::istringstream err(r.err);
            for (std::string line; std::getline(err, line);)
                lines.push_back(line);
        }
        ASSERT_EQ(lines.size(), want.size()) << r.err;
        for (size_t i = 0; i < lines.size(); ++i) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(lines[i], m, to_syslog ? syslog_line : stderr_line))
                << lines[i];
            EXPECT_EQ(m[2].str(), want[i]);
        }
    }
}
