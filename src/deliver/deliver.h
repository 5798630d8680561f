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

// Stores the message read from input_fd in maildir and returns the number of bytes copied. Returns
// only on success: every failure removes the file it created in tmp, prints one line, and ends the
// process with 71, 74 or 75. announced_size 0 means unknown; percentage -1 means no warning.
int32_t deliver_message(int input_fd, const char *maildir, int32_t announced_size, int create,
                        int32_t percentage, const char *unique_suffix, const char *quota_string);
