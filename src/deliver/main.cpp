// Entry of maildir-deliver: reads the command line, delivers standard input through the delivery
// core, tells the mistakes it went past on standard error and in the mail log, and prints the one
// line of its result where the result says before exiting with its status.
#include "deliver/deliver.h"
#include "maildir/maildir.h"
#include "quota/quota.h"
#include "warning/warning.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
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

// Run as root (some MTAs and sites do), the delivery becomes the maildir's owner before it
// touches the maildir, so that every file it makes is the owner's and no link the owner planted
// (new pointing at a directory only root may write, say) leads it where the owner may not write.
// Returns 0 to go on, or -1 after printing why the delivery cannot go on (status 75).
int act_as_maildir_owner(const char *maildir)
{
    if (geteuid() != 0)
        return 0;
    maildir_owner owner;
    if (maildir_find_owner(maildir, &owner) != 0) {
        if (errno == EPERM)
            std::fprintf(stderr, "%s: entries on the path belong to more than one user\n", maildir);
        else
            std::perror(maildir);
        return -1;
    }
    if (owner.uid != 0 && maildir_become_owner(owner) != 0) {
        std::fprintf(stderr, "%s: cannot act as its owner (user id %ld): %s\n", maildir,
                     static_cast<long>(owner.uid), std::strerror(errno));
        return -1;
    }
    return 0;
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
    // A file-size limit (ulimit -f, or an MTA's limit on the commands it runs) must show as a
    // failed write with its status, not as a signal that kills the copy and leaves it in tmp.
    std::signal(SIGXFSZ, SIG_IGN);
    occupy_standard_descriptors();
    command_line cmd;
    if (scan_arguments(argc, argv, &cmd) != 0) {
        std::fprintf(stderr, "Usage: %s [-c] [-w percent] maildir\n",
                     argc > 0 && argv[0] ? argv[0] : "maildir-deliver");
        return EXIT_USAGE;
    }

    if (act_as_maildir_owner(cmd.maildir) != 0)
        return EXIT_TEMP_FAILURE;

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
