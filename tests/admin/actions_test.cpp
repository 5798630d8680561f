// Black-box tests of the actions of maildir-quota: --set (new and replaced limits, strings that
// give no limit), --record (the usage line appended, every spelling of its two values),
// --recalculate (the rebuilt file, a maildir without quota), the refused command lines, --help
// and --version.
#include "admin_fixture.h"

using namespace admin_test;

namespace {

// Last line of standard error for each refused command line. It is compared character for
// character, newline included, so a change to the program's wording must be made here too.
const std::string HINT = "Try 'maildir-quota --help'.\n";

// A maildir holding 350 bytes in 3 counted messages (one in a folder), plus a trashed message
// and a message in the trash folder, neither counted.
std::string counted_maildir(const temp_dir &dir, const std::string &maildirsize)
{
    std::string maildir = maildir_with(dir, "Maildir", maildirsize);
    // The totals come from the S= tag in each name: every file here is one byte long, so adding up
    // real file sizes would give 3, not 100 + 200 + 50 = 350. The message tagged 999 is left out
    // for its T flag, the one tagged 777 for its folder.
    write_file(maildir + "/new/1700000000.M1P1.host,S=100", "a");
    write_file(maildir + "/cur/1700000000.M2P1.host,S=200:2,S", "b");
    write_file(maildir + "/cur/1700000000.M3P1.host,S=999:2,ST", "c");
    write_file(folder_of(maildir, ".Sent") + "/cur/1700000000.M4P1.host,S=50:2,S", "d");
    write_file(folder_of(maildir, ".Trash") + "/cur/1700000000.M5P1.host,S=777:2,S", "e");
    return maildir;
}

TEST(set, creates_maildirsize_with_the_limits_and_the_scanned_totals)
{
    temp_dir dir;
    std::string maildir = counted_maildir(dir, "");

    run_result r = run_quota({"--set", "100000S,20C", maildir});
    ASSERT_EQ(r.status, 0) << r.err;
    // An exact match on the whole file: the limits line as given, then a single usage line holding
    // the scanned totals, although no usage had been recorded before.
    EXPECT_EQ(read_file(maildir + "/maildirsize"), "100000S,20C\n" + usage_line(350, 3));
    EXPECT_EQ(text_field(r.out, "size limit:"), "97.7 KiB (100000 bytes)");
    EXPECT_EQ(text_field(r.out, "count limit:"), "20 messages");
    // The higher of the two percentages is shown. The count gives 3 * 100 / 20 = 15, while 350 of
    // 100000 bytes rounds down to 0.
    EXPECT_EQ(text_field(r.out, "percent used:"), "15%");
    EXPECT_EQ(text_field(r.out, "usage lines:"), "1");
}

// Limits and usage beyond 32 bits are written, shown and given in JSON whole.
TEST(set, takes_limits_beyond_32_bits_and_record_takes_such_changes)
{
    temp_dir dir;
    std::string maildir = counted_maildir(dir, "");
    // 4294967296 is 2 to the power of 32, so a count cut to 32 bits would turn into 0, which is no
    // limit at all.
    run_result r = run_quota({"--set", "5000000000S,4294967296C", maildir});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(maildir + "/maildirsize"),
              "5000000000S,4294967296C\n" + usage_line(350, 3));
    EXPECT_EQ(text_field(r.out, "size limit:"), "4.7 GiB (5000000000 bytes)");
    EXPECT_EQ(text_field(r.out, "count limit:"), "4294967296 messages");

