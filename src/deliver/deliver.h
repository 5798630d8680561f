// Delivery of one message: copies it into a unique file in tmp, names it by the bytes stored,
// checks and records the quota (before the copy when the size is known, after it otherwise),
// moves it into new, and lets the warning run. Nothing here prints or exits, and nothing here
// knows a command's statuses or streams: every operation hands back a delivery_result saying
// what became of the message, which each front end puts into its own words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One delivery asked for. Set it up with `delivery_request req{};` and fill the fields; the
// texts are borrowed for the time of the call.
struct delivery_request {
    int input_fd = 0;                    // the message, read to its end; never closed here
    const char *maildir = nullptr;       // the maildir or folder to deliver into
    int64_t announced_size = 0;          // deliver_message only: size known before, 0 unknown
    bool create = false;                 // create a missing maildir once, before anything else
    int32_t percentage = -1;             // warning percentage, -1 for no warning
    const char *unique_suffix = nullptr; // word put after "_" in the file names; null: none
    const char *quota_string = nullptr;  // limits to apply to the quota first; null: none
    const char *header = nullptr;        // bytes stored before the input (a server's per-recipient
    size_t header_size = 0;              // header lines); counted in the size; null: none
};

// What became of one delivery.
enum class delivery_outcome {
    delivered,             // the message is in new, on disk
    over_quota,            // the quota refused the size known before the copy; nothing stored
    over_quota_after_copy, // the size learned while copying does not fit; the copy is removed
    quota_failed,  // the quota could not be evaluated (cause says why): no verdict, try again
    no_tmpfile,    // no file could be made in tmp, also after creating the maildir (path: maildir)
    io_failure,    // reading the message, writing, flushing or closing the file, or moving it
                   // into new failed (path: the file in tmp)
    out_of_memory, // no memory for the final name (path: the file in tmp)
};

// The outcome of one delivery. Filled completely by every operation below, success or not.
struct delivery_result {
    delivery_outcome outcome = delivery_outcome::delivered;
    int error = 0;          // errno of the failure; 0 when delivered or over quota
    std::string path;       // what failed; "" when delivered or over quota (or memory ran out)
    const char *cause = ""; // what was being done, when path alone does not say it: "cannot
                            // rebuild maildirsize", "cannot create maildirsize", "cannot open
                            // maildirsize"; "" otherwise
    int64_t copied = 0;     // bytes stored; 0 unless delivered
    // Mistakes of the set-up that the delivery went past (delivery_mistakes tells them):
    int quota_string_dropped = 0;   // deliver_input: numbers of the quota string that gave no limit
    int limits_line_dropped = 0;    // deliver_input: numbers of maildirsize's limits line, in force
                                    // (no quota string gave limits), that gave no limit
    std::string limits_line;        // that line, when limits_line_dropped is above 0
    int warning_template_error = 0; // errno: a warning was due and its template could not be read
};

// The delivery of a front end: learns from input_fd whether the size of the message is known
// (a regular file of some bytes) and takes the road that reserves the quota before the copy, or
// the one where deliver_message checks it after the copy. request.announced_size is ignored.
// With request.create a missing maildir is made first on both roads, so that a quota string holds
// from its first message. Returns over_quota (the warning considered first) when the quota
// refuses a known size, quota_failed when it cannot be evaluated, else what deliver_message
// returns; on the road of a known size the usage line of a delivered message is appended after
// the move into new and before the warning is considered, so the warning counts the message. On
// every path the descriptors and the file in tmp that it made are gone again, and nothing but
// maildirsize's usage line and the message is left behind. The quota string and the limits line
// in force are read for their mistakes once, whatever road was taken.
delivery_outcome deliver_input(const delivery_request &request, delivery_result *result);

// Delivers one message to several maildirs in phases, so that their flushes share the file
// system's commits and the device's cache flushes: every recipient's quota is reserved and its
// file in tmp written first; then writeback is started on all of them, and each recipient is
// taken from the fsync of its file through the link into its new to the flush of that new, up
// to 8 recipients at once on threads kept for the process; a new that several names go into is
// flushed once after all of them. Only then a name in tmp goes, and after all the usage lines
// are appended and the warnings considered. Large transactions
// go through in batches, so that the descriptors held at once stay few. requests[i] is delivered
// as deliver_input would deliver it, and results[i] says what became of it, in the same words;
// a message is delivered only once its bytes and its name in new are on disk. All requests read
// the same input_fd, a regular file, each from the offset it had on the call. An empty file, and
// a file when memory for the phases runs out, is delivered to each request in turn by
// deliver_input from that offset; input that cannot seek (a pipe) reaches the first request only.
void deliver_to_each(const delivery_request *requests, delivery_result *results, size_t count);

// Delivers a message that a front end wrote whole as it arrived, so that its bytes were copied
// once: file_fd is an unnamed file (O_TMPFILE) in the tmp of request.maildir holding the
// request's header and the message, size bytes in all. The quota is reserved for that size, the
// file flushed, named in tmp and moved into new, the usage line appended and the warning
// considered, as deliver_input does for an input of that size, and *result tells the same
// outcomes and mistakes; request.input_fd and request.header are not read, request.create is not
// used (the file's maildir exists). file_fd is closed on every path, and the file keeps a name
// only when it is delivered.
delivery_outcome deliver_written(const delivery_request &request, int file_fd, int64_t size,
                                 delivery_result *result);

// Copies in_fd from its offset to its end onto out_fd at its offset: copy_file_range where both
// are regular files that allow it, else sendfile from a regular file, else read and write through
// a buffer (a pipe, or what the kernel left). Returns 0 with the bytes copied in *copied, or -1
// with errno of the read or write (EFBIG also when the count would overflow); *copied then holds
// the bytes copied before the failure.
int copy_to_end(int in_fd, int out_fd, int64_t *copied);

// Stores the message read from request.input_fd in request.maildir (announced_size 0: unknown;
// a size found different from it is corrected in the name and, for a counted folder, checked
// against the quota and recorded), then considers the warning. Returns delivered; no_tmpfile
// (path: the maildir); over_quota_after_copy or quota_failed when the corrected size is refused
// or cannot be evaluated (no warning then); io_failure or out_of_memory (path: the file in tmp).
// Every failure removes the file it created in tmp. A warning that was due but found no readable
// template leaves its errno in warning_template_error.
delivery_outcome deliver_message(const delivery_request &request, delivery_result *result);

// The failure of a result as perror would print it, without the newline: "<path>: <text of
// errno>", or "<path>: <cause>: <text of errno>". "" when delivered or over quota, or when memory
// for the text ran out.
std::string delivery_failure_text(const delivery_result &result);

// One mistake of the set-up that a delivery went past, in two lengths.
struct delivery_notice {
    std::string told;   // short, for a person: "quota string '100S,7' not parseable"
    std::string logged; // for the log, with what went wrong: "... not parseable: 7 gave no limit
                        // (a limit is a number followed by S or C)"
};

// The mistakes of one delivery (request and the result deliver_input gave), each once, in the
// words both front ends use. Empty when there were none, or when memory for the texts ran out.
std::vector<delivery_notice> delivery_mistakes(const delivery_request &request,
                                               const delivery_result &result);
