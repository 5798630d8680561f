// Black-box tests of the report of maildir-quota: what it shows of a quota in text and JSON, a
// folder in place of its maildir, a maildir without quota, paths that need escaping, several
// maildirs on one command line and the statuses they give.
#include "admin_fixture.h"

#include <cstdio>
#include <regex>
#include <utility>
#include <vector>

using namespace admin_test;

namespace {

const std::string FILE_WITH_TWO_LINES = "10000S,5C\n" + usage_line(3000, 1) + usage_line(100, 1);

// One field of an output and the value it must show; "$PATH" stands for the path named on the
// command line, "$ROOT" for the maildir holding its quota.
struct field {
    std::string name;
    std::string value;
};

std::string expand(std::string text, const std::string &path, const std::string &root)
{
    for (const auto &[token, value] : {std::pair{"$PATH", path}, std::pair{"$ROOT", root}}) {
        for (size_t at; (at = text.find(token)) != std::string::npos;)
            text.replace(at, std::string(token).size(), value);
    }
    return text;
}

struct report_case {
    const char *what;
    std::string maildirsize; // written when not empty; the report must leave it as it is
    const char *folder;      // reported instead of the maildir when not null
    time_t age;              // of maildirsize, set when not 0
    std::vector<field> text; // "name:" lines of the text output
    std::vector<field> json; // dotted members of the --json object
};

TEST(report, text_and_json_show_the_same_quota)
{
    const report_case cases[] = {
        {"two usage lines",
         FILE_WITH_TWO_LINES,
         nullptr,
         200,
         {{"maildir:", "$PATH"},
          {"quota root:", "$ROOT"},
          {"size limit:", "9.8 KiB (10000 bytes)"},
          {"count limit:", "5 messages"},
          {"size used:", "3.0 KiB (3100 bytes)"},
          {"count used:", "2 messages"},
          {"percent used:", "40%"},
          {"usage lines:", "2"},
          {"rebuild:", "<missing>"}},
         {{"maildir", "$PATH"},
          {"root", "$ROOT"},
          {"action", "report"},
          {"ok", "true"},
          {"error", "null"},
          {"quota", "true"},
          {"limits.bytes", "10000"},
          {"limits.messages", "5"},
          {"usage.bytes", "3100"},
          {"usage.messages", "2"},
          {"percent", "40"},
          {"share_percent", "40"},
          {"over_quota", "false"},
          {"usage_lines", "2"},
          {"report_rebuilt", "false"}}},
        {"a quantity without limit",
         "20C\n" + usage_line(5000000, 8),
         nullptr,
         0,
         {{"size limit:", "none"},
          {"count limit:", "20 messages"},
          {"size used:", "4.8 MiB (5000000 bytes)"},
          {"percent used:", "40%"}},
         {{"limits.bytes", "null"}, {"limits.messages", "20"}}},
        {"a folder reports the quota of its maildir",
         FILE_WITH_TWO_LINES,
         ".Sent",
         0,
         {{"maildir:", "$PATH"}, {"quota root:", "$ROOT"}, {"size used:", "3.0 KiB (3100 bytes)"}},
         {{"maildir", "$PATH"}, {"root", "$ROOT"}, {"limits.bytes", "10000"}}},
        {"no quota",
         "",
         nullptr,
         0,
         {{"quota:", "none (no maildirsize)"}, {"size limit:", "<missing>"}},
         {{"ok", "true"},
          {"quota", "false"},
          {"limits", "null"},
          {"usage", "null"},
          {"percent", "null"},
          {"usage_lines", "null"},
          {"file_age_seconds", "null"}}},
    };
    for (const report_case &c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        std::string maildir = maildir_with(dir, "Maildir", c.maildirsize);
        std::string path = c.folder ? folder_of(maildir, c.folder) : maildir;
        std::string root = maildir; // a folder's quota root as it resolves, not ".Sent/.."
        if (c.age)
            set_age(maildir + "/maildirsize", c.age);

        run_result text = run_quota({path});
        ASSERT_EQ(text.status, 0) << text.err;
        EXPECT_EQ(text.err, "");
        for (const field &f : c.text)
            EXPECT_EQ(text_field(text.out, f.name), expand(f.value, path, root)) << f.name;
        run_result json = run_quota({"--json", path});
        ASSERT_EQ(json.status, 0) << json.err;
        json_object o = parse_json_object(json.out);
        for (const field &f : c.json)
            EXPECT_EQ(o[f.name], expand(f.value, path, root)) << f.name;
        if (c.age) {
            std::string age = text_field(text.out, "file age:");
            EXPECT_TRUE(std::regex_match(age, std::regex(R"(3 min 2[0-2] s)"))) << age;
            int seconds = std::stoi(o["file_age_seconds"]);
            EXPECT_TRUE(seconds >= 200 && seconds <= 202) << seconds;
        }
        // Trusted totals are only read: the file is as it was (or still missing).
        if (c.maildirsize.empty()) {
            EXPECT_FALSE(exists(maildir + "/maildirsize"));
        } else {
            EXPECT_EQ(read_file(maildir + "/maildirsize"), c.maildirsize);
        }
        if (c.folder) {
            EXPECT_FALSE(exists(path + "/maildirsize"));
        }
    }
}

TEST(report, percent_as_the_warning_takes_it_and_the_plain_share_beyond_100)
{
    // Fresh one-line files: an over-quota verdict on them is trusted without a scan.
    const struct {
        const char *limits;
        int32_t bytes, messages; // the usage line
        const char *percent_text;
        const char *percent, *share, *over; // JSON members
    } cases[] = {
        {"1000S", 850, 1, "85%", "85", "85", "false"},
        {"1000S", 1400, 3, "100% (over quota: 140% of the limit)", "100", "140", "true"},
        {"10C", 0, 15, "100% (over quota: 150% of the limit)", "100", "150", "true"},
        // The larger share of the two limits counts, as the engine's verdict does.
        {"1000S,10C", 500, 12, "100% (over quota: 120% of the limit)", "100", "120", "true"},
        {"1000S,10C", 900, 2, "90%", "90", "90", "false"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.limits) + " " + std::to_string(c.bytes));
        temp_dir dir;
        std::string content = std::string(c.limits) + "\n" + usage_line(c.bytes, c.messages);
        std::string maildir = maildir_with(dir, "Maildir", content);

        run_result r = run_quota({maildir});
        ASSERT_EQ(r.status, 0) << r.err; // a full quota is a finding, not a failure
        EXPECT_EQ(text_field(r.out, "percent used:"), c.percent_text);
        EXPECT_EQ(read_file(maildir + "/maildirsize"), content);
        json_object o = parse_json_object(run_quota({"--json", maildir}).out);
        EXPECT_EQ(o["percent"], c.percent);
        EXPECT_EQ(o["share_percent"], c.share);
        EXPECT_EQ(o["over_quota"], c.over);
    }
}

