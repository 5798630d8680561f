// Unique names in a maildir's tmp and new, and the creation of the file in tmp. A name carries
// the time in seconds and microseconds, the process id and the host name, so no other delivery on
// this host or another can build it at the same moment; a name found taken is never reused.
#include "maildir/maildir.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace {

constexpr int CREATE_ATTEMPTS = 1200;
constexpr unsigned CREATE_RETRY_DELAY = 3; // seconds between attempts at a taken name

// Inode numbers are written with 8 digits; a file system with wider inode numbers (network and
// cluster file systems) gets all 16, so that two files never share the device/inode piece.
char *format_inode(ino_t ino, char *buf)
{
    uint64_t value = static_cast<uint64_t>(ino);
    if (value > UINT32_MAX)
        return format_hex64(value, buf);
    return format_hex32(static_cast<uint32_t>(value), buf);
}

void machine_host_name(char (&buf)[256])
{
    buf[255] = '\0';
    if (gethostname(buf, 255) != 0)
        std::snprintf(buf, sizeof buf, "%s", "localhost");
}

// Releases both paths keeping errno.
void drop_paths(maildir_tmpfile &request)
{
    int saved = errno;
    tmpfile_release(request);
    errno = saved;
}

} // namespace

void tmpfile_release(maildir_tmpfile &request)
{
    request.tmp_path.clear();
    request.tmp_path.shrink_to_fit();
    request.new_path.clear();
    request.new_path.shrink_to_fit();
}

int tmpfile_create_once(maildir_tmpfile &request)
{
    const char *maildir = request.maildir ? request.maildir : ".";
    const char *suffix = request.unique_suffix ? request.unique_suffix : "";
    char host_buf[256];
    const char *host = request.host_name;
    if (!host || !*host) {
        machine_host_name(host_buf);
        host = host_buf;
    }

    struct timeval now;
    gettimeofday(&now, nullptr);
    char sec[FORMAT_TIME_SIZE], usec[FORMAT_TIME_SIZE], pid[FORMAT_PID_SIZE];
    format_time(now.tv_sec, sec);
    format_time(now.tv_usec, usec);
    format_pid(getpid(), pid);
    char size[FORMAT_ULONG_SIZE];
    format_ulong(request.announced_size, size);

    std::string unique_tail; // "_suffix.host,S=size": the pieces after the process or inode
    try {
        if (*suffix)
            unique_tail.append("_").append(suffix);
        unique_tail.append(".").append(host);
        if (request.announced_size != 0)
            unique_tail.append(",S=").append(size);
        request.tmp_path.assign(maildir)
            .append("/tmp/")
            .append(sec)
            .append(".M")
            .append(usec)
            .append("P")
            .append(pid)
            .append(unique_tail);
    } catch (const std::bad_alloc &) {
        tmpfile_release(request);
        errno = ENOMEM;
        return -1;
    }

    struct stat st;
    if (stat(request.tmp_path.c_str(), &st) == 0) {
        tmpfile_release(request);
        errno = EAGAIN;
        return -1;
    }
    if (errno != ENOENT) {
        if (errno == EAGAIN)
            errno = EIO;
        drop_paths(request);
        return -1;
    }

    int fd =
        open_verified(request.tmp_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, request.file_mode, &st);
    if (fd < 0) {
        drop_paths(request);
        return -1;
    }

    char dev[FORMAT_HEX64_SIZE], ino[FORMAT_HEX64_SIZE];
    format_hex64(static_cast<uint64_t>(st.st_dev), dev);
    format_inode(st.st_ino, ino);
    try {
        request.new_path.assign(maildir)
            .append("/new/")
            .append(sec)
            .append(".M")
            .append(usec)
            .append("P")
            .append(pid)
            .append("V")
            .append(dev)
            .append("I")
            .append(ino)
            .append(unique_tail);
    } catch (const std::bad_alloc &) {
        unlink(request.tmp_path.c_str());
        close(fd);
        tmpfile_release(request);
        errno = ENOMEM;
        return -1;
    }
    return fd;
}

int tmpfile_create(maildir_tmpfile &request)
{
    if (!request.retry)
        return tmpfile_create_once(request);
    for (int attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt) {
        int fd = tmpfile_create_once(request);
        if (fd >= 0 || errno != EAGAIN)
            return fd;
        sleep(CREATE_RETRY_DELAY);
    }
    errno = EAGAIN;
    return -1;
}

FILE *tmpfile_open_stream(maildir_tmpfile &request)
{
    int fd = tmpfile_create(request);
    if (fd < 0)
        return nullptr;
    FILE *stream = fdopen(fd, "w+");
    if (!stream) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return stream;
}
