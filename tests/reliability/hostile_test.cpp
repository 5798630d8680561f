// Hostile input against the command: links planted at the names it uses, hostile maildirsize
// contents, absurd message names, quota strings and paths of every shape. It must never crash,
// never write through a link, and always end with the status the case calls for.
#include "quota/quota.h"
#include "quota/quota_seams.h"
#include "rel_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>

using namespace test_support;
using namespace rel_support;

namespace {

const std::string COMMAND = MAILDIR_DELIVER_PATH;
const std::string DYNAMIC_COMMAND = DYNAMIC_DELIVER_PATH;
const std::string QUOTA_EXCEEDED = "Mail quota exceeded.\n";

std::string message(size_t size)
{
    std::string m = "Subject: hostile input\n\n";
    while (m.size() < size)
        m += "abcdefghijklmnopqrstuvwxyz0123456789\n";
    m.resize(size);
    m.back() = '\n';
    return m;
}

// No report of the address or undefined-behaviour sanitizers (in the sanitizer build).
void expect_no_sanitizer_report(const run_result &r)
{
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
}

run_result deliver(const std::vector<std::string> &args, input_kind kind, const std::string &data,
                   const std::vector<std::string> &env = {})
{
    std::vector<std::string> argv{COMMAND};
    argv.insert(argv.end(), args.begin(), args.end());
    run_options o;
    o.input = kind;
    o.input_data = data;
    o.env = env;
    return run_command(argv, o);
}

bool is_symlink_to(const std::string &path, const std::string &target)
{
    std::error_code ec;
    return std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec)) &&
           std::filesystem::read_symlink(path, ec).string() == target;
}

// After a delivery maildirsize is either the old text followed by whole usage lines (appends)
// or a file as a rebuild writes it. Empty when so; else what is wrong.
std::string maildirsize_after_problem(const std::string &before, const std::string &path)
{
    std::string now = read_file(path);
    std::string appended = "not the old text followed by usage lines";
    if (now.size() >= before.size() && now.compare(0, before.size(), before) == 0 &&
        (now.size() == before.size() || now.back() == '\n')) {
        appended.clear();
        for (size_t i = before.size(); i < now.size() && appended.empty();) {
            size_t end = now.find('\n', i);
            if (!is_usage_line(now.substr(i, end - i)))
                appended = "appended line '" + now.substr(i, end - i) + "'";
            i = end + 1;
        }
    }
    if (appended.empty())
        return "";
    std::string rebuilt = maildirsize_problem(path);
    return rebuilt.empty() ? "" : appended + "; as a rebuilt file: " + rebuilt;
}

// The status of a delivery that the quota refuses or lets in: 77 when the size was known before
// the copy (a file), 75 when it was learned while copying (a pipe).
int quota_status(bool refused, input_kind road)
{
    if (!refused)
        return 0;
    return road == input_kind::file ? 77 : 75;
}

// The outcome of one delivery of data into md: the expected status, one message stored on 0
// and none otherwise, the quota message on a refusal, nothing in tmp.
void expect_clean_outcome(const run_result &r, const std::string &md, size_t stored_before,
                          int expected_status)
{
    expect_no_sanitizer_report(r);
    ASSERT_EQ(r.status, expected_status) << r.err;
    EXPECT_TRUE(list_dir(md + "/tmp").empty());
    size_t stored = list_dir(md + "/new").size();
    if (r.status == 0) {
        EXPECT_EQ(stored, stored_before + 1);
        EXPECT_EQ(r.out, "");
    } else {
        EXPECT_EQ(stored, stored_before);
        EXPECT_EQ(r.out, QUOTA_EXCEEDED);
    }
}

struct hostile_test : ::testing::Test {
    temp_dir dir;
    std::string md = dir / "Maildir";
    void SetUp() override { make_maildir(md); }
};

// --- links planted at the names the command uses ----------------------------------------------

