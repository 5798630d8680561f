// Fixture of the quota tests: a fresh maildir in a temporary directory, message files with or
// without size tags, file times set into the past with utimes, and the identity of maildirsize
// so that a test can tell whether a rebuild replaced it.
#pragma once

#include "quota/quota.h"
#include "quota/quota_seams.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <string>

namespace quota_test {

using test_support::set_age;
using test_support::usage_line;

inline ino_t inode_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

struct maildir_fixture : ::testing::Test {
    test_support::temp_dir dir;
    std::string md = dir / "Maildir";
    quota_handle handle;

    void SetUp() override { test_support::make_maildir(md); }
    void TearDown() override
    {
        quota_close(&handle);
        quota_set_recalc_hook(nullptr, nullptr);
    }

    std::string path(const std::string &rel) const { return md + "/" + rel; }
    void put(const std::string &rel, const std::string &content = "")
    {
        test_support::write_file(path(rel), content);
    }
    void write_maildirsize(const std::string &content) { put("maildirsize", content); }
    std::string maildirsize() const { return test_support::read_file(path("maildirsize")); }
    void make_folder(const std::string &name)
    {
        test_support::make_maildir(path(name));
        put(name + "/maildirfolder");
    }
    // Puts every new and cur directory of the root and of the named folders an hour into the
    // past, so that a change made during a test lands in a later second.
    void age_directories(std::initializer_list<std::string> folders = {})
    {
        for (const char *sub : {"new", "cur"}) {
            set_age(path(sub), 3600);
            for (const std::string &folder : folders)
                set_age(path(folder + "/" + sub), 3600);
        }
    }
};

} // namespace quota_test
