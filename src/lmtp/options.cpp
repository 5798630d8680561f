// The command line of maildir-lmtpd: long options with their value in the next argument, and
// -w for the warning percentage as maildir-deliver spells it. No positional arguments.
#include "lmtp/lmtp.h"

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

} // namespace

int lmtp_scan_arguments(int argc, char *const *argv, lmtp_options *options, std::string *error)
{
    *options = lmtp_options{};
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h" || arg == "--version" || arg == "-V") {
            options->help = arg == "--help" || arg == "-h";
            options->version = !options->help;
            return 0;
        }
        if (arg == "--quota-tempfail") {
            options->quota_tempfail = true;
            continue;
        }
        if (arg == "--syslog") {
            options->syslog = true;
            continue;
        }
        if (arg == "--policy") {
            options->policy = true;
            continue;
        }
        if (i + 1 >= argc) {
            *error = arg.compare(0, 1, "-") == 0 ? "option " + arg + " needs a value"
                                                 : "unexpected argument " + arg;
            return -1;
        }
        const char *value = argv[++i];
        int64_t n = 0;
        if (arg == "--map") {
            options->map_path = value;
        } else if (arg == "--listen") {
            std::string v = value;
            if (v.rfind("unix:", 0) != 0 && v.rfind("inet:", 0) != 0) {
                *error = "--listen takes unix:PATH or inet:ADDRESS:PORT";
                return -1;
            }
            options->listen = v;
        } else if (arg == "--spool-directory") {
            if (*value == '\0') {
                *error = "--spool-directory takes a directory";
                return -1;
            }
            options->spool_directory = value;
        } else if (arg == "--detail-delimiter") {
            // The delimiter must be one byte that can stand in a local part and is no path byte.
            if (std::strlen(value) != 1 || value[0] == '@' || value[0] == '/' ||
                static_cast<unsigned char>(value[0]) <= ' ') {
                *error = "--detail-delimiter takes one character";
                return -1;
            }
            options->detail_delimiter = value[0];
        } else if (arg == "-w") {
            if (parse_number(value, 0, 100, &n) != 0) {
                *error = "-w takes a percentage from 0 to 100";
                return -1;
            }
            options->percentage = static_cast<int32_t>(n);
        } else if (arg == "--max-size") {
            if (parse_number(value, 0, INT64_MAX, &n) != 0) {
                *error = "--max-size takes a number of bytes";
                return -1;
            }
            options->max_size = n;
        } else if (arg == "--max-recipients" || arg == "--timeout" || arg == "--max-children") {
            if (parse_number(value, 1, 1000000, &n) != 0) {
                *error = arg + " takes a number from 1 to 1000000";
                return -1;
            }
            if (arg == "--max-recipients")
                options->max_recipients = n;
            else if (arg == "--timeout")
                options->timeout = n;
            else
                options->max_children = n;
        } else {
            *error = "unknown option " + arg;
            return -1;
        }
    }
    if (options->map_path.empty()) {
        *error = "--map FILE is required";
        return -1;
    }
    return 0;
}