// The environment that makes the dynamically linked command read the chosen time from its first
// `calls` calls of gettimeofday.
std::vector<std::string> fixed_clock_env(time_t sec, long usec, int calls)
{
    const char *asan = std::getenv("ASAN_OPTIONS");
    return {"LD_PRELOAD=" + std::string(FIXED_CLOCK_PATH),
            "REL_FIXED_CLOCK=" + std::to_string(sec) + "." + std::to_string(usec),
            "REL_FIXED_CLOCK_CALLS=" + std::to_string(calls),
            // the shim comes before the sanitizer runtime in the list of libraries
            "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":verify_asan_link_order=0"};
}

// A link at the exact name the delivery will take in tmp: a dangling one must not make the
// command create its target (status 75, the link refused by the verified open); one to an
// existing file makes the name count as taken, and the next attempt, 3 seconds later, takes a
// new name. The target is never written.
TEST_F(hostile_test, link_at_the_name_in_tmp_is_never_written_through)
{
    struct {
        const char *what;
        bool target_exists;
        input_kind road;
        int want_status;
    } cases[] = {
        {"dangling link, pipe", false, input_kind::pipe, 75},
        {"dangling link, regular file", false, input_kind::file, 75},
        {"link to a file, regular file", true, input_kind::file, 0},
    };
    const std::string data = message(700);
    write_file(dir / "message", data);
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string box = dir / ("M" + std::to_string(n));
        std::string victim = dir / ("victim" + std::to_string(n++));
        make_maildir(box);
        if (c.target_exists)
            write_file(victim, "victim\n");
        const time_t sec = time(nullptr);
        const long usec = 424242;
        int input = open((dir / "message").c_str(), O_RDONLY);
        child ch;
        spawn_held(ch, {DYNAMIC_COMMAND, box},
                   c.road == input_kind::pipe ? stdin_mode::pipe : stdin_mode::descriptor, input,
                   fixed_clock_env(sec, usec, c.target_exists ? 1 : 1000));
        close(input);
        std::string name = box + "/tmp/" + std::to_string(sec) + ".M" + std::to_string(usec) + "P" +
                           std::to_string(ch.pid) + "." + host_name();
        if (c.road == input_kind::file)
            name += ",S=" + std::to_string(data.size());
        ASSERT_EQ(symlink(victim.c_str(), name.c_str()), 0);
        const auto started = std::chrono::steady_clock::now();
        release(ch);
        if (c.road == input_kind::pipe)
            feed(ch, data);
        run_result r = finish(ch);
        const auto waited = std::chrono::steady_clock::now() - started;
        expect_no_sanitizer_report(r);
        EXPECT_EQ(r.status, c.want_status) << r.err;
        if (c.target_exists) { // the taken name was met: the retry came after its pause
            EXPECT_GE(waited, std::chrono::milliseconds(2500));
        }
        EXPECT_TRUE(is_symlink_to(name, victim));
        EXPECT_EQ(list_dir(box + "/tmp").size(), 1u) << "only the planted link stays in tmp";
        if (c.target_exists)
            EXPECT_EQ(read_file(victim), "victim\n");
        else
            EXPECT_FALSE(exists(victim));
        std::vector<std::string> stored = list_dir(box + "/new");
        ASSERT_EQ(stored.size(), c.want_status == 0 ? 1u : 0u);
        if (!stored.empty()) {
            EXPECT_EQ(read_file(box + "/new/" + stored[0]), data);
        }
    }
}

// maildirsize as a link: its quota is not used (the link is refused, so the maildir has no quota
// and a message above the linked limit goes in), nothing is appended to the target, and a quota
// string makes the rebuild replace the link itself by a real file.
TEST_F(hostile_test, link_at_maildirsize_is_never_followed)
{
    const std::string linked = "100S\n          50            1\n";
    struct {
        const char *what;
        bool target_exists;
        const char *quota; // nullptr: none
    } cases[] = {
        {"link to a quota, no quota string", true, nullptr},
        {"link to a quota, quota string", true, "100000S"},
        {"dangling link, no quota string", false, nullptr},
        {"dangling link, quota string", false, "100000S"},
    };
    int n = 0;
    for (const auto &c : cases) {
        for (input_kind road : {input_kind::pipe, input_kind::file}) {
            SCOPED_TRACE(c.what + std::string(road == input_kind::pipe ? ", pipe" : ", file"));
            std::string box = dir / ("L" + std::to_string(n));
            std::string victim = dir / ("size-victim" + std::to_string(n++));
            make_maildir(box);
            if (c.target_exists)
                write_file(victim, linked);
            ASSERT_EQ(symlink(victim.c_str(), (box + "/maildirsize").c_str()), 0);
            std::vector<std::string> args{box};
            if (c.quota)
                args.push_back(c.quota);
            run_result r = deliver(args, road, message(500));
            expect_no_sanitizer_report(r);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(list_dir(box + "/new").size(), 1u);
            if (c.target_exists)
                EXPECT_EQ(read_file(victim), linked);
            else
                EXPECT_FALSE(exists(victim));
            if (c.quota) {
                EXPECT_FALSE(std::filesystem::is_symlink(box + "/maildirsize"));
                EXPECT_EQ(maildirsize_problem(box + "/maildirsize"), "");
                EXPECT_EQ(read_file(box + "/maildirsize").rfind("100000S\n", 0), 0u);
            } else {
                EXPECT_TRUE(is_symlink_to(box + "/maildirsize", victim));
            }
        }
    }
}