    // The change is chosen to make round totals with the scanned usage: 350 + 2999999650 =
    // 3000000000 bytes and 3 + 7 = 10 messages.
    r = run_quota({"--json", "--record", "2999999650", "7", maildir});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(maildir + "/maildirsize"),
              "5000000000S,4294967296C\n" + usage_line(350, 3) + usage_line(2999999650, 7));
    json_object o = parse_json_object(r.out);
    EXPECT_EQ(o["recorded.bytes"], "2999999650");
    EXPECT_EQ(o["limits.bytes"], "5000000000");
    EXPECT_EQ(o["limits.messages"], "4294967296");
    EXPECT_EQ(o["usage.bytes"], "3000000000");
    EXPECT_EQ(o["usage.messages"], "10");
    // Without the cut to multiples of 1024 the result would be exactly 60. With it, 292968700 /
    // 4882812 falls just short of 60 and truncates to 59.
    EXPECT_EQ(o["percent"], "59"); // 2929687 * 100 / 4882812, both cut to multiples of 1024

    // The smallest and largest signed 64-bit values must pass the argument parser, the first of
    // them without being taken for an option because of its minus sign. Only the echoed change is
    // compared, not the totals that follow from it.
    r = run_quota({"--record", "-9223372036854775808", "9223372036854775807", maildir});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(text_field(r.out, "recorded:"),
              "-9223372036854775808 bytes, 9223372036854775807 messages");
}

TEST(set, through_a_folder_replaces_the_limits_of_its_maildir)
{
    temp_dir dir;
    // The old usage lines add up to 8 bytes and 8 messages, which differs from the 350 and 3 a
    // scan finds. The expected file therefore shows that the totals are counted afresh and not
    // carried over.
    std::string maildir = counted_maildir(dir, "500S,2C\n" + usage_line(7, 7) + usage_line(1, 1));

    run_result r = run_quota({"-j", "-s", "1000S", maildir + "/.Sent"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(maildir + "/maildirsize"), "1000S\n" + usage_line(350, 3));
    // The quota belongs to the maildir above the folder, so naming .Sent must not start a second
    // quota file inside it.
    EXPECT_FALSE(exists(maildir + "/.Sent/maildirsize"));
    json_object o = parse_json_object(r.out);
    EXPECT_EQ(o["action"], "set");
    EXPECT_EQ(o["quota_string"], "1000S");
    EXPECT_EQ(o["root"], maildir); // as it resolves, not as ".Sent/.."
    EXPECT_EQ(o["limits.bytes"], "1000");
    // The former 2C does not survive: the new string replaces the whole limits line, and a limit
    // it leaves out is reported as null.
    EXPECT_EQ(o["limits.messages"], "null");
    EXPECT_EQ(o["usage.bytes"], "350");
    EXPECT_EQ(o["percent"], "35");
}

TEST(set, says_which_limit_it_removes_and_that_a_delivery_may_replace_them)
{
    const std::string replaced =
        "a delivery whose command line carries a quota string replaces these limits with its own";
    // The first two rows each drop one of two limits and expect a note naming the old value. The
    // third changes both and the fourth starts without any, so neither has a removed limit to
    // report.
    const struct {
        const char *before; // maildirsize, "" for none
        const char *quota_string;
        const char *removed; // the note on a removed limit, or ""
    } cases[] = {
        {"20000000S,2000C\n", "20000000S",
         "the count limit of 2000 messages is removed ('20000000S' sets none)"},
        {"20000000S,2000C\n", "2000C",
         "the size limit of 20000000 bytes is removed ('2000C' sets none)"},
        {"100S,5C\n", "200S,9C", ""},
        {"", "1000S", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.before) + " -> " + c.quota_string);
        temp_dir dir;
        // An empty string stands for a maildir without a quota file, so the usage line is added
        // only when there is a limits line for it to follow.
        std::string before = *c.before ? c.before + usage_line(0, 0) : "";
        std::string maildir = maildir_with(dir, "Maildir", before);
        run_result r = run_quota({"--set", c.quota_string, maildir});
        ASSERT_EQ(r.status, 0) << r.err;
        // The order matters: the note on the removed limit, when there is one, comes directly
        // before the general note, and both are searched for as one block.
        std::string notes = *c.removed ? "note:         " + std::string(c.removed) + "\n" : "";
        notes += "note:         " + replaced + "\n";
        EXPECT_NE(r.out.find(notes), std::string::npos) << r.out;
        // The first "note:" in the output has to be the start of the expected block. This catches
        // an unexpected note printed ahead of it, such as a removal reported in the last two rows.
        EXPECT_EQ(r.out.find("note:"), r.out.find(notes)) << r.out;

        // The text run has already replaced the old limits. Unless they are put back, the JSON run
        // would find no limit to remove and its first note would be absent.
        write_file(maildir + "/maildirsize", before);
        json_object o =
            parse_json_object(run_quota({"--json", "--set", c.quota_string, maildir}).out);
        std::string expected = *c.removed ? "[\"" + std::string(c.removed) + "\", " : "[";
        EXPECT_EQ(o["notes"], expected + "\"" + replaced + "\"]");
    }
}

