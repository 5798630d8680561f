/* The floor of one delivery: a static C program that makes only the system calls that storing
 * one message in a maildir with a quota cannot do without, in the order a delivery makes them.
 * It is the yardstick of the benchmarks, not a delivery agent: it checks nothing it need not.
 *
 * Usage: bench-floor [-u] maildir < message
 *   -u leaves out the fsync of new (the floor of a delivery whose name is not durable), so
 *      that the benchmarks can show what that one call costs.
 *
 * The calls, for a message whose size fstat tells (a pipe: the quota is read after the copy):
 *   fstat(0)                                   is the size known?
 *   stat(maildir/maildirfolder)                is this a folder sharing its parent's quota?
 *   open, fcntl, fstat, lstat (maildirsize)    verified open, append mode
 *   read until 0, fstat                        limits and usage lines
 *   gethostname, gettimeofday, getpid          the unique name
 *   stat (tmp name), open, fcntl, fstat, lstat the lookup and the verified creation in tmp
 *   read/write in 8192-byte chunks             the copy
 *   fsync, close                               the message is on disk
 *   link (into new)                            the move into place
 *   open (new), fsync, close                   the name in new is on disk
 *   unlink (the tmp name)                      the old name goes
 *   write (one 26-byte usage line), close      the record in maildirsize */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#define COPY_CHUNK 8192
#define MAILDIRSIZE_LIMIT 5120
#define PATH_SIZE 4096

static char copy_buf[COPY_CHUNK];
static char quota_buf[MAILDIRSIZE_LIMIT];

/* Appends the decimal text of v at p; returns the end. */
static char *put_dec(char *p, unsigned long long v)
{
    char digits[24];
    int n = 0;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (n)
        *p++ = digits[--n];
    return p;
}

static char *put_hex(char *p, unsigned long long v, int width)
{
    for (int i = width - 1; i >= 0; --i)
        *p++ = "0123456789ABCDEF"[(v >> (4 * i)) & 15];
    return p;
}

static char *put_str(char *p, const char *s)
{
    size_t n = strlen(s);
    memcpy(p, s, n);
    return p + n;
}

/* The text right-aligned in width columns, as the usage lines of maildirsize have it. */
static char *put_field(char *p, long long v, int width)
{
    char text[24], *end = text;
    if (v < 0) {
        *end++ = '-';
        v = -v;
    }
    end = put_dec(end, (unsigned long long)v);
    for (int pad = width - (int)(end - text); pad > 0; --pad)
        *p++ = ' ';
    memcpy(p, text, (size_t)(end - text));
    return p + (end - text);
}

