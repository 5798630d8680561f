// Black-box tests of maildir-deliver: the command line, both roads (standard input a regular file
// of known size, or a pipe), the names and bytes that land in new, the failure statuses, and the
// quota refusals, each leaving nothing in tmp.
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

using namespace test_support;

namespace {

const std::string COMMAND = MAILDIR_DELIVER_PATH;
// The expected usage text carries the full path of the command, because deliver() starts the
// program under that path as argv[0].
const std::string USAGE = "Usage: " + COMMAND + " [-c] [-w percent] maildir\n";

// Puts the command in front of the arguments, so a test lists just what a user would type after
// the program's name. The defaults of run_options apply when a test passes none.
run_result deliver(const std::vector<std::string> &args, const run_options &opt = {})
{
    std::vector<std::string> argv{COMMAND};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, opt);
}

// Takes the road where the size is unknown until the end of the input: fstat on a pipe gives no
// length for the message.
run_options pipe_input(const std::string &data)
{
    run_options o;
    o.input = input_kind::pipe;
    o.input_data = data;
    return o;
}

// The whole of data goes into a regular file and standard input starts at offset, so the message
// is what follows it: 1000 bytes with offset 10 make a message of 990.
run_options file_input(const std::string &data, off_t offset = 0)
{
    run_options o;
    o.input = input_kind::file;
    o.input_data = data;
    o.file_offset = offset;
    return o;
}

// The one message in new, checked against the name the delivery must give it.
std::string only_message(const std::string &maildir)
{
    // EXPECT is used since the fatal ASSERT macros cannot stand in a function that returns a
    // value. With no message the result is an empty string, and with several it is the first
    // listed, so the caller goes on after a failure has been recorded.
    std::vector<std::string> names = list_dir(maildir + "/new");
    EXPECT_EQ(names.size(), 1u) << "messages in new";
    return names.empty() ? "" : names[0];
}

// The last part, [^/]+, takes commas too, so a name with a ",S=" tag also matches. A test that
// cares about the tag must cut it off first or look for it separately.
const std::regex NEW_NAME(R"(\d+\.M\d+P\d+V[0-9A-F]{16}I([0-9A-F]{8}|[0-9A-F]{16})\.[^/]+)");

// Each test gets its own temporary directory with an empty maildir in it. dir must stay declared
// before md, since members are initialized in order of declaration and md is built from dir.
struct cli_test : ::testing::Test {
    temp_dir dir;
    std::string md = dir / "Maildir";
    void SetUp() override { make_maildir(md); }
};

} // namespace

// --- the command line ---

struct refused_line {
    std::vector<std::string> args;
    const char *why;
};

TEST_F(cli_test, command_lines_not_accepted_print_usage_and_73)
{
    // Each line fails for one reason alone. In the case with two -w options the first value, 80,
    // is in range, so a program that kept the first and dropped the second would wrongly accept
    // the line.
    const std::vector<refused_line> cases = {
        {{}, "no arguments"},
        {{"-c"}, "-c alone"},
        {{"-w", "80"}, "-w with a number and nothing else"},
        {{"-c", "-w", "80"}, "options only"},
        {{"-w", "101", md}, "above 100"},
        {{"-w", "-2", md}, "below -1"},
        {{"-w", "4294967346", md}, "2^32 + 50 must not wrap into range"},
        {{"-w", "99999999999999999999999", md}, "beyond long"},
        {{"-w", "80", "-w", "101", md}, "a later -w replaces the earlier"},
        {{""}, "empty maildir path"},
        {{"-c", ""}, "empty maildir path after an option"},
    };
    for (const refused_line &c : cases) {
        // A real message is waiting on the pipe, so a line accepted by mistake would leave a file
        // behind for the checks of new and tmp after the loop.
        run_result r = deliver(c.args, pipe_input("x"));
        EXPECT_EQ(r.status, 73) << c.why;
        EXPECT_EQ(r.err, USAGE) << c.why;
        EXPECT_EQ(r.out, "") << c.why;
    }
    EXPECT_TRUE(list_dir(md + "/new").empty());
    EXPECT_TRUE(list_dir(md + "/tmp").empty());
}

