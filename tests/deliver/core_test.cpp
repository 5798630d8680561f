// The delivery core as a long-running process uses it: many deliveries in one process, each
// failure handed back as an outcome with its errno and the text of what failed, and nothing left
// open or in tmp.
#include "deliver/deliver.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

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

namespace {

// What one recipient of a transaction should come to.
struct recipient_case {
    const char *maildir; // below the test directory
    const char *setup;   // "maildir", "folder" (of its parent maildir), "" nothing made
    const char *limits;  // maildirsize of the maildir holding the quota; null: none
    bool create;         // the request asks for a missing maildir to be made
    delivery_outcome outcome;
    bool charged; // maildirsize of the quota ends with the usage line of the message
};

// The usage line of one message of size bytes.
std::string usage_line(size_t size)
{
    char line[40];
    std::snprintf(line, sizeof line, "%12zu %12d\n", size, 1);
    return line;
}

struct transaction_test : ::testing::Test {
    temp_dir dir;
    const std::string body = "Subject: to all\n\none body for every recipient\n";

    // The message as stored for recipient i: its own header, then the body.
    std::string header(size_t i) { return "Delivered-To: r" + std::to_string(i) + "@x\n"; }
};

TEST_F(transaction_test, every_recipient_gets_its_own_header_and_outcome_and_tmp_is_left_empty)
{
    const recipient_case cases[] = {
        {"a", "maildir", nullptr, false, delivery_outcome::delivered, false},
        {"b/.Work", "folder", "1000S\n", false, delivery_outcome::delivered, true},
        // Made at its first message, with the quota string's limits from the start.
        {"fresh", "", nullptr, true, delivery_outcome::delivered, true},
        {"full", "maildir", "30S\n", false, delivery_outcome::over_quota, false},
        {"missing", "", nullptr, false, delivery_outcome::no_tmpfile, false},
        {"c/.Trash", "folder", "30S\n", false, delivery_outcome::delivered, false},
        {"d", "maildir", "1000S\n", false, delivery_outcome::delivered, true},
    };
    const size_t n = sizeof cases / sizeof cases[0];
    // The message from the start of a file, and from part-way in (the input's offset counts).
    for (const std::string &before : {std::string(), std::string("skipped\n")}) {
        SCOPED_TRACE("input from offset " + std::to_string(before.size()));
        temp_dir here;
        std::vector<std::string> maildirs, headers;
        for (const recipient_case &c : cases) {
            std::string md = here / c.maildir;
            std::string quota_root = md;
            if (std::string(c.setup) == "folder") {
                quota_root = md.substr(0, md.rfind('/'));
                make_maildir(quota_root);
                make_maildir(md);
                write_file(md + "/maildirfolder", "");
            } else if (std::string(c.setup) == "maildir") {
                make_maildir(md);
            }
            if (c.limits)
                write_file(quota_root + "/maildirsize", c.limits);
            maildirs.push_back(md);
        }
        for (size_t i = 0; i < n; ++i)
            headers.push_back(header(i));
        message_input in(here, before + body, true);
        ASSERT_EQ(lseek(in.fd, static_cast<off_t>(before.size()), SEEK_SET),
                  static_cast<off_t>(before.size()));
        std::vector<delivery_request> requests(n);
        for (size_t i = 0; i < n; ++i) {
            requests[i].input_fd = in.fd;
            requests[i].maildir = maildirs[i].c_str();
            requests[i].create = cases[i].create;
            requests[i].quota_string = std::string(cases[i].maildir) == "fresh" ? "500S" : nullptr;
            requests[i].header = headers[i].data();
            requests[i].header_size = headers[i].size();
        }
        std::vector<delivery_result> results(n);
        for (delivery_result &r : results)
            r.copied = -1; // a sentinel that every outcome overwrites
        const size_t before = open_descriptors();
        deliver_to_each(requests.data(), results.data(), n);
        EXPECT_EQ(open_descriptors(), before);
        for (size_t i = 0; i < n; ++i) {
            const recipient_case &c = cases[i];
            SCOPED_TRACE(c.maildir);
            EXPECT_EQ(results[i].outcome, c.outcome) << delivery_failure_text(results[i]);
            const std::string stored = headers[i] + body;
            const bool delivered = c.outcome == delivery_outcome::delivered;
            EXPECT_EQ(results[i].copied, delivered ? static_cast<int64_t>(stored.size()) : 0);
            if (c.outcome == delivery_outcome::no_tmpfile) {
                EXPECT_EQ(results[i].error, ENOENT);
                continue;
            }
            std::vector<std::string> names = list_dir(maildirs[i] + "/new");
            ASSERT_EQ(names.size(), delivered ? 1u : 0u);
            if (delivered) {
                EXPECT_EQ(read_file(maildirs[i] + "/new/" + names[0]), stored);
                EXPECT_NE(names[0].find(",S=" + std::to_string(stored.size())), std::string::npos)
                    << names[0];
            }
            EXPECT_TRUE(list_dir(maildirs[i] + "/tmp").empty());
            std::string md = maildirs[i];
            if (std::string(c.setup) == "folder")
                md = md.substr(0, md.rfind('/'));
            struct stat st;
            std::string usage =
                stat((md + "/maildirsize").c_str(), &st) == 0 ? read_file(md + "/maildirsize") : "";
            const std::string line = usage_line(stored.size());
            if (c.charged)
                EXPECT_TRUE(usage.size() > line.size() &&
                            usage.compare(usage.size() - line.size(), line.size(), line) == 0)
                    << usage;
            else
                EXPECT_EQ(usage.find(" 1\n"), std::string::npos) << usage;
        }
    }
}

TEST_F(transaction_test, a_transaction_larger_than_one_batch_reaches_every_recipient)
{
    const size_t n = 150;
    std::vector<std::string> maildirs, headers;
    for (size_t i = 0; i < n; ++i) {
        maildirs.push_back(dir / ("m" + std::to_string(i)));
        make_maildir(maildirs.back());
        headers.push_back(header(i));
    }
    message_input in(dir, body, true);
    std::vector<delivery_request> requests(n);
    for (size_t i = 0; i < n; ++i) {
        requests[i].input_fd = in.fd;
        requests[i].maildir = maildirs[i].c_str();
        requests[i].header = headers[i].data();
        requests[i].header_size = headers[i].size();
    }
    std::vector<delivery_result> results(n);
    deliver_to_each(requests.data(), results.data(), n);
    for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(results[i].outcome, delivery_outcome::delivered)
            << i << ": " << delivery_failure_text(results[i]);
        std::vector<std::string> names = list_dir(maildirs[i] + "/new");
        ASSERT_EQ(names.size(), 1u) << i;
        EXPECT_EQ(read_file(maildirs[i] + "/new/" + names[0]), headers[i] + body) << i;
    }
}

} // namespace
