// Command line of maildir-quota: getopt_long over short and long options, the help and version
// texts, and the checks of numbers and quota strings before any maildir is touched. What each
// action does is left to actions.cpp.
#include "admin/admin.h"

#include "maildir/maildir.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef MAILDIR_QUOTA_VERSION
#define MAILDIR_QUOTA_VERSION "unknown"
#endif

namespace {

const char *const PROGRAM = "maildir-quota";

const char *const HELP_TEXT =
    "Usage: maildir-quota [OPTION]... MAILDIR...\n"
    "  or:  maildir-quota [OPTION]... --map FILE ADDRESS...\n"
    "  or:  maildir-quota --check [QUOTA]\n"
    "Show or repair the quota of each MAILDIR (or of the maildir a folder belongs to).\n"
    "\n"
    "Without an action, show the limits, the usage recorded in maildirsize, the percentage\n"
    "used, the number of usage lines and the age of the file.\n"
    "\n"
    "Actions (one at a time; each shows the quota afterwards):\n"
    "  -r, --recalculate        rebuild maildirsize from a scan of the maildir, again (up to\n"
    "                           5 times) while the maildir changes under the rebuild\n"
    "  -s, --set=QUOTA          write the limits QUOTA (\"100000000S\", \"1000C\" or\n"
    "                           \"100000000S,1000C\") and rebuild maildirsize; a delivery\n"
    "                           whose command line carries a quota string replaces them\n"
    "  -a, --record BYTES COUNT append one usage line for a change made outside a delivery\n"
    "                           (negative values for removed messages)\n"
    "      --check [QUOTA]      show the limits QUOTA gives and what it drops, and whether\n"
    "                           the warning template /etc/brastel/quotawarnmsg can be\n"
    "                           read and starts with headers including From and Subject\n"
    "\n"
    "Addresses:\n"
    "  -m, --map FILE           the arguments are addresses, each acted on in the maildir\n"
    "                           (or folder) the recipient map FILE of maildir-lmtpd gives\n"
    "                           it, as the server resolves it; the map's quota string is\n"
    "                           shown beside the stored limits\n"
    "      --detail-delimiter C with --map, user+detail@domain as the server's option of\n"
    "                           the same name resolves it\n"
    "\n"
    "Output:\n"
    "  -j, --json               one JSON object per maildir, each on a line of its own\n"
    "  -h, --help               show this help and exit\n"
    "  -V, --version            show the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0  every MAILDIR succeeded (--check: nothing is wrong)\n"
    "  1  at least one MAILDIR failed, or an ADDRESS is not in the map (a message on\n"
    "     standard error says why; --check: something is wrong)\n"
    "  2  the command line was not accepted; no MAILDIR was touched\n";

admin_parse_result usage_error(const char *format, const char *detail)
{
    std::fprintf(stderr, "%s: ", PROGRAM);
    std::fprintf(stderr, format, detail);
    std::fprintf(stderr, "\nTry '%s --help'.\n", PROGRAM);
    return admin_parse_result::usage_error;
}

// A whole decimal number in the signed 64-bit range, with an optional sign.
int parse_int64(const char *text, int64_t *value)
{
    if (!text || !*text)
        return -1;
    char *end = nullptr;
    errno = 0;
    long long number = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0')
        return -1;
    *value = number;
    return 0;
}

} // namespace

// The quota string reader drops such a number, so the limit it was meant to be would silently
// be missing.
int admin_has_oversized_number(const char *text)
{
    for (const char *p = text; *p;) {
        int64_t value = 0;
        if (*p < '0' || *p > '9')
            ++p;
        else if (read_decimal64(&p, false, &value) != 0)
            return 1;
    }
    return 0;
}

