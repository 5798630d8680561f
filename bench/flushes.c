/* The flushes of one message stored for several recipients, each in a maildir of its own, made
 * four ways, so that the benchmark can show which one a file system's journal rewards:
 *   serial    each recipient whole before the next: write, fsync, close, link, fsync new, unlink
 *   batched   every file written first, then fsync each, link each, fsync each new, unlink each
 *   writeback as batched, with sync_file_range(SYNC_FILE_RANGE_WRITE) on every file before the
 *             first fsync, so that all their blocks are allocated and under way when one commits
 *   threads   as batched, the fsyncs of the files and then those of the new directories issued
 *             at once from one thread each (at most 8 at a time)
 *   both      writeback's sync_file_range first, then the fsyncs from threads as in threads
 *   chains    writeback's sync_file_range first, then each recipient taken from the fsync of
 *             its file through its link to the fsync of its new and the unlink, up to 8 at once
 *             on threads started once, before the first transaction (the delivering thread
 *             takes its share)
 *
 * Usage: bench-flushes way recipients transactions dir < message
 * Makes dir/0 .. dir/(recipients-1) as maildirs, then stores the message transactions times;
 * prints the median and the lowest microseconds of one transaction (CLOCK_MONOTONIC). */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define MAX_RECIPIENTS 64
#define MAX_THREADS 8

static char message[65536];
static ssize_t message_size;

static void fail(const char *what)
{
    perror(what);
    exit(1);
}

static double now_us(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

struct job {
    int *fds;
    int count;
    int next;
    pthread_mutex_t lock;
};

static void *sync_worker(void *arg)
{
    struct job *job = arg;
    for (;;) {
        pthread_mutex_lock(&job->lock);
        int i = job->next++;
        pthread_mutex_unlock(&job->lock);
        if (i >= job->count)
            return NULL;
        if (fsync(job->fds[i]) != 0)
            fail("fsync");
    }
}

/* fsync of every descriptor, from at most MAX_THREADS threads at once. */
static void sync_all_threads(int *fds, int count)
{
    struct job job = {fds, count, 0, PTHREAD_MUTEX_INITIALIZER};
    pthread_t threads[MAX_THREADS];
    int n = count < MAX_THREADS ? count : MAX_THREADS;
    for (int i = 0; i < n; ++i)
        if (pthread_create(&threads[i], NULL, sync_worker, &job) != 0)
            fail("pthread_create");
    for (int i = 0; i < n; ++i)
        pthread_join(threads[i], NULL);
}

static void sync_all(int *fds, int count, int threads)
{
    if (threads && count > 1) {
        sync_all_threads(fds, count);
        return;
    }
    for (int i = 0; i < count; ++i)
        if (fsync(fds[i]) != 0)
            fail("fsync");
}

/* The threads of "chains", started once: each round hands them the recipients of one
 * transaction, taken one at a time by whichever thread is free, this one included. */
static struct {
    pthread_mutex_t lock;
    pthread_cond_t wake, idle;
    int round, open, inside, count, next;
    void (*job)(int);
} crew = {.lock = PTHREAD_MUTEX_INITIALIZER,
          .wake = PTHREAD_COND_INITIALIZER,
          .idle = PTHREAD_COND_INITIALIZER};

static void crew_share(void)
{
    for (;;) {
        pthread_mutex_lock(&crew.lock);
        int i = crew.next++;
        pthread_mutex_unlock(&crew.lock);
        if (i >= crew.count)
            return;
        crew.job(i);
    }
}

static void *crew_helper(void *arg)
{
    (void)arg;
    int seen = 0;
    pthread_mutex_lock(&crew.lock);
    for (;;) {
        while (!crew.open || crew.round == seen)
            pthread_cond_wait(&crew.wake, &crew.lock);
        seen = crew.round;
        ++crew.inside;
        pthread_mutex_unlock(&crew.lock);
        crew_share();
        pthread_mutex_lock(&crew.lock);
        if (--crew.inside == 0)
            pthread_cond_signal(&crew.idle);
    }
    return NULL;
}

static void crew_start(void)
{
    for (int i = 1; i < MAX_THREADS; ++i) {
        pthread_t t;
        if (pthread_create(&t, NULL, crew_helper, NULL) != 0)
            fail("pthread_create");
        pthread_detach(t);
    }
}

static void crew_run(int count, void (*job)(int))
{
    pthread_mutex_lock(&crew.lock);
    crew.job = job;
    crew.count = count;
    crew.next = 0;
    ++crew.round;
    crew.open = 1;
    for (int k = 1; k < count && k < MAX_THREADS; ++k)
        pthread_cond_signal(&crew.wake);
    pthread_mutex_unlock(&crew.lock);
    crew_share();
    pthread_mutex_lock(&crew.lock);
    crew.open = 0;
    while (crew.inside > 0)
        pthread_cond_wait(&crew.idle, &crew.lock);
    pthread_mutex_unlock(&crew.lock);
}

static int open_dir(const char *path)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        fail(path);
    return fd;
}

