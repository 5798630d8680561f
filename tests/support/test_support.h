// Shared test fixtures: a unique temporary directory removed after each test, small file
// helpers, and a runner that starts a command the way a mail transfer agent does (a message on
// standard input, from a file or a pipe) and collects its status and output.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

// Text of errno for assertion messages.
inline std::string errno_text(int err)
{
    return std::to_string(err) + " (" + std::strerror(err) + ")";
}

inline std::string make_temp_dir()
{
    const char *base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/mdtest.XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp: " + errno_text(errno));
    return buf.data();
}

// Removes path and everything below it, never following a symbolic link. A directory that a
// test made unreadable or unwritable gets its owner's permissions back before it is listed.
inline void remove_tree(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        ::unlink(path.c_str());
        return;
    }
    chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU);
    std::vector<std::string> names;
    if (DIR *d = opendir(path.c_str())) {
        while (struct dirent *e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        }
        closedir(d);
    }
    for (const std::string &name : names)
        remove_tree(path + "/" + name);
    ::rmdir(path.c_str());
}

// A unique temporary directory for one test, removed with everything in it.
struct temp_dir {
    std::string path = make_temp_dir();
    temp_dir() = default;
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    ~temp_dir() { remove_tree(path); }
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// A directory on ext4 as mkfs makes it, with its journal or without one: as root, a small image
// made and mounted for the test (mounted tells); otherwise, or where that fails, the temporary
// directory as it is, and a test that needs the one or the other skips. With a journal a link is
// logged with its entry, the only kind of file system where deliveries make unnamed files.
struct ext4_dir {
    temp_dir holder;
    std::string path = holder.path;
    bool mounted = false;
    explicit ext4_dir(bool journal = true)
    {
        if (geteuid() != 0)
            return;
        std::string image = holder / "fs.img", mnt = holder / "mnt";
        std::string cmd = "truncate -s 64M '" + image + "' && mkfs.ext4 -q -F " +
                          (journal ? "" : "-O ^has_journal ") + "'" + image + "' && mkdir '" + mnt +
                          "' && mount -o loop '" + image + "' '" + mnt + "' 2>/dev/null";
        if (std::system(cmd.c_str()) != 0)
            return;
        chmod(holder.path.c_str(), 0755); // an unprivileged command reaches the mount too
        path = mnt;
        mounted = true;
    }
    ext4_dir(const ext4_dir &) = delete;
    ext4_dir &operator=(const ext4_dir &) = delete;
    ~ext4_dir()
    {
        if (mounted && std::system(("umount '" + path + "'").c_str()) != 0)
            std::fprintf(stderr, "cannot unmount %s\n", path.c_str());
    }
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

inline void write_file(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// Bytes free for an unprivileged writer on the file system of path; 0 when it cannot be told.
inline int64_t free_bytes(const std::string &path)
{
    struct statvfs st;
    if (statvfs(path.c_str(), &st) != 0)
        return 0;
    return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Names in a directory, without "." and "..", sorted; empty when it cannot be listed.
inline std::vector<std::string> list_dir(const std::string &path)
{
    std::vector<std::string> names;
    DIR *d = opendir(path.c_str());
    if (!d)
        return names;
    while (struct dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Changes into a directory for one test and returns to the previous one afterwards.
struct cwd_guard {
    int previous = open(".", O_RDONLY | O_DIRECTORY);
    explicit cwd_guard(const std::string &dir)
    {
        if (chdir(dir.c_str()) != 0)
            ADD_FAILURE() << "chdir " << dir << ": " << errno_text(errno);
    }
    cwd_guard(const cwd_guard &) = delete;
    cwd_guard &operator=(const cwd_guard &) = delete;
    ~cwd_guard()
    {
        if (fchdir(previous) != 0)
            ADD_FAILURE() << "fchdir back: " << errno_text(errno);
        close(previous);
    }
};

// A usage line as maildirsize holds it: both numbers right-aligned in 12 columns.
inline std::string usage_line(long size, long count)
{
    char line[64];
    std::snprintf(line, sizeof line, "%12ld %12ld\n", size, count);
    return line;
}

// Sets the access and modification times of path to seconds_ago before now.
inline void set_age(const std::string &path, time_t seconds_ago)
{
    struct timeval times[2];
    times[0].tv_sec = times[1].tv_sec = time(nullptr) - seconds_ago;
    times[0].tv_usec = times[1].tv_usec = 0;
    if (utimes(path.c_str(), times) != 0)
        throw std::runtime_error("utimes " + path + ": " + errno_text(errno));
}

// A complete maildir (cur, new, tmp) at path.
inline void make_maildir(const std::string &path)
{
    mkdir(path.c_str(), 0755);
    for (const char *sub : {"/cur", "/new", "/tmp"})
        mkdir((path + sub).c_str(), 0755);
}

enum class input_kind { file, pipe, devnull };

struct run_options {
    input_kind input = input_kind::pipe;
    std::string input_data; // bytes of the message
    off_t file_offset = 0;  // file input only: position of descriptor 0 at start
    std::string input_path; // when not empty, standard input is this path opened read-only
    std::string cwd;        // working directory, when not empty
    uid_t uid = 0;          // run as this user and group when not 0
    gid_t gid = 0;
    std::vector<std::string> env; // extra NAME=value entries
    std::vector<int> closed;      // standard descriptors to leave closed in the command
};

struct run_result {
    int status = -1; // exit status, or 128 + signal
    std::string out; // standard output
    std::string err; // standard error
};

inline std::string slurp_fd(int fd)
{
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<size_t>(n));
    return s;
}

// Writes all of data to fd; stops early when the reader has gone (its status tells the rest).
// To a socket it sends without SIGPIPE, so that a server that has already ended (short of
// descriptors, say) cannot end the test with it, whatever the test does with that signal.
inline void write_all(int fd, std::string_view data)
{
    const char *p = data.data();
    size_t left = data.size();
    bool socket = true;
    while (left > 0) {
        ssize_t n = socket ? send(fd, p, left, MSG_NOSIGNAL) : -1;
        if (n < 0 && socket && errno == ENOTSOCK) {
            socket = false;
            continue;
        }
        if (!socket)
            n = write(fd, p, left);
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// How start_child sets up the child before it runs the program. Descriptors given here are the
// test's; the child duplicates them into place and closes the originals.
struct child_options {
    int hold_fd = -1;           // when >= 0: wait for one byte on it before anything else
    std::vector<int> test_ends; // the test's ends of pipes, closed in the child at once
    int in_fd = -1;             // standard input when >= 0
    int out_fd = -1;            // standard output when >= 0
    int err_fd = -1;            // standard error when >= 0
    int passed_fd = -1;         // descriptor 3 with LISTEN_FDS=1 and LISTEN_PID, when >= 0
    bool close_others = false;  // close every other descriptor from 3 up
    std::vector<int> closed;    // standard descriptors to leave closed
    std::string cwd;            // working directory, when not empty
    uid_t uid = 0;              // run as this user and group (no other groups) when not 0
    gid_t gid = 0;
    std::vector<std::pair<int, rlim_t>> limits; // resource limits, set last
    std::vector<std::string> env;               // extra NAME=value entries
    std::vector<std::string> wrapper;           // a program and arguments that run argv
};

// Forks a child that runs wrapper + argv (argv[0] a path) set up as opt says. The child ends
// with 126 when it cannot be set up and 127 when the program cannot be run. Returns its pid.
inline pid_t start_child(const std::vector<std::string> &argv, const child_options &opt)
{
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork: " + errno_text(errno));
    if (pid != 0)
        return pid;
    for (int fd : opt.test_ends)
        close(fd);
    if (opt.hold_fd >= 0) {
        char go;
        if (read(opt.hold_fd, &go, 1) != 1)
            _exit(126);
        close(opt.hold_fd);
    }
    const int sources[] = {opt.in_fd, opt.out_fd, opt.err_fd};
    for (int target = 0; target < 3; ++target)
        if (sources[target] >= 0 && dup2(sources[target], target) < 0)
            _exit(126);
    if (opt.passed_fd >= 0) {
        if (dup2(opt.passed_fd, 3) < 0)
            _exit(126);
        setenv("LISTEN_FDS", "1", 1);
        setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    }
    for (int fd : {opt.in_fd, opt.out_fd, opt.err_fd, opt.passed_fd})
        if (fd > 2 && !(opt.passed_fd >= 0 && fd == 3))
            close(fd);
    if (opt.close_others)
        for (int fd = opt.passed_fd >= 0 ? 4 : 3; fd < 1024; ++fd)
            close(fd);
    if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0)
        _exit(126);
    if (opt.uid != 0 &&
        (setgroups(0, nullptr) != 0 || setgid(opt.gid) != 0 || setuid(opt.uid) != 0))
        _exit(126);
    for (int fd : opt.closed)
        close(fd);
    for (const auto &[resource, value] : opt.limits) {
        struct rlimit limit = {value, value};
        if (setrlimit(resource, &limit) != 0)
            _exit(126);
    }
    std::vector<std::string> env_store(opt.env); // putenv keeps the pointers it is given
    for (std::string &e : env_store)
        putenv(e.data());
    std::vector<std::string> full(opt.wrapper);
    full.insert(full.end(), argv.begin(), argv.end());
    std::vector<char *> args;
    for (std::string &a : full)
        args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

// Waits for a child and gives its exit status, or 128 + the signal that ended it.
inline int wait_child(pid_t pid)
{
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

// Opens path for a child's output, created and emptied.
inline int open_output(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        throw std::runtime_error("open " + path + ": " + errno_text(errno));
    return fd;
}

// Runs argv[0] with argv, the message given as options.input; output is collected through
// temporary files so that a large output cannot block the child.
inline run_result run_command(const std::vector<std::string> &argv, const run_options &opt = {})
{
    signal(SIGPIPE, SIG_IGN); // a command that stops reading must not kill the test
    temp_dir scratch;
    if (opt.uid != 0)
        chmod(scratch.path.c_str(), 0777);
    std::string in_path = scratch / "stdin", out_path = scratch / "stdout",
                err_path = scratch / "stderr";
    write_file(in_path, opt.input_data);
    int pipe_fds[2] = {-1, -1};
    const bool use_pipe = opt.input == input_kind::pipe && opt.input_path.empty();
    if (use_pipe && pipe2(pipe_fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe: " + errno_text(errno));

    child_options child;
    if (!opt.input_path.empty()) {
        child.in_fd = open(opt.input_path.c_str(), O_RDONLY | O_CLOEXEC);
    } else if (opt.input == input_kind::file) {
        child.in_fd = open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (child.in_fd >= 0 && opt.file_offset)
            lseek(child.in_fd, opt.file_offset, SEEK_SET);
    } else if (use_pipe) {
        child.in_fd = pipe_fds[0];
        child.test_ends = {pipe_fds[1]};
    } else {
        child.in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    if (child.in_fd < 0)
        throw std::runtime_error("standard input: " + errno_text(errno));
    child.out_fd = open_output(out_path);
    child.err_fd = open_output(err_path);
    child.cwd = opt.cwd;
    child.uid = opt.uid;
    child.gid = opt.gid;
    child.closed = opt.closed;
    child.env = opt.env;
    pid_t pid = start_child(argv, child);
    close(child.in_fd);
    close(child.out_fd);
    close(child.err_fd);
    if (use_pipe) {
        write_all(pipe_fds[1], opt.input_data);
        close(pipe_fds[1]);
    }
    run_result r;
    r.status = wait_child(pid);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    return r;
}

// An unprivileged user for permission tests, since the suite may run as root ("nobody").
constexpr uid_t UNPRIVILEGED_UID = 65534;
constexpr gid_t UNPRIVILEGED_GID = 65534;

} // namespace test_support
