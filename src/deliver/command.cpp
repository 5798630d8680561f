// The argument scan of the command: options before the maildir path, the maildir path, and an
// optional quota string after it.
#include "command.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

int scan_arguments(int argc, char *const *argv, command_line *cmd)
{
    *cmd = command_line{};
    long percentage = -1;
    int i = 1;
    for (; i < argc; ++i) {
        const char *arg = argv[i];
        if (std::strcmp(arg, "-c") == 0) {
            cmd->create = true;
        } else if (std::strcmp(arg, "-w") == 0 && i + 1 < argc) {
            // strtol's value is checked whole: narrowing first would let a huge number wrap
            // into the accepted range. An out-of-range text saturates, which is rejected too.
            percentage = std::strtol(argv[++i], nullptr, 10);
        } else {
            break;
        }
    }
    if (i >= argc)
        return -1;
    // An empty path would turn the names into absolute ones ("/tmp/...", "/new/...").
    if (argv[i][0] == '\0')
        return -1;
    if (percentage < -1 || percentage > 100)
        return -1;
    cmd->maildir = argv[i];
    cmd->percentage = static_cast<int32_t>(percentage);
    if (i + 1 < argc)
        cmd->quota_string = argv[i + 1];
    return 0;
}
