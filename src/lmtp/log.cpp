// The log line of one recipient: who, where, how big, and the reply it got.
#include "lmtp/lmtp.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>

void lmtp_log(const lmtp_options &options, std::string_view recipient, std::string_view maildir,
              int64_t size, std::string_view result)
{
    std::string line = "to=<" + std::string(recipient) + "> maildir=" + std::string(maildir) +
                       " size=" + std::to_string(size) + " result=" + std::string(result);
    if (options.syslog) {
        syslog(LOG_MAIL | LOG_INFO, "%s", line.c_str());
        return;
    }
    std::fprintf(stderr, "maildir-lmtpd[%ld]: %s\n", static_cast<long>(getpid()), line.c_str());
}
