// Entry of maildir-deliver: reads the command line, looks at standard input to learn whether the
// size of the message is known, and takes the road that checks the quota before the copy (size
// known) or the one where the delivery checks it after the copy.
#include "deliver/deliver.h"
#include "maildir/maildir.h"
#include "quota/quota.h"
#include "warning/warning.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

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

    struct stat st;
    if (fstat(0, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        deliver_message(0, cmd.maildir, 0, cmd.create, cmd.percentage, nullptr, cmd.quota_string);
        return EXIT_DELIVERED;
    }
    // Sizes are 32-bit throughout (size tags, maildirsize); a larger message cannot be stored
    // with a true size, so it is refused before anything is written.
    if (st.st_size > INT32_MAX) {
        errno = EFBIG;
        std::perror(cmd.maildir);
        return EXIT_IO_ERROR;
    }
    const auto size = static_cast<int32_t>(st.st_size);

    if (!is_counted_folder(cmd.maildir)) {
        deliver_message(0, cmd.maildir, size, cmd.create, cmd.percentage, nullptr,
                        cmd.quota_string);
        return EXIT_DELIVERED;
    }
    quota_handle handle;
    if (quota_reserve(cmd.maildir, &handle, size, 1, cmd.quota_string) != 0) {
        if (cmd.percentage >= 0)
            send_quota_warning(cmd.maildir, cmd.percentage);
        std::puts("Mail quota exceeded.");
        return EXIT_OVER_QUOTA;
    }
    deliver_message(0, cmd.maildir, size, cmd.create, cmd.percentage, nullptr, cmd.quota_string);
    quota_append_close(&handle, size, 1);
    return EXIT_DELIVERED;
}
