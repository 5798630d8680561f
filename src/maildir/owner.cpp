// Whose maildir a path names, decided by walking the path one entry at a time and looking at
// every entry the walk meets, links and their targets included; the creation of a missing tail
// through the same walk; taking that owner's identity. Whether to ask is left to the commands.
#include "maildir/maildir.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr const char *PASSWD_FILE = "/etc/passwd";
constexpr const char *GROUP_FILE = "/etc/group";

// The owners met so far: none, one user other than root, or more than one.
struct owner_tally {
    maildir_owner owner; // the one non-root owner (uid 0: none met yet)
    int mixed = 0;       // 1: a second non-root user was met
};

void count_entry(const struct stat &st, owner_tally *tally)
{
    if (st.st_uid == 0)
        return;
    if (tally->owner.uid == 0) {
        tally->owner.uid = st.st_uid;
        tally->owner.gid = st.st_gid;
    } else if (tally->owner.uid != st.st_uid) {
        tally->mixed = 1;
    } else {
        tally->owner.gid = st.st_gid; // the deepest entry of the owner gives the group
    }
}

// As many links as the kernel follows in one resolution before it gives ELOOP.
constexpr int MAX_LINKS = 40;

// A name still to be walked, and whether it came from a link's target (a missing one then
// means a dangling link, which creation does not complete).
struct pending_name {
    std::string name;
    bool from_link = false;
};

// Puts the components of text on the stack so that the first is walked next. Throws
// std::bad_alloc.
void push_components(const std::string &text, bool from_link, std::vector<pending_name> *stack)
{
    size_t end = text.size();
    while (end > 0) {
        size_t slash = text.rfind('/', end - 1);
        size_t begin = slash == std::string::npos ? 0 : slash + 1;
        if (end > begin)
            stack->push_back(pending_name{text.substr(begin, end - begin), from_link});
        if (slash == std::string::npos)
            break;
        end = slash;
    }
}

