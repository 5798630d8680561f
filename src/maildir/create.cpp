// Creation of a maildir: every missing directory down to it, then cur, new and tmp. Existing
// directories are accepted, so concurrent creations of the same maildir both succeed.
#include "maildir/maildir.h"

#include <cerrno>
#include <new>

namespace {

int make_dir(const std::string &path)
{
    if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST)
        return 0;
    return -1;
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
    for (size_t slash = work.find('/', 1); slash != std::string::npos;
         slash = work.find('/', slash + 1)) {
        work[slash] = '\0';
        int rc = mkdir(work.c_str(), 0700);
        work[slash] = '/';
        if (rc != 0 && errno != EEXIST)
            return -1;
    }
    const size_t base = work.size() - 4;
    for (const char *sub : {"/cur", "/new", "/tmp"}) {
        work.replace(base, 4, sub);
        if (make_dir(work) != 0)
            return -1;
    }
    return 0;
}
