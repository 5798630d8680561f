/* Test shim of the reliability tests, preloaded into the dynamically linked command: the call
 * number REL_FAIL_AT (counting from 1) of the function REL_FAIL_CALL fails with the errno
 * REL_FAIL_ERRNO (a number) instead of being made, and the shim then creates the file
 * REL_FAIL_MARK, so that a test knows the failure was met. Every other call goes to the C
 * library. The functions are those a delivery makes on its files and directories, and those the
 * LMTP server adds: its replies (send), the message it holds (memfd_create, pread) and the file
 * it spools a large message to (openat; "open_tmpfile" fails only the opens of an unnamed file)
 * and the link that names such a file in a maildir's tmp (linkat). */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

static int calls;

/* 1 when this call of name is the one to fail; errno is then set. */
static int should_fail(const char *name)
{
    const char *which = getenv("REL_FAIL_CALL");
    if (!which || strcmp(which, name) != 0)
        return 0;
    /* Counted at once: a server issues some calls from several threads. */
    if (__atomic_add_fetch(&calls, 1, __ATOMIC_SEQ_CST) !=
        atoi(getenv("REL_FAIL_AT") ? getenv("REL_FAIL_AT") : "0"))
        return 0;
    const char *mark = getenv("REL_FAIL_MARK");
    if (mark) {
        int (*real_open)(const char *, int, ...) = NULL;
        void *sym = dlsym(RTLD_NEXT, "open");
        memcpy(&real_open, &sym, sizeof real_open);
        int fd = real_open ? real_open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0666) : -1;
        int (*real_close)(int) = NULL;
        sym = dlsym(RTLD_NEXT, "close");
        memcpy(&real_close, &sym, sizeof real_close);
        if (fd >= 0 && real_close)
            real_close(fd);
    }
    errno = atoi(getenv("REL_FAIL_ERRNO") ? getenv("REL_FAIL_ERRNO") : "5");
    return 1;
}

#define REAL(type, name, params)                                                                   \
    type(*real) params = NULL;                                                                     \
    do {                                                                                           \
        void *sym = dlsym(RTLD_NEXT, #name);                                                       \
        memcpy(&real, &sym, sizeof real);                                                          \
    } while (0)

ssize_t read(int fd, void *buf, size_t n)
{
    REAL(ssize_t, read, (int, void *, size_t));
    return should_fail("read") ? -1 : real(fd, buf, n);
}

ssize_t write(int fd, const void *buf, size_t n)
{
    REAL(ssize_t, write, (int, const void *, size_t));
    return should_fail("write") ? -1 : real(fd, buf, n);
}

int fsync(int fd)
{
    REAL(int, fsync, (int));
    return should_fail("fsync") ? -1 : real(fd);
}

int close(int fd)
{
    REAL(int, close, (int));
    if (should_fail("close")) {
        real(fd); /* a failed close still releases the descriptor on Linux */
        errno = atoi(getenv("REL_FAIL_ERRNO"));
        return -1;
    }
    return real(fd);
}

int open(const char *path, int flags, ...)
{
    REAL(int, open, (const char *, int, ...));
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & (O_CREAT | __O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
    va_end(ap);
    /* "open_tmpfile" counts only the opens of an unnamed file (its flag holds O_DIRECTORY
     * too), "open" every open. */
    if ((flags & __O_TMPFILE) == __O_TMPFILE && should_fail("open_tmpfile"))
        return -1;
    return should_fail("open") ? -1 : real(path, flags, mode);
}

int fcntl(int fd, int cmd, ...)
{
    REAL(int, fcntl, (int, int, ...));
    va_list ap;
    va_start(ap, cmd);
    long arg = va_arg(ap, long);
    va_end(ap);
    return should_fail("fcntl") ? -1 : real(fd, cmd, arg);
}

int fstat(int fd, struct stat *st)
{
    REAL(int, fstat, (int, struct stat *));
    return should_fail("fstat") ? -1 : real(fd, st);
}

int stat(const char *path, struct stat *st)
{
    REAL(int, stat, (const char *, struct stat *));
    return should_fail("stat") ? -1 : real(path, st);
}

int lstat(const char *path, struct stat *st)
{
    REAL(int, lstat, (const char *, struct stat *));
    return should_fail("lstat") ? -1 : real(path, st);
}

int link(const char *from, const char *to)
{
    REAL(int, link, (const char *, const char *));
    return should_fail("link") ? -1 : real(from, to);
}

// The link that names an unnamed file written in a maildir's tmp (through /proc/self/fd).
int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags)
{
    REAL(int, linkat, (int, const char *, int, const char *, int));
    return should_fail("linkat") ? -1 : real(from_dir, from, to_dir, to, flags);
}

int rename(const char *from, const char *to)
{
    REAL(int, rename, (const char *, const char *));
    return should_fail("rename") ? -1 : real(from, to);
}

// A rename that must not replace what is in place: counted and failed as a rename.
int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned int flags)
{
    REAL(int, renameat2, (int, const char *, int, const char *, unsigned int));
    return should_fail("rename") ? -1 : real(from_dir, from, to_dir, to, flags);
}

int unlink(const char *path)
{
    REAL(int, unlink, (const char *));
    return should_fail("unlink") ? -1 : real(path);
}

DIR *opendir(const char *path)
{
    REAL(DIR *, opendir, (const char *));
    return should_fail("opendir") ? NULL : real(path);
}

struct dirent *readdir(DIR *dir)
{
    REAL(struct dirent *, readdir, (DIR *));
    return should_fail("readdir") ? NULL : real(dir);
}

int openat(int dirfd, const char *path, int flags, ...)
{
    REAL(int, openat, (int, const char *, int, ...));
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & (O_CREAT | __O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
    va_end(ap);
    return should_fail("openat") ? -1 : real(dirfd, path, flags, mode);
}

int mkdir(const char *path, mode_t mode)
{
    REAL(int, mkdir, (const char *, mode_t));
    return should_fail("mkdir") ? -1 : real(path, mode);
}

ssize_t pread(int fd, void *buf, size_t n, off_t offset)
{
    REAL(ssize_t, pread, (int, void *, size_t, off_t));
    return should_fail("pread") ? -1 : real(fd, buf, n, offset);
}

ssize_t send(int fd, const void *buf, size_t n, int flags)
{
    REAL(ssize_t, send, (int, const void *, size_t, int));
    return should_fail("send") ? -1 : real(fd, buf, n, flags);
}

ssize_t sendfile(int out_fd, int in_fd, off_t *offset, size_t n)
{
    REAL(ssize_t, sendfile, (int, int, off_t *, size_t));
    return should_fail("sendfile") ? -1 : real(out_fd, in_fd, offset, n);
}

ssize_t copy_file_range(int in_fd, off_t *in_off, int out_fd, off_t *out_off, size_t n,
                        unsigned int flags)
{
    REAL(ssize_t, copy_file_range, (int, off_t *, int, off_t *, size_t, unsigned int));
    return should_fail("copy_file_range") ? -1 : real(in_fd, in_off, out_fd, out_off, n, flags);
}

int memfd_create(const char *name, unsigned int flags)
{
    REAL(int, memfd_create, (const char *, unsigned int));
    return should_fail("memfd_create") ? -1 : real(name, flags);
}
