// Tests of maildir-quota --check: the limits a quota string gives and what it drops, and the
// state of the warning template (readable, headers with From and Subject), as a table run on the
// command's library with templates of the test's own; and one run of the built command.
#include "admin/admin.h"
#include "admin_fixture.h"

using namespace admin_test;

namespace {

// One row of the table: the two inputs, then what admin_check must report for them. The string and
// template pointers are borrowed, so whatever they point at has to outlive the table.
struct check_case {
    const char *why;
    const char *quota_string;  // null: none given
    const char *template_text; // null: no template file
    // Zero stands for no limit of that kind, whether the string lacks it, its number was dropped
    // or no string was given.
    int64_t bytes, messages;   // the limits given
    const char *dropped;
    // Three separate flags, each 0 or 1. A template whose headers never reach an empty line still
    // has its From and Subject found (0, 1, 1), while one that begins with an empty line has none
    // of them (0, 0, 0).
    int headers, from, subject;
    std::vector<std::string> problems; // a part of each problem, in order
};

TEST(check, says_what_a_quota_string_gives_and_whether_the_template_works)
{
    // The rows keep pointers into this string, so it is a named local that lives until the loop is
    // done.
    const std::string good = "From: Postmaster <postmaster@example.org>\nSubject: Mailbox full\n"
                             "\nPlease clean up.\n";
    // In "1e7S" the text "1e" is dropped and "7S" remains, giving 7 bytes rather than 10000000.
    // "abc" holds no number, so nothing is listed as dropped and the only problem is that no limit
    // results. 5368709120 is 5 * 2^30, above the 32-bit maximum of 4294967295, and must come
    // through whole.
    const check_case cases[] = {
        {"all well", "10000000S,1000C", good.c_str(), 10000000, 1000, "", 1, 1, 1, {}},
        {"no string, only the template", nullptr, good.c_str(), 0, 0, "", 1, 1, 1, {}},
        {"a lower-case letter drops the count",
         "10000000S,1000c",
         good.c_str(),
         10000000,
         0,
         "1000c",
         1,
         1,
         1,
         {"drops 1000c: a limit is a number followed by S"}},
        {"no exponents", "1e7S", good.c_str(), 7, 0, "1e", 1, 1, 1, {"drops 1e"}},
        {"no limit at all", "abc", good.c_str(), 0, 0, "", 1, 1, 1, {"gives no limit"}},
        {"beyond 64 bits",
         "99999999999999999999S",
         good.c_str(),
         0,
         0,
         "99999999999999999999S",
         1,
         1,
         1,
         {"a number above 9223372036854775807", "drops 99999999999999999999S", "no limit"}},
        {"beyond 32 bits is fine", "5368709120S", good.c_str(), 5368709120, 0, "", 1, 1, 1, {}},
        {"no template",
         nullptr,
         nullptr,
         0,
         0,
         "",
         0,
         0,
         0,
         {"cannot be read (No such file or directory)"}},
        {"only a body",
         nullptr,
         "Your mailbox is full.\n",
         0,
         0,
         "",
         0,
         0,
         0,
         {"does not start with header lines", "no From:", "no Subject:"}},
        {"an empty line first",
         nullptr,
         "\nFrom: a@b\nSubject: s\n",
         0,
         0,
         "",
         0,
         0,
         0,
         {"does not start with header lines", "no From:", "no Subject:"}},
        {"headers never ended",
         nullptr,
         "From: a@b\nSubject: s\n",
         0,
         0,
         "",
         0,
         1,
         1,
         {"does not start with header lines"}},
        {"no subject",
         nullptr,
         "From: a@b\nX-Note: folded\n  on two lines\n\nbody\n",
         0,
         0,
         "",
         1,
         1,
         0,
         {"no Subject:"}},
        {"names in any case, CRLF lines",
         nullptr,
         "FROM: a@b\r\nsubject: s\r\n\r\nbody\r\n",
         0,
         0,
         "",
         1,
         1,
         1,
         {}},
        {"a field name is not a prefix",
         nullptr,
         "From-Address: a@b\nSubjects: s\n\nbody\n",
         0,
         0,
         "",
         1,
         0,
         0,
         {"no From:", "no Subject:"}},
        {"both wrong",
         "1000c",
         nullptr,
         0,
         0,
         "1000c",
         0,
         0,
         0,
         {"drops 1000c", "gives no limit", "cannot be read"}},
    };
    for (const check_case &c : cases) {
        SCOPED_TRACE(c.why);
        temp_dir dir;
        std::string path = dir / "quotawarnmsg";
        // The directory is new for each row, so without this write the path names nothing and the
        // check meets ENOENT.
        if (c.template_text)
            write_file(path, c.template_text);
        admin_options options;
        options.action = admin_action::check;
        options.quota_string = c.quota_string;
        options.template_path = path.c_str();
        admin_check_result result;
        admin_check(options, &result);
        EXPECT_EQ(result.limits.msg_bytes, c.bytes);
        EXPECT_EQ(result.limits.msg_count, c.messages);
        EXPECT_EQ(result.dropped, c.dropped);
        EXPECT_EQ(result.template_check.error, c.template_text ? 0 : ENOENT);
        EXPECT_EQ(result.template_check.has_headers, c.headers);
        EXPECT_EQ(result.template_check.has_from, c.from);
        EXPECT_EQ(result.template_check.has_subject, c.subject);
        // The loop below indexes both lists by the same i, so their sizes must agree first. A
        // mismatch ends the whole test, and later rows do not run.
        ASSERT_EQ(result.problems.size(), c.problems.size());
        for (size_t i = 0; i < c.problems.size(); ++i)
            EXPECT_NE(result.problems[i].find(c.problems[i]), std::string::npos)
                << result.problems[i];
    }
}

// The path exists here, which sets this case apart from the missing file in the table: the error
// must be EISDIR, not ENOENT.
TEST(check, a_directory_as_template_cannot_be_read)
{
    temp_dir dir;
    admin_options options;
    options.template_path = dir.path.c_str();
    admin_check_result result;
    admin_check(options, &result);
    EXPECT_EQ(result.template_check.error, EISDIR);
    // No quota string is set and the template is unreadable, yet just one problem is expected:
    // neither the absent string nor the unseen From and Subject add their own.
    ASSERT_EQ(result.problems.size(), 1u);
}

TEST(check, the_command_prints_the_limits_and_fails_on_a_dropped_number)
{
    // Whether the real template is in place differs between machines; the string's part does not.
    run_result text = run_quota({"--check", "10000000S,1000c"});
    // The size limit is still usable, but one dropped number is enough for status 1. The findings
    // go to standard output, so standard error stays empty.
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.err, "");
    // 10000000 / 1048576 is about 9.54, shown with one decimal as 9.5 MiB.
    EXPECT_EQ(text_field(text.out, "size limit:"), "9.5 MiB (10000000 bytes)");
    EXPECT_EQ(text_field(text.out, "count limit:"), "none");
    EXPECT_EQ(text_field(text.out, "dropped:"), "1000c");
    // Just the path is compared, since it is fixed at build time while the file's state is not.
    EXPECT_EQ(text_field(text.out, "template:"), QUOTA_WARNING_TEMPLATE);
    EXPECT_EQ(text_field(text.out, "result:"), "something is wrong");

    run_result json = run_quota({"--json", "--check", "1e7S"});
    EXPECT_EQ(json.status, 1);
    // Nested members are looked up by dotted path. A missing member reads as an empty string
    // through operator[], so it fails its comparison below instead of stopping the test.
    json_object o = parse_json_object(json.out);
    EXPECT_EQ(o["action"], "check");
    EXPECT_EQ(o["ok"], "false");
    EXPECT_EQ(o["limits.bytes"], "7");
    EXPECT_EQ(o["dropped"], "1e");
    EXPECT_EQ(o["template.path"], QUOTA_WARNING_TEMPLATE);
}

} // namespace
