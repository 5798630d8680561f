// Runs the built maildir-lmtpd for the LMTP tests: a session over a socket pair (the stdin and
// stdout mode), or a listener on a UNIX socket or a loopback TCP port; as root the server runs as
// an unprivileged user (it refuses root) and the test directory is handed to that user.
#pragma once

#include "lmtp/lmtp.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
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

// The directory of a test of the server: its map and the server's log beside the maildirs.
struct server_dir_test : ::testing::Test {
    temp_dir dir;
    std::string map = dir / "map";
    std::string log = dir / "log";
};

// The server's process: its socket end for the test and the file its standard error goes to.
struct server {
    pid_t pid = -1;
    int fd = -1; // the test's end of the session (stdin/stdout mode); -1 for a listener
};

// Starts the command with args. conn >= 0 becomes its standard input and output; listen_fd >= 0
// is passed as descriptor 3 with LISTEN_FDS. drop: run as SERVER_UID when the test is root.
// wrapper: a program and its arguments that run the command (the command's path comes last).
inline pid_t spawn(const std::vector<std::string> &args, int conn, int listen_fd,
                   const std::string &log_path, bool drop = true,
                   rlim_t file_size_limit = RLIM_INFINITY,
                   const std::vector<std::string> &wrapper = {},
                   rlim_t process_limit = RLIM_INFINITY, const std::vector<std::string> &env = {})
{
    child_options opt;
    opt.in_fd = opt.out_fd = conn;
    opt.err_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    opt.passed_fd = listen_fd;
    if (drop && geteuid() == 0) {
        opt.uid = SERVER_UID;
        opt.gid = SERVER_GID;
    }
    if (file_size_limit != RLIM_INFINITY)
        opt.limits.push_back({RLIMIT_FSIZE, file_size_limit});
    if (process_limit != RLIM_INFINITY)
        opt.limits.push_back({RLIMIT_NPROC, process_limit});
    opt.wrapper = wrapper;
    opt.env = env;
    std::vector<std::string> argv = {MAILDIR_LMTPD_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = start_child(argv, opt);
    if (opt.err_fd >= 0)
        close(opt.err_fd);
    return pid;
}

// The peak resident size of a running process in kB, from /proc; -1 when it cannot be read.
inline long peak_kb(pid_t pid)
{
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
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
    write_all(fd, input);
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

// The TCP address of a numeric host ("127.0.0.1", "::1") and port. Returns its length, 0 when
// host is no numeric address.
inline socklen_t inet_address(const std::string &host, int port, sockaddr_storage *out)
{
    *out = {};
    auto *v4 = reinterpret_cast<sockaddr_in *>(out);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(out);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        return sizeof *v4;
    }
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        return sizeof *v6;
    }
    return 0;
}

// A TCP socket on host and port (0: a free port the kernel picks), listening when asked.
// Returns the descriptor, or -1 when the address cannot be bound (no ::1 on this machine).
inline int inet_bind(const std::string &host, int port, bool listening)
{
    sockaddr_storage addr;
    socklen_t len = inet_address(host, port, &addr);
    int fd = len ? socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    if (fd < 0)
        return -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
        (listening && listen(fd, 8) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// The port a bound socket has.
inline int bound_port(int fd)
{
    sockaddr_storage addr = {};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return -1;
    return addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in *>(&addr)->sin_port);
}

// A TCP port on host that nothing uses now: bound as port 0 and let go. -1 when host cannot be
// bound at all.
inline int free_port(const std::string &host)
{
    int fd = inet_bind(host, 0, false);
    if (fd < 0)
        return -1;
    int port = bound_port(fd);
    close(fd);
    return port;
}

// A connection to host and port. Its reads give up after 10 s, so that a server that never
// answers or never closes fails the test instead of hanging it.
inline int inet_connect(const std::string &host, int port)
{
    sockaddr_storage addr;
    socklen_t len = inet_address(host, port, &addr);
    int fd = len ? socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    struct timeval limit = {10, 0};
    if (fd >= 0 && (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
                    connect(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Connects to a listener that is still starting: calls try_connect (which returns a connected
// descriptor or -1) for up to 5 s. Returns the descriptor, or -1 when nothing listens by then.
template <typename Connect> int connect_when_listening(Connect try_connect)
{
    int fd = -1;
    for (int i = 0; i < 500 && fd < 0; ++i) {
        fd = try_connect();
        if (fd < 0)
            usleep(10000);
    }
    return fd;
}

inline int connect_when_listening(const std::string &path)
{
    return connect_when_listening([&] { return unix_connect(path); });
}

// A UNIX socket bound at path and listening, without close-on-exec so that a child keeps it as
// systemd passes one; -1 (with a failure added) when it cannot be made.
inline int unix_listen(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(fd, 8) != 0) {
        ADD_FAILURE() << "cannot listen at " << path << ": " << errno_text(errno);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// Starts the server with args as a listener on a UNIX socket at path: one of its own
// (--listen unix:path), or, when passed, one made here and passed as descriptor 3. Returns its
// pid, or -1 when the passed socket cannot be made.
inline pid_t start_unix_listener(std::vector<std::string> args, const std::string &path,
                                 bool passed, const std::string &log_path)
{
    if (!passed) {
        args.insert(args.end(), {"--listen", "unix:" + path});
        return spawn(args, -1, -1, log_path);
    }
    int lfd = unix_listen(path);
    if (lfd < 0)
        return -1;
    pid_t pid = spawn(args, -1, lfd, log_path);
    close(lfd);
    return pid;
}

// Stops a listener with SIGTERM and gives its exit status.
inline int stop_listener(pid_t pid)
{
    kill(pid, SIGTERM);
    return wait_status(pid);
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