// Links at every name the rebuild of maildirsize could take in tmp during the run (its names
// carry the second, the process id and the host): the rebuild never writes through them; links
// to existing files make the names count as taken, and a later attempt takes a free one. The
// dangling links fail the creation of the quota string's file: the quota asked for is not in
// force, so the message waits (75) instead of going in as into a maildir without quota.
TEST_F(hostile_test, links_at_the_rebuild_names_are_never_written_through)
{
    for (bool targets_exist : {false, true}) {
        SCOPED_TRACE(targets_exist ? "links to files" : "dangling links");
        std::string box = dir / (targets_exist ? "R1" : "R0");
        make_maildir(box);
        const std::string data = message(400);
        child ch;
        spawn_held(ch, {COMMAND, box, "100000S"}, stdin_mode::pipe);
        const time_t now = time(nullptr);
        std::vector<std::pair<std::string, std::string>> planted;
        for (time_t s = now - 1; s <= now + 2; ++s) {
            std::string name = box + "/tmp/" + std::to_string(s) + "." + std::to_string(ch.pid) +
                               "_NeWmAiLdIrSiZe." + host_name();
            std::string victim = dir / ((targets_exist ? "rv1-" : "rv0-") + std::to_string(s));
            if (targets_exist)
                write_file(victim, "victim\n");
            ASSERT_EQ(symlink(victim.c_str(), name.c_str()), 0);
            planted.emplace_back(name, victim);
        }
        release(ch);
        feed(ch, data);
        run_result r = finish(ch);
        struct timespec finished {};
        clock_gettime(CLOCK_REALTIME, &finished);
        expect_no_sanitizer_report(r);
        ASSERT_TRUE(in_status_table(r.status)) << r.status;
        // A slow start may miss every planted second; the quota string then holds all the same.
        bool met_dangling = !targets_exist && r.status != 0;
        EXPECT_EQ(r.status, met_dangling ? 75 : 0) << r.err;
        EXPECT_EQ(list_dir(box + "/new").size(), met_dangling ? 0U : 1U);
        if (!met_dangling) {
            EXPECT_EQ(read_file(box + "/maildirsize").rfind("100000S\n", 0), 0u);
        }
        // A planted name was met: either the rebuild gave up (no maildirsize) or it tried again
        // at each next second until the first name not planted.
        EXPECT_TRUE(!exists(box + "/maildirsize") || finished.tv_sec >= now + 3);
        for (const auto &[name, victim] : planted) {
            EXPECT_TRUE(is_symlink_to(name, victim)) << name;
            if (targets_exist)
                EXPECT_EQ(read_file(victim), "victim\n");
            else
                EXPECT_FALSE(exists(victim));
        }
        EXPECT_EQ(list_dir(box + "/tmp").size(), planted.size()) << "only the planted links";
        if (targets_exist) { // the attempt in the fourth second finds a free name
            EXPECT_EQ(read_file(box + "/maildirsize").rfind("100000S\n", 0), 0u);
        }
        if (exists(box + "/maildirsize")) {
            EXPECT_EQ(maildirsize_problem(box + "/maildirsize"), "");
        }
    }
}

