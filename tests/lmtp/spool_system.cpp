// The memory a listener holds while eight sessions each receive a 32 MB message, and a spool on a
// tiny file system that fills up in the middle of a message. Both are labelled system: the first
// reads the machine's shared memory, the second mounts a file system (root).
#include "lmtp/lmtp_fixture.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <fstream>
#include <thread>

using namespace lmtp_test;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

const std::string HEAD = "LHLO client.example\r\nMAIL FROM:<alice@sender.example>\r\n";
const std::string HEADER = "Return-Path: <alice@sender.example>\nDelivered-To: bob@example.org\n";
using codes = std::vector<std::string>;

// A field of /proc/meminfo or of /proc/PID/smaps_rollup, in kB; -1 when it cannot be read.
int64_t kb_field(const std::string &path, const std::string &field)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::stoll(line.substr(field.size() + 1));
    return -1;
}

// The private memory of pid and of its children (the listener and its workers), in kB.
int64_t private_kb_of_tree(pid_t pid)
{
    int64_t sum = 0;
    for (const std::string &entry : list_dir("/proc")) {
        if (entry.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat("/proc/" + entry + "/stat");
        std::string line;
        std::getline(stat, line);
        size_t close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (std::stoi(entry) != pid && ppid != pid)
            continue;
        std::string rollup = "/proc/" + entry + "/smaps_rollup";
        sum += kb_field(rollup, "Private_Clean") + kb_field(rollup, "Private_Dirty");
    }
    return sum;
}

struct spool_test : server_dir_test {
    std::string bob = dir / "bob";
    std::string spool = dir / "spool";

    void SetUp() override
    {
        make_maildir(bob);
        mkdir(spool.c_str(), 0700);
        write_file(map, "bob@example.org " + bob + "\n");
        give_to_server(dir.path);
    }

    std::vector<std::string> messages_of(const std::string &md)
    {
        std::vector<std::string> bodies;
        for (const std::string &name : list_dir(md + "/new"))
            bodies.push_back(read_file(md + "/new/" + name));
        return bodies;
    }
};

} // namespace

// Eight sessions at once, each in the middle of a 32 MB message: the listener and its workers
// hold at most a bounded buffer each in memory (shared memory of the machine plus the private
// memory of the processes), the rest waits in the spool; every message is then stored whole.
TEST_F(spool_test, eight_large_messages_at_once_hold_a_bounded_memory_each)
{
    constexpr int sessions = 8;
    constexpr size_t size = 32u << 20;
    std::string line = std::string(1022, 'm') + "\r\n";
    std::string body;
    while (body.size() < size)
        body += line;
    std::string sock = dir / "lmtp.sock";
    pid_t pid = spawn({"--map", map, "--listen", "unix:" + sock, "--max-children", "8",
                       "--spool-directory", spool},
                      -1, -1, log);
    std::vector<int> fds;
    for (int i = 0; i < sessions; ++i) {
        int fd = connect_when_listening(sock);
        ASSERT_GE(fd, 0) << read_file(log);
        EXPECT_EQ(reply_codes(read_until_reply(fd, "220")), codes{"220"});
        fds.push_back(fd);
    }
    usleep(200000);
    int64_t shmem_before = kb_field("/proc/meminfo", "Shmem");
    int64_t private_before = private_kb_of_tree(pid);
    // All but the last megabyte of every message, at once.
    size_t first_part = body.size() - (1u << 20);
    std::vector<std::thread> writers;
    for (int fd : fds)
        writers.emplace_back([&, fd] {
            std::string start = HEAD + "RCPT TO:<bob@example.org>\r\nDATA\r\n";
            write_all(fd, start);
            write_all(fd, std::string_view(body.data(), first_part));
        });
    for (std::thread &t : writers)
        t.join();
    usleep(500000); // the server takes what the sockets still buffer
    int64_t shared_kb = kb_field("/proc/meminfo", "Shmem") - shmem_before;
    int64_t private_kb = private_kb_of_tree(pid) - private_before;
    // The server keeps a message of up to 1 MiB in memory; 1 MiB more per session for its
    // buffers and for what the machine's other work adds to the shared memory meanwhile.
    int64_t bound_kb = sessions * 2 * 1024;
    // Under the address sanitizer the server's freed memory waits in its quarantine and every
    // allocation has its shadow, so the bound is the plain build's to show.
    if (!SANITIZED) {
        EXPECT_LT(shared_kb + private_kb, bound_kb)
            << "shared " << shared_kb << " kB, private " << private_kb << " kB";
    }
    std::cout << "[ memory  ] 8 sessions in a 32 MB message: shared memory +" << shared_kb
              << " kB, private memory of the server's processes +" << private_kb << " kB\n";
    for (int fd : fds) {
        std::string rest = body.substr(first_part) + ".\r\nQUIT\r\n";
        write_all(fd, rest);
    }
    for (int fd : fds) {
        EXPECT_EQ(reply_codes(slurp_fd(fd)),
                  (codes{"250", "250 2.1.0", "250 2.1.5", "354", "250 2.0.0", "221 2.0.0"}));
        close(fd);
    }
    std::string stored = HEADER;
    for (size_t off = 0; off < body.size(); off += line.size())
        stored += std::string(1022, 'm') + "\n";
    std::vector<std::string> got = messages_of(bob);
    EXPECT_EQ(got.size(), static_cast<size_t>(sessions));
    for (const std::string &message : got)
        EXPECT_TRUE(message == stored)
            << "a message of " << message.size() << " bytes, not " << stored.size();
    EXPECT_EQ(list_dir(spool), codes{});
    EXPECT_EQ(stop_listener(pid), 0);
}

