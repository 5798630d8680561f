// Rebuild of maildirsize from a scan of the maildir: counting new and cur of the root and of its
// counted folders, writing the new file under a unique name in the root's tmp, renaming it into
// place (or linking it, for the first one, so that there is one creator) and flushing that name,
// and noticing counted directories that changed meanwhile. When a rebuild is due and what its
// totals mean against the limits is decided in evaluate.cpp.
#include "quota/quota.h"
#include "quota_seams.h"

#include "maildir/maildir.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <new>
#include <utility>

namespace {

void (*recalc_hook)(void *arg) = nullptr;
void *recalc_hook_arg = nullptr;
int last_rebuild_error = 0;        // the cause behind the last EIO of a rebuild
bool last_rebuild_created = false; // the last rebuild begun was the creation of maildirsize

// opendir, telling a directory that counts as empty from one that could not be listed: one that
// cannot be looked at for want of descriptors, memory or a working disk has not been counted,
// and totals made without it would be too small and let messages in; one that is gone, or that
// the process may not read, holds nothing that counts.
// Returns the listing, or null with *failed 0 (nothing to count) or 1 (errno says why).
DIR *open_listing(const char *path, int *failed)
{
    DIR *dir = opendir(path);
    *failed = !dir && is_resource_error(errno);
    return dir;
}

// readdir that tells the end of the listing (null, *failed 0) from a failure to read it
// (null, *failed 1, errno of readdir).
struct dirent *next_entry(DIR *dir, int *failed)
{
    errno = 0;
    struct dirent *entry = readdir(dir);
    *failed = !entry && errno != 0;
    return entry;
}

// Adds amount (not negative) to *total, stopping at INT64_MAX instead of overflowing.
void add_saturating(int64_t *total, int64_t amount)
{
    if (__builtin_add_overflow(*total, amount, total))
        *total = INT64_MAX;
}

// Raises *newest to time where later. Times are compared to the nanosecond, so that a change in
// the same second as the first look still shows.
void raise_to(const struct timespec &time, struct timespec *newest)
{
    if (time.tv_sec > newest->tv_sec ||
        (time.tv_sec == newest->tv_sec && time.tv_nsec > newest->tv_nsec))
        *newest = time;
}

bool same_time(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Raises *newest to the modification time of path where later; a missing path is passed over.
void raise_to_mtime(const char *path, struct timespec *newest)
{
    struct stat st;
    if (stat(path, &st) == 0)
        raise_to(st.st_mtim, newest);
}

// Entries of the root that are folders sharing its quota: dot names other than "." and "..",
// except the trash folder.
bool is_counted_folder_name(const char *name)
{
    if (name[0] != '.' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return false;
    return is_counted_folder(name) == 1;
}

// Runs visit on root/<name> for every counted folder of root. A root that cannot be listed has
// no folders. Returns 0, or -1 when a path cannot be built, a visit fails or closing the listing
// fails.
int for_each_counted_folder(const std::string &root, int (*visit)(const char *, void *), void *arg)
{
    int failed = 0;
    DIR *dir = open_listing(root.c_str(), &failed);
    if (!dir)
        return failed ? -1 : 0;
    int result = 0;
    try {
        while (struct dirent *entry = next_entry(dir, &failed)) {
            if (!is_counted_folder_name(entry->d_name))
                continue;
            std::string folder = root + "/" + entry->d_name;
            if (visit(folder.c_str(), arg) != 0) {
                result = -1;
                break;
            }
        }
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        result = -1;
    }
    if (failed)
        result = -1;
    errno_keeper keep;
    if (closedir(dir) != 0 && result == 0) {
        keep.saved = errno;
        result = -1;
    }
    return result;
}

int visit_scan(const char *folder, void *totals)
{
    return scan_folder(folder, static_cast<scan_totals *>(totals));
}

int visit_mtime(const char *folder, void *newest)
{
    return folder_newest_mtime(folder, static_cast<struct timespec *>(newest));
}

// First pass: the totals and the newest time of the root and its counted folders.
int count_maildir(const std::string &root, scan_totals *totals)
{
    if (scan_folder(root.c_str(), totals) != 0)
        return -1;
    return for_each_counted_folder(root, visit_scan, totals);
}

// Second pass: the newest time of the same directories, without listing them.
int newest_mtime_of_maildir(const std::string &root, struct timespec *newest)
{
    if (folder_newest_mtime(root.c_str(), newest) != 0)
        return -1;
    return for_each_counted_folder(root, visit_mtime, newest);
}

// The rebuild's temporary name for the current second: root/tmp/<time>.<pid>_NeWmAiLdIrSiZe.<host>.
// Throws std::bad_alloc.
std::string temp_name(const std::string &root, const char *host)
{
    // The clock the wait for the next second reads; time() may still show the second before.
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    char seconds[FORMAT_TIME_SIZE], pid[FORMAT_PID_SIZE];
    format_time(now.tv_sec, seconds);
    format_pid(getpid(), pid);
    std::string name = root + "/tmp/";
    name.append(seconds).append(".").append(pid).append("_NeWmAiLdIrSiZe.").append(host);
    return name;
}

// Sleeps until the clock that names the file shows the next second, when the name changes: no
// longer than that.
void wait_for_next_second()
{
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        now.tv_nsec = 0;
    struct timespec rest = {0, 1000000000L - now.tv_nsec};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

// Creates the temporary file, trying a new name at the next second while the name is taken, at
// most RECALC_CREATE_ATTEMPTS times. Any other failure (tmp missing, say) ends the
// attempts at once, so that a delivery is not held back for nothing. Returns the descriptor with
// the name in *path, or -1. Throws std::bad_alloc.
int create_temp(const std::string &root, std::string *path)
{
    char host[HOST_NAME_BUFFER_SIZE];
    machine_host_name(host);
    for (int attempt = 1; attempt <= RECALC_CREATE_ATTEMPTS; ++attempt) {
        *path = temp_name(root, host);
        struct stat st;
        if (stat(path->c_str(), &st) != 0)
            return create_verified(path->c_str(), O_RDWR | O_APPEND, 0644);
        if (attempt < RECALC_CREATE_ATTEMPTS)
            wait_for_next_second();
    }
    errno = EEXIST;
    return -1;
}

// The new file must stay open for update to the maildir's owner, whose deliveries append to it:
// root gives it to the owner of the maildir's root directory; any other process that is not
// that owner (a member of a shared group, say) cannot, and fails with EACCES rather than leave
// a file the owner's deliveries would take for no quota. Returns 0, or -1 with errno.
int give_to_maildir_owner(const std::string &root, int fd)
{
    struct stat dir_status, file_status;
    if (stat(root.c_str(), &dir_status) != 0 || fstat(fd, &file_status) != 0)
        return -1;
    if (file_status.st_uid == dir_status.st_uid)
        return 0;
    if (geteuid() != 0) {
        errno = EACCES;
        return -1;
    }
    return fchown(fd, dir_status.st_uid, dir_status.st_gid);
}

// Writes the limits line and the totals into a new file under a unique name in the root's tmp,
// given to the maildir's owner and flushed to disk, so that whatever name it is put under holds
// the whole text at once. Returns its descriptor with the name in *path (empty: failed, nothing
// of the attempt left). Throws std::bad_alloc.
owned_fd write_temp_maildirsize(const quota_handle *handle, const scan_totals *totals,
                                std::string *path)
{
    owned_fd fd(create_temp(handle->root_path, path));
    if (fd.fd < 0)
        return fd;
    // The file is flushed before it gets its name: a crash must never leave an empty
    // maildirsize, which would lose the limits.
    if (give_to_maildir_owner(handle->root_path, fd.fd) != 0 ||
        quota_write_lines(handle, fd.fd, totals->size, totals->count, true) != 0 ||
        fsync(fd.fd) != 0) {
        errno_keeper keep;
        unlink(path->c_str());
        return owned_fd();
    }
    return fd;
}

// What a rebuild's second scan found just before its file was renamed into place, and whether
// the maildir changed from that scan's look at each directory to just after the rename.
struct bracket {
    scan_totals before;  // the second scan, just before the rename
    bool moved = false;  // a counted directory's time moved meanwhile
    bool ousted = false; // another rebuild's file was in place by the time this one reopened
};

// The second scan, made right before the rename: the folders, then cur, and new last, which the
// deliveries change, so that the time from its listing to the rename is as short as it can be.
// Returns 0, or -1 with errno when a listing failed.
int scan_before(const quota_handle *handle, bracket *b)
{
    if (for_each_counted_folder(handle->root_path, visit_scan, &b->before) != 0)
        return -1;
    try {
        std::string path = handle->root_path + "/cur";
        if (scan_message_dir(path.c_str(), &b->before) != 0)
            return -1;
        path.replace(path.size() - 3, 3, "new");
        return scan_message_dir(path.c_str(), &b->before);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

// Right after the rename (the test hook runs first): whether a counted directory changed since
// the second scan looked at it. A message moved in after the rename belongs to the new file;
// one moved in before it and after the listing was not counted, and its line went to the old
// file: as the two cannot be told apart, either makes the rebuild start again.
int look_after(const quota_handle *handle, bracket *b)
{
    if (recalc_hook)
        recalc_hook(recalc_hook_arg);
    struct timespec newest {};
    if (newest_mtime_of_maildir(handle->root_path, &newest) != 0)
        return -1;
    b->moved = !same_time(newest, b->before.newest_mtime);
    return 0;
}

// Puts the new file in place of maildirsize: by rename over the old file, or, for the first
// maildirsize of a maildir (exclusive set), by link, which fails with EEXIST when another
// process made one meanwhile. A rename is bracketed by the looks of b. Returns the new file's
// descriptor (empty: failed, errno says why, nothing of the attempt left and any maildirsize in
// place untouched, or, for a failed look after the rename, the new file in place).
owned_fd write_new_maildirsize(const quota_handle *handle, const scan_totals *totals,
                               bool exclusive, bracket *b)
{
    try {
        std::string path;
        owned_fd fd = write_temp_maildirsize(handle, totals, &path);
        if (fd.fd < 0)
            return fd;
        // The second scan lists directories: the new file is closed meanwhile, so that the
        // rebuild needs no more descriptors than its first scan did, and opened again after.
        struct stat written;
        if (!exclusive && (fstat(fd.fd, &written) != 0 || owned_fd_close(fd) != 0 ||
                           scan_before(handle, b) != 0)) {
            errno_keeper keep;
            unlink(path.c_str());
            return owned_fd();
        }
        const char *final_path = handle->maildirsize_path.c_str();
        bool placed =
            exclusive ? link(path.c_str(), final_path) == 0 : rename(path.c_str(), final_path) == 0;
        if (!placed || exclusive) {
            errno_keeper keep;
            unlink(path.c_str());
        }
        if (!placed || exclusive)
            return placed ? std::move(fd) : owned_fd();
        if (look_after(handle, b) != 0)
            return owned_fd();
        // Another rebuild's rename may replace the name within the open: then the file in place
        // is that one, opened by the next try.
        struct stat in_place;
        fd = owned_fd(quota_open_in_place(final_path, &in_place));
        // A name that still cannot be opened as a file (on a network store, while other hosts'
        // renames keep replacing it) is no failure of this rebuild: its file was put in place,
        // and the evaluation starts again on what is there now.
        if (fd.fd < 0 && (errno == ENOENT || errno == ESTALE))
            b->ousted = true;
        if (fd.fd >= 0 && (in_place.st_dev != written.st_dev || in_place.st_ino != written.st_ino))
            b->ousted = true;
        return fd;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return owned_fd();
    }
}

int fail_with(int err)
{
    errno = err;
    return -1;
}

// Fails the rebuild with EIO, keeping the errno of its cause for quota_last_rebuild_error.
int fail_rebuild()
{
    last_rebuild_error = errno;
    return fail_with(EIO);
}

} // namespace

int quota_last_rebuild_error()
{
    return last_rebuild_error;
}

int quota_last_rebuild_created()
{
    return last_rebuild_created ? 1 : 0;
}

void quota_set_recalc_hook(void (*hook)(void *arg), void *arg)
{
    recalc_hook = hook;
    recalc_hook_arg = arg;
}

int scan_message_dir(const char *directory, scan_totals *totals)
{
    struct stat st;
    if (stat(directory, &st) != 0)
        return is_resource_error(errno) ? -1 : 0;
    // Taken before the listing, so that a change made while it is read shows in the second pass.
    raise_to(st.st_mtim, &totals->newest_mtime);
    int failed = 0;
    DIR *dir = open_listing(directory, &failed);
    if (!dir)
        return failed ? -1 : 0;
    int result = 0;
    while (struct dirent *entry = next_entry(dir, &failed)) {
        const char *name = entry->d_name;
        if (name[0] == '.' || !is_counted_message(name))
            continue;
        int64_t size = 0;
        if (size_from_filename(name, &size) != 0) {
            try {
                std::string path = std::string(directory) + "/" + name;
                if (stat(path.c_str(), &st) != 0)
                    continue; // moved or removed since the listing: not counted
            } catch (const std::bad_alloc &) {
                errno = ENOMEM;
                result = -1;
                break;
            }
            size = st.st_size;
        }
        add_saturating(&totals->size, size);
        add_saturating(&totals->count, 1);
    }
    if (failed)
        result = -1;
    errno_keeper keep;
    if (closedir(dir) != 0 && result == 0) {
        keep.saved = errno;
        result = -1;
    }
    return result;
}

int scan_folder(const char *folder, scan_totals *totals)
{
    try {
        std::string path = std::string(folder) + "/new";
        if (scan_message_dir(path.c_str(), totals) != 0)
            return -1;
        path.replace(path.size() - 3, 3, "cur");
        return scan_message_dir(path.c_str(), totals);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

int folder_newest_mtime(const char *folder, struct timespec *newest)
{
    try {
        std::string path = std::string(folder) + "/cur";
        raise_to_mtime(path.c_str(), newest);
        path.replace(path.size() - 3, 3, "new");
        raise_to_mtime(path.c_str(), newest);
        return 0;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

namespace {

// A rebuild's file went into place since the handle was opened, but the handle's totals do not
// count the maildir as it is (another rebuild's file replaced this one's, or the line of what
// came meanwhile could not be written): the next evaluation rebuilds, with no usage lines held.
void mark_replaced(quota_handle *handle)
{
    handle->replaced = 1;
    handle->recalc_needed = 1;
    handle->usage_lines = 0;
}

// The rebuild and the first creation of maildirsize; see quota_recalculate and quota_create.
int rebuild(quota_handle *handle, bool exclusive)
{
    last_rebuild_created = exclusive;
    scan_totals totals;
    if (count_maildir(handle->root_path, &totals) != 0)
        return fail_rebuild();
    // The first maildirsize checks for a change during its scan before it is linked into place:
    // once it is there, a message moved in is a delivery that counts itself in it, and a rebuild
    // then would count that message twice (by the scan and by its own line).
    struct timespec newest {};
    bool changed = false;
    if (exclusive) {
        if (newest_mtime_of_maildir(handle->root_path, &newest) != 0)
            return fail_rebuild();
        changed = !same_time(newest, totals.newest_mtime);
    }
    bracket b;
    owned_fd fd = write_new_maildirsize(handle, &totals, exclusive, &b);
    if (fd.fd < 0) {
        // Another process made the first maildirsize: not a failure, its file is to be read.
        if (exclusive && errno == EEXIST)
            return -1;
        if (b.ousted) {
            mark_replaced(handle);
            return fail_with(EAGAIN);
        }
        return fail_rebuild();
    }
    if (b.ousted) {
        // Another rebuild renamed its file over this one's just after: that file is the
        // handle's now, and the evaluation starts again.
        handle->descriptor = std::move(fd);
        mark_replaced(handle);
        return fail_with(EAGAIN);
    }
    // A message moved in while the file was written and flushed recorded its line in the old
    // file, which the rename dropped: what the scan just before the rename found beyond the
    // first one is appended, so that the file counts the maildir as it was at the rename. The
    // line may be negative (messages removed or moved meanwhile).
    if (!exclusive && (b.before.size != totals.size || b.before.count != totals.count)) {
        int64_t size = 0, count = 0;
        if (__builtin_sub_overflow(b.before.size, totals.size, &size) ||
            __builtin_sub_overflow(b.before.count, totals.count, &count) ||
            quota_write_lines(handle, fd.fd, size, count, false) != 0) {
            // A network store fails the write with ENOENT or ESTALE once another host's rename
            // has replaced the file: that rebuild's file is in place, and the evaluation starts
            // again.
            bool ousted = errno == ENOENT || errno == ESTALE;
            handle->descriptor = std::move(fd);
            mark_replaced(handle);
            return ousted ? fail_with(EAGAIN) : fail_rebuild();
        }
        totals.size = b.before.size;
        totals.count = b.before.count;
    }

    handle->recalc_needed = 0;
    handle->usage.msg_bytes = totals.size;
    handle->usage.msg_count = totals.count;
    handle->usage_lines = 1;
    handle->descriptor = std::move(fd); // the old descriptor is closed
    handle->replaced = 1;
    // The new name is flushed as well: a crash must not take the rebuilt file, and with it the
    // limits line, back to the old one or to none (the first rebuild after a -c delivery).
    if (sync_parent_directory(handle->maildirsize_path.c_str()) != 0) {
        handle->recalc_needed = 1;
        handle->usage_lines = 0;
        return fail_rebuild();
    }

    if (exclusive && recalc_hook)
        recalc_hook(recalc_hook_arg);
    if (!exclusive)
        changed = b.moved;
    // A message added, removed or renamed between the second scan's look and the rename (or,
    // for the first file, during its scan) may be counted twice or not at all: the next
    // evaluation has to rebuild again.
    if (changed) {
        handle->recalc_needed = 1;
        handle->usage_lines = 0;
        return fail_with(EAGAIN);
    }
    return 0;
}

} // namespace

int quota_recalculate(quota_handle *handle)
{
    return rebuild(handle, false);
}

int quota_create(quota_handle *handle)
{
    return rebuild(handle, true);
}