// quotawarn as a link, while the warning is due (usage above the -w percentage, the template in
// place): neither a dangling link's target is created nor an old file behind a link written.
// The template exists only inside a private mount namespace (with_template.sh), so this needs
// root.
TEST_F(hostile_test, link_at_quotawarn_is_never_written_through)
{
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0)
        GTEST_SKIP() << "needs root and unshare for a private /etc with the warning template";
    write_file(dir / "template", "Subject: quota warning\n\nYour mailbox is nearly full.\n");
    struct {
        const char *what;
        bool plant; // false: no marker at all, the control that shows the warning is due
        bool target_exists;
    } cases[] = {{"no marker", false, false},
                 {"dangling link", true, false},
                 {"link to an old file", true, true}};
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string box = dir / ("W" + std::to_string(n));
        std::string victim = dir / ("warn-victim" + std::to_string(n));
        std::string scratch = dir / ("overlay" + std::to_string(n++));
        make_maildir(box);
        mkdir(scratch.c_str(), 0700);
        write_file(box + "/maildirsize", "1000S\n         900            1\n");
        if (c.target_exists) {
            write_file(victim, "victim\n");
            struct timeval old[2] = {{time(nullptr) - 2 * 86400, 0},
                                     {time(nullptr) - 2 * 86400, 0}};
            ASSERT_EQ(utimes(victim.c_str(), old), 0);
        }
        if (c.plant) {
            ASSERT_EQ(symlink(victim.c_str(), (box + "/quotawarn").c_str()), 0);
        }
        run_options o;
        o.input = input_kind::pipe;
        o.input_data = message(40);
        run_result r = run_command({"/usr/bin/unshare", "-m", "/bin/sh", WITH_TEMPLATE_PATH,
                                    scratch, dir / "template", COMMAND, "-w", "80", box},
                                   o);
        if (r.status != 0 && r.err.find("overlay") != std::string::npos)
            GTEST_SKIP() << "no overlay mount here: " << r.err;
        expect_no_sanitizer_report(r);
        EXPECT_EQ(r.status, 0) << r.err;
        if (c.target_exists)
            EXPECT_EQ(read_file(victim), "victim\n");
        else
            EXPECT_FALSE(exists(victim));
        std::vector<std::string> stored = list_dir(box + "/new");
        EXPECT_TRUE(list_dir(box + "/tmp").empty());
        if (!c.plant) {
            ASSERT_EQ(stored.size(), 2u) << "the message and the warning";
            EXPECT_NE((stored[0] + stored[1]).find("_warn."), std::string::npos);
            EXPECT_FALSE(std::filesystem::is_symlink(box + "/quotawarn"));
        } else {
            EXPECT_GE(stored.size(), 1u);
        }
    }
}

// --- hostile maildirsize contents ---------------------------------------------------------------

std::string binary_bytes(size_t n)
{
    std::string s;
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s.push_back(static_cast<char>(x >> 24));
    }
    return s;
}

