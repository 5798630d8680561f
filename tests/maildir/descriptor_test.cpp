// The owned descriptor: who closes what, with errno kept on the failure paths and the checked
// close reporting its result.
#include "maildir/maildir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace {

bool is_open(int fd)
{
    // F_GETFD only reads the descriptor's flags, so the probe changes nothing; a closed number
    // fails with EBADF.
    return fcntl(fd, F_GETFD) >= 0;
}

TEST(owned_fd_test, closes_once_keeps_errno_and_hands_over_on_move)
{
    int raw = open("/dev/null", O_RDONLY);
    ASSERT_GE(raw, 0);
    {
        owned_fd first(raw);
        owned_fd second = std::move(first);
        EXPECT_EQ(first.fd, -1);
        EXPECT_EQ(second.fd, raw);
        // Set last in the block, so only the two destructors run between this and the read of
        // errno below.
        errno = ENOSPC;
    }
    // Saved at once, because is_open on a closed descriptor sets errno itself.
    int after = errno;
    EXPECT_EQ(after, ENOSPC) << "the destructor's close must not replace the cause";
    EXPECT_FALSE(is_open(raw));

    owned_fd target(open("/dev/null", O_RDONLY));
    int replaced = target.fd;
    // The new descriptor is opened while the old one is still held, so it cannot reuse the number
    // that is_open probes next.
    target = owned_fd(open("/dev/null", O_RDONLY));
    EXPECT_FALSE(is_open(replaced)) << "a descriptor replaced by assignment is closed";
    int kept = owned_fd_release(target);
    EXPECT_EQ(target.fd, -1);
    EXPECT_TRUE(is_open(kept));
    EXPECT_EQ(close(kept), 0);
}

TEST(owned_fd_test, explicit_close_reports_its_result)
{
    owned_fd owner(open("/dev/null", O_RDONLY));
    int raw = owner.fd;
    EXPECT_EQ(owned_fd_close(owner), 0);
    EXPECT_EQ(owner.fd, -1);
    EXPECT_FALSE(is_open(raw));
    errno = 0;
    EXPECT_EQ(owned_fd_close(owner), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(write_all_test, writes_the_whole_buffer_or_reports_the_error)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const char text[] = "0123456789";
    EXPECT_EQ(write_all(p[1], text, 10), 0);
    // Zeroed because the ten bytes sent leave out the terminating null that EXPECT_STREQ needs.
    char got[16] = {};
    EXPECT_EQ(read(p[0], got, sizeof got), 10);
    EXPECT_STREQ(got, text);
    close(p[0]);
    // Open but not writable, so write fails with EBADF even on a valid descriptor.
    owned_fd read_only(open("/dev/null", O_RDONLY));
    EXPECT_EQ(write_all(read_only.fd, text, 10), -1);
    EXPECT_EQ(errno, EBADF);
    close(p[1]);
}

} // namespace