/* Opens path and checks by device and inode that the descriptor is the file the name denotes. */
static int open_checked(const char *path, int flags, mode_t mode, struct stat *st)
{
    int fd = open(path, flags | O_NONBLOCK, mode);
    if (fd < 0)
        return -1;
    struct stat name_st;
    if (fcntl(fd, F_SETFL, flags & O_APPEND) != 0 || fstat(fd, st) != 0 ||
        lstat(path, &name_st) != 0 || name_st.st_dev != st->st_dev ||
        name_st.st_ino != st->st_ino) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Reads maildirsize whole (up to its limit) and sums nothing more than the delivery needs:
 * the cost that matters here is the calls, not the parsing. */
static int read_quota(const char *maildir)
{
    char path[PATH_SIZE];
    struct stat st;
    *put_str(put_str(path, maildir), "/maildirfolder") = '\0';
    if (stat(path, &st) == 0)
        return -1; /* the floor serves root maildirs only */
    *put_str(put_str(path, maildir), "/maildirsize") = '\0';
    int fd = open_checked(path, O_RDWR | O_APPEND, 0, &st);
    if (fd < 0)
        return -1;
    size_t got = 0;
    ssize_t n;
    while (got < sizeof quota_buf && (n = read(fd, quota_buf + got, sizeof quota_buf - got)) > 0)
        got += (size_t)n;
    fstat(fd, &st);
    return fd;
}

struct names {
    char tmp[PATH_SIZE];
    char new_name[PATH_SIZE];
};

/* Creates the file in tmp under the unique name and builds its name in new. */
static int create_tmp(const char *maildir, unsigned long size, struct names *n)
{
    char host[256];
    host[255] = '\0';
    if (gethostname(host, 255) != 0)
        strcpy(host, "localhost");
    struct timeval now;
    gettimeofday(&now, NULL);
    char unique[64], *u = unique;
    u = put_dec(u, (unsigned long long)now.tv_sec);
    u = put_dec(put_str(u, ".M"), (unsigned long long)now.tv_usec);
    u = put_dec(put_str(u, "P"), (unsigned long long)getpid());
    *u = '\0';
    char tail[300], *t = put_str(put_str(tail, "."), host);
    if (size)
        t = put_dec(put_str(t, ",S="), size);
    *t = '\0';
    *put_str(put_str(put_str(put_str(n->tmp, maildir), "/tmp/"), unique), tail) = '\0';
    struct stat st;
    if (stat(n->tmp, &st) == 0)
        return -1;
    int fd = open_checked(n->tmp, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644, &st);
    if (fd < 0)
        return -1;
    char *p = put_str(put_str(put_str(n->new_name, maildir), "/new/"), unique);
    p = put_hex(put_str(p, "V"), (unsigned long long)st.st_dev, 16);
    p = put_hex(put_str(p, "I"), (unsigned long long)st.st_ino, 8);
    *put_str(p, tail) = '\0';
    return fd;
}

/* Copies standard input into fd in 8192-byte chunks; returns the bytes copied or -1. */
static long long copy_message(int fd)
{
    long long total = 0;
    ssize_t n;
    while ((n = read(0, copy_buf, sizeof copy_buf)) > 0) {
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(fd, copy_buf + done, (size_t)(n - done));
            if (w < 0)
                return -1;
            done += w;
        }
        total += n;
    }
    return n < 0 ? -1 : total;
}

static int append_usage(int quota_fd, long long size)
{
    char line[32], *p = put_field(line, size, 12);
    *p++ = ' ';
    p = put_field(p, 1, 12);
    *p++ = '\n';
    int ok = write(quota_fd, line, (size_t)(p - line)) == p - line;
    return close(quota_fd) == 0 && ok ? 0 : -1;
}

/* Flushes the directory new of the maildir, so that the name just linked survives a crash. */
static int sync_new(const char *maildir)
{
    char path[PATH_SIZE];
    *put_str(put_str(path, maildir), "/new") = '\0';
    int fd = open(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return -1;
    int synced = fsync(fd) == 0;
    return close(fd) == 0 && synced ? 0 : -1;
}

int main(int argc, char **argv)
{
    int unsynced = argc == 3 && strcmp(argv[1], "-u") == 0;
    if (argc != 2 + unsynced) {
        fputs("Usage: bench-floor [-u] maildir < message\n", stderr);
        return 73;
    }
    const char *maildir = argv[1 + unsynced];
    struct stat in_st;
    int known = fstat(0, &in_st) == 0 && S_ISREG(in_st.st_mode) && in_st.st_size > 0;
    int quota_fd = known ? read_quota(maildir) : -1;
    struct names n;
    int fd = create_tmp(maildir, known ? (unsigned long)in_st.st_size : 0, &n);
    if (fd < 0)
        return 75;
    long long size = copy_message(fd);
    if (size < 0 || fsync(fd) != 0 || close(fd) != 0) {
        unlink(n.tmp);
        return 74;
    }
    if (!known) {
        quota_fd = read_quota(maildir);
        char *tag = n.new_name + strlen(n.new_name);
        *put_dec(put_str(tag, ",S="), (unsigned long long)size) = '\0';
    }
    if (link(n.tmp, n.new_name) != 0) {
        unlink(n.tmp);
        return 74;
    }
    if (!unsynced && sync_new(maildir) != 0) {
        unlink(n.new_name);
        unlink(n.tmp);
        return 74;
    }
    unlink(n.tmp);
    if (quota_fd >= 0 && append_usage(quota_fd, size) != 0)
        return 74;
    return 0;
}
