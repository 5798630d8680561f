// Delivery of one message: copies it into a unique file in tmp, names it by the bytes stored,
// checks and records the quota (before the copy when the size is known, after it otherwise),
// moves it into new, and lets the warning run. Nothing here prints its outcome or exits: every
// operation hands its caller a delivery_result saying the status and the line to print, so that
// a command prints it once and a long-running server can deliver many messages in one process.
#pragma once

#include <cstdint>
#include <string>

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
    int create = 0;                     // "-c": create a missing maildir
    int32_t percentage = -1;            // "-w": warning percentage, -1 for none
    const char *maildir = nullptr;      // the first argument that is no option
    const char *quota_string = nullptr; // the argument after the maildir, if any
};

// Scans argv (argc entries, argv[0] the program name) into *cmd. Returns 0 when the command line
// is accepted, -1 when it is not (the caller prints the usage text).
int scan_arguments(int argc, char *const *argv, command_line *cmd);

// One delivery asked for. Set it up with `delivery_request req{};` and fill the fields; the
// texts are borrowed for the time of the call.
struct delivery_request {
    int input_fd = 0;                    // the message, read to its end; never closed here
    const char *maildir = nullptr;       // the maildir or folder to deliver into
    int64_t announced_size = 0;          // deliver_message only: size known before, 0 unknown
    int create = 0;                      // non-zero: create a missing maildir once
    int32_t percentage = -1;             // warning percentage, -1 for no warning
    const char *unique_suffix = nullptr; // word put after "_" in the file names; null: none
    const char *quota_string = nullptr;  // limits to apply to the quota first; null: none
    const char *header = nullptr;        // bytes stored before the input (a server's per-recipient
    size_t header_size = 0;              // header lines); counted in the size; null: none
};

// Where the command prints the text of a result.
enum class delivery_stream {
    none,            // nothing to print (delivered)
    standard_output, // "Mail quota exceeded."
    standard_error,  // a failure: "<path>: <text of errno>"
};

// The outcome of one delivery. Filled completely by every operation below, success or not.
struct delivery_result {
    int status = EXIT_DELIVERED;                    // the command's exit status
    delivery_stream stream = delivery_stream::none; // where text goes
    std::string text;   // the bytes to print, newline included; "" when memory ran out building it
    int error = 0;      // errno of the failure; 0 when delivered or over quota
    int64_t copied = 0; // bytes stored; 0 unless delivered
    // Mistakes of the set-up that the delivery went past, for the command to tell and log:
    int quota_string_dropped = 0;   // deliver_input: numbers of the quota string that gave no limit
    int warning_template_error = 0; // errno: a warning was due and its template could not be read
};

// The delivery of the command: learns from input_fd whether the size of the message is known
// (a regular file of some bytes) and takes the road that reserves the quota before the copy, or
// the one where deliver_message checks it after the copy. request.announced_size is ignored.
// Returns result->status: EXIT_DELIVERED; EXIT_OVER_QUOTA (stdout text, the warning sent first)
// when the quota refuses a known size; EXIT_TEMP_FAILURE (text "<maildir>: cannot rebuild
// maildirsize: <cause>") when the quota could not be evaluated because its rebuild failed; else
// what deliver_message returns. On every path the descriptors and the file in tmp that it made
// are gone again, and nothing but maildirsize's usage line and the message is left behind.
// The quota string is read for its mistakes once, whatever road was taken: quota_string_dropped.
int deliver_input(const delivery_request &request, delivery_result *result);

// Stores the message read from request.input_fd in request.maildir (announced_size 0: unknown;
// a size found different from it is corrected in the name and, for a counted folder, checked
// against the quota and recorded), then sends the warning. Returns result->status:
// EXIT_DELIVERED; EXIT_TEMP_FAILURE when no file can be made in tmp (text "<maildir>: ...") or
// when the quota refuses the corrected size (text "Mail quota exceeded." on standard output) or
// cannot evaluate it (text "<maildir>: cannot rebuild maildirsize: <cause>");
// EXIT_IO_ERROR for a failed read, write, flush, close or move, EXIT_NO_MEMORY (text
// "<tmp path>: ..."). Every failure removes the file it created in tmp. A warning that was due but
// found no readable template leaves its errno in warning_template_error (also on EXIT_DELIVERED).
int deliver_message(const delivery_request &request, delivery_result *result);
