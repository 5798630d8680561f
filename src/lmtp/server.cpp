// The listener: a socket bound from --listen or handed over by systemd, a child process per
// connection with a bound on their number, and a stop on SIGTERM that lets the sessions finish.
// Signals are blocked except while waiting in ppoll, so no arrival is missed between the checks.
#include "lmtp/lmtp.h"

#include "maildir/maildir.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

volatile sig_atomic_t stop_requested = 0;
volatile sig_atomic_t child_exited = 0;

void on_stop(int)
{
    stop_requested = 1;
}
void on_child(int)
{
    child_exited = 1;
}

int fail(std::string *error, const std::string &what)
{
    *error = what + ": " + std::strerror(errno);
    return -1;
}

// A UNIX socket at path. A socket left by an earlier run is replaced; any other file is not.
// The socket is open to every local user (mode 0666), like an MTA's own sockets; its directory
// says who may reach it.
int bind_unix(const std::string &path, std::string *error)
{
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return fail(error, "unix:" + path);
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    owned_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.fd < 0)
        return fail(error, "socket");
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        unlink(path.c_str());
    if (bind(fd.fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0)
        return fail(error, path);
    if (chmod(path.c_str(), 0666) != 0)
        return fail(error, path);
    return owned_fd_release(fd);
}

// A TCP socket at ADDRESS:PORT ("[v6]:port" for IPv6).
int bind_inet(const std::string &address, std::string *error)
{
    size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) {
        errno = EINVAL;
        return fail(error, "inet:" + address);
    }
    std::string host = address.substr(0, colon), port = address.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    struct addrinfo hints = {}, *found = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        *error = "inet:" + address + ": " + gai_strerror(rc);
        return -1;
    }
    owned_fd fd(socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    if (fd.fd < 0 || setsockopt(fd.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(fd.fd, found->ai_addr, found->ai_addrlen) != 0) {
        freeaddrinfo(found);
        return fail(error, "inet:" + address);
    }
    freeaddrinfo(found);
    return owned_fd_release(fd);
}

// Collects the children that ended. Returns how many.
int64_t reap_children()
{
    int64_t n = 0;
    while (waitpid(-1, nullptr, WNOHANG) > 0)
        ++n;
    return n;
}

// Runs one session in a child. Returns 0 in the parent, -1 when the fork failed.
int start_child(const lmtp_options &options, int listen_fd, int conn, const sigset_t &old_mask)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid > 0 ? 0 : -1;
    close(listen_fd);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    int rc = lmtp_session(options, conn, conn);
    _exit(rc == 0 ? 0 : 1);
}

} // namespace

int lmtp_inherited_socket()
{
    const char *pid = std::getenv("LISTEN_PID");
    const char *fds = std::getenv("LISTEN_FDS");
    if (!pid || !fds || std::atol(pid) != static_cast<long>(getpid()) || std::atoi(fds) < 1)
        return -1;
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    fcntl(3, F_SETFD, FD_CLOEXEC);
    return 3;
}

int lmtp_listen(const lmtp_options &options, int listen_fd, std::string *error)
{
    std::string unix_path;
    owned_fd listener(listen_fd);
    if (listener.fd < 0) {
        if (options.listen.rfind("unix:", 0) == 0) {
            unix_path = options.listen.substr(5);
            listener = owned_fd(bind_unix(unix_path, error));
        } else {
            listener = owned_fd(bind_inet(options.listen.substr(5), error));
        }
        if (listener.fd < 0)
            return LMTPD_OS_ERROR;
        if (listen(listener.fd, 128) != 0) {
            fail(error, options.listen);
            return LMTPD_OS_ERROR;
        }
    }
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGCHLD);
    sigprocmask(SIG_BLOCK, &block, &old_mask);
    struct sigaction sa = {};
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = on_child;
    sigaction(SIGCHLD, &sa, nullptr);
    fcntl(listener.fd, F_SETFL, fcntl(listener.fd, F_GETFL) | O_NONBLOCK);

    int64_t children = 0;
    sigset_t wait_mask = old_mask;
    sigdelset(&wait_mask, SIGTERM);
    sigdelset(&wait_mask, SIGINT);
    sigdelset(&wait_mask, SIGCHLD);
    while (!stop_requested) {
        child_exited = 0;
        children -= reap_children();
        // At the bound no connection is taken: the next waits in the backlog for a free child.
        struct pollfd p = {listener.fd,
                           static_cast<short>(children < options.max_children ? POLLIN : 0), 0};
        int ready = ppoll(&p, 1, nullptr, &wait_mask);
        if (ready <= 0 || !(p.revents & POLLIN))
            continue;
        owned_fd conn(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (conn.fd < 0)
            continue;
        if (start_child(options, listener.fd, conn.fd, old_mask) == 0)
            ++children; // the child has its own copy of conn; this one closes here
    }
    // Stop accepting; the sessions that run are let finish.
    listener = owned_fd();
    if (!unix_path.empty())
        unlink(unix_path.c_str());
    while (children > 0) {
        if (wait(nullptr) > 0)
            --children;
        else if (errno != EINTR)
            break;
    }
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    return LMTPD_OK;
}
