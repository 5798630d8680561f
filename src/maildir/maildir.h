// Maildir primitives: unique names in tmp and new, verified creation of files, the move into
// place, creation of a maildir, the rules that read meaning out of message file names, the
// number-to-text helpers, whose maildir a path names and taking that owner's identity, and the
// owned descriptor, errno keeper and write loop every room uses.
// Nothing here prints (except read_link_text on lack of memory) or exits; every operation returns
// 0, a descriptor or a count on success and -1 with errno on failure.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

// --- Descriptors, errno and writes -------------------------------------------------------------

// Keeps errno across clean-up: the value it had at construction is put back at destruction, so
// that a caller sees the first cause of a failure, not the errno of an unlink or close after it.
struct errno_keeper {
    int saved = errno;
    errno_keeper() = default;
    errno_keeper(const errno_keeper &) = delete;
    errno_keeper &operator=(const errno_keeper &) = delete;
    ~errno_keeper() { errno = saved; }
};

// One owned descriptor (-1: none). The destructor closes it for the failure paths, keeping errno
// and ignoring the result; a success path that depends on the close (the data of a written
// file) calls owned_fd_close and checks it. Move-only.
struct owned_fd {
    int fd = -1; // the descriptor; read it, but give it away only through owned_fd_release
    owned_fd() = default;
    explicit owned_fd(int descriptor) noexcept : fd(descriptor) {}
    owned_fd(owned_fd &&other) noexcept : fd(other.fd) { other.fd = -1; }
    owned_fd &operator=(owned_fd &&other) noexcept;
    owned_fd(const owned_fd &) = delete;
    owned_fd &operator=(const owned_fd &) = delete;
    ~owned_fd();
};

// Closes the descriptor now and leaves the owner empty. Returns the result of close: 0, or -1
// with its errno (EBADF when there was no descriptor).
int owned_fd_close(owned_fd &owner);

// Leaves the owner empty and hands its descriptor (or -1) to the caller, who closes it.
int owned_fd_release(owned_fd &owner);

// True when err says that the system lacked the resources for a call (EMFILE, ENFILE, ENOMEM,
// EIO), so that its answer says nothing about the file: a listing or an open that failed so must
// not be taken for an empty directory or a missing file. False for any other errno.
bool is_resource_error(int err);

// Writes all n bytes of buf to fd, completing partial writes; a write that makes no progress
// counts as EIO instead of being retried forever. Returns 0, or -1 with errno.
int write_all(int fd, const void *buf, size_t n);

// --- The owner of a maildir -------------------------------------------------------------------

// Whose maildir a path names: the one user other than root who owns entries on it.
struct maildir_owner {
    uid_t uid = 0; // the owner; 0: every entry looked at is root's
    gid_t gid = 0; // group of the owner's deepest entry: the group of an owner without a name
};

// Decides the owner of the maildir at path from every entry that resolving the path meets,
// without letting the kernel follow a link an owner could have planted: the path is walked one
// component at a time (O_PATH | O_NOFOLLOW, fstat of each entry), each link read and its target
// walked in its place, to any depth of a chain and at most 40 links; a link counts as its own
// owner, and so does each component of its target; a relative path counts the working directory
// and the directories above it. The walk stops at the first missing component, so a path that
// -c would complete counts by its existing part. Returns 0 with the one owner other than root in
// *owner (uid 0 when all are root's), or -1 with errno: EPERM entries of two or more users other
// than root; ELOOP more than 40 links; EINVAL path null or empty; ENOMEM; that of an open,
// fstat or readlinkat that failed for a reason other than a missing entry.
int maildir_find_owner(const char *path, maildir_owner *owner);

// Makes the missing part of the maildir at path (the -c of a delivery) in the same walk
// maildir_find_owner makes: at the first missing name, the rest of the path and the maildir's
// cur, new and tmp are built whole beside it through the descriptor of the directory above
// (maildir_build_below, mode 0700), so that concurrent creations never make one directory at
// once; a rest holding "." or ".." gets that one level made in place (mkdirat, flushed) instead.
// Whatever is then in place, built here or by another process first, is opened and counted like
// the entries that were there, so that a link or directory put in place of a missing name by
// someone else is looked at before anything goes below it. A missing name in a link's target (a
// dangling link) is not made. Call it as the identity owner (from maildir_find_owner) gives.
// Returns 0, or -1 with errno: EPERM the entries met no longer give owner; that of the walk, of
// the building or of the flush.
int maildir_create_path(const char *path, const maildir_owner &owner);

// Takes the identity of owner for good: the primary group of its entry in /etc/passwd and the
// groups of /etc/group that list it (owner.gid alone for a user id without an entry there), then
// the user id, real, effective and saved. Call it as root. Returns 0, or -1 with errno: that of
// reading the two files, of setgroups, setgid or setuid; EPERM when the ids did not all change.
int maildir_become_owner(const maildir_owner &owner);

// --- Unique files in tmp ------------------------------------------------------------------------

