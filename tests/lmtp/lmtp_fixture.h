// Runs the built maildir-lmtpd for the LMTP tests: a session over a socket pair (the stdin and
// stdout mode), or a listener on a UNIX socket; as root the server runs as an unprivileged user
// (it refuses root) and the test directory is handed to that user.
#pragma once

#include "lmtp/lmtp.h"
#include "support/test_support.h"

#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <string>
#include <vector>

namespace lmtp_test {

using namespace test_support;

constexpr uid_t SERVER_UID = 65534; // nobody, when the tests run as root
constexpr gid_t SERVER_GID = 65534;

inline void give_to_server(const std::string &path)
{
    if (geteuid() != 0)
        return;
    std::string cmd = "chown -R " + std::to_string(SERVER_UID) + ":" + std::to_string(SERVER_GID) +
                      " '" + path + "'";
    if (std::system(cmd.c_str()) != 0)
        throw std::runtime_error("chown failed: " + cmd);
}

// The server's process: its socket end for the test and the file its standard error goes to.
struct server {
    pid_t pid = -1;
    int fd = -1; // the test's end of the session (stdin/stdout mode); -1 for a listener
};

// Starts the command with args. conn >= 0 becomes its standard input and output; listen_fd >= 0
// is passed as descriptor 3 with LISTEN_FDS. drop: run as SERVER_UID when the test is root.
inline pid_t spawn(const std::vector<std::string> &args, int conn, int listen_fd,
                   const std::string &log_path, bool drop = true,
                   rlim_t file_size_limit = RLIM_INFINITY)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (file_size_limit != RLIM_INFINITY) {
        struct rlimit limit = {file_size_limit, file_size_limit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(126);
    }
    if (conn >= 0) {
        dup2(conn, 0);
        dup2(conn, 1);
    }
    int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    dup2(log, 2);
    if (listen_fd >= 0) {
        dup2(listen_fd, 3);
        setenv("LISTEN_FDS", "1", 1);
        setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    }
    if (drop && geteuid() == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(SERVER_GID) != 0 || setuid(SERVER_UID) != 0)
            _exit(126);
    }
    std::vector<char *> argv;
    std::string cmd = MAILDIR_LMTPD_PATH;
    argv.push_back(cmd.data());
    std::vector<std::string> copy = args;
    for (std::string &a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

inline int wait_status(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Writes all of input, closes the writing side when asked, and reads until the server closes.
inline std::string converse(int fd, const std::string &input, bool shut = true)
{
    size_t off = 0;
    while (off < input.size()) {
        ssize_t n = write(fd, input.data() + off, input.size() - off);
        if (n <= 0)
            break;
        off += static_cast<size_t>(n);
    }
    if (shut)
        shutdown(fd, SHUT_WR);
    return slurp_fd(fd);
}

// The final lines of the replies, each cut to its code and enhanced code ("250 2.1.5"), or to
// the code alone when it has none ("220", "250" of LHLO).
inline std::vector<std::string> reply_codes(const std::string &transcript)
{
    std::vector<std::string> codes;
    std::istringstream in(transcript);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 4 || line[3] != ' ')
            continue;
        std::string code = line.substr(0, 3);
        size_t end = line.find(' ', 4);
        std::string second = line.substr(4, end == std::string::npos ? std::string::npos : end - 4);
        if (second.size() >= 5 && std::isdigit(static_cast<unsigned char>(second[0])) &&
            second[1] == '.')
            code += " " + second;
        codes.push_back(code);
    }
    return codes;
}

inline int unix_connect(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Connects to a listener that is still starting: tries for up to 5 s. Returns the descriptor,
// or -1 when nothing listens at path by then.
inline int connect_when_listening(const std::string &path)
{
    int fd = -1;
    for (int i = 0; i < 500 && fd < 0; ++i) {
        fd = unix_connect(path);
        if (fd < 0)
            usleep(10000);
    }
    return fd;
}

// Reads from fd until the last complete line is a final reply beginning with code.
inline std::string read_until_reply(int fd, const std::string &code)
{
    std::string got;
    char buf[4096];
    for (;;) {
        if (got.size() >= 2 && got.compare(got.size() - 2, 2, "\r\n") == 0) {
            size_t prev = got.rfind("\r\n", got.size() - 3);
            size_t start = prev == std::string::npos || got.size() < 3 ? 0 : prev + 2;
            if (got.compare(start, code.size() + 1, code + " ") == 0)
                return got;
        }
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return got;
        got.append(buf, static_cast<size_t>(n));
    }
}

} // namespace lmtp_test
