/* bench-spawn: runs a command again and again the way a mail transfer agent does (a process per
 * message, standard input a regular file or a pipe) and prints per run the microseconds from spawn
 * to reaped exit, the peak resident size and the status; statistics are left to the scripts. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

/* Pipes up to this size are filled before the spawn, so that no writing overlaps the run. */
#define PREFILL_LIMIT 65536
#define COPY_CHUNK 65536
#define MAX_RESETS 8

struct options {
    long runs;         /* processes to run in sequence */
    long loops;        /* sequences running at once (-j); 1: plain per-run output */
    const char *input; /* the message file */
    int use_pipe;      /* standard input is a pipe fed from the file */
    int memory;        /* peak resident size from VmHWM of the command's own image */
    int expect;        /* exit status every run must have */
    const char *dir;   /* working directory of the command */
    const char *reset_path[MAX_RESETS];     /* before each run, this file gets ... */
    const char *reset_template[MAX_RESETS]; /* ... the content of this one */
    int resets;
    char **argv; /* the command; "%j" in an argument becomes the loop number */
};

struct run_result {
    long usec;   /* spawn to reaped exit */
    long maxrss; /* kilobytes */
    int status;  /* exit status, or 128 + signal */
};

static void die(const char *what)
{
    perror(what);
    exit(2);
}

static long elapsed_usec(const struct timespec *from, const struct timespec *to)
{
    return (long)(to->tv_sec - from->tv_sec) * 1000000L + (to->tv_nsec - from->tv_nsec) / 1000;
}

/* Copies the open descriptor from into to until the end; -1 when the reader went away. */
static int copy_fd(int from, int to)
{
    static char buf[COPY_CHUNK];
    ssize_t n;
    while ((n = read(from, buf, sizeof buf)) > 0) {
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(to, buf + done, (size_t)(n - done));
            if (w < 0)
                return -1;
            done += w;
        }
    }
    return n < 0 ? -1 : 0;
}

static void copy_file(const char *from_path, const char *to_path)
{
    int from = open(from_path, O_RDONLY);
    if (from < 0)
        die(from_path);
    int to = open(to_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (to < 0)
        die(to_path);
    if (copy_fd(from, to) != 0)
        die(to_path);
    close(from);
    close(to);
}

static off_t file_size(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0)
        die(path);
    return st.st_size;
}

/* text with its first "%j" replaced by the loop number (text itself when it has none). */
static char *subst_loop(char *text, long loop)
{
    const char *mark = strstr(text, "%j");
    if (!mark)
        return text;
    size_t len = strlen(text) + 24;
    char *out = malloc(len);
    if (!out)
        die("malloc");
    snprintf(out, len, "%.*s%ld%s", (int)(mark - text), text, loop, mark + 2);
    return out;
}

/* The command's argument vector for one loop. */
static char **loop_argv(char **argv, long loop)
{
    size_t n = 0;
    while (argv[n])
        ++n;
    char **out = calloc(n + 1, sizeof *out);
    if (!out)
        die("calloc");
    for (size_t i = 0; i < n; ++i)
        out[i] = subst_loop(argv[i], loop);
    return out;
}

/* Peak resident size of the traced child's own image, read while it stands at its exit. */
static long traced_hwm(pid_t pid)
{
    char path[64], line[256];
    long kb = -1;
    snprintf(path, sizeof path, "/proc/%ld/status", (long)pid);
    FILE *f = fopen(path, "r");
    if (!f)
        return -1;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "VmHWM:", 6) == 0)
            kb = strtol(line + 6, NULL, 10);
    fclose(f);
    return kb;
}

/* Standard input of one run: the message file opened afresh, or the read end of a pipe whose
 * write end is returned in *feed (already filled and closed for a small message: -1). */
static int open_input(const struct options *opt, off_t size, int *feed)
{
    *feed = -1;
    if (!opt->use_pipe) {
        int fd = open(opt->input, O_RDONLY);
        if (fd < 0)
            die(opt->input);
        return fd;
    }
    int p[2];
    if (pipe(p) != 0)
        die("pipe");
    if (size <= PREFILL_LIMIT) {
        int from = open(opt->input, O_RDONLY);
        if (from < 0 || copy_fd(from, p[1]) != 0)
            die(opt->input);
        close(from);
        close(p[1]);
    } else {
        *feed = p[1];
    }
    return p[0];
}