// Request and result of one creation of a uniquely named file in a maildir's tmp.
// Set it up with `maildir_tmpfile req{};`, fill the request fields, then create.
struct maildir_tmpfile {
    const char *maildir = nullptr; // borrowed: the maildir path; null means "."
    int64_t announced_size = 0;    // content size known before the copy; 0: unknown, no tag
    const char *unique_suffix =
        nullptr;                     // borrowed: word put after "_" in both names; null/"": none
    const char *host_name = nullptr; // borrowed: host name for the names; null/"": the machine's
    mode_t file_mode = 0;            // permission bits of the created file
    bool retry = false;              // tmpfile_create waits and retries a taken name
    std::string tmp_path;            // owned result: path of the created file in tmp ("" = none)
    std::string new_path;            // owned result: path the file is to take in new ("" = none)
};

// Buffer sizes for the number-to-text helpers (longest text plus the NUL).
constexpr size_t FORMAT_LONG_SIZE = 21;  // "-9223372036854775808"
constexpr size_t FORMAT_ULONG_SIZE = 21; // "18446744073709551615"
constexpr size_t FORMAT_PID_SIZE = 11;
constexpr size_t FORMAT_TIME_SIZE = 21;
constexpr size_t FORMAT_HEX64_SIZE = 17;
constexpr size_t FORMAT_HEX32_SIZE = 9;

// One attempt: builds both names from the clock, the process id and the host name and creates
// the file in tmp. Returns a read-write descriptor, or -1 with both paths none and errno:
// EAGAIN the tmp name is taken (nothing created); ENOENT tmp is missing or a symbolic link stands
// at the name; ENOMEM no memory; any other errno of stat or open (EAGAIN from stat becomes EIO).
int tmpfile_create_once(maildir_tmpfile &request);

// As tmpfile_create_once; with `retry` set, a taken name is tried again 3 seconds later with a new
// name, at most 1200 times, then -1 with EAGAIN. Any other failure returns at once.
int tmpfile_create(maildir_tmpfile &request);

// The unnamed form of tmpfile_create_once: a file made in the maildir's tmp without a name
// (O_TMPFILE), so that nothing of it is left behind when it is never linked, and no entry in tmp
// has to be written, flushed and removed. new_path is set as for a named file; tmp_path stays
// empty. Made only where the file system logs a link with its entry (journal_of: logged).
// Returns a read-write descriptor, or -1 with errno: EOPNOTSUPP where the file system cannot
// make such a file or logs no link, or /proc/self/fd is missing (tmpfile_link_unnamed needs
// it), ENOMEM, or any other errno of open. The caller then takes the named road.
int tmpfile_create_unnamed(maildir_tmpfile &request);

// Gives the unnamed file fd the name path, never replacing an existing name (EEXIST). The link
// goes through /proc/self/fd: linkat with AT_EMPTY_PATH needs a capability that a delivery does
// not have. Returns 0, or -1 with errno of linkat.
int tmpfile_link_unnamed(int fd, const char *path);

// tmpfile_create wrapped in a read-write stream (closing the stream closes the descriptor).
// Returns null on failure; when only fdopen failed, both paths and the empty file remain.
FILE *tmpfile_open_stream(maildir_tmpfile &request);

// Frees tmp_path and new_path; the record may then serve another creation.
void tmpfile_release(maildir_tmpfile &request);

// Gives the file current_path the name final_path by a hard link, never replacing an existing
// name (EEXIST); across devices (EXDEV) falls back to rename. The directory of final_path is
// then flushed to stable storage, and only after that is current_path removed, so that a crash
// at any moment leaves the file under at least one name. Returns 0 once the new name is durable,
// or -1 with errno: that of link (current_path left in place) or of rename; or that of the
// directory's sync, after which final_path has been removed again (current_path remains after a
// link, not after a rename).
int link_or_rename(const char *current_path, const char *final_path);

// The move of link_or_rename without its flush, for a caller that moves several files and then
// flushes each directory once: a hard link that never replaces an existing name (EEXIST), across
// devices (EXDEV) a rename; *renamed tells which. The new name may not survive a crash until the
// caller has flushed its directory (sync_parent_directory), and after a link the caller removes
// current_path only then. Returns 0, or -1 with errno of link or rename (nothing moved).
int link_or_rename_unsynced(const char *current_path, const char *final_path, bool *renamed);

// --- Durable directory entries ------------------------------------------------------------------

// Flushes the directory at path, its entries included, to stable storage: opens it read-only,
// fsyncs it and checks the close. Returns 0, or -1 with errno: EINVAL path null or empty; the
// errno of open (ENOTDIR: not a directory), fsync or close.
int sync_directory(const char *path);

// sync_directory of the directory that holds the entry path ("." for a bare name; trailing
// slashes ignored). Returns as sync_directory, or -1 with ENOMEM.
int sync_parent_directory(const char *path);

// What the file system of a path keeps of a new link across a crash (journal_of).
enum class fs_journal {
    logged,  // ext4 with a journal, XFS, btrfs: a link is logged with its entry, so the flush of
             // the directory commits the link count too
    none,    // ext4 without a journal: every fsync writes and flushes on its own, and an inode's
             // link count reaches the disk only through an fsync of that inode
    unknown, // any other file system, or one whose kind could not be read
};

