// The listener: a socket bound from --listen or handed over by systemd, worker processes that
// serve its connections with a bound on their number, and a stop on SIGTERM that lets the
// sessions finish. Signals are blocked except while waiting (ppoll, epoll_pwait), so no arrival
// is missed between the checks.
#include "lmtp/lmtp.h"

#include "maildir/maildir.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

volatile sig_atomic_t stop_requested = 0;

void on_stop(int)
{
    stop_requested = 1;
}
// Nothing to record: the signal only wakes the listener's ppoll, which then reaps.
void on_child(int) {}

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
    // The resolver takes any number and keeps its low 16 bits: 99999 would become 34463. Port 0
    // would listen wherever the kernel likes, where no MTA would find it.
    bool digits = port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
    long number = digits ? std::strtol(port.c_str(), nullptr, 10) : 0;
    if (number < 1 || number > 65535) {
        *error = "inet:" + address + ": the port is not a number from 1 to 65535";
        return -1;
    }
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

// --- Workers -------------------------------------------------------------------------------
//
// A worker is a child that takes connections from the listening socket itself and serves them
// one after another, one session at a time, so that a connection costs no process start. It ends
// after WORKER_SESSIONS sessions (what a session may leave behind in a process stays bounded) or
// after WORKER_IDLE_SECONDS without a connection, and at SIGTERM once its session is over. It
// tells the listener through a pipe when it becomes busy and when it is idle again; the listener
// starts a worker only when a connection waits and none is idle, up to max_children.

constexpr int64_t WORKER_SESSIONS = 100;
constexpr int WORKER_IDLE_SECONDS = 60;

// What a worker writes to the status pipe: one record, shorter than PIPE_BUF, so that the records
// of several workers never mix.
struct worker_status {
    pid_t pid;
    int32_t idle; // 1: waiting for a connection, 0: in a session
};

void tell_listener(int status_fd, bool idle)
{
    worker_status st = {getpid(), idle ? 1 : 0};
    write_all(status_fd, &st, sizeof st);
}

// Whether a stop signal waits, blocked, for the worker to take it.
bool stop_pending()
{
    sigset_t pending;
    return sigpending(&pending) == 0 &&
           (sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1);
}

