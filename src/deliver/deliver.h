// Delivery of one message: copies it into a unique file in tmp, names it by the bytes stored,
// checks and records the quota when the size was not known in advance, moves it into new, and
// lets the warning run. This is the only room that prints failures and ends the process.
#pragma once

#include <cstdint>

// Exit statuses of the command.
constexpr int EXIT_DELIVERED = 0;
constexpr int EXIT_NO_MEMORY = 71;
constexpr int EXIT_USAGE = 73;
constexpr int EXIT_IO_ERROR = 74;
constexpr int EXIT_TEMP_FAILURE = 75;
constexpr int EXIT_OVER_QUOTA = 77;

// What the command line asks for.
struct command_line {
    int create = 0;                     // "-c": create a missing maildir
    int32_t percentage = -1;            // "-w": warning percentage, -1 for none
    const char *maildir = nullptr;      // the first argument that is no option
    const char *quota_string = nullptr; // the argument after the maildir, if any
};

// Scans argv (argc entries, argv[0] the program name) into *cmd. Returns 0 when the command line
// is accepted, -1 when it is not (the caller prints the usage text).
int scan_arguments(int argc, char *const *argv, command_line *cmd);

// Stores the message read from input_fd in maildir and returns the number of bytes copied. Returns
// only on success: every failure removes the file it created in tmp, prints one line, and ends the
// process with 71, 74 or 75. announced_size 0 means unknown; percentage -1 means no warning.
int32_t deliver_message(int input_fd, const char *maildir, int32_t announced_size, int create,
                        int32_t percentage, const char *unique_suffix, const char *quota_string);