// The journal of the file system that path lies on: ext4, XFS and btrfs by their magic numbers,
// and an ext4 journal by the kernel's table of the device (/sys/fs/ext4/<device>/journal_task,
// "<none>" without one). Known once per device for the first few devices the process meets
// (a stat each time after that); unknown where any of it cannot be read. errno is that of the
// stat when path cannot be found (EINVAL: path null), else unchanged.
fs_journal journal_of(const char *path);

// Opens path and proves by device and inode that the descriptor is the file the name denotes, so
// that no symbolic link was followed. With O_CREAT in flags the open itself refuses to follow a
// link at the name. O_APPEND is kept on the descriptor; O_NONBLOCK never is. Fills *status_out
// (when given) with the status of the descriptor. Returns the descriptor, or -1 with errno:
// ENOENT the name is a symbolic link or was replaced; otherwise the errno of open, fcntl, fstat
// or lstat.
int open_verified(const char *path, int flags, mode_t mode, struct stat *status_out = nullptr);

// open_verified with O_CREAT added, for a name that a status query found free just before: when
// a check after the open fails (fcntl, fstat or lstat), the file it created is unlinked again,
// so that nothing of a failed creation stays behind; when the check shows that the name denotes
// another file (ENOENT), that file is not touched. Returns what open_verified returns.
int create_verified(const char *path, int flags, mode_t mode, struct stat *status_out = nullptr);

// Follows one level of symbolic link at path (relative link texts are taken from the link's
// directory) and opens the target with open_verified. Returns a descriptor or -1 with errno.
int open_verified_follow(const char *path, int flags, mode_t mode);

// The text of the symbolic link at path, whatever its length; nullopt when path is no link or
// cannot be read, or when memory runs out (reported as perror("malloc")).
std::optional<std::string> read_link_text(const char *path);

// Creates the directories down to path (mode 0700, existing ones accepted), then its cur, new and
// tmp. Every directory it makes is durable on return: the directory holding each new entry is
// flushed after it. Returns 0, or -1 with errno: EINVAL path null or empty; ENOMEM; the errno of
// a failing mkdir or of a flush.
int maildir_create(const char *path);

// Builds in the directory dir (a descriptor; O_PATH will do) the directory names[0], names[1]
// inside it and so on down to the last, which gets cur, new and tmp: whole, under a name of this
// process's own beside names[0], each level made through the descriptor of the one above and
// opened without following a link, and refused unless it is a directory of owner. Every level is
// flushed, then the whole is renamed onto names[0] without replacing anything there and dir is
// flushed. Returns 1 when it is in place, 0 when something was at names[0] first (what was built
// is removed), -1 with errno: EINVAL names empty; EPERM a level was no directory of owner; ENOMEM;
// that of mkdirat, openat, the flush or the rename.
int maildir_build_below(int dir, const std::vector<std::string> &names, uid_t owner);

// True when deliveries to the folder at path count against the quota; false for the trash
// folder (a last path component ".Trash", optionally followed by one "/").
bool is_counted_folder(const char *path);

// True when the message file counts against the quota; false when the run of upper-case flags
// after the first ":2," of its last path component holds T.
bool is_counted_message(const char *name);

// Reads the ",S=" size tag of the last path component (the last tag before any ":" info part).
// Returns 0 with the size in *size_out, or -1 (no tag, *size_out untouched). A number too large
// for the signed 64-bit size gives INT64_MAX.
int size_from_filename(const char *name, int64_t *size_out);

// Gives name the size tag ",S=<size>" at its end: the one way a name is tagged, when it is first
// built and when the bytes stored turn out different from those announced. tagged_size is the
// size of the tag the name already ends with (it is replaced), 0 when it has none (the tag is
// appended, whatever the name ends with). Throws std::bad_alloc.
void set_size_tag(std::string &name, int64_t tagged_size, int64_t size);

// Buffer of a host name: up to 255 bytes and the NUL.
constexpr size_t HOST_NAME_BUFFER_SIZE = 256;

// The machine's host name in buf, cut to 255 bytes; "localhost" when it cannot be read or is
// empty. Returns buf. Every name and header that carries the host takes it from here.
char *machine_host_name(char (&buf)[HOST_NAME_BUFFER_SIZE]);

// Reads the run of decimal digits at *p (there may be none: the value is then 0) and advances *p
// past the whole run. The value is negated when negative is set. Returns 0, or -1 when the
// number lies outside the signed 64-bit range; *value is then INT64_MAX (INT64_MIN when
// negative). The arithmetic never wraps.
int read_decimal64(const char **p, bool negative, int64_t *value);

// Number-to-text helpers: write the text and a NUL into buf (see the *_SIZE constants) and
// return buf. Decimal ones have no leading zeros; hex ones have exactly 16 / 8 upper-case digits.
char *format_long(int64_t value, char *buf);
char *format_ulong(uint64_t value, char *buf);
char *format_pid(pid_t value, char *buf);
char *format_time(int64_t value, char *buf);
char *format_hex64(uint64_t value, char *buf);
char *format_hex32(uint32_t value, char *buf);