// The worker's life. Signals stay blocked except while it waits for a connection, so a SIGTERM
// that comes during a session is taken when the session is over (and before the next accept:
// under a steady stream of connections the wait might never come).
[[noreturn]] void run_worker(const lmtp_options &options, int listen_fd, int status_fd,
                             const sigset_t &wait_mask)
{
    owned_fd poller(epoll_create1(EPOLL_CLOEXEC));
    // EPOLLEXCLUSIVE: a connection wakes one idle worker, not all of them.
    struct epoll_event ev = {};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    if (poller.fd < 0 || epoll_ctl(poller.fd, EPOLL_CTL_ADD, listen_fd, &ev) != 0)
        _exit(1);
    int64_t sessions = 0;
    while (!stop_requested && !stop_pending() && sessions < WORKER_SESSIONS) {
        owned_fd conn(accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (conn.fd < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
                break;
            struct epoll_event ready;
            int n = epoll_pwait(poller.fd, &ready, 1, WORKER_IDLE_SECONDS * 1000, &wait_mask);
            if (n == 0)
                break; // idle too long
            continue;
        }
        tell_listener(status_fd, false);
        lmtp_serve(options, conn.fd, conn.fd);
        conn = owned_fd();
        if (++sessions < WORKER_SESSIONS)
            tell_listener(status_fd, true);
    }
    _exit(0);
}

// The listener's view of its workers.
struct worker_pool {
    std::vector<worker_status> workers; // the running workers and whether each is idle
    int64_t idle = 0;
};

void set_worker_idle(worker_pool *pool, pid_t pid, bool idle)
{
    for (worker_status &w : pool->workers) {
        if (w.pid == pid && (w.idle != 0) != idle) {
            w.idle = idle ? 1 : 0;
            pool->idle += idle ? 1 : -1;
        }
    }
}

// Takes the ended workers out of the pool, then reads what the others told. The records of a
// worker that ended were all written before it ended, so once it is reaped none of them is read
// for a later worker that got the same process id.
void update_pool(worker_pool *pool, int status_fd)
{
    pid_t pid;
    while ((pid = waitpid(-1, nullptr, WNOHANG)) > 0) {
        for (size_t i = 0; i < pool->workers.size(); ++i) {
            if (pool->workers[i].pid == pid) {
                pool->idle -= pool->workers[i].idle;
                pool->workers.erase(pool->workers.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
    }
    worker_status records[64];
    ssize_t n;
    while ((n = read(status_fd, records, sizeof records)) > 0) {
        for (size_t i = 0; i < static_cast<size_t>(n) / sizeof records[0]; ++i)
            set_worker_idle(pool, records[i].pid, records[i].idle != 0);
    }
}

// --- The listener --------------------------------------------------------------------------

// The listening socket: the one passed in (listen_fd >= 0), else the one of options.listen,
// bound and listening, non-blocking so that no worker waits in accept. *unix_path is the path
// of a UNIX socket made here, removed at the stop. Returns the descriptor, or -1 with *error.
int open_listener(const lmtp_options &options, int listen_fd, std::string *unix_path,
                  std::string *error)
{
    owned_fd listener(listen_fd);
    if (listener.fd < 0) {
        if (options.listen.rfind("unix:", 0) == 0) {
            *unix_path = options.listen.substr(5);
            listener = owned_fd(bind_unix(*unix_path, error));
        } else {
            listener = owned_fd(bind_inet(options.listen.substr(5), error));
        }
        if (listener.fd < 0)
            return -1;
        if (listen(listener.fd, 128) != 0)
            return fail(error, options.listen);
    }
    fcntl(listener.fd, F_SETFL, fcntl(listener.fd, F_GETFL) | O_NONBLOCK);
    return owned_fd_release(listener);
}

// The signals of the listener: SIGTERM and SIGINT stop it, SIGCHLD wakes it to reap a worker.
// All three stay blocked but while it waits (and in a worker but while that waits for a
// connection). *old_mask is the mask to restore at the stop, *wait_mask the one of the waits.
void take_signals(sigset_t *old_mask, sigset_t *wait_mask)
{
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGCHLD);
    sigprocmask(SIG_BLOCK, &block, old_mask);
    struct sigaction sa = {};
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = on_child;
    sigaction(SIGCHLD, &sa, nullptr);
    *wait_mask = *old_mask;
    sigdelset(wait_mask, SIGTERM);
    sigdelset(wait_mask, SIGINT);
    sigdelset(wait_mask, SIGCHLD);
}

// Starts workers while connections wait and none is idle, up to max_children, until a stop
// signal comes. status_read and status_write are the two ends of the workers' status pipe.
void run_workers(const lmtp_options &options, int listen_fd, owned_fd &status_read,
                 int status_write, const sigset_t &wait_mask, worker_pool *pool)
{
    bool fork_failed = false;
    while (!stop_requested) {
        update_pool(pool, status_read.fd);
        // The listening socket is watched only when a connection would need a new worker.
        bool may_start = pool->idle == 0 &&
                         static_cast<int64_t>(pool->workers.size()) < options.max_children &&
                         !fork_failed;
        struct pollfd p[2] = {{status_read.fd, POLLIN, 0},
                              {listen_fd, static_cast<short>(may_start ? POLLIN : 0), 0}};
        // After a failed fork the next try comes a second later, not in a busy loop.
        struct timespec pause = {1, 0};
        int ready = ppoll(p, 2, fork_failed ? &pause : nullptr, &wait_mask);
        fork_failed = false;
        if (ready <= 0 || !(p[1].revents & POLLIN))
            continue;
        pid_t pid = fork();
        if (pid == 0) {
            status_read = owned_fd();
            signal(SIGCHLD, SIG_DFL);
            run_worker(options, listen_fd, status_write, wait_mask);
        }
        if (pid < 0) {
            fork_failed = true;
            continue;
        }
        // Counted idle from its start: it goes straight to the connection that waits.
        pool->workers.push_back(worker_status{pid, 1});
        ++pool->idle;
    }
}

// The stop: no more connections are accepted (the socket is closed and a UNIX socket's path
// removed), each worker ends once its session is over, and the signal mask is restored.
void stop_workers(owned_fd listener, const std::string &unix_path, const worker_pool &pool,
                  const sigset_t &old_mask)
{
    listener = owned_fd();
    if (!unix_path.empty())
        unlink(unix_path.c_str());
    for (const worker_status &w : pool.workers)
        kill(w.pid, SIGTERM);
    while (wait(nullptr) > 0 || errno == EINTR) {
    }
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
}

} // namespace

int lmtp_inherited_socket(int *passed)
{
    *passed = 0;
    const char *pid = std::getenv("LISTEN_PID");
    const char *fds = std::getenv("LISTEN_FDS");
    if (!pid || !fds || std::atol(pid) != static_cast<long>(getpid()) || std::atoi(fds) < 1)
        return -1;
    *passed = std::atoi(fds);
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    fcntl(3, F_SETFD, FD_CLOEXEC);
    return 3;
}

int lmtp_listen(const lmtp_options &options, int listen_fd, std::string *error)
{
    std::string unix_path;
    owned_fd listener(open_listener(options, listen_fd, &unix_path, error));
    if (listener.fd < 0)
        return LMTPD_OS_ERROR;
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        fail(error, "pipe");
        return LMTPD_OS_ERROR;
    }
    owned_fd status_read(pipe_fds[0]), status_write(pipe_fds[1]);
    // The listener never blocks on what the workers tell it.
    fcntl(status_read.fd, F_SETFL, O_NONBLOCK);

    sigset_t old_mask, wait_mask;
    take_signals(&old_mask, &wait_mask);
    worker_pool pool;
    run_workers(options, listener.fd, status_read, status_write.fd, wait_mask, &pool);
    stop_workers(std::move(listener), unix_path, pool, old_mask);
    return LMTPD_OK;
}

int lmtp_serve(const lmtp_options &options, int in_fd, int out_fd)
{
    return options.policy ? policy_session(options, in_fd, out_fd)
                          : lmtp_session(options, in_fd, out_fd);
}
