// Entry of maildir-deliver: reads the command line, delivers standard input through the delivery
// core, tells the mistakes it went past on standard error and in the mail log, and puts the
// core's outcome into the command's words: one line on its stream and the exit status.
#include "command.h"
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
void tell_mistakes(const delivery_request &request, const delivery_result &result)
try {
    for (const delivery_notice &notice : delivery_mistakes(request, result))
        tell("WARN: " + notice.told + "\n",
             std::string("maildir ") + request.maildir + ": " + notice.logged);
} catch (const std::bad_alloc &) {
}

// Run as root (some MTAs and sites do), the delivery becomes the maildir's owner before it
// touches the maildir, so that every file it makes is the owner's and no link the owner planted
// (new pointing at a directory only root may write, say, or a component of the path replaced by
// a link anywhere in a chain) leads it where the owner may not write. The owner comes from every
// entry the path's resolution meets; from then on each name is resolved with the owner's rights
// only, so a link the owner swaps in later leads nowhere the owner could not write anyway. With
// -c the missing part of the path is built whole in the same kind of walk, as the owner, beside
// its place and renamed into it, and looked at before anything goes below it. Returns 0 to go
// on, or -1 after printing why the delivery cannot go on (status 75).
int act_as_maildir_owner(const char *maildir, int create)
{
    if (geteuid() != 0)
        return 0;
    maildir_owner owner;
    int rc = maildir_find_owner(maildir, &owner);
    if (rc == 0 && owner.uid != 0 && maildir_become_owner(owner) != 0) {
        std::fprintf(stderr, "%s: cannot act as its owner (user id %ld): %s\n", maildir,
                     static_cast<long>(owner.uid), std::strerror(errno));
        return -1;
    }
    // Any other failure of the creation is the delivery's own (it tries to make the maildir
    // again and tells why it could not); a name made someone else's meanwhile stops it here.
    if (rc == 0 && create && maildir_create_path(maildir, owner) != 0 && errno == EPERM)
        rc = -1;
    if (rc != 0) {
        if (errno == EPERM)
            std::fprintf(stderr, "%s: entries on the path belong to more than one user\n", maildir);
        else
            std::perror(maildir);
        return -1;
    }
    return 0;
}

// Prints the line of an outcome where the command prints it and returns the exit status:
// a refusal of the quota on standard output (77 when the size was known before the copy, 75
// when it was learned while copying), a failure as perror prints it on standard error.
int report(const delivery_result &result)
{
    int status = EXIT_TEMP_FAILURE;
    switch (result.outcome) {
    case delivery_outcome::delivered:
        return EXIT_DELIVERED;
    case delivery_outcome::over_quota:
    case delivery_outcome::over_quota_after_copy:
        std::fputs("Mail quota exceeded.\n", stdout);
        return result.outcome == delivery_outcome::over_quota ? EXIT_OVER_QUOTA : EXIT_TEMP_FAILURE;
    case delivery_outcome::quota_failed:
    case delivery_outcome::no_tmpfile:
        status = EXIT_TEMP_FAILURE;
        break;
    case delivery_outcome::io_failure:
        status = EXIT_IO_ERROR;
        break;
    case delivery_outcome::out_of_memory:
        status = EXIT_NO_MEMORY;
        break;
    }
    std::string text = delivery_failure_text(result);
    if (!text.empty())
        std::fprintf(stderr, "%s\n", text.c_str());
    return status;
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

    if (act_as_maildir_owner(cmd.maildir, cmd.create) != 0)
        return EXIT_TEMP_FAILURE;

    delivery_request request{};
    request.input_fd = 0;
    request.maildir = cmd.maildir;
    request.create = cmd.create;
    request.percentage = cmd.percentage;
    request.quota_string = cmd.quota_string;
    delivery_result result;
    deliver_input(request, &result);
    tell_mistakes(request, result);
    return report(result);
}
