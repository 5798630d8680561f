// Unique names in a maildir's tmp and new, and the creation of the file in tmp, named or not. A
// name carries the time in seconds and microseconds, the process id and the host name, so no other
// delivery on this host or another can build it at the same moment; a name found taken is never
// reused.
#include "maildir/maildir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

// The pieces that both names share, resolved once per attempt.
struct name_pieces {
    std::string head; // "<sec>.M<usec>P<pid>": the time and the process
    std::string tail; // "_<suffix>.<host>,S=<size>": what follows the process or the inode
};

// Builds the shared pieces from the clock, the process id, the suffix, the host name and the
// announced size. Throws std::bad_alloc.
void build_name_pieces(const maildir_tmpfile &request, name_pieces &pieces)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    char sec[FORMAT_TIME_SIZE], usec[FORMAT_TIME_SIZE], pid[FORMAT_PID_SIZE];
    pieces.head.assign(format_time(now.tv_sec, sec))
        .append(".M")
        .append(format_time(now.tv_usec, usec))
        .append("P")
        .append(format_pid(getpid(), pid));

    char host_buf[HOST_NAME_BUFFER_SIZE];
    const char *host = request.host_name;
    if (!host || !*host) {
        machine_host_name(host_buf);
        host = host_buf;
    }
    pieces.tail.clear();
    if (request.unique_suffix && *request.unique_suffix)
        pieces.tail.append("_").append(request.unique_suffix);
    pieces.tail.append(".").append(host);
    if (request.announced_size != 0)
        set_size_tag(pieces.tail, 0, request.announced_size);
}

// Fails with EAGAIN when something already stands at the tmp name (it is never reused), else
// with the errno of stat unless that is ENOENT (an EAGAIN of stat becomes EIO, so that it is not
// taken for a taken name). Returns 0 when the name is free.
int check_name_free(const std::string &tmp_path)
{
    struct stat st;
    if (stat(tmp_path.c_str(), &st) == 0) {
        errno = EAGAIN;
        return -1;
    }
    if (errno == ENOENT)
        return 0;
    if (errno == EAGAIN)
        errno = EIO;
    return -1;
}

// The name in new: the head, the device and inode of the created file, the tail. Throws
// std::bad_alloc.
void build_new_path(const char *maildir, const name_pieces &pieces, const struct stat &st,
                    std::string &new_path)
{
    char dev[FORMAT_HEX64_SIZE], ino[FORMAT_HEX64_SIZE];
    new_path.assign(maildir)
        .append("/new/")
        .append(pieces.head)
        .append("V")
        .append(format_hex64(static_cast<uint64_t>(st.st_dev), dev))
        .append("I")
        .append(format_inode(st.st_ino, ino))
        .append(pieces.tail);
}

// Creates the file at request.tmp_path and names its place in new. Returns the descriptor, or
// -1 with errno and nothing left behind.
int create_at_name(maildir_tmpfile &request, const char *maildir, const name_pieces &pieces)
{
    struct stat st;
    owned_fd fd(
        create_verified(request.tmp_path.c_str(), O_RDWR | O_TRUNC, request.file_mode, &st));
    if (fd.fd < 0)
        return -1;
    try {
        build_new_path(maildir, pieces, st, request.new_path);
    } catch (const std::bad_alloc &) {
        unlink(request.tmp_path.c_str());
        errno = ENOMEM;
        return -1;
    }
    return owned_fd_release(fd);
}

} // namespace

char *machine_host_name(char (&buf)[HOST_NAME_BUFFER_SIZE])
{
    buf[HOST_NAME_BUFFER_SIZE - 1] = '\0';
    if (gethostname(buf, HOST_NAME_BUFFER_SIZE - 1) != 0 || buf[0] == '\0')
        std::snprintf(buf, HOST_NAME_BUFFER_SIZE, "%s", "localhost");
    return buf;
}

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
    name_pieces pieces;
    try {
        build_name_pieces(request, pieces);
        request.tmp_path.assign(maildir).append("/tmp/").append(pieces.head).append(pieces.tail);
    } catch (const std::bad_alloc &) {
        tmpfile_release(request);
        errno = ENOMEM;
        return -1;
    }
    int fd = -1;
    if (check_name_free(request.tmp_path) == 0)
        fd = create_at_name(request, maildir, pieces);
    if (fd < 0) {
        errno_keeper keep;
        tmpfile_release(request);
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

int tmpfile_create_unnamed(maildir_tmpfile &request)
{
    // Looked up once: whether this process can name an unnamed file at all.
    static const bool proc_links = access("/proc/self/fd", X_OK) == 0;
    if (!proc_links) {
        errno = EOPNOTSUPP;
        return -1;
    }
    const char *maildir = request.maildir ? request.maildir : ".";
    name_pieces pieces;
    std::string tmp_dir;
    try {
        build_name_pieces(request, pieces);
        tmp_dir.assign(maildir).append("/tmp");
    } catch (const std::bad_alloc &) {
        tmpfile_release(request);
        errno = ENOMEM;
        return -1;
    }
    request.tmp_path.clear();
    // Only where a link is logged with its entry: elsewhere the flush of new after the link
    // would make the entry durable without the link count the inode was flushed with (0), and
    // a file system check after a crash would free the message under its name. ext4 without a
    // journal does exactly that.
    errno = 0;
    if (journal_of(tmp_dir.c_str()) != fs_journal::logged) {
        if (errno == 0)
            errno = EOPNOTSUPP; // tmp is there, on a file system that logs no link
        errno_keeper keep;
        tmpfile_release(request);
        return -1;
    }
    owned_fd fd(open(tmp_dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, request.file_mode));
    struct stat st;
    if (fd.fd < 0 || fstat(fd.fd, &st) != 0) {
        // An old kernel that does not know the flag takes it for a directory's open.
        if (errno == EISDIR || errno == EINVAL)
            errno = EOPNOTSUPP;
        errno_keeper keep;
        tmpfile_release(request);
        return -1;
    }
    try {
        build_new_path(maildir, pieces, st, request.new_path);
    } catch (const std::bad_alloc &) {
        tmpfile_release(request);
        errno = ENOMEM;
        return -1;
    }
    return owned_fd_release(fd);
}

int tmpfile_link_unnamed(int fd, const char *path)
{
    char self[32 + FORMAT_LONG_SIZE];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW);
}

FILE *tmpfile_open_stream(maildir_tmpfile &request)
{
    int fd = tmpfile_create(request);
    if (fd < 0)
        return nullptr;
    owned_fd owner(fd);
    FILE *stream = fdopen(owner.fd, "w+");
    if (stream)
        owned_fd_release(owner); // the stream owns it now
    return stream;
}