TEST(report, untrusted_totals_over_quota_are_rebuilt_first_and_say_so)
{
    temp_dir dir;
    // The file claims more than the limit, but it is stale: the evaluation scans the maildir.
    std::string maildir = maildir_with(dir, "Maildir", "1000S\n" + usage_line(5000, 9));
    write_file(maildir + "/cur/1700000000.M1P1.host,S=300:2,S", "x");
    set_age(maildir + "/maildirsize", 3600);

    run_result r = run_quota({maildir});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(text_field(r.out, "size used:"), "300 bytes");
    EXPECT_EQ(text_field(r.out, "count used:"), "1 message");
    EXPECT_EQ(text_field(r.out, "percent used:"), "30%");
    EXPECT_EQ(text_field(r.out, "usage lines:"), "1");
    // Written by this report, not an hour ago (a loaded machine may take some seconds).
    std::string age = text_field(r.out, "file age:");
    long seconds = -1;
    char unit[8] = {};
    ASSERT_EQ(std::sscanf(age.c_str(), "%ld %7s", &seconds, unit), 2) << age;
    EXPECT_STREQ(unit, "s") << age;
    EXPECT_GE(seconds, 0) << age;
    EXPECT_LT(seconds, 60) << age;
    EXPECT_EQ(text_field(r.out, "rebuild:"),
              "done for this report (the stored totals were not trusted)");
    EXPECT_EQ(read_file(maildir + "/maildirsize"), "1000S\n" + usage_line(300, 1));
}

