// Entry of maildir-lmtpd: reads the command line, refuses to run as root, and serves LMTP on
// standard input and output once, on a socket systemd handed over, or on the socket of --listen.
#include "lmtp/lmtp.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

const char *const USAGE =
    "Usage: maildir-lmtpd --map FILE [--listen unix:PATH | --listen inet:ADDRESS:PORT]\n"
    "                     [-w percent] [--quota-tempfail] [--detail-delimiter C]\n"
    "                     [--max-size BYTES] [--max-recipients N] [--timeout SECONDS]\n"
    "                     [--max-children N] [--syslog]\n";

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

    int inherited = lmtp_inherited_socket();
    if (inherited >= 0 && !is_listening(inherited))
        return lmtp_session(options, inherited, inherited) == 0 ? LMTPD_OK : 1;
    if (inherited >= 0 || !options.listen.empty()) {
        int rc = lmtp_listen(options, inherited, &error);
        if (rc != LMTPD_OK)
            std::fprintf(stderr, "maildir-lmtpd: %s\n", error.c_str());
        return rc;
    }
    return lmtp_session(options, 0, 1) == 0 ? LMTPD_OK : 1;
}
