// Entry of maildir-deliver: reads the command line, delivers standard input through the delivery
// core, and prints the one line of its result where the result says before exiting with its
// status.
#include "deliver/deliver.h"

#include <fcntl.h>

#include <cerrno>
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
    print_result(result);
    return result.status;
}
