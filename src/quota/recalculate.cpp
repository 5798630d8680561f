// Rebuild of maildirsize from a scan of the maildir: counting new and cur of the root and of its
// counted folders, writing the new file under a unique name in the root's tmp, renaming it into
// place, and noticing counted directories that changed meanwhile. When a rebuild is due and what
// its totals mean against the limits is decided in evaluate.cpp.
#include "quota/quota.h"

#include "maildir/maildir.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <utility>

namespace {

void (*recalc_hook)(void *arg) = nullptr;
void *recalc_hook_arg = nullptr;

// Adds amount (not negative) to *total, stopping at INT64_MAX instead of overflowing.
void add_saturating(int64_t *total, int64_t amount)
{
    if (__builtin_add_overflow(*total, amount, total))
        *total = INT64_MAX;
}

// Raises *newest to the modification time of path where later; a missing path is passed over.
void raise_to_mtime(const char *path, time_t *newest)
{
    struct stat st;
    if (stat(path, &st) == 0 && st.st_mtime > *newest)
        *newest = st.st_mtime;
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
    DIR *dir = opendir(root.c_str());
    if (!dir)
        return 0;
    int result = 0;
    try {
        while (struct dirent *entry = readdir(dir)) {
            if (!is_counted_folder_name(entry->d_name))
                continue;
            std::string folder = root + "/" + entry->d_name;
            if (visit(folder.c_str(), arg) != 0) {
                result = -1;
                break;
            }
        }
    } catch (const std::bad_alloc &) {
        result = -1;
    }
    if (closedir(dir) != 0)
        result = -1;
    return result;
}

int visit_scan(const char *folder, void *totals)
{
    return scan_folder(folder, static_cast<scan_totals *>(totals));
}

int visit_mtime(const char *folder, void *newest)
{
    return folder_newest_mtime(folder, static_cast<time_t *>(newest));
}

// First pass: the totals and the newest time of the root and its counted folders.
int count_maildir(const std::string &root, scan_totals *totals)
{
    if (scan_folder(root.c_str(), totals) != 0)
        return -1;
    return for_each_counted_folder(root, visit_scan, totals);
}

// Second pass: the newest time of the same directories, without listing them.
int newest_mtime_of_maildir(const std::string &root, time_t *newest)
{
    if (folder_newest_mtime(root.c_str(), newest) != 0)
        return -1;
    return for_each_counted_folder(root, visit_mtime, newest);
}

// The rebuild's temporary name for the current second: root/tmp/<time>.<pid>_NeWmAiLdIrSiZe.<host>.
// Throws std::bad_alloc.
std::string temp_name(const std::string &root, const char *host)
{
    char seconds[FORMAT_TIME_SIZE], pid[FORMAT_PID_SIZE];
    format_time(time(nullptr), seconds);
    format_pid(getpid(), pid);
    std::string name = root + "/tmp/";
    name.append(seconds).append(".").append(pid).append("_NeWmAiLdIrSiZe.").append(host);
    return name;
}

// Creates the temporary file, trying a new name every RECALC_RETRY_DELAY seconds while the name
// is taken, at most RECALC_CREATE_ATTEMPTS times. Any other failure (tmp missing, say) ends the
// attempts at once, so that a delivery is not held back for nothing. Returns the descriptor with
// the name in *path, or -1. Throws std::bad_alloc.
int create_temp(const std::string &root, std::string *path)
{
    char host[256];
    host[0] = '\0';
    host[255] = '\0';
    (void)gethostname(host, 255);
    for (int attempt = 1; attempt <= RECALC_CREATE_ATTEMPTS; ++attempt) {
        *path = temp_name(root, host);
        struct stat st;
        if (stat(path->c_str(), &st) != 0)
            return open_verified(path->c_str(), O_RDWR | O_CREAT | O_APPEND, 0644);
        if (attempt < RECALC_CREATE_ATTEMPTS)
            sleep(RECALC_RETRY_DELAY);
    }
    return -1;
}

// Writes the limits line and the totals into a new file, flushes it to disk and renames it over
// maildirsize. Returns the new file's descriptor (empty: failed, nothing of the attempt left).
owned_fd write_new_maildirsize(const quota_handle *handle, const scan_totals *totals)
{
    try {
        std::string path;
        owned_fd fd(create_temp(handle->root_path, &path));
        if (fd.fd < 0)
            return fd;
        // The file is flushed before the rename: a crash must never leave an empty maildirsize,
        // which would lose the limits.
        if (quota_write_lines(handle, fd.fd, totals->size, totals->count, 1) != 0 ||
            fsync(fd.fd) != 0 || rename(path.c_str(), handle->maildirsize_path.c_str()) != 0) {
            errno_keeper keep;
            unlink(path.c_str());
            return owned_fd();
        }
        return fd;
    } catch (const std::bad_alloc &) {
        return owned_fd();
    }
}

int fail_with(int err)
{
    errno = err;
    return -1;
}

} // namespace

void quota_set_recalc_hook(void (*hook)(void *arg), void *arg)
{
    recalc_hook = hook;
    recalc_hook_arg = arg;
}

int scan_message_dir(const char *directory, scan_totals *totals)
{
    struct stat st;
    if (stat(directory, &st) != 0)
        return 0;
    // Taken before the listing, so that a change made while it is read shows in the second pass.
    if (st.st_mtime > totals->newest_mtime)
        totals->newest_mtime = st.st_mtime;
    DIR *dir = opendir(directory);
    if (!dir)
        return 0;
    int result = 0;
    while (struct dirent *entry = readdir(dir)) {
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
    if (closedir(dir) != 0)
        result = -1;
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

int folder_newest_mtime(const char *folder, time_t *newest)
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

int quota_recalculate(quota_handle *handle)
{
    scan_totals totals;
    if (count_maildir(handle->root_path, &totals) != 0)
        return fail_with(EIO);
    owned_fd fd = write_new_maildirsize(handle, &totals);
    if (fd.fd < 0)
        return fail_with(EIO);

    handle->recalc_needed = 0;
    handle->usage.msg_bytes = totals.size;
    handle->usage.msg_count = totals.count;
    handle->usage_lines = 1;
    handle->descriptor = std::move(fd); // the old descriptor is closed
    handle->replaced = 1;

    if (recalc_hook)
        recalc_hook(recalc_hook_arg);
    time_t newest = 0;
    if (newest_mtime_of_maildir(handle->root_path, &newest) != 0)
        return fail_with(EIO);
    // A message added, removed or renamed during the scan changed a directory's time: the totals
    // just written may be wrong, so the next evaluation has to rebuild again.
    if (newest != totals.newest_mtime) {
        handle->recalc_needed = 1;
        handle->usage_lines = 0;
        return fail_with(EAGAIN);
    }
    return 0;
}