// Opens (O_PATH) the directory the walk of a path starts at and counts it: "/" for an absolute
// path; the working directory and every directory above it for a relative one, since those are
// as much a part of the way. Returns the descriptor, or -1 with errno.
int open_start(bool absolute, owner_tally *tally)
{
    owned_fd dir(open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (dir.fd < 0 || fstat(dir.fd, &st) != 0)
        return -1;
    count_entry(st, tally);
    if (!absolute) {
        owned_fd up(openat(dir.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        for (struct stat below = st;; below = st) {
            if (up.fd < 0 || fstat(up.fd, &st) != 0)
                return -1;
            if (st.st_dev == below.st_dev && st.st_ino == below.st_ino)
                break; // "/" is its own parent
            count_entry(st, tally);
            up = owned_fd(openat(up.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        }
    }
    return owned_fd_release(dir);
}

// Flushes to the disk the entry just made in dir (an O_PATH descriptor).
int sync_made_entry(int dir)
{
    owned_fd readable(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (readable.fd < 0 || fsync(readable.fd) != 0)
        return -1;
    return owned_fd_close(readable);
}

// Makes the missing name in dir and what the rest of the path (stack, every entry from the path
// as written: a link's components are walked before it) needs below it. A rest of plain names is
// built whole beside name and renamed onto it; one with "." or ".." cannot be built elsewhere, so
// only name is made in place, and the walk meets the rest again. Either way another process may
// have put something at name first, which the walk then looks at. Returns 0, or -1 with errno.
// Throws std::bad_alloc.
int make_missing(int dir, const std::string &name, const std::vector<pending_name> &stack,
                 uid_t owner)
{
    std::vector<std::string> names{name};
    bool plain = true;
    for (auto it = stack.rbegin(); it != stack.rend() && plain; ++it) {
        plain = !it->from_link && it->name != "." && it->name != "..";
        names.push_back(it->name);
    }
    if (plain)
        return maildir_build_below(dir, names, owner) < 0 ? -1 : 0;
    if (mkdirat(dir, name.c_str(), 0700) == 0)
        return sync_made_entry(dir);
    return errno == EEXIST ? 0 : -1;
}

// Resolves path one component at a time as the kernel would, without ever letting the kernel
// follow a link: each component is opened with O_PATH | O_NOFOLLOW under the directory reached
// so far and looked at with fstat; a link is read with readlinkat and its target's components
// are walked in its place, from "/" when the target is absolute. Every entry met is counted: the
// components as written, each link of a chain, each component of each target, ".." as the
// directory it leads to. The walk stops at the first component that does not exist (what
// follows is yet to be made) or that lies below an entry that is no directory. With create_as
// set, a missing component of the path as written is made with the rest of the path below it
// (make_missing), then opened and counted like any other, but only while the entries met so far
// give create_as as their owner. Returns 0, or -1 with errno: EPERM an entry met before a
// directory to make gave another owner; ELOOP more than MAX_LINKS links; ENAMETOOLONG a target that
// does not fit; that of open, fstat, readlinkat, mkdirat or the flush; ENOMEM.
int walk_path(const char *path, const maildir_owner *create_as, owner_tally *tally)
try {
    std::vector<pending_name> stack;
    push_components(path, false, &stack);
    owned_fd dir(open_start(path[0] == '/', tally));
    if (dir.fd < 0)
        return -1;
    int links = 0;
    while (!stack.empty()) {
        pending_name next = std::move(stack.back());
        stack.pop_back();
        if (next.name == ".")
            continue; // the directory reached, counted already
        owned_fd entry(openat(dir.fd, next.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (entry.fd < 0 && errno == ENOENT && create_as && !next.from_link) {
            if (tally->mixed || tally->owner.uid != create_as->uid) {
                errno = EPERM;
                return -1;
            }
            if (make_missing(dir.fd, next.name, stack, create_as->uid) != 0)
                return -1;
            entry = owned_fd(openat(dir.fd, next.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        }
        if (entry.fd < 0)
            return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
        struct stat st;
        if (fstat(entry.fd, &st) != 0)
            return -1;
        count_entry(st, tally);
        if (S_ISLNK(st.st_mode)) {
            if (++links > MAX_LINKS) {
                errno = ELOOP;
                return -1;
            }
            char target[4096];
            ssize_t n = readlinkat(entry.fd, "", target, sizeof target);
            if (n < 0)
                return -1;
            if (n == 0)
                return 0; // an empty target names nothing
            if (static_cast<size_t>(n) == sizeof target) {
                errno = ENAMETOOLONG;
                return -1;
            }
            std::string text(target, static_cast<size_t>(n));
            push_components(text, true, &stack);
            if (text[0] == '/') {
                dir = owned_fd(open_start(true, tally));
                if (dir.fd < 0)
                    return -1;
            }
            continue; // a relative target starts in the directory that holds the link
        }
        if (!S_ISDIR(st.st_mode))
            return 0; // nothing lies below a file: a name below it fails for the command too
        dir = std::move(entry);
    }
    return 0;
} catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return -1;
}

// The user's primary group and every group of the group file that lists its name, read from the
// local files themselves: the command is linked statically, and a static program cannot load
// the system's name-service modules safely. A user id without an entry there keeps gid and gets
// no other group. Returns 0, or -1 with the errno of a file that cannot be read. Throws
// std::bad_alloc.
int find_local_user(uid_t uid, gid_t *gid, std::vector<gid_t> *groups)
{
    FILE *users = std::fopen(PASSWD_FILE, "re");
    if (!users)
        return errno == ENOENT ? 0 : -1;
    std::string name;
    errno = 0;
    while (struct passwd *entry = fgetpwent(users)) {
        if (entry->pw_uid == uid) {
            name = entry->pw_name;
            *gid = entry->pw_gid;
            break;
        }
    }
    std::fclose(users);
    groups->push_back(*gid);
    if (name.empty())
        return 0;
    FILE *group_file = std::fopen(GROUP_FILE, "re");
    if (!group_file)
        return errno == ENOENT ? 0 : -1;
    while (struct group *entry = fgetgrent(group_file)) {
        for (char **member = entry->gr_mem; member && *member; ++member)
            if (name == *member && entry->gr_gid != *gid)
                groups->push_back(entry->gr_gid);
    }
    std::fclose(group_file);
    return 0;
}

} // namespace

int maildir_find_owner(const char *path, maildir_owner *owner)
{
    *owner = maildir_owner{};
    if (!path || !*path) {
        errno = EINVAL;
        return -1;
    }
    owner_tally tally;
    if (walk_path(path, nullptr, &tally) != 0)
        return -1;
    if (tally.mixed) {
        errno = EPERM;
        return -1;
    }
    *owner = tally.owner;
    return 0;
}

int maildir_create_path(const char *path, const maildir_owner &owner)
{
    if (!path || !*path) {
        errno = EINVAL;
        return -1;
    }
    owner_tally tally;
    if (walk_path(path, &owner, &tally) != 0)
        return -1;
    if (tally.mixed || tally.owner.uid != owner.uid) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

int maildir_become_owner(const maildir_owner &owner)
{
    std::vector<gid_t> groups;
    gid_t gid = owner.gid;
    try {
        if (find_local_user(owner.uid, &gid, &groups) != 0)
            return -1;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
    // The groups first: once the user id is given up, they can no longer be changed.
    if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0)
        return -1;
    // setuid as root sets the real, effective and saved user ids: there is no way back.
    if (setuid(owner.uid) != 0)
        return -1;
    if (getuid() != owner.uid || geteuid() != owner.uid || getgid() != gid) {
        errno = EPERM;
        return -1;
    }
    return 0;
}