// A spool that fills up in the middle of a message: 452 4.3.1 for each recipient, nothing stored
// and nothing left in the spool; the session goes on, and a message that fits in memory is stored.
TEST_F(spool_test, a_full_spool_answers_452_and_stores_nothing)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a small file system for the spool";
    ASSERT_EQ(mount("tmpfs", spool.c_str(), "tmpfs", 0, "size=3m,mode=1777"), 0)
        << std::strerror(errno);
    std::string big = std::string(5u << 20, 'b') + "\r\n";
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    write_file(map, "bob@example.org " + bob + "\nbob2@example.org " + bob + "/.Two\n");
    make_maildir(bob + "/.Two");
    give_to_server(bob);
    pid_t pid = spawn({"--map", map, "--spool-directory", spool}, sv[1], -1, log);
    close(sv[1]);
    std::string out = converse(sv[0], HEAD +
                                          "RCPT TO:<bob@example.org>\r\n"
                                          "RCPT TO:<bob2@example.org>\r\nDATA\r\n" +
                                          big +
                                          ".\r\nMAIL FROM:<a@b>\r\n"
                                          "RCPT TO:<bob@example.org>\r\nDATA\r\nsmall\r\n.\r\n"
                                          "QUIT\r\n");
    close(sv[0]);
    EXPECT_EQ(wait_status(pid), 0);
    EXPECT_EQ(reply_codes(out),
              (codes{"220", "250", "250 2.1.0", "250 2.1.5", "250 2.1.5", "354", "452 4.3.1",
                     "452 4.3.1", "250 2.1.0", "250 2.1.5", "354", "250 2.0.0", "221 2.0.0"}))
        << out;
    std::vector<std::string> got = messages_of(bob);
    EXPECT_TRUE(got == codes{"Return-Path: <a@b>\nDelivered-To: bob@example.org\nsmall\n"})
        << got.size() << " messages, the first of " << (got.empty() ? 0 : got[0].size())
        << " bytes";
    EXPECT_EQ(messages_of(bob + "/.Two"), codes{});
    EXPECT_EQ(list_dir(bob + "/tmp"), codes{});
    EXPECT_EQ(list_dir(spool), codes{});
    std::string logged = read_file(log);
    EXPECT_NE(logged.find("(spool: No space left on device)"), std::string::npos) << logged;
    umount(spool.c_str());
}