static char tmp[MAX_RECIPIENTS][512], fin[MAX_RECIPIENTS][512], newdir[MAX_RECIPIENTS][512];
static int fds[MAX_RECIPIENTS];

/* One recipient of "chains", from the fsync of its file to the unlink of its name in tmp. */
static void chain(int i)
{
    if (fsync(fds[i]) != 0 || close(fds[i]) != 0 || link(tmp[i], fin[i]) != 0)
        fail("chain");
    int d = open_dir(newdir[i]);
    if (fsync(d) != 0 || close(d) != 0 || unlink(tmp[i]) != 0)
        fail("chain");
}

static void transaction(const char *way, int recipients, const char *dir, int serial_number)
{
    int dirs[MAX_RECIPIENTS];
    int serial = strcmp(way, "serial") == 0;
    for (int i = 0; i < recipients; ++i) {
        snprintf(tmp[i], sizeof tmp[i], "%s/%d/tmp/%d.%d", dir, i, serial_number, getpid());
        snprintf(fin[i], sizeof fin[i], "%s/%d/new/%d.%d", dir, i, serial_number, getpid());
        snprintf(newdir[i], sizeof newdir[i], "%s/%d/new", dir, i);
        fds[i] = open(tmp[i], O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fds[i] < 0 || write(fds[i], message, message_size) != message_size)
            fail("write");
        if (!serial)
            continue;
        if (fsync(fds[i]) != 0 || close(fds[i]) != 0 || link(tmp[i], fin[i]) != 0)
            fail("serial");
        int d = open_dir(newdir[i]);
        if (fsync(d) != 0 || close(d) != 0 || unlink(tmp[i]) != 0)
            fail("serial");
    }
    if (serial)
        return;
    int both = strcmp(way, "both") == 0;
    int chains = strcmp(way, "chains") == 0;
    int threads = both || strcmp(way, "threads") == 0;
    if (both || chains || strcmp(way, "writeback") == 0)
        for (int i = 0; i < recipients; ++i)
            if (sync_file_range(fds[i], 0, 0, SYNC_FILE_RANGE_WRITE) != 0)
                fail("sync_file_range");
    if (chains) {
        crew_run(recipients, chain);
        return;
    }
    sync_all(fds, recipients, threads);
    for (int i = 0; i < recipients; ++i)
        if (close(fds[i]) != 0 || link(tmp[i], fin[i]) != 0)
            fail("link");
    for (int i = 0; i < recipients; ++i)
        dirs[i] = open_dir(newdir[i]);
    sync_all(dirs, recipients, threads);
    for (int i = 0; i < recipients; ++i)
        if (close(dirs[i]) != 0 || unlink(tmp[i]) != 0)
            fail("unlink");
}

static int compare(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(
            stderr,
            "usage: %s serial|batched|writeback|threads|both|chains recipients transactions dir "
            "< message\n",
            argv[0]);
        return 2;
    }
    const char *way = argv[1];
    int recipients = atoi(argv[2]), count = atoi(argv[3]);
    const char *dir = argv[4];
    if (recipients < 1 || recipients > MAX_RECIPIENTS || count < 1)
        return 2;
    message_size = read(0, message, sizeof message);
    if (message_size < 0)
        fail("read");
    for (int i = 0; i < recipients; ++i) {
        char path[512];
        const char *subs[] = {"", "/tmp", "/new", "/cur"};
        for (int j = 0; j < 4; ++j) {
            snprintf(path, sizeof path, "%s/%d%s", dir, i, subs[j]);
            if (mkdir(path, 0700) != 0)
                fail(path);
        }
    }
    if (strcmp(way, "chains") == 0)
        crew_start();
    sync();
    double *times = malloc(sizeof *times * (size_t)count);
    for (int n = 0; n < count; ++n) {
        double start = now_us();
        transaction(way, recipients, dir, n);
        times[n] = now_us() - start;
    }
    qsort(times, (size_t)count, sizeof *times, compare);
    printf("%.0f %.0f\n", times[count / 2], times[0]);
    return 0;
}
