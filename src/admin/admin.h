// The administration command maildir-quota: shows how full a maildir's quota is and repairs it
// from the shell (rebuild, new limits, a usage line for a change made by hand), for maildirs
// named by path or by address through the recipient map, and checks a quota string and the
// warning template. It owns the options, the actions and their text and
// JSON output; src/quota and src/warning do the work.
#pragma once

#include "quota/quota.h"
#include "warning/warning.h"

#include <cstdint>
#include <string>
#include <vector>

// Exit statuses of the command.
constexpr int ADMIN_EXIT_OK = 0;     // every maildir named succeeded
constexpr int ADMIN_EXIT_FAILED = 1; // at least one maildir failed (its message on stderr)
constexpr int ADMIN_EXIT_USAGE = 2;  // the command line was not accepted; nothing was done

// What the command does to each maildir.
enum class admin_action { report, recalculate, set, record, check };

// The command line, once accepted.
struct admin_options {
    admin_action action = admin_action::report; // one action for all maildirs
    const char *quota_string = nullptr;         // --set: the limits to write; --check: the string
                                                // to look at, or null (borrowed from argv)
    quota_pair limits;                          // --set: what quota_string parses to
    quota_pair change;                          // --record: bytes and messages to record
    bool json = false;                          // --json: one JSON object per maildir
    int first_maildir = 0;                      // index in argv of the first maildir
    const char *template_path = QUOTA_WARNING_TEMPLATE; // --check: the template looked at
    const char *map_path = nullptr;  // --map: the arguments are addresses of this recipient map
    char detail_delimiter = '\0';    // --detail-delimiter: as the server's, '\0' none
    const char *address = nullptr;   // with --map, the address of the maildir at hand (borrowed)
    const char *map_quota = nullptr; // with --map, the map's quota string for it ("" none)
};

// Result of admin_parse_options.
enum class admin_parse_result { run, done, usage_error };

// Reads the command line with getopt_long. Returns run with options filled; done after --help
// or --version was printed; usage_error after a message and the hint were printed on stderr.
admin_parse_result admin_parse_options(int argc, char **argv, admin_options *options);

// What one maildir's action found, ready for output.
struct admin_result {
    std::string maildir;         // as named on the command line
    std::string root_path;       // the maildir holding the quota ("" when it could not be opened)
    bool opened = false;         // the quota was read (the fields below are filled)
    bool has_quota = false;      // the maildir has a usable maildirsize
    std::string no_quota_reason; // without quota: "no maildirsize", or why it cannot be used
    quota_pair limits;           // 0 for a quantity that is not limited
    quota_pair usage;            // sum of the usage lines
    int32_t percent = 0;         // percentage used, as the over-quota warning computes it
    int64_t share_percent = 0;   // usage as a plain share of the limit, beyond 100 when over
    bool over_quota = false;     // usage exceeds a limit
    int32_t usage_lines = 0;     // lines of maildirsize after the limits line
    int64_t file_age = 0;        // seconds since maildirsize was last modified
    bool report_rebuilt = false; // reading the percentage rebuilt an untrusted maildirsize
    int rebuild_attempts = 0;    // --recalculate: rebuilds made (retries are the ones after 1)
    bool rebuilt = false;        // --recalculate: a rebuild finished without the maildir moving
    bool gave_up = false;        // --recalculate: every attempt saw the maildir change
    std::vector<std::string> notes; // --set: what the new limits mean beyond themselves
    bool ok = true;                 // false: the action failed; error says why
    std::string error;              // message for stderr, without program name and maildir
};

// What --check found: the limits of a quota string and the state of the warning template.
struct admin_check_result {
    const char *quota_string = nullptr;    // as given, or null when none was
    quota_pair limits;                     // what the string gives
    std::string dropped;                   // numbers of the string that give no limit
    const char *template_path = nullptr;   // the template looked at
    warning_template_check template_check; // what reading it found
    std::vector<std::string> problems;     // one sentence each; none: all is well
};

// 1 when text holds a run of digits beyond the signed 64-bit range, which a quota string drops.
int admin_has_oversized_number(const char *text);

// Looks at options.quota_string (when given) and at options.template_path, for --check.
void admin_check(const admin_options &options, admin_check_result *result);

// Writes what admin_check found as "name: value" lines, or as one JSON object on one line.
void admin_print_check_text(const admin_check_result &result);
void admin_print_check_json(const admin_check_result &result);

// Runs the action of options on one maildir and fills result (result->ok 0 on failure).
void admin_run(const admin_options &options, const char *maildir, admin_result *result);

// Writes the result as "name: value" lines on standard output.
void admin_print_text(const admin_options &options, const admin_result &result);

// Writes the result as one JSON object on one line of standard output.
void admin_print_json(const admin_options &options, const admin_result &result);

// "1.5 MiB (1572864 bytes)", "512 bytes"; negative values keep their sign.
std::string admin_format_size(int64_t bytes);

// "42 s", "3 min 20 s", "5 h 2 min", "3 d 4 h": the two largest units; below 0 as 0 s.
std::string admin_format_age(int64_t seconds);

// text as a JSON string with its quotes; bytes that are not UTF-8 become U+FFFD.
std::string admin_json_string(const std::string &text);