TEST_F(cli_test, accepted_command_lines_deliver)
{
    const std::vector<std::vector<std::string>> cases = {
        {md},
        {"-w", "-1", md},
        {"-w", "100", md},
        {"-w", "abc", md},            // no digits: percentage 0
        {"-w", "80", "-w", "90", md}, // the later one counts
        {md, "-c", "ignored"},        // after the maildir, "-c" is the quota string
    };
    // All cases deliver into the same maildir without clearing it, so new must hold one message
    // per case at the end.
    for (const auto &args : cases) {
        run_result r = deliver(args, pipe_input("Subject: x\n\nbody\n"));
        EXPECT_EQ(r.status, 0) << args.size() << " args: " << r.err;
    }
    // Each name without "_warn." adds 1, as the comparison yields a bool. A warning message
    // produced by the low -w percentages would otherwise spoil the count.
    size_t messages = 0; // warnings, should a template be installed on the machine, aside
    for (const std::string &name : list_dir(md + "/new"))
        messages += name.find("_warn.") == std::string::npos;
    EXPECT_EQ(messages, cases.size());
    EXPECT_FALSE(exists(md + "/maildirsize")) << "a quota string without a limit creates nothing";
}

TEST_F(cli_test, options_end_at_the_maildir_path)
{
    // "-w" as the last argument is the maildir path; so is a lone "-".
    for (const char *name : {"-w", "-", "-x"}) {
        run_options o = pipe_input("m");
        // The names are relative, so the working directory decides where they are looked up.
        // Nothing called that exists there, hence 75 with the name as it was given.
        o.cwd = dir.path;
        run_result r = deliver({name}, o);
        EXPECT_EQ(r.status, 75) << name;
        EXPECT_EQ(r.err, std::string(name) + ": No such file or directory\n") << name;
    }
    run_options o = pipe_input("m");
    o.cwd = dir.path;
    // Here -c is taken as an option and "-w", being last, as the path, so a maildir named "-w"
    // appears in the working directory. This must come after the loop, which expects that path to
    // be missing.
    EXPECT_EQ(deliver({"-c", "-w"}, o).status, 0);
    EXPECT_EQ(list_dir(dir / "-w/new").size(), 1u);
}

// --- the two roads ---

