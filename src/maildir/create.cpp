// Creation of a maildir: every missing directory down to it, then cur, new and tmp. The missing
// part is built whole under a name of this process's own beside its place and renamed into place,
// so that concurrent creations never make the same directory at once; the loser of a race removes
// what it built. What this call makes is flushed: a message delivered into the new maildir must
// not outlive its folder.
#include "maildir/maildir.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <vector>

namespace {

// Rounds of finding the topmost missing directory and renaming a built one into its place; each
// lost race leaves one more level in place, so only paths deeper than this could run out.
constexpr int CREATE_ROUNDS = 64;

const char *const SUBDIRECTORIES[] = {"/cur", "/new", "/tmp"};

// Makes the directory at path, unless it exists. Returns 1 when it was made here, 0 when it
// existed, -1 with errno of mkdir.
int make_dir(const char *path)
{
    if (mkdir(path, 0700) == 0)
        return 1;
    return errno == EEXIST ? 0 : -1;
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A name beside target that no other process on any host uses at the same time: the target's
// name followed by the time in microseconds, the process id and the host name. Throws
// std::bad_alloc.
std::string building_name(const std::string &target)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    char seconds[FORMAT_TIME_SIZE], micro[FORMAT_TIME_SIZE], pid[FORMAT_PID_SIZE];
    format_time(now.tv_sec, seconds);
    format_time(now.tv_usec, micro);
    format_pid(getpid(), pid);
    char host[256] = {};
    (void)gethostname(host, sizeof host - 1);
    for (char *c = host; *c; ++c)
        if (*c == '/')
            *c = '_';
    std::string name = target;
    name.append(".mkdir.").append(seconds).append(".M").append(micro).append("P").append(pid);
    return name.append(".").append(host);
}

// True when every component of rest ("/a/b", may be empty) is a plain name: no ".", "..", or
// empty one, so that the same directories can be built under another name.
bool plain_components(const std::string &rest)
{
    for (size_t at = 0; at < rest.size();) {
        size_t next = rest.find('/', at + 1);
        std::string part =
            rest.substr(at + 1, (next == std::string::npos ? rest.size() : next) - at - 1);
        if (part.empty() || part == "." || part == "..")
            return false;
        at = next == std::string::npos ? rest.size() : next;
    }
    return true;
}

// Removes the directories of made, the deepest first (each empty by then). errno is kept.
void remove_built(const std::vector<std::string> &made)
{
    errno_keeper keep;
    for (auto it = made.rbegin(); it != made.rend(); ++it)
        rmdir(it->c_str());
}

// Renames from onto to in the directory dir (AT_FDCWD: paths), never over a directory there: a
// plain rename replaces an empty one, such as a level that another creation has just made in
// place and is about to fill, which then vanishes under it. A file system that cannot refuse a
// replacement gets the plain rename. Returns 0, or -1 with errno (EEXIST or ENOTEMPTY: something
// is in place).
int rename_no_replace(int dir, const char *from, const char *to)
{
    if (renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    return dir == AT_FDCWD ? rename(from, to) : renameat(dir, from, dir, to);
}

// Flushes the directory dir (a descriptor, O_PATH will do).
int sync_dir_at(int dir)
{
    owned_fd readable(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (readable.fd < 0 || fsync(readable.fd) != 0)
        return -1;
    return owned_fd_close(readable);
}

// Builds under a name of its own the directories from the missing level top (a prefix of
// maildir) down to maildir with its cur, new and tmp, flushes them, and renames the result onto
// top. Returns 1 when top is in place, 0 when another process put a directory there first (what
// was built is removed), -1 with errno. Throws std::bad_alloc.
int build_into_place(const std::string &maildir, const std::string &top)
{
    const std::string built = building_name(top);
    std::vector<std::string> made;
    std::string level = built;
    made.push_back(level);
    for (size_t at = top.size(); at < maildir.size();) {
        size_t slash = maildir.find('/', at + 1);
        size_t end = slash == std::string::npos ? maildir.size() : slash;
        level.append(maildir, at, end - at);
        made.push_back(level);
        at = end;
    }
    const size_t levels = made.size();
    for (const char *sub : SUBDIRECTORIES)
        made.push_back(level + sub);
    for (size_t i = 0; i < made.size(); ++i) {
        if (mkdir(made[i].c_str(), 0700) != 0) {
            made.resize(i);
            remove_built(made);
            return -1;
        }
    }
    // Each directory that holds a new entry is flushed before the whole is renamed into place.
    for (size_t i = 0; i < levels; ++i) {
        if (sync_directory(made[i].c_str()) != 0) {
            remove_built(made);
            return -1;
        }
    }
    if (rename_no_replace(AT_FDCWD, built.c_str(), top.c_str()) == 0)
        return sync_parent_directory(top.c_str()) == 0 ? 1 : -1;
    const int err = errno;
    remove_built(made);
    if (err == EEXIST || err == ENOTEMPTY)
        return 0;
    errno = err;
    return -1;
}

// Makes the subdirectories missing in an existing maildir directory and flushes it after.
int complete_subdirectories(std::string work)
{
    const size_t base = work.size();
    int made_any = 0;
    for (const char *sub : SUBDIRECTORIES) {
        work.resize(base);
        work.append(sub);
        int made = make_dir(work.c_str());
        if (made < 0)
            return -1;
        made_any |= made;
    }
    return made_any ? sync_parent_directory(work.c_str()) : 0;
}

// The levels built by maildir_build_below: levels[i] is the directory made under the name
// name_at(i) in the one above it (dir for the first), subdirectories the cur, new and tmp made in
// the last.
struct built_levels {
    int dir;
    const std::string &built;
    const std::vector<std::string> &names;
    std::vector<owned_fd> levels;
    size_t made = 0; // levels made (the last one may not be open yet)
    int subdirectories = 0;

    const char *name_at(size_t i) const { return i == 0 ? built.c_str() : names[i].c_str(); }
    int above(size_t i) const { return i == 0 ? dir : levels[i - 1].fd; }

    // Removes what was made, the deepest first, each through the descriptor of the one above.
    // errno is kept.
    void remove() const
    {
        errno_keeper keep;
        for (int s = subdirectories; s-- > 0;)
            unlinkat(levels.back().fd, SUBDIRECTORIES[s] + 1, AT_REMOVEDIR);
        for (size_t i = made; i-- > 0;)
            unlinkat(above(i), name_at(i), AT_REMOVEDIR);
    }
};

} // namespace

int maildir_build_below(int dir, const std::vector<std::string> &names, uid_t owner)
{
    if (names.empty()) {
        errno = EINVAL;
        return -1;
    }
    try {
        const std::string built = building_name(names[0]);
        built_levels b{dir, built, names, {}};
        b.levels.reserve(names.size());
        for (size_t i = 0; i < names.size(); ++i) {
            if (mkdirat(b.above(i), b.name_at(i), 0700) != 0) {
                b.remove();
                return -1;
            }
            b.made = i + 1;
            // Opened without following a link and looked at before anything goes below it: a
            // name swapped meanwhile leads nowhere.
            owned_fd level(
                openat(b.above(i), b.name_at(i), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
            struct stat st;
            if (level.fd < 0 || fstat(level.fd, &st) != 0) {
                b.remove();
                return -1;
            }
            if (!S_ISDIR(st.st_mode) || st.st_uid != owner) {
                b.remove();
                errno = EPERM;
                return -1;
            }
            b.levels.push_back(std::move(level));
        }
        for (const char *sub : SUBDIRECTORIES) {
            if (mkdirat(b.levels.back().fd, sub + 1, 0700) != 0) {
                b.remove();
                return -1;
            }
            ++b.subdirectories;
        }
        // Each level holds a new entry: all are flushed before the whole is renamed into place.
        for (const owned_fd &level : b.levels) {
            if (sync_dir_at(level.fd) != 0) {
                b.remove();
                return -1;
            }
        }
        if (rename_no_replace(dir, built.c_str(), names[0].c_str()) == 0)
            return sync_dir_at(dir) == 0 ? 1 : -1;
        const int err = errno;
        b.remove();
        if (err == EEXIST || err == ENOTEMPTY)
            return 0;
        errno = err;
        return -1;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

int maildir_create(const char *path)
{
    if (!path || !*path) {
        errno = EINVAL;
        return -1;
    }
    try {
        std::string maildir(path);
        while (maildir.size() > 1 && maildir.back() == '/')
            maildir.pop_back();
        for (int round = 0; round < CREATE_ROUNDS; ++round) {
            // The topmost missing directory: every prefix that ends before a "/" (the first
            // character excluded, so that the root of an absolute path is not taken for a
            // name), then the maildir itself.
            std::string top;
            for (size_t slash = maildir.find('/', 1);; slash = maildir.find('/', slash + 1)) {
                std::string prefix = maildir.substr(0, slash);
                if (!exists(prefix)) {
                    top = std::move(prefix);
                    break;
                }
                if (slash == std::string::npos)
                    break;
            }
            if (top.empty())
                return complete_subdirectories(maildir);
            if (!plain_components(maildir.substr(top.size()))) {
                // A path that climbs back out of the missing level cannot be built elsewhere:
                // that level is made in place, and the next round goes on below it.
                int made = make_dir(top.c_str());
                if (made < 0 || (made > 0 && sync_parent_directory(top.c_str()) != 0))
                    return -1;
                continue;
            }
            int placed = build_into_place(maildir, top);
            if (placed != 0)
                return placed > 0 ? 0 : -1;
        }
        errno = EAGAIN;
        return -1;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}
