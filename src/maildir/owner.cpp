// Whose maildir a path names, decided from the entries themselves without following a link that
// the owner could have planted, and taking that owner's identity. Whether to ask (only a command
// run as root does) and what to print is left to the commands.
#include "maildir/maildir.h"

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

// Counts, with lstat, every entry on path from its first component to the last one that
// exists: a symbolic link counts as its own owner. Returns the length of the longest prefix
// that resolves to an existing directory or file (stat follows links), 0 when none does.
// Throws std::bad_alloc.
size_t count_written_path(const std::string &path, owner_tally *tally)
{
    size_t resolved = 0;
    for (size_t end = 0; end < path.size();) {
        size_t slash = path.find('/', end + 1);
        end = slash == std::string::npos ? path.size() : slash;
        std::string prefix = path.substr(0, end);
        if (prefix == "/" || prefix.back() == '/')
            continue; // the root of an absolute path or a doubled "/": no new entry
        struct stat st;
        if (lstat(prefix.c_str(), &st) != 0)
            break; // the rest of the path does not exist (yet)
        count_entry(st, tally);
        if (!S_ISLNK(st.st_mode) || stat(prefix.c_str(), &st) == 0)
            resolved = end;
        else
            break; // a dangling link: nothing lies behind it
    }
    return resolved;
}

// Counts every entry of the path that prefix resolves to, links resolved: the directories the
// command would really work in, whoever made the links that lead there. Throws std::bad_alloc.
void count_resolved_path(const std::string &prefix, owner_tally *tally)
{
    char *real = realpath(prefix.c_str(), nullptr);
    if (!real)
        return; // the written path has been counted; a vanished target gives nothing to count
    std::string resolved(real);
    std::free(real);
    for (size_t end = 1; end <= resolved.size();) {
        size_t slash = resolved.find('/', end);
        end = slash == std::string::npos ? resolved.size() : slash;
        struct stat st;
        if (lstat(resolved.substr(0, end).c_str(), &st) == 0)
            count_entry(st, tally);
        ++end;
    }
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
    try {
        std::string written(path);
        size_t resolved = count_written_path(written, &tally);
        if (resolved > 0)
            count_resolved_path(written.substr(0, resolved), &tally);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
    if (tally.mixed) {
        errno = EPERM;
        return -1;
    }
    *owner = tally.owner;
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
