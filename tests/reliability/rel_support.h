// Helpers of the reliability tests in GoogleTest: a child that runs the command with any standard
// input and can be held before it starts (so that a test knows its process id and can plant
// files at the names it will use), and checks of statuses and of maildirsize.
#pragma once

#include "support/test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

namespace rel_support {

using test_support::read_file;
using test_support::run_result;

// The statuses that the command's table allows.
inline bool in_status_table(int status)
{
    return status == 0 || status == 71 || status == 73 || status == 74 || status == 75 ||
           status == 77;
}

enum class stdin_mode { descriptor, pipe, closed };

struct child {
    pid_t pid = -1;
    int release_fd = -1; // a byte written here lets the child exec the command
    int pipe_fd = -1;    // stdin_mode::pipe: the test's end of standard input
    std::string out_path, err_path;
    test_support::temp_dir scratch;
};

// Forks a child that waits for release() and then runs argv with env_extra added to the
// environment. Standard input: input_fd (stdin_mode::descriptor), a pipe whose writing end the
// test keeps in pipe_fd (stdin_mode::pipe), or no descriptor 0 at all (stdin_mode::closed).
inline void spawn_held(child &c, const std::vector<std::string> &argv, stdin_mode mode,
                       int input_fd = -1, const std::vector<std::string> &env_extra = {})
{
    signal(SIGPIPE, SIG_IGN);
    c.out_path = c.scratch / "stdout";
    c.err_path = c.scratch / "stderr";
    int hold[2], in_pipe[2] = {-1, -1};
    if (pipe2(hold, O_CLOEXEC) != 0 || (mode == stdin_mode::pipe && pipe2(in_pipe, O_CLOEXEC) != 0))
        throw std::runtime_error("pipe: " + test_support::errno_text(errno));
    test_support::child_options opt;
    opt.hold_fd = hold[0];
    opt.test_ends = {hold[1]};
    if (mode == stdin_mode::pipe) {
        opt.in_fd = in_pipe[0];
        opt.test_ends.push_back(in_pipe[1]);
    } else if (mode == stdin_mode::descriptor) {
        opt.in_fd = input_fd;
    } else {
        opt.closed = {0};
    }
    opt.out_fd = test_support::open_output(c.out_path);
    opt.err_fd = test_support::open_output(c.err_path);
    opt.close_others = true;
    opt.env = env_extra;
    c.pid = test_support::start_child(argv, opt);
    close(opt.out_fd);
    close(opt.err_fd);
    close(hold[0]);
    c.release_fd = hold[1];
    if (mode == stdin_mode::pipe) {
        close(in_pipe[0]);
        c.pipe_fd = in_pipe[1];
    }
}

inline void release(child &c)
{
    if (write(c.release_fd, "g", 1) != 1)
        throw std::runtime_error("release: " + test_support::errno_text(errno));
    close(c.release_fd);
    c.release_fd = -1;
}

// Writes all of data to the child's standard input pipe.
inline void feed(child &c, const std::string &data)
{
    test_support::write_all(c.pipe_fd, data);
}

// Closes the pipe (if any), waits for the child and collects its status and output.
inline run_result finish(child &c)
{
    if (c.pipe_fd >= 0) {
        close(c.pipe_fd);
        c.pipe_fd = -1;
    }
    run_result r;
    r.status = test_support::wait_child(c.pid);
    r.out = read_file(c.out_path);
    r.err = read_file(c.err_path);
    return r;
}

inline std::string host_name()
{
    char buf[256] = {};
    if (gethostname(buf, 255) != 0)
        return "localhost";
    return buf;
}

// A usage line as written, without its newline: two signed numbers right-aligned in 12
// characters each (a wider number stands whole, unpadded), one space between.
inline bool is_usage_line(const std::string &l)
{
    static const std::regex usage(R"(( *)(-?\d{1,20}) ( *)(-?\d{1,20}))");
    std::smatch m;
    if (!std::regex_match(l, m, usage))
        return false;
    auto padded = [](size_t spaces, size_t number) {
        return spaces + number == (number < 12 ? 12 : number);
    };
    return padded(m.length(1), m.length(2)) && padded(m.length(3), m.length(4));
}

// Empty when path holds a maildirsize as the system writes it: a limits line of "<n>S", "<n>C"
// or both, then usage lines as written; otherwise what is wrong with it.
inline std::string maildirsize_problem(const std::string &path)
{
    std::string text;
    try {
        text = read_file(path);
    } catch (const std::exception &e) {
        return e.what();
    }
    static const std::regex limits(R"((\d+S)?(,?\d+C)?)");
    if (text.empty() || text.back() != '\n')
        return "does not end with a newline";
    size_t start = 0;
    for (int line = 1; start < text.size(); ++line) {
        size_t end = text.find('\n', start);
        std::string l = text.substr(start, end - start);
        if (line == 1 ? !std::regex_match(l, limits) : !is_usage_line(l))
            return "line " + std::to_string(line) + ": '" + l + "'";
        start = end + 1;
    }
    return "";
}

// Runs argv once with the message on standard input, from a regular file of known size (file
// set) or a pipe, with nothing open but the standard descriptors. Standard output and error are
// pipes, so that a file-size limit given to the command does not cut what it prints.
inline run_result run_clean(const std::vector<std::string> &argv, const std::string &message,
                            bool file, const std::vector<std::string> &env_extra = {})
{
    signal(SIGPIPE, SIG_IGN);
    test_support::temp_dir scratch;
    std::string path = scratch / "message";
    test_support::write_file(path, message);
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe: " + test_support::errno_text(errno));
    test_support::child_options opt;
    opt.in_fd = file ? open(path.c_str(), O_RDONLY | O_CLOEXEC) : in[0];
    if (opt.in_fd < 0)
        throw std::runtime_error("open " + path + ": " + test_support::errno_text(errno));
    opt.out_fd = out[1];
    opt.err_fd = err[1];
    opt.close_others = true;
    opt.env = env_extra;
    pid_t pid = test_support::start_child(argv, opt);
    if (file)
        close(opt.in_fd);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (!file)
        test_support::write_all(in[1], message);
    close(in[1]);
    run_result r;
    r.out = test_support::slurp_fd(out[0]); // both are small: read one after the other
    r.err = test_support::slurp_fd(err[0]);
    close(out[0]);
    close(err[0]);
    r.status = test_support::wait_child(pid);
    return r;
}

// A maildir as the tests of limits and failures use it. Run as root, it belongs to an
// unprivileged user, so that the command run as root acts as that user and the test shows that
// every file stays the owner's and nothing is written outside; otherwise it is the tester's.
struct user_maildir {
    test_support::temp_dir dir;
    std::string path = dir / "Maildir";
    bool as_root = geteuid() == 0;
    uid_t owner = as_root ? test_support::UNPRIVILEGED_UID : geteuid();

    user_maildir() { test_support::make_maildir(path); }
    // Gives everything below the test's directory to the owner (when run as root).
    void hand_over()
    {
        if (!as_root)
            return;
        chmod(dir.path.c_str(), 0755);
        std::string cmd = "chown -R " + std::to_string(test_support::UNPRIVILEGED_UID) + ":" +
                          std::to_string(test_support::UNPRIVILEGED_GID) + " '" + path + "'";
        if (std::system(cmd.c_str()) != 0)
            ADD_FAILURE() << cmd;
    }
    // Entries below the maildir that are not the owner's, and entries beside it.
    std::vector<std::string> strays() const
    {
        std::vector<std::string> found;
        for (const std::string &name : test_support::list_dir(dir.path))
            if (name != "Maildir")
                found.push_back(dir / name);
        std::string cmd = "find '" + path + "' ! -user " + std::to_string(owner);
        FILE *p = popen(cmd.c_str(), "r");
        char line[4096];
        while (p && fgets(line, sizeof line, p))
            found.push_back(line);
        if (p)
            pclose(p);
        return found;
    }
};

} // namespace rel_support