/* Feeds a large message into the pipe while the command reads it; ignores a reader that quit. */
static void feed_pipe(const struct options *opt, int feed)
{
    if (feed < 0)
        return;
    int from = open(opt->input, O_RDONLY);
    if (from < 0)
        die(opt->input);
    copy_fd(from, feed);
    close(from);
    close(feed);
}

static int exit_code(int wstatus)
{
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

/* One timed run through posix_spawn (a vfork-like clone: the spawner's own cost stays small). */
static struct run_result timed_run(const struct options *opt, char **argv, int in, int feed)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (feed >= 0)
        posix_spawn_file_actions_addclose(&fa, feed);
    /* The spawner ignores SIGPIPE; the command must start with the default action. */
    posix_spawnattr_t attr;
    sigset_t defaults;
    posix_spawnattr_init(&attr);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    struct run_result r = {0, 0, 0};
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t pid;
    int err = posix_spawnp(&pid, argv[0], &fa, &attr, argv, environ);
    if (err != 0) {
        errno = err;
        die(argv[0]);
    }
    close(in);
    feed_pipe(opt, feed);
    int wstatus;
    struct rusage ru;
    while (wait4(pid, &wstatus, 0, &ru) < 0)
        if (errno != EINTR)
            die("wait4");
    clock_gettime(CLOCK_MONOTONIC, &t1);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    r.usec = elapsed_usec(&t0, &t1);
    r.maxrss = ru.ru_maxrss;
    r.status = exit_code(wstatus);
    return r;
}

/* A child that feeds a large message into the pipe, so that the tracer never blocks in write. */
static pid_t start_feeder(const struct options *opt, int in, int feed)
{
    if (feed < 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        close(in);
        feed_pipe(opt, feed);
        _exit(0);
    }
    close(feed);
    return pid;
}

/* Waits for the traced child, reading VmHWM at its exit stop; returns the wait status. */
static int trace_to_exit(pid_t pid, long *hwm)
{
    int wstatus;
    for (;;) {
        if (waitpid(pid, &wstatus, 0) < 0) {
            if (errno == EINTR)
                continue;
            die("waitpid");
        }
        if (!WIFSTOPPED(wstatus))
            return wstatus;
        int sig = WSTOPSIG(wstatus);
        if (sig == SIGTRAP && (wstatus >> 16) == PTRACE_EVENT_EXIT) {
            *hwm = traced_hwm(pid);
            sig = 0;
        } else if (sig == SIGTRAP) {
            sig = 0; /* the stop after exec */
        }
        ptrace(PTRACE_CONT, pid, NULL, (void *)(long)sig);
    }
}

/* One run under ptrace: the peak resident size of the command's own image. The maxrss of
 * wait4 would also count the spawner's pages, since exec records the old image's peak. */