TEST(set, a_failure_gives_the_system_reason)
{
    // Both the chown below and running the command under another user id need root, so the test is
    // skipped for an ordinary user.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the maildir to an unprivileged user";
    temp_dir dir;
    std::string content = "100S\n" + usage_line(1, 1);
    std::string maildir = maildir_with(dir, "Maildir", content);
    // The user owns the maildir but may not write in its tmp, where the new file is made.
    chmod(dir.path.c_str(), 0755);
    // The empty part is the maildir directory itself. The folder tmp is missing from the list on
    // purpose: it keeps its owner, which is what makes the command fail.
    for (const char *part : {"", "/cur", "/new", "/maildirsize"})
        ASSERT_EQ(chown((maildir + part).c_str(), UNPRIVILEGED_UID, UNPRIVILEGED_GID), 0);
    run_options as_user;
    as_user.uid = UNPRIVILEGED_UID;
    as_user.gid = UNPRIVILEGED_GID;
    run_result r = run_quota({"--set", "200S", maildir}, as_user);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "maildir-quota: " + maildir +
                  ": the new limits could not be written to maildirsize: Permission denied\n");
    // The replacement is prepared in tmp, so a failure there leaves the old limits and usage
    // intact.
    EXPECT_EQ(read_file(maildir + "/maildirsize"), content);
    // The notes speak of limits now in force, so none may appear when the set did not succeed.
    EXPECT_EQ(text_field(r.out, "note:"), "<missing>");
}

TEST(set, a_string_without_a_limit_is_refused_before_any_maildir_is_touched)
{
    struct refused_case {
        std::string quota;
        std::string message;
    };
    // Zero counts as no limit, which is why "0S,0C" is refused like an empty string. The last two
    // rows exceed the signed 64-bit maximum, the first of them by one, and there the valid 10S
    // beside the oversized count does not save the string.
    const refused_case cases[] = {
        {"", "quota string '' gives no limit"},
        {"0S,0C", "quota string '0S,0C' gives no limit"},
        {"abc", "quota string 'abc' gives no limit"},
        {"100", "quota string '100' gives no limit"},   // no unit: the reader warns too
        {"100s", "quota string '100s' gives no limit"}, // units are upper case
        {"9223372036854775808S",
         "quota string '9223372036854775808S' holds a number above 9223372036854775807"},
        {"10S,99999999999999999999C",
         "quota string '10S,99999999999999999999C' holds a number above 9223372036854775807"},
    };
    for (const refused_case &c : cases) {
        temp_dir dir;
        std::string content = "500S\n" + usage_line(1, 1);
        std::string maildir = maildir_with(dir, "Maildir", content);
        // Two maildirs are named so that both kinds of damage would show: an existing quota file
        // being changed, and a new one being created where there was none.
        std::string fresh = maildir_with(dir, "Fresh", "");
        run_result r = run_quota({"--set", c.quota, maildir, fresh});
        EXPECT_EQ(r.status, 2) << c.quota;
        EXPECT_EQ(r.out, "");
        std::string expected = "maildir-quota: " + c.message + "\n" + HINT;
        // Guards the subtraction below, which would wrap around to a huge position if the output
        // were shorter than expected and make substr throw.
        ASSERT_GE(r.err.size(), expected.size()) << r.err;
        // Only the end of standard error is compared, because the reader of quota strings may
        // print a warning of its own first, as it does for "100".
        EXPECT_EQ(r.err.substr(r.err.size() - expected.size()), expected) << c.quota;
        EXPECT_EQ(read_file(maildir + "/maildirsize"), content);
        EXPECT_FALSE(exists(fresh + "/maildirsize"));
    }
}

