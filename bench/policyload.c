// The load of the policy benchmark: N processes, each with one connection to a policy service's
// UNIX socket, send RCPT requests one at a time as Postfix's smtpd does (each waits for its
// action), to the recipients u0..uK-1@DOMAIN in turn. Prints the requests answered, the wall
// time from the moment every connection is open to the last action, and the count of actions
// that were no DUNNO, so that the caller can check two services agreed.
//
// Usage: bench-policyload SOCKET CONNECTIONS REQUESTS-PER-CONNECTION USERS DOMAIN SIZE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

struct shared {
    volatile int ready; // connections open
    volatile int go;    // 1: start sending
    long refused[256];  // per process: actions other than DUNNO
    long answered[256]; // per process: actions read
};

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

static int connect_to(const char *path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    if (fd < 0 || connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
        perror("connect");
        exit(1);
    }
    return fd;
}

static int write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return -1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

// Reads one action up to its empty line into buf. Returns 0, or -1 when the service closed.
static int read_action(int fd, char *buf, size_t size)
{
    size_t used = 0;
    while (used < 2 || buf[used - 1] != '\n' || buf[used - 2] != '\n') {
        if (used + 1 >= size)
            return -1;
        ssize_t n = read(fd, buf + used, size - 1 - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        used += (size_t)n;
    }
    buf[used] = '\0';
    return 0;
}

static void client(struct shared *sh, int index, const char *path, long requests, int users,
                   const char *domain, long size)
{
    int fd = connect_to(path);
    __sync_fetch_and_add(&sh->ready, 1);
    while (!sh->go)
        ;
    char req[1024], reply[4096];
    for (long i = 0; i < requests; ++i) {
        int user = (int)((i * 257 + index) % users);
        int n = snprintf(req, sizeof req,
                         "request=smtpd_access_policy\nprotocol_state=RCPT\n"
                         "protocol_name=ESMTP\nclient_address=192.0.2.%d\n"
                         "client_name=client.example\nhelo_name=client.example\n"
                         "sender=sender%ld@example.net\nrecipient=u%d@%s\n"
                         "queue_id=\ninstance=%x.%lx.0\nsize=%ld\n\n",
                         index + 1, i, user, domain, index, i, size);
        if (write_all(fd, req, (size_t)n) != 0 || read_action(fd, reply, sizeof reply) != 0) {
            fprintf(stderr, "connection %d: the service closed after %ld requests\n", index, i);
            exit(1);
        }
        sh->answered[index]++;
        if (strncmp(reply, "action=DUNNO\n", 13) != 0)
            sh->refused[index]++;
    }
    close(fd);
    exit(0);
}

int main(int argc, char **argv)
{
    if (argc != 7) {
        fprintf(stderr, "usage: %s SOCKET CONNECTIONS REQUESTS USERS DOMAIN SIZE\n", argv[0]);
        return 2;
    }
    const char *path = argv[1];
    int connections = atoi(argv[2]);
    long requests = atol(argv[3]);
    int users = atoi(argv[4]);
    long size = atol(argv[6]);
    if (connections < 1 || connections > 256 || requests < 1 || users < 1) {
        fprintf(stderr, "%s: counts out of range\n", argv[0]);
        return 2;
    }
    struct shared *sh =
        mmap(NULL, sizeof *sh, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (sh == MAP_FAILED)
        return 1;
    memset(sh, 0, sizeof *sh);
    for (int i = 0; i < connections; ++i)
        if (fork() == 0)
            client(sh, i, path, requests, users, argv[5], size);
    while (sh->ready < connections)
        usleep(1000);
    double start = now();
    sh->go = 1;
    int failed = 0;
    for (int i = 0; i < connections; ++i) {
        int status = 0;
        wait(&status);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            failed = 1;
    }
    double elapsed = now() - start;
    long answered = 0, refused = 0;
    for (int i = 0; i < connections; ++i) {
        answered += sh->answered[i];
        refused += sh->refused[i];
    }
    printf("%ld %.6f %ld\n", answered, elapsed, refused);
    return failed;
}
