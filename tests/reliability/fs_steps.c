/* Test shim of the durability tests, preloaded into the dynamically linked command.
 * REL_STEP_STOP set: the process raises SIGSTOP before each call that changes the file system
 * (write, the in-kernel copies, fsync and fdatasync, the start of a file's writeback, close,
 * link, rename and renameat2, unlink, mkdir, and opens that create or truncate), so
 * that the test can copy a disk image at that moment and then let it go on.
 * REL_FAIL_DIR_SYNC set: an fsync of a directory fails with EIO, the way a failing disk answers,
 * without reaching the disk; the fsync of a regular file still works.
 * REL_SWAP_MAILDIRSIZE=FILE: the first lstat of a path whose last name is maildirsize renames
 * FILE over that path first, as another process's rebuild would between an open of the file and
 * the check that follows it.
 * REL_STALE_MAILDIRSIZE set: the first open of a path whose last name is maildirsize fails with
 * ESTALE, as an open on a network store does when another client's rename replaced the file
 * under it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

static void *real_symbol(const char *name)
{
    return dlsym(RTLD_NEXT, name);
}

#define REAL(type, name, args)                                                                     \
    type(*real_##name) args = NULL;                                                                \
    {                                                                                              \
        void *sym = real_symbol(#name);                                                            \
        memcpy(&real_##name, &sym, sizeof real_##name);                                            \
    }

/* Stops the process, keeping errno, when the test asked for it. */
static void step(void)
{
    if (getenv("REL_STEP_STOP")) {
        int saved = errno;
        raise(SIGSTOP);
        errno = saved;
    }
}

ssize_t write(int fd, const void *buf, size_t n)
{
    REAL(ssize_t, write, (int, const void *, size_t));
    /* Only files: the command's messages on its standard descriptors change nothing on disk. */
    if (fd > 2)
        step();
    return real_write(fd, buf, n);
}

int fsync(int fd)
{
    REAL(int, fsync, (int));
    struct stat st;
    if (getenv("REL_FAIL_DIR_SYNC") && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EIO;
        return -1;
    }
    step();
    return real_fsync(fd);
}

ssize_t copy_file_range(int in, loff_t *in_off, int out, loff_t *out_off, size_t n, unsigned flags)
{
    REAL(ssize_t, copy_file_range, (int, loff_t *, int, loff_t *, size_t, unsigned));
    step();
    return real_copy_file_range(in, in_off, out, out_off, n, flags);
}

ssize_t sendfile(int out, int in, off_t *offset, size_t n)
{
    REAL(ssize_t, sendfile, (int, int, off_t *, size_t));
    step();
    return real_sendfile(out, in, offset, n);
}

int fdatasync(int fd)
{
    REAL(int, fdatasync, (int));
    step();
    return real_fdatasync(fd);
}

int sync_file_range(int fd, off_t offset, off_t n, unsigned flags)
{
    REAL(int, sync_file_range, (int, off_t, off_t, unsigned));
    step();
    return real_sync_file_range(fd, offset, n, flags);
}

int close(int fd)
{
    REAL(int, close, (int));
    if (fd > 2)
        step();
    return real_close(fd);
}

int fflush(FILE *stream)
{
    REAL(int, fflush, (FILE *));
    if (stream && stream != stdout && stream != stderr)
        step();
    return real_fflush(stream);
}

int fclose(FILE *stream)
{
    REAL(int, fclose, (FILE *));
    step();
    return real_fclose(stream);
}

int link(const char *from, const char *to)
{
    REAL(int, link, (const char *, const char *));
    step();
    return real_link(from, to);
}

int rename(const char *from, const char *to)
{
    REAL(int, rename, (const char *, const char *));
    step();
    return real_rename(from, to);
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned int flags)
{
    REAL(int, renameat2, (int, const char *, int, const char *, unsigned int));
    step();
    return real_renameat2(from_dir, from, to_dir, to, flags);
}

int unlink(const char *path)
{
    REAL(int, unlink, (const char *));
    step();
    return real_unlink(path);
}

int mkdir(const char *path, mode_t mode)
{
    REAL(int, mkdir, (const char *, mode_t));
    step();
    return real_mkdir(path, mode);
}

int open(const char *path, int flags, ...)
{
    REAL(int, open, (const char *, int, ...));
    mode_t mode = 0;
    if (flags & O_CREAT) {
        va_list ap;
        va_start(ap, flags);
        mode = (mode_t)va_arg(ap, int);
        va_end(ap);
    }
    if (flags & (O_CREAT | O_TRUNC))
        step();
    static int staled;
    const char *last = strrchr(path, '/');
    if (getenv("REL_STALE_MAILDIRSIZE") && !staled &&
        strcmp(last ? last + 1 : path, "maildirsize") == 0) {
        staled = 1;
        errno = ESTALE;
        return -1;
    }
    return real_open(path, flags, mode);
}

int lstat(const char *path, struct stat *st)
{
    REAL(int, lstat, (const char *, struct stat *));
    static int swapped;
    const char *swap = getenv("REL_SWAP_MAILDIRSIZE");
    const char *last = strrchr(path, '/');
    if (swap && !swapped && strcmp(last ? last + 1 : path, "maildirsize") == 0) {
        REAL(int, rename, (const char *, const char *));
        swapped = 1;
        real_rename(swap, path);
    }
    return real_lstat(path, st);
}
