// The command maildir-deliver's own words: its exit statuses and the scan of its command line.
// Only the command (and the fuzz target of its scan) includes this; the delivery core and the
// server never see it.
#pragma once

#include <cstdint>

// Exit statuses of the command; 71, 74, 75 and 77 mean what sysexits.h says, but 73 (a bad
// command line here) is EX_CANTCREAT there, not EX_USAGE (64): kept, as MTAs already act on it.
constexpr int EXIT_DELIVERED = 0;
constexpr int EXIT_NO_MEMORY = 71;
constexpr int EXIT_USAGE = 73;
constexpr int EXIT_IO_ERROR = 74;
constexpr int EXIT_TEMP_FAILURE = 75;
constexpr int EXIT_OVER_QUOTA = 77;

// What the command line asks for.
struct command_line {
    bool create = false;                // "-c": create a missing maildir
    int32_t percentage = -1;            // "-w": warning percentage, -1 for none
    const char *maildir = nullptr;      // the first argument that is no option
    const char *quota_string = nullptr; // the argument after the maildir, if any
};

// Scans argv (argc entries, argv[0] the program name) into *cmd. Returns 0 when the command line
// is accepted, -1 when it is not (the caller prints the usage text).
int scan_arguments(int argc, char *const *argv, command_line *cmd);
