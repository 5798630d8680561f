// Entry of maildir-lmtpd: reads the command line, refuses to run as root, and serves LMTP (or,
// with --policy, policy requests) on standard input and output once, on a socket systemd handed
// over, or on the socket of --listen.
#include "lmtp/lmtp.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

#ifndef MAILDIR_LMTPD_VERSION
#define MAILDIR_LMTPD_VERSION "unknown"
#endif

const char *const USAGE =
    "Usage: maildir-lmtpd --map FILE [--listen unix:PATH | --listen inet:ADDRESS:PORT]\n"
    "                     [-w percent] [--quota-tempfail] [--detail-delimiter C]\n"
    "                     [--max-size BYTES] [--max-recipients N] [--timeout SECONDS]\n"
    "                     [--max-children N] [--spool-directory DIR] [--syslog] [--policy]\n";

const char *const HELP_TEXT =
    "Serve LMTP for the recipients of a map, storing each message in its maildir under its\n"
    "quota. Runs as the mail user that owns the maildirs, never as root.\n"
    "\n"
    "  --map FILE               the recipient map: ADDRESS or @DOMAIN, MAILDIR (a template\n"
    "                           with %d and %u for @DOMAIN), an optional quota string\n"
    "  --listen unix:PATH       listen on a UNIX socket (made mode 0666; the directory\n"
    "                           decides who reaches it)\n"
    "  --listen inet:ADDRESS:PORT\n"
    "                           listen on TCP; without --listen, a socket passed by systemd\n"
    "                           (LISTEN_FDS), else one session on standard input and output\n"
    "  -w PERCENT               deliver the over-quota warning at PERCENT of the quota\n"
    "  --quota-tempfail         over quota is 452 4.2.2 (try later), not 552 5.2.2\n"
    "  --detail-delimiter C     user+detail@domain, unless mapped itself, is looked up as\n"
    "                           user@domain and stored in its folder .detail when that\n"
    "                           exists and the quota counts it\n"
    "  --max-size BYTES         largest message, announced with SIZE (default: no limit)\n"
    "  --max-recipients N       recipients per transaction (default 1000)\n"
    "  --timeout SECONDS        idle time before the session ends (default 300)\n"
    "  --max-children N         sessions served at once with a listener (default 64)\n"
    "  --spool-directory DIR    where a message larger than 1 MiB waits while it arrives, as\n"
    "                           an unnamed file (default /var/tmp)\n"
    "  --syslog                 log to syslog's mail facility instead of standard error\n"
    "  --policy                 answer Postfix's policy requests (check_policy_service)\n"
    "                           instead of LMTP: a full mailbox is refused, all else DUNNO\n"
    "  -h, --help               show this help and exit\n"
    "  -V, --version            show the version and exit\n"
    "\n"
    "Exit status: 0 after QUIT or SIGTERM, 1 a session ended without QUIT, 64 the command\n"
    "line was not accepted, 71 the socket could not be set up, 77 started as root, 78 the\n"
    "map cannot be read.\n";

bool is_listening(int fd)
{
    int yes = 0;
    socklen_t len = sizeof yes;
    return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &yes, &len) == 0 && yes;
}

} // namespace

int main(int argc, char **argv)
{
    lmtp_options options;
    std::string error;
    if (lmtp_scan_arguments(argc, argv, &options, &error) != 0) {
        std::fprintf(stderr, "maildir-lmtpd: %s\n%s", error.c_str(), USAGE);
        return LMTPD_USAGE;
    }
    if (options.help) {
        std::printf("%s\n%s", USAGE, HELP_TEXT);
        return LMTPD_OK;
    }
    if (options.version) {
        std::printf("maildir-lmtpd %s\n", MAILDIR_LMTPD_VERSION);
        return LMTPD_OK;
    }
    // Every maildir belongs to the one mail user; as root a map line could write anywhere.
    if (getuid() == 0 || geteuid() == 0) {
        std::fprintf(stderr, "maildir-lmtpd: refusing to run as root; run it as the mail user\n");
        return LMTPD_AS_ROOT;
    }
    recipient_map map;
    if (map_read(options.map_path.c_str(), &map, &error) != 0) {
        std::fprintf(stderr, "maildir-lmtpd: %s\n", error.c_str());
        return LMTPD_NO_MAP;
    }
    // A client that goes away makes writes fail with EPIPE instead of ending the process; a
    // file-size limit (RLIMIT_FSIZE) makes a write fail with EFBIG, answered 451 for the
    // recipients, instead of killing the session in the middle of a message.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    if (options.syslog)
        openlog("maildir-lmtpd", LOG_PID, LOG_MAIL);

    // One socket is served. A socket unit with a second ListenStream (a drop-in's address added
    // to the unit's UNIX socket, say) would leave the others taking connections that no one
    // answers.
    int passed = 0;
    int inherited = lmtp_inherited_socket(&passed);
    if (passed > 1) {
        std::fprintf(stderr,
                     "maildir-lmtpd: %d sockets passed (LISTEN_FDS), one is served: give the "
                     "socket unit one ListenStream (an empty \"ListenStream=\" drops those "
                     "before it)\n",
                     passed);
        return LMTPD_OS_ERROR;
    }
    if (inherited >= 0 && !is_listening(inherited))
        return lmtp_serve(options, inherited, inherited) == 0 ? LMTPD_OK : 1;
    if (inherited >= 0 || !options.listen.empty()) {
        int rc = lmtp_listen(options, inherited, &error);
        if (rc != LMTPD_OK)
            std::fprintf(stderr, "maildir-lmtpd: %s\n", error.c_str());
        return rc;
    }
    return lmtp_serve(options, 0, 1) == 0 ? LMTPD_OK : 1;
}
