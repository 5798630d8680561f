// Black-box test of the warning through the built command with -w and the real template path.
// It writes /etc/brastel/quotawarnmsg, so it runs only as root, alone (RUN_SERIAL), and puts
// back whatever was there before, the directory included.
#include "warning/warning.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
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

// Installs a template at the real path and restores the previous state when it goes away.
struct real_template {
    std::string dir = "/etc/brastel";
    std::string path = QUOTA_WARNING_TEMPLATE;
    bool dir_existed = false;
    bool file_existed = false;
    std::string old_content;
    mode_t old_mode = 0644;

    // Returns false (nothing changed) when the path holds something other than a regular file.
    bool install(const std::string &content)
    {
        struct stat st;
        dir_existed = lstat(dir.c_str(), &st) == 0;
        if (!dir_existed && mkdir(dir.c_str(), 0755) != 0)
            return false;
        if (lstat(path.c_str(), &st) == 0) {
            if (!S_ISREG(st.st_mode))
                return false;
            file_existed = true;
            old_mode = st.st_mode & 07777;
            old_content = read_file(path);
        }
        write_file(path, content);
        return true;
    }
    ~real_template()
    {
        if (file_existed) {
            write_file(path, old_content);
            chmod(path.c_str(), old_mode);
        } else {
            unlink(path.c_str());
        }
        if (!dir_existed)
            rmdir(dir.c_str());
    }
};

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
    if (geteuid() != 0)
        GTEST_SKIP() << "writes " << QUOTA_WARNING_TEMPLATE << ", which needs root";
    real_template real;
    ASSERT_TRUE(real.install(TEMPLATE_TEXT)) << "cannot install " << real.path;

    for (const command_case &c : COMMAND_CASES) {
        SCOPED_TRACE(c.name);
        temp_dir tmp;
        std::string maildir = tmp / "Maildir";
        make_maildir(maildir);
        if (c.maildirsize)
            write_file(maildir + "/maildirsize", c.maildirsize);
        run_options opt;
        opt.input = c.input;
        opt.input_data = "Subject: hello\n\nA message of some fifty bytes or so.\n";
        auto r = run_command({MAILDIR_DELIVER_PATH, "-w", "0", maildir}, opt);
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

} // namespace
