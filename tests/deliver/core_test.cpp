// The delivery core as a long-running process uses it: many deliveries in one process, each
// failure handed back as an outcome with its errno and the text of what failed, and nothing left
// open or in tmp.
#include "deliver/deliver.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

using namespace test_support;

namespace {

// Descriptors this process holds open.
size_t open_descriptors()
{
    return list_dir("/proc/self/fd").size();
}

// A message read from a pipe (size unknown) or from a regular file (size known).
struct message_input {
    int fd = -1;
    message_input(const temp_dir &dir, const std::string &data, bool as_file)
    {
        if (as_file) {
            write_file(dir / "message", data);
            fd = open((dir / "message").c_str(), O_RDONLY);
            return;
        }
        int p[2];
        if (pipe(p) != 0)
            return;
        if (write(p[1], data.data(), data.size()) != static_cast<ssize_t>(data.size()))
            ADD_FAILURE() << "pipe write: " << errno_text(errno);
        close(p[1]);
        fd = p[0];
    }
    message_input(const message_input &) = delete;
    message_input &operator=(const message_input &) = delete;
    ~message_input() { close(fd); }
};

struct deliver_core_test : ::testing::Test {
    temp_dir dir;
    std::string md = dir / "Maildir";
    void SetUp() override { make_maildir(md); }

    delivery_result deliver(const std::string &maildir, int input_fd,
                            const char *quota_string = nullptr)
    {
        delivery_request request{};
        request.input_fd = input_fd;
        request.maildir = maildir.c_str();
        request.quota_string = quota_string;
        delivery_result result;
        result.outcome = delivery_outcome::io_failure;
        result.path = "sentinel";
        delivery_outcome outcome = deliver_input(request, &result);
        EXPECT_EQ(outcome, result.outcome);
        return result;
    }
};

TEST_F(deliver_core_test, many_deliveries_and_failures_in_one_process_leave_nothing_behind)
{
    write_file(md + "/maildirsize", "30S\n");
    // A message file of known size that cannot be read (EBADF): the quota is reserved first,
    // then the copy fails.
    write_file(dir / "unreadable", "x\n");
    int write_only = open((dir / "unreadable").c_str(), O_WRONLY);
    const std::string missing = dir / "missing";
    const size_t before = open_descriptors();

    for (int round = 0; round < 20; ++round) {
        const std::string body = "Subject: " + std::to_string(round % 10) + "\n\n"; // 12 bytes
        {
            message_input in(dir, body, round % 2 == 0);
            delivery_result r = deliver(md, in.fd);
            ASSERT_EQ(r.outcome, delivery_outcome::delivered) << delivery_failure_text(r);
            EXPECT_EQ(r.path, "");
            EXPECT_EQ(delivery_failure_text(r), "");
            EXPECT_EQ(r.copied, 12);
        }
        // The second message of a round no longer fits: a known size is refused before the
        // copy, a piped one after it; neither is a failure with a text.
        {
            message_input in(dir, body + "0123456789012345678", round % 2 == 0);
            delivery_result r = deliver(md, in.fd);
            EXPECT_EQ(r.outcome, round % 2 == 0 ? delivery_outcome::over_quota
                                                : delivery_outcome::over_quota_after_copy);
            EXPECT_EQ(delivery_failure_text(r), "");
            EXPECT_EQ(r.error, 0);
        }
        {
            message_input in(dir, body, false);
            delivery_result r = deliver(missing, in.fd);
            EXPECT_EQ(r.outcome, delivery_outcome::no_tmpfile);
            EXPECT_EQ(r.error, ENOENT);
            EXPECT_EQ(r.path, missing);
            EXPECT_EQ(delivery_failure_text(r), missing + ": No such file or directory");
        }
        {
            delivery_result r = deliver(md, write_only);
            EXPECT_EQ(r.outcome, delivery_outcome::io_failure);
            EXPECT_EQ(r.error, EBADF);
            EXPECT_EQ(r.path.rfind(md + "/tmp/", 0), 0u) << r.path;
            EXPECT_EQ(delivery_failure_text(r), r.path + ": Bad file descriptor");
        }
        // The round's message is taken out again, as a reader would, and its usage with it.
        for (const std::string &name : list_dir(md + "/new"))
            ASSERT_EQ(unlink((md + "/new/" + name).c_str()), 0);
        write_file(md + "/maildirsize", "30S\n");
        EXPECT_EQ(open_descriptors(), before) << "round " << round;
        EXPECT_TRUE(list_dir(md + "/tmp").empty()) << "round " << round;
    }
    close(write_only);
}

} // namespace
