/* An LMTP client for big messages that costs the server's side nothing it does not cause: the
 * message is made once in memory (a From and a To line, then lines of 78 bytes and CRLF, size
 * bytes in all as sent, the form smtp-source -l gives) and written in writes of 1 MiB, one
 * connection per message, as smtp-source does. bench/lmtp runs it beside smtp-source, whose own
 * making of the lines can be slower than a server's storing of them.
 *
 * Usage: bench-bigsend unix:PATH SIZE COUNT SENDER RECIPIENT
 * Exits 0 when every message got a 250 after DATA, 1 otherwise (the reply on standard error). */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#define LINE 78
#define CHUNK (1 << 20)

static char replies[65536];
static size_t held;

static void fail(const char *what)
{
    perror(what);
    exit(1);
}

static void send_all(int fd, const char *bytes, size_t n)
{
    while (n > 0) {
        ssize_t k = write(fd, bytes, n);
        if (k < 0)
            fail("write");
        bytes += k;
        n -= (size_t)k;
    }
}

/* Reads one reply, its continuation lines included; exits unless its code begins with want. */
static void expect(int fd, char want)
{
    for (;;) {
        char *end = memchr(replies, '\n', held);
        if (!end) {
            if (held == sizeof replies)
                fail("reply too long");
            ssize_t k = read(fd, replies + held, sizeof replies - held);
            if (k <= 0)
                fail("read");
            held += (size_t)k;
            continue;
        }
        size_t n = (size_t)(end - replies) + 1;
        int last = n < 4 || replies[3] != '-';
        if (last && replies[0] != want) {
            fprintf(stderr, "bench-bigsend: %.*s", (int)n, replies);
            exit(1);
        }
        memmove(replies, replies + n, held - n);
        held -= n;
        if (last)
            return;
    }
}

int main(int argc, char **argv)
{
    if (argc != 6 || strncmp(argv[1], "unix:", 5) != 0) {
        fprintf(stderr, "usage: %s unix:PATH SIZE COUNT SENDER RECIPIENT\n", argv[0]);
        return 2;
    }
    size_t size = strtoul(argv[2], NULL, 10);
    int count = atoi(argv[3]);
    const char *sender = argv[4], *rcpt = argv[5];
    char *message = malloc(size + 2 * LINE + 1024);
    if (!message)
        fail("malloc");
    size_t n = (size_t)sprintf(message, "From: <%s>\r\nTo: <%s>\r\n\r\n", sender, rcpt);
    while (n + LINE + 2 <= size) {
        memset(message + n, 'X', LINE);
        n += LINE;
        message[n++] = '\r';
        message[n++] = '\n';
    }
    n += (size_t)sprintf(message + n, ".\r\n");
    char envelope[2048];
    int envelope_size =
        snprintf(envelope, sizeof envelope,
                 "LHLO bench.example\r\nMAIL FROM:<%s>\r\nRCPT TO:<%s>\r\nDATA\r\n", sender, rcpt);
    if (envelope_size < 0 || (size_t)envelope_size >= sizeof envelope)
        return 2;
    struct sockaddr_un where = {.sun_family = AF_UNIX};
    if (strlen(argv[1] + 5) >= sizeof where.sun_path)
        return 2;
    strcpy(where.sun_path, argv[1] + 5);
    for (int i = 0; i < count; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || connect(fd, (struct sockaddr *)&where, sizeof where) != 0)
            fail("connect");
        held = 0;
        expect(fd, '2');
        send_all(fd, envelope, (size_t)envelope_size);
        expect(fd, '2'); /* LHLO */
        expect(fd, '2'); /* MAIL */
        expect(fd, '2'); /* RCPT */
        expect(fd, '3'); /* DATA */
        for (size_t at = 0; at < n; at += CHUNK)
            send_all(fd, message + at, n - at < CHUNK ? n - at : CHUNK);
        expect(fd, '2');
        send_all(fd, "QUIT\r\n", 6);
        expect(fd, '2');
        close(fd);
    }
    free(message);
    return 0;
}