TEST(record, appends_one_usage_line_in_every_spelling)
{
    // BYTES may be a separate argument, follow an equals sign or be attached to the short option,
    // while COUNT is in each case the next argument. The options may also come after the maildir.
    const std::vector<std::vector<std::string>> spellings = {
        {"--record", "-300", "-1", "M"}, {"--record=-300", "-1", "M"},
        {"-a", "-300", "-1", "M"},       {"-a-300", "-1", "M"},
        {"M", "--record", "-300", "-1"}, {"--json", "M", "-a", "-300", "-1"},
    };
    for (const std::vector<std::string> &spelling : spellings) {
        temp_dir dir;
        std::string content = "1000S\n" + usage_line(500, 2);
        std::string maildir = maildir_with(dir, "M", content);
        run_options options;
        // The spellings name the maildir as plain "M", so the command has to run in the directory
        // that holds it.
        options.cwd = dir.path;
        run_result r = run_quota(spelling, options);
        std::string shown = spelling[0] + " " + spelling[1];
        ASSERT_EQ(r.status, 0) << shown << ": " << r.err;
        // The earlier lines must stay byte for byte: a record adds a line and does not rewrite the
        // file. The usage is then the sum, 500 - 300 = 200 bytes and 2 - 1 = 1 message.
        EXPECT_EQ(read_file(maildir + "/maildirsize"), content + usage_line(-300, -1)) << shown;
        if (spelling[0] == "--json") {
            json_object o = parse_json_object(r.out);
            EXPECT_EQ(o["recorded.bytes"], "-300");
            EXPECT_EQ(o["recorded.messages"], "-1");
            EXPECT_EQ(o["usage.bytes"], "200");
            EXPECT_EQ(o["usage_lines"], "2");
        } else {
            EXPECT_EQ(text_field(r.out, "recorded:"), "-300 bytes, -1 message") << shown;
            EXPECT_EQ(text_field(r.out, "size used:"), "200 bytes") << shown;
            EXPECT_EQ(text_field(r.out, "count used:"), "1 message") << shown;
        }
    }
}

TEST(record, a_change_beyond_the_quota_is_recorded_all_the_same)
{
    temp_dir dir;
    // 900 bytes recorded; a 400-byte message restored by hand is recorded on top of them.
    std::string maildir = maildir_with(dir, "Maildir", "1000S\n" + usage_line(900, 1));
    // The tags of these two files match the recorded usage, 900 + 400 = 1300. They have to be
    // there because the report scans the maildir, and an empty one would give 0.
    write_file(maildir + "/cur/1700000000.M1P1.host,S=900:2,S", "a");
    write_file(maildir + "/cur/1700000000.M2P1.host,S=400:2,S", "b");
    run_result r = run_quota({"--record", "400", "1", maildir});
    ASSERT_EQ(r.status, 0) << r.err;
    // 1300 * 100 / 1000 = 130, but the percentage itself stops at 100 and the true figure goes in
    // the brackets.
    EXPECT_EQ(text_field(r.out, "percent used:"), "100% (over quota: 130% of the limit)");
    EXPECT_EQ(text_field(r.out, "size used:"), "1.3 KiB (1300 bytes)");
    // Over quota with two usage lines, the report trusts a scan, not the lines.
    EXPECT_EQ(text_field(r.out, "rebuild:"),
              "done for this report (the stored totals were not trusted)");
    // The sum is the same before and after, so it is the single usage line in place of two that
    // shows the file was rebuilt.
    EXPECT_EQ(read_file(maildir + "/maildirsize"), "1000S\n" + usage_line(1300, 2));
}