TEST_F(hostile_test, hostile_maildirsize_contents_never_crash)
{
    const std::string max_line = "  2147483647   2147483647\n";
    const std::string max64_line = "9223372036854775807 9223372036854775807\n";
    struct {
        const char *what;
        std::string content;
        bool refused = false; // without a quota string of its own
    } cases[] = {
        {"binary data", binary_bytes(300)},
        {"binary data with newlines", "1000S\n" + binary_bytes(200) + "\n" + binary_bytes(50)},
        {"NUL bytes", std::string("1000S\0\0\0\n\0 12 1\n  12\0 1\n", 25)},
        // The size limit beyond 64 bits gives no limit; the count used is at its limit already.
        {"huge numbers", "99999999999999999999999S,99999999999C\n 99999999999999 99999999999\n",
         true},
        {"sums beyond 32 bits", "2147483647S,2147483647C\n" + max_line + max_line + max_line},
        {"sums beyond 64 bits",
         "9223372036854775807S,9223372036854775807C\n" + max64_line + max64_line},
        {"lowest values", "2000S\n -2147483648 -2147483648\n -2147483648 -2147483648\n"},
        {"lowest 64-bit values",
         "2000S\n-9223372036854775808 -9223372036854775808\n-9223372036854775808 -1\n"},
        {"one line of 5120 bytes", "1000S" + std::string(5115, '9')},
        {"one line of 5119 bytes", "1000S" + std::string(5114, '9')},
        {"5120 newlines", std::string(5120, '\n')},
        {"many short lines",
         [] {
             std::string s = "100000S,3000C\n";
             for (int i = 0; i < 2000; ++i)
                 s += "1 1\n";
             return s;
         }()},
        {"carriage returns", "100000S\r\n 10 1\r\n\r\n"},
        {"letters and signs", "S,C,,SC-S-C\n--5 -6\n5-3\nx 1 1\n"},
        {"empty", ""},
        {"limits line only", "100000S,20C"},
    };
    int n = 0;
    for (const auto &c : cases) {
        for (input_kind road : {input_kind::pipe, input_kind::file}) {
            for (const char *quota : {static_cast<const char *>(nullptr), "100000S,50C"}) {
                SCOPED_TRACE(std::string(c.what) +
                             (road == input_kind::pipe ? ", pipe" : ", file") +
                             (quota ? ", quota string" : ""));
                std::string box = dir / ("C" + std::to_string(n++));
                make_maildir(box);
                write_file(box + "/maildirsize", c.content);
                std::vector<std::string> args{box};
                if (quota)
                    args.push_back(quota);
                run_result r = deliver(args, road, message(600));
                // The quota string's generous limits replace the stored ones and a rebuild
                // counts the empty maildir, so it lets the message in whatever the file held.
                expect_clean_outcome(r, box, 0, quota_status(c.refused && !quota, road));
                EXPECT_EQ(maildirsize_after_problem(c.content, box + "/maildirsize"), "");
                test_support::remove_tree(box);
            }
        }
    }
}

// --- absurd message names in the maildir -------------------------------------------------------

TEST_F(hostile_test, absurd_size_tags_and_info_parts_never_crash_a_rebuild)
{
    const std::string names[] = {
        "1.M1P1.h,S=99999999999999999999",
        "1.M2P1.h,S=2147483647",
        "1.M3P1.h,S=2147483647",
        "1.M4P1.h,S=2147483648",
        "1.M5P1.h,S=4294967296",
        "1.M6P1.h,S=",
        "1.M7P1.h,S=-5",
        "1.M8P1.h:2,",
        "1.M9P1.h:2,TTTTTTTTTTTTTTTTTTTT",
        "1.M10P1.h:2," + std::string(200, 'A'),
        "1.M11P1.h,S=12,S=99999999999999:2,S,S=4",
        "x:2,a:2,T",
        "x:3,T:2,T",
        ":2,,S=7",
        "S=5",
        ".hidden,S=100",
        std::string(60, ',') + ",S=9" + std::string(190, '9'),
    };
    for (const std::string &name : names)
        write_file(md + "/cur/" + name, "x\n");
    mkdir((md + "/cur/1.M12P1.h,S=5").c_str(), 0755); // a directory is counted like a message

    for (input_kind road : {input_kind::pipe, input_kind::file}) {
        SCOPED_TRACE(road == input_kind::pipe ? "pipe" : "file");
        size_t before = list_dir(md + "/new").size();
        // A quota string whose limits differ from the stored ones forces a rebuild every time.
        std::string quota = road == input_kind::pipe ? "2000000000S,100C" : "2100000000S,90C";
        run_result r = deliver({md, quota}, road, message(300));
        // The absurd tags add up to more than any limit (the sum stops at its largest value).
        expect_clean_outcome(r, md, before, quota_status(true, road));
        EXPECT_EQ(maildirsize_problem(md + "/maildirsize"), "");
    }
    ASSERT_EQ(quota_force_recalculation(md.c_str()), 0);
    EXPECT_EQ(maildirsize_problem(md + "/maildirsize"), "");
    quota_handle h;
    ASSERT_EQ(quota_open(&h, md.c_str()), 0);
    EXPECT_GE(h.usage.msg_bytes, 0) << "a sum of sizes must not wrap below zero";
    EXPECT_GE(h.usage.msg_count, 0);
    quota_close(&h);
}

// --- quota strings ----------------------------------------------------------------------------

