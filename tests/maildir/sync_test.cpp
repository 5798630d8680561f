// Tests of sync_directory and sync_parent_directory: which directory each one opens, and the
// errors they report for names that are no directory.
#include "maildir/maildir.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

using namespace test_support;

namespace {

struct sync_case {
    const char *name;
    std::string path;
    int parent; // 1: sync_parent_directory, 0: sync_directory
    int error;  // 0: success
};

TEST(sync_test, flushes_directories_and_refuses_what_is_none)
{
    temp_dir dir;
    make_maildir(dir / "Maildir");
    write_file(dir / "file", "x\n");
    cwd_guard in{dir.path};
    const sync_case cases[] = {
        {"a directory", dir / "Maildir/new", 0, 0},
        {"the root", "/", 0, 0},
        {"a file", dir / "file", 0, ENOTDIR},
        {"a missing name", dir / "missing", 0, ENOENT},
        {"an empty path", "", 0, EINVAL},
        {"the parent of an entry that need not exist", dir / "Maildir/new/not-yet", 1, 0},
        {"a bare name lives in the working directory", "not-yet", 1, 0},
        {"trailing slashes name the same entry", dir / "Maildir/new//", 1, 0},
        {"an entry at the root", "/tmp", 1, 0},
        // The parent is what is opened: a missing one is the error, not the entry.
        {"a missing parent", dir / "missing/entry", 1, ENOENT},
        {"a file as parent", dir / "file/entry", 1, ENOTDIR},
    };
    for (const sync_case &c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        int rc = c.parent ? sync_parent_directory(c.path.c_str()) : sync_directory(c.path.c_str());
        EXPECT_EQ(rc, c.error ? -1 : 0);
        if (c.error) {
            EXPECT_EQ(errno, c.error) << errno_text(errno);
        }
    }
}

} // namespace
