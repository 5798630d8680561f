// Creation of a maildir: every missing directory down to it, then cur, new and tmp. Existing
// directories are accepted, so concurrent creations of the same maildir both succeed. What this
// call makes is flushed: a message delivered into the new maildir must not outlive its folder.
#include "maildir/maildir.h"

#include <cerrno>
#include <new>

namespace {

// Makes the directory at path, unless it exists. Returns 1 when it was made here, 0 when it
// existed, -1 with errno of mkdir.
int make_dir(const char *path)
{
    if (mkdir(path, 0700) == 0)
        return 1;
    return errno == EEXIST ? 0 : -1;
}

} // namespace

int maildir_create(const char *path)
{
    if (!path || !*path) {
        errno = EINVAL;
        return -1;
    }
    std::string work;
    try {
        work = std::string(path) + "/cur";
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
    // Every prefix that ends before a "/" (the first character excluded, so that the root of an
    // absolute path is not taken for a name), from the top down; the last is the maildir itself.
    // The entry of each directory made is flushed in its parent before the next level is made.
    for (size_t slash = work.find('/', 1); slash != std::string::npos;
         slash = work.find('/', slash + 1)) {
        work[slash] = '\0';
        int made = make_dir(work.c_str());
        int rc = made > 0 ? sync_parent_directory(work.c_str()) : made;
        work[slash] = '/';
        if (rc != 0)
            return -1;
    }
    // cur, new and tmp share their parent: one flush after the three covers them.
    const size_t base = work.size() - 4;
    int made_any = 0;
    for (const char *sub : {"/cur", "/new", "/tmp"}) {
        work.replace(base, 4, sub);
        int made = make_dir(work.c_str());
        if (made < 0)
            return -1;
        made_any |= made;
    }
    return made_any ? sync_parent_directory(work.c_str()) : 0;
}