TEST_F(hostile_test, quota_strings_of_every_shape_end_with_the_status_they_call_for)
{
    // refused: the string gives a byte limit below the 500 bytes of the message (the last
    // number before an S counts; one followed by anything else is dropped).
    const struct {
        std::string text;
        bool refused;
    } strings[] = {
        {"", false},
        {"S", false},
        {"C", false},
        {",", false},
        {",,,", false},
        {"0S", false},
        {"0C", false},
        {"0S,0C", false},
        {"100S,20C", true},
        {"20C,100S", true},
        {"-100S", true}, // the sign is not part of the number
        {"100s", false},
        {"100", false},
        {"100S,20", true},
        {"10S20S", true},
        {"1S", true},
        {"1C", false}, // one message allowed: this one
        {"S100", false},
        {"100SC", true},
        {"100CS", false},
        {"100S\n20C", true},
        {" 100 S", false},
        {"4294967295S", false},
        {"4294967296S", false},
        {"2147483647S,2147483647C", false},
        {"2147483648S", false},
        {"2147483648C", false},
        {"9223372036854775807S,9223372036854775807C", false},
        {"9223372036854775808S", false},
        {"18446744073709551616C", false},
        {"99999999999999999999999999999S", false},
        {std::string(10000, '9') + "S", false},
        {"100S" + std::string(5000, ','), true},
        {std::string(3000, 'S'), false},
        {"\xff\xfe\x80S", false},
        {"%s%n%s%nS", false},
        {"1000000S,1000000C,5S,5C", true},
        {"+5S", true},
        {"5 S", false},
        {"5\tC", false},
        {"0x10S", true}, // 0, then 10S
    };
    const std::string stored = "1000000S,1000C\n         100            1\n";
    int n = 0;
    for (const auto &[q, refused] : strings) {
        for (bool with_file : {false, true}) {
            for (input_kind road : {input_kind::pipe, input_kind::file}) {
                SCOPED_TRACE("quota string '" + q.substr(0, 60) + "'" +
                             (with_file ? ", maildirsize" : "") +
                             (road == input_kind::pipe ? ", pipe" : ", file"));
                std::string box = dir / ("Q" + std::to_string(n++));
                make_maildir(box);
                if (with_file)
                    write_file(box + "/maildirsize", stored);
                run_result r = deliver({box, q}, road, message(500));
                expect_clean_outcome(r, box, 0, quota_status(refused, road));
                // Nothing on standard error but the parse warning of this very string.
                const std::string warning = "WARN: quota string '" + q + "' not parseable\n";
                std::string rest = r.err;
                for (size_t at; (at = rest.find(warning)) != std::string::npos;)
                    rest.erase(at, warning.size());
                EXPECT_EQ(rest, "");
                if (exists(box + "/maildirsize")) {
                    EXPECT_EQ(
                        maildirsize_after_problem(with_file ? stored : "", box + "/maildirsize"),
                        "");
                }
                test_support::remove_tree(box);
            }
        }
    }
}

// --- maildir paths ----------------------------------------------------------------------------

TEST_F(hostile_test, hostile_maildir_paths_fail_cleanly)
{
    // Without -c every path fails to give a file in tmp (75); -c makes a maildir where it can.
    const struct {
        std::string path;
        int with_create; // status with -c
    } paths[] = {
        {dir / std::string(5000, 'a'), 75},             // too long a path
        {dir / "line\nbreak", 0},                       // a name like any other
        {"-", 0},                                       // a relative name, not an option
        {"/dev/null", 75},                              // not a directory
        {dir / std::string(300, 'b') + "/Maildir", 75}, // too long a component
        {md + "/new", 0},                               // a maildir inside new
        {md + "/..", 0},                                // the test's directory
    };
    for (const auto &[p, with_create] : paths) {
        for (const char *opt : {"-w", "-c"}) {
            SCOPED_TRACE(p.substr(0, 80) + " with " + opt);
            std::vector<std::string> args;
            if (std::string(opt) == "-w")
                args = {"-w", "50", p};
            else
                args = {"-c", p};
            run_options o;
            o.input_data = message(200);
            o.cwd = dir.path;
            std::vector<std::string> argv{COMMAND};
            argv.insert(argv.end(), args.begin(), args.end());
            run_result r = run_command(argv, o);
            expect_no_sanitizer_report(r);
            EXPECT_EQ(r.status, std::string(opt) == "-c" ? with_create : 75) << r.err;
        }
    }
    EXPECT_TRUE(list_dir(md + "/tmp").empty());
}

} // namespace
