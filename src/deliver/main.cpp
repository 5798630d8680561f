// Entry of maildir-deliver: reads the command line, delivers standard input through the delivery
// core, tells the mistakes it went past on standard error and in the mail log, and prints the one
// line of its result where the result says before exiting with its status.
#include "deliver/deliver.h"
#include "quota/quota.h"
#include "warning/warning.h"

#include <fcntl.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// A standard descriptor that the caller left closed would be taken by the first file opened
// here: the message file would become standard input, or maildirsize standard error and receive
// the messages. Each closed one gets /dev/null, write-only, so that reading a closed standard
// input fails (74) instead of storing an empty message.
void occupy_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        if (open("/dev/null", O_WRONLY) != fd)
            std::exit(EXIT_TEMP_FAILURE);
    }
}

// A mistake in the set-up: on standard error, where a run by hand shows it, and in the mail log,
// since a mail transfer agent throws standard error away after a delivery that succeeded.
void tell(const std::string &for_stderr, const std::string &for_log)
{
    std::fputs(for_stderr.c_str(), stderr);
    openlog("maildir-deliver", LOG_PID, LOG_MAIL);
    syslog(LOG_WARNING, "%s", for_log.c_str());
    closelog();
}

// The mistakes of one delivery, each told once. Without memory for the texts they go untold.
void tell_mistakes(const command_line &cmd, const delivery_result &result)
try {
    if (result.quota_string_dropped > 0) {
        quota_pair limits;
        std::string dropped;
        quota_parse(cmd.quota_string, &limits, &dropped);
        tell(std::string("WARN: quota string '") + cmd.quota_string + "' not parseable\n",
             std::string("maildir ") + cmd.maildir + ": quota string '" + cmd.quota_string +
                 "' not parseable: " + dropped +
                 " gave no limit (a limit is a number followed by S or C)");
    }
    if (result.warning_template_error != 0) {
        std::string why = std::string(QUOTA_WARNING_TEMPLATE) + ": " +
                          std::strerror(result.warning_template_error);
        tell(std::string("WARN: over-quota warning not sent: ") + why + "\n",
             std::string("maildir ") + cmd.maildir +
                 ": over-quota warning due but not sent: " + why);
    }
} catch (const std::bad_alloc &) {
}

void print_result(const delivery_result &result)
{
    if (result.stream == delivery_stream::none)
        return;
    FILE *stream = result.stream == delivery_stream::standard_output ? stdout : stderr;
    std::fwrite(result.text.data(), 1, result.text.size(), stream);
}

} // namespace

int main(int argc, char **argv)
{
    occupy_standard_descriptors();
    command_line cmd;
    if (scan_arguments(argc, argv, &cmd) != 0) {
        std::fprintf(stderr, "Usage: %s [-c] [-w percent] maildir\n",
                     argc > 0 && argv[0] ? argv[0] : "maildir-deliver");
        return EXIT_USAGE;
    }

    delivery_request request{};
    request.input_fd = 0;
    request.maildir = cmd.maildir;
    request.create = cmd.create;
    request.percentage = cmd.percentage;
    request.quota_string = cmd.quota_string;
    delivery_result result;
    deliver_input(request, &result);
    tell_mistakes(cmd, result);
    print_result(result);
    return result.status;
}