TEST_F(cli_test, message_from_a_pipe_gets_the_size_it_has)
{
    // The headers and blank line take 32 bytes, the body 20000 and the last newline 1, so the name
    // must end in ",S=20033".
    const std::string msg = "From: a@example.org\nSubject: s\n\n" + std::string(20000, 'b') + "\n";
    run_result r = deliver({md}, pipe_input(msg));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    std::string name = only_message(md);
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(.+,S=)" + std::to_string(msg.size()))))
        << name;
    // The tag is cut at the last comma, so that the pattern is checked against the part before it.
    EXPECT_TRUE(std::regex_match(name.substr(0, name.rfind(',')), NEW_NAME)) << name;
    EXPECT_EQ(read_file(md + "/new/" + name), msg);
    EXPECT_TRUE(list_dir(md + "/tmp").empty());
    struct stat st;
    ASSERT_EQ(stat((md + "/new/" + name).c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(cli_test, message_from_a_file_keeps_its_announced_name)
{
    const std::string msg(100000, 'z');
    run_result r = deliver({md}, file_input(msg));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string name = only_message(md);
    EXPECT_EQ(name.substr(name.rfind(',')), ",S=100000");
    EXPECT_EQ(read_file(md + "/new/" + name), msg);
    EXPECT_TRUE(list_dir(md + "/tmp").empty());
}

TEST_F(cli_test, file_positioned_after_its_start_is_tagged_with_the_bytes_read)
{
    const std::string msg = "0123456789" + std::string(990, 'q');
    run_result r = deliver({md}, file_input(msg, 10));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string name = only_message(md);
    // Searching from the first comma makes the rest of the name count as a whole: a leftover tag
    // of the file's full size, as in ",S=1000,S=990", would fail.
    EXPECT_EQ(name.substr(name.find(',')), ",S=990") << "one tag, the true size";
    EXPECT_EQ(read_file(md + "/new/" + name), msg.substr(10));
}

TEST_F(cli_test, empty_input_is_stored_without_a_size_tag)
{
    for (input_kind kind : {input_kind::pipe, input_kind::file, input_kind::devnull}) {
        // A new maildir for each kind of input, because only_message expects exactly one file in
        // new.
        temp_dir d;
        make_maildir(d / "m");
        run_options o;
        o.input = kind;
        run_result r = deliver({d / "m"}, o);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string name = only_message(d / "m");
        EXPECT_TRUE(std::regex_match(name, NEW_NAME)) << name;
        // NEW_NAME alone would let a tag such as ",S=0" pass, so its absence is checked here.
        EXPECT_EQ(name.find(",S="), std::string::npos) << name;
        EXPECT_EQ(read_file(d / "m/new/" + name), "");
    }
}

// --- failures ---

TEST_F(cli_test, missing_maildir_is_created_with_c)
{
    // The parents a and b do not exist either, so -c has to make the whole path and not just the
    // last directory.
    std::string target = dir / "a/b/Maildir";
    run_result r = deliver({"-c", target}, pipe_input("hello\n"));
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *sub : {"/cur", "/new", "/tmp"}) {
        struct stat st;
        ASSERT_EQ(stat((target + sub).c_str(), &st), 0) << sub;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
    EXPECT_EQ(read_file(target + "/new/" + only_message(target)), "hello\n");

    run_result without = deliver({dir / "other"}, pipe_input("hello\n"));
    EXPECT_EQ(without.status, 75);
    EXPECT_EQ(without.err, dir / "other" + ": No such file or directory\n");
    EXPECT_FALSE(exists(dir / "other"));
}

TEST_F(cli_test, maildir_without_new_fails_74_and_cleans_tmp)
{
    // With tmp still in place the message can be written, and the failure comes when it should
    // move to new. Passing -c does not bring the lost directory back, since the delivery still
    // ends in 74.
    rmdir((md + "/new").c_str());
    for (const auto &opt : {pipe_input("msg\n"), file_input("msg\n")}) {
        run_result r = deliver({"-c", md}, opt);
        EXPECT_EQ(r.status, 74);
        // rfind with position 0 tests for a prefix. The name in tmp differs from run to run, so
        // just its directory and the error text after it are compared.
        EXPECT_EQ(r.err.rfind(md + "/tmp/", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(": No such file or directory\n"), std::string::npos) << r.err;
        EXPECT_TRUE(list_dir(md + "/tmp").empty());
    }
}

TEST_F(cli_test, unwritable_tmp_fails_75_even_with_c)
{
    // The temporary directory is handed to the unprivileged user so that it can be entered and
    // written, which leaves the maildir as the one obstacle. Giving files away and switching the
    // uid both need the tests to run as root.
    chown(dir.path.c_str(), UNPRIVILEGED_UID, UNPRIVILEGED_GID);
    chmod(md.c_str(), 0755); // owned by root: the unprivileged user cannot write tmp
    run_options o = pipe_input("m\n");
    o.uid = UNPRIVILEGED_UID;
    o.gid = UNPRIVILEGED_GID;
    run_result r = deliver({"-c", md}, o);
    EXPECT_EQ(r.status, 75);
    EXPECT_EQ(r.err, md + ": Permission denied\n");
    EXPECT_TRUE(list_dir(md + "/new").empty());
}

TEST_F(cli_test, unreadable_input_fails_74_and_cleans_tmp)
{
    run_options o;
    o.input_path = dir.path; // a directory: fstat says not a regular file, read fails EISDIR
    run_result r = deliver({md}, o);
    EXPECT_EQ(r.status, 74);
    EXPECT_EQ(r.err.rfind(md + "/tmp/", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(": Is a directory\n"), std::string::npos) << r.err;
    EXPECT_TRUE(list_dir(md + "/tmp").empty());
    EXPECT_TRUE(list_dir(md + "/new").empty());
}

TEST_F(cli_test, closed_standard_descriptors_are_not_taken_by_the_command_files)
{
    // Closed standard input: a read failure, not an empty message.
    run_options no_input;
    // A new file gets the lowest free descriptor. If the file in tmp were opened as 0, the command
    // would read its own empty file and deliver an empty message with success, so the test insists
    // on the error.
    no_input.closed = {0};
    run_result r = deliver({md}, no_input);
    EXPECT_EQ(r.status, 74);
    EXPECT_NE(r.err.find(": Bad file descriptor\n"), std::string::npos) << r.err;
    EXPECT_TRUE(list_dir(md + "/new").empty());
    EXPECT_TRUE(list_dir(md + "/tmp").empty());

    // Closed standard error: the parse warning must not land in maildirsize.
    write_file(md + "/maildirsize",
               "100000S\n" + std::string(12, ' ') + "0 " + std::string(11, ' ') + "0\n");
    run_options no_errors = file_input("msg\n");
    // With 2 free, maildirsize itself could be opened as standard error and take in the text of
    // the warning about the quota string.
    no_errors.closed = {2};
    EXPECT_EQ(deliver({md, "1000S,20"}, no_errors).status, 0);
    EXPECT_EQ(read_file(md + "/maildirsize").find("WARN"), std::string::npos)
        << read_file(md + "/maildirsize");
    EXPECT_EQ(list_dir(md + "/new").size(), 1u);
}

// A message past 2 GiB from a file: the true size in the tag and in the usage line, and a
// refusal before the copy when the quota is smaller. The stored copy is removed at once: the
// sparse input becomes real bytes in new. (The pipe road's large message is a system test.)
TEST_F(cli_test, message_beyond_2_gib_from_a_file_is_delivered_with_its_true_size)
{
    // 3221225472 bytes, above the 2147483647 a signed 32-bit number holds. Cut to 32 bits it would
    // turn into -1073741824 and slip under any quota.
    const int64_t SIZE = 3LL << 30; // 3 GiB
    if (free_bytes(dir.path) < SIZE + (1LL << 30))
        GTEST_SKIP() << "less than 4 GiB free in " << dir.path;
    std::string big = dir / "big";
    int fd = open(big.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, SIZE), 0);
    close(fd);
    run_options from_file;
    from_file.input_path = big;

    // 3000000000 is less than the 3221225472 bytes announced, so the refusal comes before the
    // copy, with 77.
    run_result r = deliver({md, "3000000000S"}, from_file);
    EXPECT_EQ(r.status, 77) << r.err;
    EXPECT_EQ(r.out, "Mail quota exceeded.\n");
    EXPECT_TRUE(list_dir(md + "/new").empty());
    // The refused delivery has already created maildirsize with the smaller limit. It is removed
    // so that the next quota string starts a new file, and the assertion also proves that it was
    // there.
    ASSERT_EQ(unlink((md + "/maildirsize").c_str()), 0);

    r = deliver({md, "5000000000S"}, from_file);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string name = only_message(md);
    struct stat st;
    // The size is taken before the file is deleted, and the deletion comes before the checks, so
    // the 3 GiB are given back even when one of them fails.
    ASSERT_EQ(stat((md + "/new/" + name).c_str(), &st), 0);
    unlink((md + "/new/" + name).c_str());
    EXPECT_TRUE(name.ends_with(",S=3221225472")) << name;
    EXPECT_EQ(st.st_size, SIZE);
    EXPECT_EQ(read_file(md + "/maildirsize"),
              "5000000000S\n" + usage_line(0, 0) + usage_line(SIZE, 1));
    EXPECT_TRUE(list_dir(md + "/tmp").empty());
}

// --- quota at delivery ---

TEST_F(cli_test, quota_string_creates_maildirsize_and_deliveries_append_lines)
{
    ASSERT_EQ(deliver({md, "1000S,10C"}, file_input(std::string(300, 'a'))).status, 0);
    EXPECT_EQ(read_file(md + "/maildirsize"),
              "1000S,10C\n" + usage_line(0, 0) + usage_line(300, 1));
    // No quota string this time: the limits stored by the first delivery apply. 300 and 200 bytes
    // stay under 1000, and the second message adds its own line instead of changing the earlier
    // ones.
    ASSERT_EQ(deliver({md}, pipe_input(std::string(200, 'b'))).status, 0);
    EXPECT_EQ(read_file(md + "/maildirsize"),
              "1000S,10C\n" + usage_line(0, 0) + usage_line(300, 1) + usage_line(200, 1));
}

// With -c a missing maildir is made before the quota is looked at, so the quota string holds
// from the first message on both roads.
TEST_F(cli_test, quota_string_holds_from_the_first_message_into_a_maildir_made_by_c)
{
    const struct {
        const char *name;
        run_options input;
    } roads[] = {{"M1", file_input(std::string(300, 'a'))},
                 {"M2", pipe_input(std::string(300, 'a'))}};
    for (const auto &road : roads) {
        SCOPED_TRACE(road.name);
        std::string target = dir / road.name;
        run_result r = deliver({"-c", target, "1000S"}, road.input);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(target + "/maildirsize"),
                  "1000S\n" + usage_line(0, 0) + usage_line(300, 1));
        EXPECT_EQ(read_file(target + "/new/" + only_message(target)), std::string(300, 'a'));
    }
}

TEST_F(cli_test, over_quota_stores_nothing_on_either_road)
{
    // A known size is refused before the copy (77); a size learned while copying after it (75).
    const std::string before = "1000S\n" + usage_line(900, 3);
    const struct {
        run_options input;
        int status;
    } roads[] = {{file_input(std::string(200, 'x')), 77}, {pipe_input(std::string(200, 'x')), 75}};
    for (const auto &road : roads) {
        // 900 stored and 200 new bytes make 1100, over the limit of 1000. The maildir really holds
        // no messages, so the verdict rests on the file being freshly written: a scan of the
        // maildir would count 0 bytes and let the message in.
        write_file(md + "/maildirsize", before);
        run_result r = deliver({md}, road.input);
        EXPECT_EQ(r.status, road.status);
        EXPECT_EQ(r.out, "Mail quota exceeded.\n");
        EXPECT_TRUE(list_dir(md + "/tmp").empty());
        EXPECT_TRUE(list_dir(md + "/new").empty());
        EXPECT_EQ(read_file(md + "/maildirsize"), before);
    }
}

TEST_F(cli_test, size_correction_counts_the_message_once)
{
    write_file(md + "/maildirsize", "100000S\n" + usage_line(0, 0));
    const std::string msg(1000, 'y');
    // The file announces 1000 bytes but 600 are left after offset 400. The two lines recorded add
    // up to that: -400 and 1000 give 600 bytes, and 0 and 1 give one message.
    ASSERT_EQ(deliver({md}, file_input(msg, 400)).status, 0);
    // The correction records -400 bytes with no message; the driver then records 1000 and 1.
    EXPECT_EQ(read_file(md + "/maildirsize"),
              "100000S\n" + usage_line(0, 0) + usage_line(-400, 0) + usage_line(1000, 1));
}

TEST_F(cli_test, trash_folder_is_never_checked_or_recorded)
{
    // One byte is left under the limit, so either message of 500 bytes would be refused if the
    // folder were checked, and a recorded one would show as an extra line.
    write_file(md + "/maildirsize", "10S\n" + usage_line(9, 1));
    std::string trash = md + "/.Trash";
    make_maildir(trash);
    write_file(trash + "/maildirfolder", "");
    for (const auto &opt : {file_input(std::string(500, 't')), pipe_input(std::string(500, 't'))})
        EXPECT_EQ(deliver({trash}, opt).status, 0);
    EXPECT_EQ(list_dir(trash + "/new").size(), 2u);
    EXPECT_EQ(read_file(md + "/maildirsize"), "10S\n" + usage_line(9, 1));
}

TEST_F(cli_test, folder_delivery_is_recorded_in_the_parent_maildirsize)
{
    write_file(md + "/maildirsize", "100000S\n" + usage_line(0, 0));
    std::string sent = md + "/.Sent";
    make_maildir(sent);
    // An empty maildirfolder file marks the directory as a folder, whose quota is held by the
    // maildir above it.
    write_file(sent + "/maildirfolder", "");
    ASSERT_EQ(deliver({sent}, file_input(std::string(123, 's'))).status, 0);
    EXPECT_EQ(read_file(md + "/maildirsize"), "100000S\n" + usage_line(0, 0) + usage_line(123, 1));
    EXPECT_FALSE(exists(sent + "/maildirsize"));
}
