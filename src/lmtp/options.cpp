// The command line of maildir-lmtpd: getopt_long over long options (their value in the next
// argument or after "="), -w for the warning percentage as maildir-deliver spells it, and -h and
// -V. No positional arguments. Printing the help, the version or a mistake is main's.
#include "lmtp/lmtp.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// A whole decimal number within [low, high]. Returns 0, or -1.
int parse_number(const char *text, int64_t low, int64_t high, int64_t *value)
{
    if (*text == '\0')
        return -1;
    errno = 0;
    char *end = nullptr;
    long long n = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || n < low || n > high)
        return -1;
    *value = n;
    return 0;
}

// The options; the value of each is its own code (short letters, or the codes after 256).
enum option_code : int {
    OPT_HELP = 'h',
    OPT_VERSION = 'V',
    OPT_PERCENTAGE = 'w',
    OPT_MAP = 256,
    OPT_LISTEN,
    OPT_QUOTA_TEMPFAIL,
    OPT_DETAIL_DELIMITER,
    OPT_MAX_SIZE,
    OPT_SYSLOG,
    OPT_MAX_RECIPIENTS,
    OPT_TIMEOUT,
    OPT_MAX_CHILDREN,
    OPT_SPOOL_DIRECTORY,
    OPT_POLICY,
};

const char SHORT_OPTIONS[] = "+:hVw:"; // no reordering; ":" tells a missing value apart

const struct option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, OPT_HELP},
    {"version", no_argument, nullptr, OPT_VERSION},
    {"map", required_argument, nullptr, OPT_MAP},
    {"listen", required_argument, nullptr, OPT_LISTEN},
    {"quota-tempfail", no_argument, nullptr, OPT_QUOTA_TEMPFAIL},
    {"detail-delimiter", required_argument, nullptr, OPT_DETAIL_DELIMITER},
    {"max-size", required_argument, nullptr, OPT_MAX_SIZE},
    {"syslog", no_argument, nullptr, OPT_SYSLOG},
    {"max-recipients", required_argument, nullptr, OPT_MAX_RECIPIENTS},
    {"timeout", required_argument, nullptr, OPT_TIMEOUT},
    {"max-children", required_argument, nullptr, OPT_MAX_CHILDREN},
    {"spool-directory", required_argument, nullptr, OPT_SPOOL_DIRECTORY},
    {"policy", no_argument, nullptr, OPT_POLICY},
    {nullptr, 0, nullptr, 0},
};

// A count option's value from 1 to 1000000. Returns 0, or -1 with the reason in *error.
int take_count(const char *name, const char *value, int64_t *count, std::string *error)
{
    if (parse_number(value, 1, 1000000, count) == 0)
        return 0;
    *error = std::string("--") + name + " takes a number from 1 to 1000000";
    return -1;
}

// Takes the value of one option that has one into *options. Returns 0, or -1 with *error.
int take_value(int code, const char *value, lmtp_options *options, std::string *error)
{
    int64_t n = 0;
    switch (code) {
    case OPT_MAP:
        options->map_path = value;
        return 0;
    case OPT_LISTEN:
        if (std::strncmp(value, "unix:", 5) != 0 && std::strncmp(value, "inet:", 5) != 0) {
            *error = "--listen takes unix:PATH or inet:ADDRESS:PORT";
            return -1;
        }
        options->listen = value;
        return 0;
    case OPT_SPOOL_DIRECTORY:
        if (*value == '\0') {
            *error = "--spool-directory takes a directory";
            return -1;
        }
        options->spool_directory = value;
        return 0;
    case OPT_DETAIL_DELIMITER:
        // The delimiter must be one byte that can stand in a local part and is no path byte.
        if (std::strlen(value) != 1 || value[0] == '@' || value[0] == '/' ||
            static_cast<unsigned char>(value[0]) <= ' ') {
            *error = "--detail-delimiter takes one character";
            return -1;
        }
        options->detail_delimiter = value[0];
        return 0;
    case OPT_PERCENTAGE:
        if (parse_number(value, 0, 100, &n) != 0) {
            *error = "-w takes a percentage from 0 to 100";
            return -1;
        }
        options->percentage = static_cast<int32_t>(n);
        return 0;
    case OPT_MAX_SIZE:
        if (parse_number(value, 0, INT64_MAX, &n) != 0) {
            *error = "--max-size takes a number of bytes";
            return -1;
        }
        options->max_size = n;
        return 0;
    case OPT_MAX_RECIPIENTS:
        return take_count("max-recipients", value, &options->max_recipients, error);
    case OPT_TIMEOUT:
        return take_count("timeout", value, &options->timeout, error);
    case OPT_MAX_CHILDREN:
        return take_count("max-children", value, &options->max_children, error);
    default:
        *error = "unknown option";
        return -1;
    }
}

} // namespace

int lmtp_scan_arguments(int argc, char *const *argv, lmtp_options *options, std::string *error)
{
    *options = lmtp_options{};
    optind = 0; // a fresh scan, also when called again in one process
    opterr = 0; // the reasons are told by main
    for (;;) {
        int at = optind == 0 ? 1 : optind; // the argument getopt_long looks at next
        int code = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, nullptr);
        if (code == -1)
            break;
        const char *word = at < argc ? argv[at] : "";
        switch (code) {
        case OPT_HELP:
        case OPT_VERSION:
            options->help = code == OPT_HELP;
            options->version = code == OPT_VERSION;
            return 0;
        case OPT_QUOTA_TEMPFAIL:
            options->quota_tempfail = true;
            break;
        case OPT_SYSLOG:
            options->syslog = true;
            break;
        case OPT_POLICY:
            options->policy = true;
            break;
        case ':':
            *error = std::string("option ") + word + " needs a value";
            return -1;
        case '?':
            *error = std::string("unknown option ") + word;
            return -1;
        default:
            if (take_value(code, optarg, options, error) != 0)
                return -1;
            break;
        }
    }
    if (optind < argc) {
        *error = std::string("unexpected argument ") + argv[optind];
        return -1;
    }
    if (options->map_path.empty()) {
        *error = "--map FILE is required";
        return -1;
    }
    return 0;
}