TEST(record, a_maildir_without_quota_records_nothing_and_fails)
{
    temp_dir dir;
    std::string maildir = maildir_with(dir, "Maildir", "");
    run_result r = run_quota({"--record", "100", "1", maildir});
    // Status 1, not 2: the command line is well formed and it is the action that failed. The
    // report still goes to standard output, with the reason on standard error.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "maildir-quota: " + maildir +
                         ": no maildirsize, nothing recorded (the maildir has no quota)\n");
    EXPECT_EQ(text_field(r.out, "quota:"), "none (no maildirsize)");
    EXPECT_FALSE(exists(maildir + "/maildirsize"));
}

TEST(recalculate, rebuilds_the_file_from_a_scan_and_shows_the_result)
{
    temp_dir dir;
    // The stored lines add up to 1002 bytes and 14 messages, over both limits and far from the
    // truth. The rebuild keeps the limits line and replaces all three usage lines by one scanned
    // line.
    std::string maildir = counted_maildir(dir, "1000S,10C\n" + usage_line(999, 9) +
                                                   usage_line(5, 5) + usage_line(-2, 0));
    run_result r = run_quota({"--recalculate", maildir});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(maildir + "/maildirsize"), "1000S,10C\n" + usage_line(350, 3));
    EXPECT_EQ(text_field(r.out, "size used:"), "350 bytes");
    EXPECT_EQ(text_field(r.out, "count used:"), "3 messages");
    // Size gives 350 * 100 / 1000 = 35 and count 3 * 100 / 10 = 30, and the higher one is shown.
    EXPECT_EQ(text_field(r.out, "percent used:"), "35%");
    EXPECT_EQ(text_field(r.out, "usage lines:"), "1");
    EXPECT_EQ(text_field(r.out, "rebuild:"), "done on the first attempt");
    // No temporary file may be left behind once the new maildirsize is in place.
    EXPECT_TRUE(list_dir(maildir + "/tmp").empty());
}

TEST(recalculate, json_of_a_folder_names_the_attempts)
{
    temp_dir dir;
    // The file has a limits line but no usage line, which is enough for the maildir to have a
    // quota that can be rebuilt.
    std::string maildir = counted_maildir(dir, "2000S\n");
    json_object o = parse_json_object(run_quota({"-r", "--json", maildir + "/.Sent"}).out);
    EXPECT_EQ(o["action"], "recalculate");
    EXPECT_EQ(o["ok"], "true");
    EXPECT_EQ(o["root"], maildir); // as it resolves, not as ".Sent/.."
    EXPECT_EQ(o["usage.bytes"], "350");
    EXPECT_EQ(o["usage.messages"], "3");
    EXPECT_EQ(o["rebuild.attempts"], "1");
    EXPECT_EQ(o["rebuild.retries"], "0");
    EXPECT_EQ(o["rebuild.done"], "true");
    EXPECT_EQ(o["rebuild.gave_up"], "false");
    EXPECT_EQ(read_file(maildir + "/maildirsize"), "2000S\n" + usage_line(350, 3));
}

TEST(recalculate, a_maildir_without_maildirsize_is_left_without_one)
{
    temp_dir dir;
    std::string without = counted_maildir(dir, "");
    std::string with = maildir_with(dir, "Other", "100S\n");

    // The maildir that fails is named first, to show that the next one is still handled. One
    // failure is enough to make the exit status 1.
    run_result r = run_quota({"--json", "--recalculate", without, with});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "maildir-quota: " + without +
                         ": no maildirsize, nothing rebuilt (the maildir has no quota)\n");
    EXPECT_FALSE(exists(without + "/maildirsize"));
    std::vector<json_object> objects = parse_json_lines(r.out);
    // One JSON object per maildir, in the order of the arguments. The test stops here on a wrong
    // number because the lines below index into the vector.
    ASSERT_EQ(objects.size(), 2u) << r.out;
    EXPECT_EQ(objects[0]["ok"], "false");
    EXPECT_EQ(objects[0]["quota"], "false");
    EXPECT_EQ(objects[0]["rebuild.attempts"], "0");
    EXPECT_EQ(objects[0]["error"], "no maildirsize, nothing rebuilt (the maildir has no quota)");
    EXPECT_EQ(objects[1]["ok"], "true");
    // A maildir without messages still gets a usage line, with both totals at zero.
    EXPECT_EQ(read_file(with + "/maildirsize"), "100S\n" + usage_line(0, 0));
}

