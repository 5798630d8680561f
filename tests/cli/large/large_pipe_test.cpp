// Black-box test of maildir-deliver with a message of 2.2 GiB on a pipe: the size learned while
// copying goes whole into the tag and the usage line, and it is weighed against the quota in 64
// bits. The stored copy is removed at once, since it takes real disk space.
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

using namespace test_support;

namespace {

const std::string COMMAND = MAILDIR_DELIVER_PATH;
const int64_t SIZE = 2362232012; // 2.2 GiB

run_result deliver_from_pipe(const std::string &md)
{
    return run_command({"/bin/sh", "-c",
                        "head -c " + std::to_string(SIZE) + " /dev/zero | " + COMMAND + " " + md});
}

TEST(large_pipe, message_beyond_2_gib_is_delivered_with_its_true_size)
{
    temp_dir dir;
    if (free_bytes(dir.path) < SIZE + (1LL << 30))
        GTEST_SKIP() << "less than 3.2 GiB free in " << dir.path;
    std::string md = dir / "Maildir";
    make_maildir(md);
    // 3 GB used of 5 GB, in a fresh file of one line: the verdict needs no scan.
    const std::string used = "5000000000S\n" + usage_line(3000000000, 1);
    write_file(md + "/maildirsize", used);

    run_result r = deliver_from_pipe(md);
    EXPECT_EQ(r.status, 75) << r.err;
    EXPECT_EQ(r.out, "Mail quota exceeded.\n");
    EXPECT_TRUE(list_dir(md + "/new").empty());
    EXPECT_TRUE(list_dir(md + "/tmp").empty());
    EXPECT_EQ(read_file(md + "/maildirsize"), used);

    write_file(md + "/maildirsize", "5000000000S\n" + usage_line(2000000000, 1));
    r = deliver_from_pipe(md);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names = list_dir(md + "/new");
    ASSERT_EQ(names.size(), 1u);
    struct stat st;
    ASSERT_EQ(stat((md + "/new/" + names[0]).c_str(), &st), 0);
    unlink((md + "/new/" + names[0]).c_str());
    EXPECT_TRUE(names[0].ends_with(",S=2362232012")) << names[0];
    EXPECT_EQ(st.st_size, SIZE);
    EXPECT_EQ(read_file(md + "/maildirsize"),
              "5000000000S\n" + usage_line(2000000000, 1) + usage_line(SIZE, 1));
    EXPECT_TRUE(list_dir(md + "/tmp").empty());
}

} // namespace