namespace {

admin_parse_result take_quota_string(const char *text, admin_options *options)
{
    if (admin_has_oversized_number(text))
        return usage_error("quota string '%s' holds a number above 9223372036854775807", text);
    quota_parse(text, &options->limits);
    if (options->limits.msg_bytes <= 0 && options->limits.msg_count <= 0)
        return usage_error("quota string '%s' gives no limit", text);
    options->quota_string = text;
    return admin_parse_result::run;
}

// --record takes two values: BYTES is the option's argument, COUNT the word after it (taken
// here before getopt sees it, so that a negative count is not read as an option).
admin_parse_result take_record(int argc, char **argv, admin_options *options)
{
    if (parse_int64(optarg, &options->change.msg_bytes) != 0)
        return usage_error("invalid BYTES '%s': a whole number from -9223372036854775808 to "
                           "9223372036854775807",
                           optarg);
    if (optind >= argc)
        return usage_error("%s needs BYTES and COUNT", "--record");
    const char *count = argv[optind++];
    if (parse_int64(count, &options->change.msg_count) != 0)
        return usage_error("invalid COUNT '%s': a whole number from -9223372036854775808 to "
                           "9223372036854775807",
                           count);
    return admin_parse_result::run;
}

admin_parse_result set_action(admin_options *options, admin_action action, int *actions_given)
{
    if (++*actions_given > 1)
        return usage_error("%s", "choose one of --recalculate, --set, --record and --check");
    options->action = action;
    return admin_parse_result::run;
}

// Names the option that getopt refused: the long form as written, or the short letter.
admin_parse_result refused_option(char **argv, int code)
{
    char letter[3] = {'-', static_cast<char>(optopt), '\0'};
    const char *word = argv[optind - 1];
    const char *name = letter;
    // "--recalculate=yes": getopt names the option by its letter; the word says what was meant.
    const char *equals = std::strchr(word, '=');
    if (code == '?' && optopt != 0 && std::strncmp(word, "--", 2) == 0 && equals) {
        std::string option(word, static_cast<size_t>(equals - word));
        return usage_error("option '%s' takes no value", option.c_str());
    }
    // An unknown long option leaves optopt 0; a long option without its argument was the last
    // word read. Otherwise the culprit is a letter, possibly inside a group like "-jx".
    if (optopt == 0 || (code == ':' && std::strncmp(word, "--", 2) == 0))
        name = word;
    if (code == ':')
        return usage_error("option '%s' needs an argument", name);
    return usage_error("unknown option '%s'", name);
}

// One option read by getopt_long; help and version are printed here and end the run.
admin_parse_result take_option(int code, int argc, char **argv, admin_options *options,
                               int *actions_given)
{
    admin_parse_result result = admin_parse_result::run;
    switch (code) {
    case 'r':
        return set_action(options, admin_action::recalculate, actions_given);
    case 's':
        result = set_action(options, admin_action::set, actions_given);
        return result == admin_parse_result::run ? take_quota_string(optarg, options) : result;
    case 'a':
        result = set_action(options, admin_action::record, actions_given);
        return result == admin_parse_result::run ? take_record(argc, argv, options) : result;
    case 'k':
        return set_action(options, admin_action::check, actions_given);
    case 'j':
        options->json = 1;
        return result;
    case 'm':
        options->map_path = optarg;
        return result;
    case 'd':
        // One byte that can stand in a local part and is no path byte, as the server takes it.
        if (std::strlen(optarg) != 1 || optarg[0] == '@' || optarg[0] == '/' ||
            static_cast<unsigned char>(optarg[0]) <= ' ')
            return usage_error("%s takes one character", "--detail-delimiter");
        options->detail_delimiter = optarg[0];
        return result;
    case 'h':
        std::fputs(HELP_TEXT, stdout);
        return admin_parse_result::done;
    case 'V':
        std::printf("%s %s\n", PROGRAM, MAILDIR_QUOTA_VERSION);
        return admin_parse_result::done;
    default:
        return refused_option(argv, code);
    }
}

} // namespace

admin_parse_result admin_parse_options(int argc, char **argv, admin_options *options)
{
    static const struct option LONG_OPTIONS[] = {
        {"recalculate", no_argument, nullptr, 'r'},
        {"set", required_argument, nullptr, 's'},
        {"record", required_argument, nullptr, 'a'},
        {"check", no_argument, nullptr, 'k'},
        {"json", no_argument, nullptr, 'j'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {"map", required_argument, nullptr, 'm'},
        {"detail-delimiter", required_argument, nullptr, 'd'},
        {nullptr, 0, nullptr, 0}};
    int actions_given = 0;
    opterr = 0; // the messages of usage_error name the program and add the hint
    int code;
    while ((code = getopt_long(argc, argv, ":rs:a:jhVm:", LONG_OPTIONS, nullptr)) != -1) {
        admin_parse_result result = take_option(code, argc, argv, options, &actions_given);
        if (result != admin_parse_result::run)
            return result;
    }
    if (options->detail_delimiter != '\0' && !options->map_path)
        return usage_error("%s", "--detail-delimiter goes with --map");
    if (options->action == admin_action::check) {
        if (options->map_path)
            return usage_error("%s", "--check takes no --map");
        if (argc - optind > 1)
            return usage_error("%s", "--check takes one QUOTA at most, and no MAILDIR");
        options->quota_string = optind < argc ? argv[optind] : nullptr;
        options->first_maildir = argc;
        return admin_parse_result::run;
    }
    if (optind >= argc)
        return usage_error("%s", options->map_path ? "no ADDRESS named" : "no MAILDIR named");
    options->first_maildir = optind;
    return admin_parse_result::run;
}
