// Black-box test of the warning through the built command with -w and the real template path.
// The template is put at /etc/brastel/quotawarnmsg inside a private mount namespace whose /etc
// is an overlay (tests/support/with_template.sh), so the host's /etc is never written; that
// needs root, unshare and overlay mounts, and the test skips without them.
#include "warning/warning.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace {

using test_support::exists;
using test_support::input_kind;
using test_support::list_dir;
using test_support::make_maildir;
using test_support::read_file;
using test_support::run_command;
using test_support::run_options;
using test_support::temp_dir;
using test_support::write_file;

const std::string TEMPLATE_TEXT = "Subject: Your mailbox is nearly full\n\nPlease clean up.\n";

const std::string UNSHARE = "/usr/bin/unshare";
const std::string WITH_TEMPLATE = WITH_TEMPLATE_PATH;

// Names in new that carry the warning's suffix, and the others.
void split_new(const std::string &maildir, std::vector<std::string> &warnings,
               std::vector<std::string> &others)
{
    for (const std::string &name : list_dir(maildir + "/new"))
        (name.find("_warn.") != std::string::npos ? warnings : others).push_back(name);
}

struct command_case {
    const char *name;
    input_kind input;
    const char *maildirsize;
    int status;
    size_t delivered; // messages other than the warning
    const char *out;
};

const command_case COMMAND_CASES[] = {
    {"size unknown, delivered", input_kind::pipe, nullptr, 0, 1, ""},
    {"size known, delivered", input_kind::file, nullptr, 0, 1, ""},
    // 90 of 100 bytes used: the message is refused and the warning goes out before.
    {"size known, refused", input_kind::file, "100S\n90 1\n", 77, 0, "Mail quota exceeded.\n"},
};

TEST(warning_command, dash_w_delivers_the_real_template)
{
    if (geteuid() != 0 || access(UNSHARE.c_str(), X_OK) != 0)
        GTEST_SKIP() << "needs root and unshare for a private /etc holding "
                     << QUOTA_WARNING_TEMPLATE;
    for (const command_case &c : COMMAND_CASES) {
        SCOPED_TRACE(c.name);
        temp_dir tmp;
        std::string maildir = tmp / "Maildir";
        make_maildir(maildir);
        write_file(tmp / "template", TEMPLATE_TEXT);
        if (c.maildirsize)
            write_file(maildir + "/maildirsize", c.maildirsize);
        run_options opt;
        opt.input = c.input;
        opt.input_data = "Subject: hello\n\nA message of some fifty bytes or so.\n";
        auto r = run_command({UNSHARE, "-m", "/bin/sh", WITH_TEMPLATE, tmp / "overlay",
                              tmp / "template", MAILDIR_DELIVER_PATH, "-w", "0", maildir},
                             opt);
        if (r.status != 0 && r.err.find("overlay") != std::string::npos)
            GTEST_SKIP() << "no overlay mount here: " << r.err;
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");

        std::vector<std::string> warnings, others;
        split_new(maildir, warnings, others);
        EXPECT_EQ(others.size(), c.delivered);
        ASSERT_EQ(warnings.size(), 1u);
        std::string text = read_file(maildir + "/new/" + warnings[0]);
        EXPECT_EQ(text.rfind("Date: ", 0), 0u) << text;
        EXPECT_NE(text.find(".overquota@"), std::string::npos) << text;
        ASSERT_GE(text.size(), TEMPLATE_TEXT.size());
        EXPECT_EQ(text.substr(text.size() - TEMPLATE_TEXT.size()), TEMPLATE_TEXT);
        EXPECT_TRUE(exists(maildir + "/quotawarn"));
        if (c.maildirsize) { // refused, and so is the warning: no usage line for either
            EXPECT_EQ(read_file(maildir + "/maildirsize"), c.maildirsize);
        }
    }
}

// The warning counts the message that crossed the percentage, on both roads alike: three
// messages of 30000 bytes into 100000 bytes with -w 90 bring the warning after the third.
TEST(warning_command, the_delivery_that_crosses_the_percentage_is_followed_by_the_warning)
{
    if (geteuid() != 0 || access(UNSHARE.c_str(), X_OK) != 0)
        GTEST_SKIP() << "needs root and unshare for a private /etc holding "
                     << QUOTA_WARNING_TEMPLATE;
    for (input_kind road : {input_kind::file, input_kind::pipe}) {
        SCOPED_TRACE(road == input_kind::file ? "file" : "pipe");
        temp_dir tmp;
        std::string maildir = tmp / "Maildir";
        make_maildir(maildir);
        write_file(tmp / "template", TEMPLATE_TEXT);
        write_file(maildir + "/maildirsize", "100000S\n");
        run_options opt;
        opt.input = road;
        opt.input_data = std::string(30000, 'm');
        for (size_t delivery = 1; delivery <= 3; ++delivery) {
            auto r = run_command({UNSHARE, "-m", "/bin/sh", WITH_TEMPLATE, tmp / "overlay",
                                  tmp / "template", MAILDIR_DELIVER_PATH, "-w", "90", maildir},
                                 opt);
            if (r.status != 0 && r.err.find("overlay") != std::string::npos)
                GTEST_SKIP() << "no overlay mount here: " << r.err;
            ASSERT_EQ(r.status, 0) << r.err;
            std::vector<std::string> warnings, others;
            split_new(maildir, warnings, others);
            EXPECT_EQ(others.size(), delivery);
            EXPECT_EQ(warnings.size(), delivery == 3 ? 1u : 0u) << "after delivery " << delivery;
        }
    }
}

} // namespace