TEST(report, a_maildirsize_that_cannot_be_used_is_no_quota_and_an_error)
{
    const std::string reason = "maildirsize cannot be opened for update: a symbolic link, or no "
                               "permission";
    struct unusable_case {
        const char *what;
        bool symlink; // else a file the user may read but not write
    };
    for (const unusable_case &c :
         {unusable_case{"symbolic link", true}, unusable_case{"not writable", false}}) {
        temp_dir dir;
        chmod(dir.path.c_str(), 0755);
        std::string maildir = maildir_with(dir, "Maildir", "");
        write_file(dir / "elsewhere", "100S\n" + usage_line(1, 1));
        run_options options;
        if (c.symlink) {
            // A link at the name is refused: it could point into another user's mailbox.
            ASSERT_EQ(symlink("../elsewhere", (maildir + "/maildirsize").c_str()), 0);
        } else {
            write_file(maildir + "/maildirsize", "100S\n" + usage_line(1, 1));
            chmod((maildir + "/maildirsize").c_str(), 0644);
            options.uid = UNPRIVILEGED_UID; // root could open it anyway
            options.gid = UNPRIVILEGED_GID;
        }
        run_result r = run_quota({maildir}, options);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err,
                  "maildir-quota: " + maildir + ": " + reason + ", so deliveries see no quota\n")
            << c.what;
        EXPECT_EQ(text_field(r.out, "quota:"), "none (" + reason + ")") << c.what;
        r = run_quota({"--record", "5", "1", maildir}, options);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err.rfind("maildir-quota: " + maildir + ": " + reason +
                                  ", nothing recorded (the maildir has no quota)\n",
                              0),
                  0u)
            << r.err;
        EXPECT_EQ(read_file(dir / "elsewhere"), "100S\n" + usage_line(1, 1)) << c.what;
    }
}

TEST(report, json_strings_are_escaped_and_kept_valid_utf8)
{
    temp_dir dir;
    // Quote, backslash, tab, newline, a two-byte letter, and a byte that is no UTF-8 at all.
    std::string name = "Mail \"dir\"\\\t\n\xc3\xa9-\xff";
    std::string maildir = maildir_with(dir, name, "100S\n" + usage_line(1, 1));

    run_result r = run_quota({"--json", maildir});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    json_object o = parse_json_object(r.out);
    std::string shown = (dir / "Mail \"dir\"\\\t\n\xc3\xa9-") + "\xef\xbf\xbd"; // U+FFFD
    EXPECT_EQ(o["maildir"], shown);
    EXPECT_EQ(o["root"], shown);
}

TEST(report, a_missing_path_a_file_or_no_maildir_fails_with_its_reason)
{
    temp_dir dir;
    write_file(dir / "plain", "");
    mkdir((dir / "home").c_str(), 0755); // a home directory named in place of its maildir
    make_maildir(dir / "broken");
    rmdir((dir / "broken/tmp").c_str());
    struct failure_case {
        std::string path;
        std::string reason;
    };
    for (const failure_case &c : {failure_case{dir / "missing", "No such file or directory"},
                                  failure_case{dir / "plain", "Not a directory"},
                                  failure_case{dir / "home", "not a maildir (no cur, new, tmp)"},
                                  failure_case{dir / "broken", "not a maildir (no tmp)"}}) {
        run_result r = run_quota({c.path});
        EXPECT_EQ(r.status, 1) << c.path;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "maildir-quota: " + c.path + ": " + c.reason + "\n");
        json_object o = parse_json_object(run_quota({"--json", c.path}).out);
        EXPECT_EQ(o["ok"], "false");
        EXPECT_EQ(o["error"], c.reason);
        EXPECT_EQ(o["root"], "null");
        EXPECT_FALSE(exists(c.path + "/maildirsize"));
    }
}

TEST(report, several_maildirs_give_one_result_each_and_one_status)
{
    temp_dir dir;
    std::string first = maildir_with(dir, "first", "100S\n" + usage_line(10, 1));
    std::string second = maildir_with(dir, "second", "");
    std::string missing = dir / "missing";

    run_result all_good = run_quota({first, second});
    EXPECT_EQ(all_good.status, 0) << all_good.err;
    size_t blank = all_good.out.find("\n\n");
    ASSERT_NE(blank, std::string::npos) << all_good.out;
    EXPECT_EQ(text_field(all_good.out, "maildir:"), first);
    EXPECT_EQ(text_field(all_good.out.substr(blank + 2), "maildir:"), second);

    run_result one_bad = run_quota({"--json", first, missing, second});
    EXPECT_EQ(one_bad.status, 1);
    EXPECT_EQ(one_bad.err, "maildir-quota: " + missing + ": No such file or directory\n");
    std::vector<json_object> objects = parse_json_lines(one_bad.out);
    ASSERT_EQ(objects.size(), 3u) << one_bad.out;
    EXPECT_EQ(objects[0]["maildir"], first);
    EXPECT_EQ(objects[0]["ok"], "true");
    EXPECT_EQ(objects[1]["maildir"], missing);
    EXPECT_EQ(objects[1]["ok"], "false");
    EXPECT_EQ(objects[2]["maildir"], second);
    EXPECT_EQ(objects[2]["ok"], "true");
}

} // namespace