static struct run_result memory_run(const struct options *opt, char **argv, int in, int feed)
{
    struct run_result r = {0, -1, 0};
    pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (feed >= 0)
            close(feed);
        if (null < 0 || dup2(in, 0) < 0 || dup2(null, 1) < 0)
            _exit(126);
        signal(SIGPIPE, SIG_DFL);
        ptrace(PTRACE_TRACEME, 0, NULL, NULL);
        execvp(argv[0], argv);
        _exit(127);
    }
    close(in);
    pid_t feeder = start_feeder(opt, in, feed);
    int wstatus;
    if (waitpid(pid, &wstatus, 0) < 0 || !WIFSTOPPED(wstatus))
        die("ptrace: the command did not stop at exec");
    ptrace(PTRACE_SETOPTIONS, pid, NULL, (void *)(long)(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
    ptrace(PTRACE_CONT, pid, NULL, NULL);
    r.status = exit_code(trace_to_exit(pid, &r.maxrss));
    if (feeder > 0)
        waitpid(feeder, NULL, 0);
    return r;
}

static void apply_resets(const struct options *opt, long loop)
{
    for (int i = 0; i < opt->resets; ++i)
        copy_file(opt->reset_template[i], subst_loop((char *)opt->reset_path[i], loop));
}

/* Runs the command opt->runs times for one loop; prints a line per run when print is set.
 * Returns the number of runs whose status was not the expected one. */
static long run_sequence(const struct options *opt, long loop, int print)
{
    char **argv = loop_argv(opt->argv, loop);
    off_t size = file_size(opt->input);
    long failed = 0;
    for (long i = 0; i < opt->runs; ++i) {
        apply_resets(opt, loop);
        int feed;
        int in = open_input(opt, size, &feed);
        struct run_result r =
            opt->memory ? memory_run(opt, argv, in, feed) : timed_run(opt, argv, in, feed);
        if (r.status != opt->expect) {
            fprintf(stderr, "bench-spawn: %s exited with %d\n", argv[0], r.status);
            ++failed;
        }
        if (print)
            printf("%ld %ld %d\n", r.usec, r.maxrss, r.status);
    }
    return failed;
}

/* opt->loops sequences at once, each in a process of its own; prints the wall-clock
 * microseconds for all of them and the number of messages. Returns the failed runs. */
static long run_loops(const struct options *opt)
{
    struct timespec t0, t1;
    long failed = 0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (long j = 0; j < opt->loops; ++j) {
        pid_t pid = fork();
        if (pid < 0)
            die("fork");
        if (pid == 0)
            _exit(run_sequence(opt, j, 0) == 0 ? 0 : 1);
    }
    int wstatus;
    while (wait(&wstatus) > 0)
        if (exit_code(wstatus) != 0)
            ++failed;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    printf("%ld %ld\n", elapsed_usec(&t0, &t1), opt->loops * opt->runs);
    return failed;
}

static void usage(void)
{
    fputs("Usage: bench-spawn [-n runs] [-j loops] [-p] [-m] [-e status] [-C dir]\n"
          "                   [-r path=template]... -i message -- command [arg...]\n"
          "  -p  standard input is a pipe (default: the message file itself)\n"
          "  -m  measure the peak resident size under ptrace instead of timing\n"
          "  -j  run loops sequences at once and print their total time\n"
          "  -r  copy template over path before every run (outside the timing)\n"
          "  %j in an argument or a reset path becomes the loop number (0 without -j)\n",
          stderr);
    exit(2);
}

static void add_reset(struct options *opt, char *arg)
{
    char *eq = strchr(arg, '=');
    if (!eq || opt->resets == MAX_RESETS)
        usage();
    *eq = '\0';
    opt->reset_path[opt->resets] = arg;
    opt->reset_template[opt->resets] = eq + 1;
    ++opt->resets;
}

int main(int argc, char **argv)
{
    struct options opt = {.runs = 1, .loops = 1};
    int c;
    while ((c = getopt(argc, argv, "+n:j:pme:C:r:i:")) != -1) {
        switch (c) {
        case 'n':
            opt.runs = strtol(optarg, NULL, 10);
            break;
        case 'j':
            opt.loops = strtol(optarg, NULL, 10);
            break;
        case 'p':
            opt.use_pipe = 1;
            break;
        case 'm':
            opt.memory = 1;
            break;
        case 'e':
            opt.expect = (int)strtol(optarg, NULL, 10);
            break;
        case 'C':
            opt.dir = optarg;
            break;
        case 'r':
            add_reset(&opt, optarg);
            break;
        case 'i':
            opt.input = optarg;
            break;
        default:
            usage();
        }
    }
    if (!opt.input || optind >= argc || opt.runs < 1 || opt.loops < 1)
        usage();
    opt.argv = argv + optind;
    signal(SIGPIPE, SIG_IGN);
    if (opt.dir && chdir(opt.dir) != 0)
        die(opt.dir);
    long failed = opt.loops > 1 ? run_loops(&opt) : run_sequence(&opt, 0, 1);
    return failed == 0 ? 0 : 1;
}
