// The copy of a message's bytes into the file in tmp, from every kind of input the core is
// given: a file on the same file system, one on another (the in-kernel copy refused), a memory
// file, a pipe; each from an offset part-way in and onto a file that already holds a header.
#include "deliver/deliver.h"
#include "maildir/maildir.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <thread>

using namespace test_support;

namespace {

enum class input_kind { same_fs_file, shm_file, memory_file, pipe };

// Bytes that differ from one position to the next, so that a piece copied twice or skipped shows.
std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// An input descriptor of the kind holding data, read from offset on (a pipe gets only the bytes
// from offset). The writer of a pipe runs in a thread, since the data may exceed its buffer.
struct input {
    int fd = -1;
    std::string shm_path;
    std::thread writer;
    input(input_kind kind, const temp_dir &dir, const std::string &data, size_t offset)
    {
        if (kind == input_kind::pipe) {
            int p[2];
            if (pipe(p) != 0)
                return;
            fd = p[0];
            writer = std::thread([w = p[1], rest = data.substr(offset)] {
                write_all(w, rest.data(), rest.size());
                close(w);
            });
            return;
        }
        if (kind == input_kind::memory_file) {
            fd = memfd_create("copy-test", MFD_CLOEXEC);
        } else {
            std::string path = dir / "input";
            if (kind == input_kind::shm_file)
                path = shm_path = "/dev/shm/copy-test." + std::to_string(getpid());
            fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        }
        if (fd < 0 || write_all(fd, data.data(), data.size()) != 0 ||
            lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
            ADD_FAILURE() << "input: " << errno_text(errno);
    }
    input(const input &) = delete;
    input &operator=(const input &) = delete;
    ~input()
    {
        if (writer.joinable())
            writer.join();
        close(fd);
        if (!shm_path.empty())
            unlink(shm_path.c_str());
    }
};

TEST(copy_to_end, copies_every_byte_from_the_offset_for_every_kind_of_input)
{
    struct row {
        input_kind kind;
        const char *what;
    };
    const row kinds[] = {{input_kind::same_fs_file, "file on the maildir's file system"},
                         {input_kind::shm_file, "file on another file system"},
                         {input_kind::memory_file, "memory file"},
                         {input_kind::pipe, "pipe"}};
    struct size_row {
        size_t size;
        size_t offset;
    };
    // Past the buffer's 8 KB; several megabytes, so that the in-kernel way takes more than one
    // pass of a pipe's or a page's worth; an input already read to its end.
    const size_row sizes[] = {{1, 0}, {8193, 100}, {3 << 20, 4097}, {5000, 5000}};
    const std::string header = "Delivered-To: a@b\n";
    for (const row &k : kinds) {
        for (const size_row &s : sizes) {
            SCOPED_TRACE(std::string(k.what) + ", " + std::to_string(s.size) + " bytes from " +
                         std::to_string(s.offset));
            temp_dir dir;
            const std::string data = pattern(s.size);
            input in(k.kind, dir, data, s.offset);
            ASSERT_GE(in.fd, 0);
            const std::string out_path = dir / "out";
            int out = open(out_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(out, 0);
            ASSERT_EQ(write_all(out, header.data(), header.size()), 0);
            int64_t copied = -1;
            EXPECT_EQ(copy_to_end(in.fd, out, &copied), 0) << errno_text(errno);
            close(out);
            EXPECT_EQ(copied, static_cast<int64_t>(s.size - s.offset));
            EXPECT_TRUE(read_file(out_path) == header + data.substr(s.offset))
                << "the copy differs from the input";
        }
    }
}

TEST(copy_to_end, a_failed_write_is_the_copy_failure_with_its_errno)
{
    temp_dir dir;
    const std::string data = pattern(20000);
    for (input_kind kind : {input_kind::same_fs_file, input_kind::memory_file, input_kind::pipe}) {
        input in(kind, dir, data, 0);
        int full = open("/dev/full", O_WRONLY);
        ASSERT_GE(full, 0);
        int64_t copied = -1;
        errno = 0;
        EXPECT_EQ(copy_to_end(in.fd, full, &copied), -1);
        EXPECT_EQ(errno, ENOSPC) << errno_text(errno);
        close(full);
        if (kind == input_kind::pipe) {
            // The writer waits for a reader that has stopped: drain so that it can finish.
            char buf[4096];
            while (read(in.fd, buf, sizeof buf) > 0) {
            }
        }
    }
}

} // namespace