TEST(command_line, refused_lines_give_status_2_a_reason_and_the_hint)
{
    struct refused_case {
        std::vector<std::string> args;
        std::string reason;
    };
    // In "-jx" the known letter j is accepted and only the x is named in the message. The numeric
    // rows sit one above the largest and one below the smallest signed 64-bit value, so they pin
    // the exact edges of the range.
    const refused_case cases[] = {
        {{}, "no MAILDIR named"},
        {{"--json"}, "no MAILDIR named"},
        {{"-x", "M"}, "unknown option '-x'"},
        {{"-jx", "M"}, "unknown option '-x'"},
        {{"--bogus", "M"}, "unknown option '--bogus'"},
        {{"M", "--set"}, "option '--set' needs an argument"},
        {{"M", "-s"}, "option '-s' needs an argument"},
        {{"-r", "-s", "1S", "M"}, "choose one of --recalculate, --set, --record and --check"},
        {{"--check", "-r"}, "choose one of --recalculate, --set, --record and --check"},
        // A value given to an option that takes none is refused by the option's name.
        {{"--recalculate=yes", "M"}, "option '--recalculate' takes no value"},
        {{"--json=1", "M"}, "option '--json' takes no value"},
        {{"--check", "1S", "M"}, "--check takes one QUOTA at most, and no MAILDIR"},
        {{"--record", "5"}, "--record needs BYTES and COUNT"},
        {{"--record", "x", "1", "M"},
         "invalid BYTES 'x': a whole number from -9223372036854775808 to 9223372036854775807"},
        {{"--record", "9223372036854775808", "1", "M"},
         "invalid BYTES '9223372036854775808': a whole number from -9223372036854775808 to "
         "9223372036854775807"},
        {{"--record", "1", "-9223372036854775809", "M"},
         "invalid COUNT '-9223372036854775809': a whole number from -9223372036854775808 to "
         "9223372036854775807"},
        {{"--record", "1", "2x", "M"},
         "invalid COUNT '2x': a whole number from -9223372036854775808 to 9223372036854775807"},
    };
    for (const refused_case &c : cases) {
        temp_dir dir;
        std::string content = "100S\n" + usage_line(1, 1);
        maildir_with(dir, "M", content);
        run_options options;
        options.cwd = dir.path;
        run_result r = run_quota(c.args, options);
        // An empty argument list has no first element to use as the label.
        std::string shown = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(r.status, 2) << shown;
        EXPECT_EQ(r.out, "") << shown;
        // Here the whole of standard error must match, so a refused line may print nothing besides
        // the reason and the hint.
        EXPECT_EQ(r.err, "maildir-quota: " + c.reason + "\n" + HINT) << shown;
        EXPECT_EQ(read_file(dir / "M/maildirsize"), content) << shown;
    }
}

TEST(command_line, help_and_version_go_to_standard_output)
{
    for (const char *option : {"--help", "-h"}) {
        // No maildir called "ignored" is set up, yet the status is 0: a help request is answered
        // without looking at the other arguments.
        run_result r = run_quota({option, "ignored"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // A search backwards from position 0 can match only at the very start, so the usage line
        // has to be the first thing printed.
        EXPECT_EQ(r.out.rfind("Usage: maildir-quota [OPTION]... MAILDIR...\n", 0), 0u) << r.out;
        for (const char *word : {"--recalculate", "--set=QUOTA", "--record BYTES COUNT", "--json",
                                 "--version", "Exit status:", "  2  "})
            EXPECT_NE(r.out.find(word), std::string::npos) << word;
    }
    for (const char *option : {"--version", "-V"}) {
        // No MAILDIR is given, which would otherwise be refused with status 2, so the version
        // request must be answered before that check.
        run_result r = run_quota({option});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::string("maildir-quota ") + PROJECT_VERSION_TEXT + "\n");
    }
}

} // namespace
