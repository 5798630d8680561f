// Quota engine: the quota string and the maildirsize file, the rebuild of the usage from a scan
// of the maildir, the evaluation of usage against the limits, the entry points that deliveries
// call, and the recipient map that gives each address its maildir and quota string. Nothing here
// prints and nothing exits. Operations return 0 (or a count) on success and -1 with errno on
// failure:
//   EAGAIN  the maildir changed while maildirsize was rebuilt; evaluate again
//   ENOSPC  over quota
//   EIO     a rebuild failed
//   EINVAL  a quota string without any limit
// A maildir without maildirsize has no quota, unless a quota string asks for one: a quota that
// cannot be read or made for want of resources, or whose quota string's file cannot be made, is
// a failure, never no quota. No locks are taken anywhere: concurrent deliveries meet through
// single appends of usage lines, the rename of a rebuilt file and the link of a first one.
#pragma once

#include "maildir/maildir.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

// Bytes and messages: limits (0 = not limited), usage totals, or a change (may be negative).
struct quota_pair {
    int64_t msg_bytes = 0; // bytes
    int64_t msg_count = 0; // messages
};

// One opened quota. Caller-provided storage, move-only; owns its texts and descriptor until
// quota_close.
struct quota_handle {
    owned_fd descriptor;          // maildirsize (append mode), /dev/null for a quota string, or -1
    std::string root_path;        // maildir holding the quota: the path named plus "/.." per folder
    std::string maildirsize_path; // root_path + "/maildirsize"
    quota_pair limits;            // from the first line of the file or from a quota string
    quota_pair usage;             // sum of all usage lines
    bool recalc_needed = false;   // the next evaluation rebuilds maildirsize from a scan
    struct stat file_status {};   // fstat of maildirsize after reading it; zero for a quota string
    int32_t usage_lines = 0;      // lines after the first (1 right after a rebuild)
    bool replaced = false;        // a rebuild renamed a new maildirsize into place since open
    bool held = false;            // quota_hold_in_place took the descriptor's file for the line
    bool raced = false;           // a rename put another file in place between hold and move
    dev_t held_device = 0;        // the held file
    ino_t held_inode = 0;
};

// Why a maildir has no quota in force.
enum class quota_absence {
    none,          // the quota is in force
    no_file,       // no maildirsize
    unusable_file, // a maildirsize that is not opened for update: a symbolic link, no permission,
                   // or no regular file
};

// What quota_inspect and quota_rebuild_now tell an administrator about one quota.
struct quota_report {
    std::string root_path;                       // the maildir holding the quota
    quota_absence absence = quota_absence::none; // why there is no quota; the rest is 0 then
    quota_pair limits;                           // 0 for a quantity that is not limited
    quota_pair usage;                            // sum of the usage lines
    int32_t usage_lines = 0;                     // lines of maildirsize after the limits line
    int32_t percent = 0;                         // percentage used, as the warning computes it
    bool over_quota = false;                     // usage exceeds a limit
    int64_t file_age = 0;  // seconds since the maildirsize in place was last modified, never < 0
    int attempts = 0;      // quota_rebuild_now: rebuilds begun (retries are those after the first)
    bool replaced = false; // a rebuild renamed a new maildirsize into place
};

constexpr size_t MAILDIRSIZE_READ_LIMIT =
    5120; // bytes read of maildirsize; this or more: too large
constexpr int64_t PERCENT_SCALE_LIMIT = 20000000; // limits above it are scaled by 1024
constexpr time_t MAILDIRSIZE_MAX_AGE = 900; // seconds a one-line file is trusted for a refusal
constexpr int QUOTA_RESERVE_ATTEMPTS = 5;   // evaluations while each ends with EAGAIN
constexpr int RECALC_CREATE_ATTEMPTS = 4;   // attempts at the rebuild's file, a second apart
constexpr int QUOTA_ROOT_CLIMB_LIMIT = 32;  // folder levels climbed to the maildir of the quota
constexpr int QUOTA_CREATE_ATTEMPTS = 3;    // attempts at giving a quota string a usable file
constexpr int QUOTA_OPEN_ATTEMPTS = 5; // opens of maildirsize while renames swap it under the open

// --- The quota string and maildirsize ---------------------------------------------------------

// Reads the limits line (the first line, without its newline) of the maildirsize that holds the
// quota of maildir into *line, so that a caller can tell the mistakes of the line in force.
// Returns 0, with "" when there is no usable maildirsize; -1 with errno (ENOMEM, ELOOP, or of
// an open that failed for want of resources or of the read).
int quota_read_limits_line(const char *maildir, std::string *line);

// Parses a quota string ("100S,20C", either order, either piece optional) into pair; both 0 when
// text is null or empty. A number followed by anything but S or C gives no limit and is dropped;
// nothing is printed. Returns the number of numbers dropped; with dropped not null, each dropped
// number, with the letter after it if any ("1000c", "7"), is appended to it, ", " between.
// A number too large for a signed 64-bit value is dropped so too, never wrapped.
int quota_parse(const char *text, quota_pair *pair, std::string *dropped = nullptr);

// The maildir that holds the quota of path: path itself, or, while the path names a folder (it
// holds a maildirfolder entry of any kind), the path with "/.." added once per level, by text.
// The deliveries, the warning and the administration all climb here. Returns 0 with the root in
// *root; -1 with ELOOP when more than QUOTA_ROOT_CLIMB_LIMIT levels are folders, or ENOMEM.
int quota_root(const char *path, std::string *root);

// Opens the quota of maildir in the maildir that holds it (quota_root) and reads maildirsize.
// Returns 0, also when there is no usable maildirsize (descriptor -1: no quota); -1 with ENOMEM,
// EINVAL (maildir null), ELOOP (folders too deep), the errno of an open that failed for want of
// resources (is_resource_error: EMFILE, ENFILE, ENOMEM, EIO), or of a failed read or fstat
// (handle cleared).
int quota_open(quota_handle *handle, const char *maildir);

// A delivery's line belongs in the file that was in place when its message was moved into new:
// a rebuild renamed into place before the move did not count the message, one renamed after it
// counted the message in its scans (or saw the move and starts again). quota_hold_in_place,
// called just before the move, makes the handle's descriptor the maildirsize in place then;
// quota_note_moved, called just after it, notes whether a rename put another file there in
// between, when it cannot be told which side of the rename the move fell on. Both do nothing
// without a descriptor; a hold that cannot open the file in place leaves the handle unheld.
void quota_hold_in_place(quota_handle *handle);
void quota_note_moved(quota_handle *handle);

// Appends one usage line; 0 without writing when the handle has no descriptor. A held handle's
// line goes to the held file, also when a rebuild replaced it since (that rebuild counted the
// message); when the hold was raced the line is not written and maildirsize is rebuilt instead,
// which counts the message. An unheld handle's line goes to the file in place.
int quota_append(quota_handle *handle, int64_t size, int64_t count);

// quota_append (its failure ignored), then quota_close; returns the result of quota_close.
int quota_append_close(quota_handle *handle, int64_t size, int64_t count);

// Releases the paths and the descriptor. Returns the result of close, or -1 when there was no
// descriptor. Safe on a cleared or already closed handle.
int quota_close(quota_handle *handle);

// --- Recalculation ----------------------------------------------------------------------------

// The errno behind the last EIO of quota_recalculate or quota_create in this process (0 before
// any): what a command prints as the cause of a failed rebuild.
int quota_last_rebuild_error();

// 1 when the last rebuild begun in this process was quota_create, 0 otherwise: a command's
// message tells a failed creation of maildirsize from a failed rebuild.
int quota_last_rebuild_created();

// --- Evaluation -------------------------------------------------------------------------------

// quota_evaluate without the percentage.
int quota_check(quota_handle *handle, int64_t size, int64_t count);

// The percentage that quota_evaluate stores for a change of nothing, whatever its result.
int32_t quota_percent_used(quota_handle *handle);

// Would a message of size bytes and count messages fit the quota of maildir now? Asks without
// changing anything: maildirsize is read, never written, created or rebuilt. The limits are those
// of quota_string when it gives any (as quota_reserve would apply them), else the stored ones.
// Returns 0 when it fits or no verdict can be given: a folder the quota does not count, no usable
// maildirsize, or totals over the limits that only a rebuild could confirm (the file holds more
// than one usage line or is MAILDIRSIZE_MAX_AGE old). Returns -1 with ENOSPC over quota; -1 with
// the errno of quota_open when maildirsize could not be read.
int quota_fits(const char *maildir, int64_t size, int64_t count, const char *quota_string);

// --- Entry points -----------------------------------------------------------------------------

// Opens the quota of maildir into handle, applies quota_string (creating maildirsize from it or
// replacing its limits), and evaluates usage plus the change, up to QUOTA_RESERVE_ATTEMPTS times
// while the maildir changes under the rebuild. Without maildirsize, the file of quota_string is
// made by one creator (quota_create); the deliveries of the same moment read it. When the
// attempts run out, the totals of the last rebuild decide. Returns 0: go ahead (finish with
// quota_append_close); -1 with the handle closed and errno: ENOSPC over quota; EIO the evaluation's
// rebuild or the quota string's creation failed (quota_last_rebuild_error says why,
// quota_last_rebuild_created which); EMFILE, ENFILE, ENOMEM or EIO maildirsize could not be
// opened or read for want of resources; or the errno of the lstat that looked for maildirsize.
int quota_reserve(const char *maildir, quota_handle *handle, int64_t size, int64_t count,
                  const char *quota_string);

// Writes maildirsize of maildir anew with the limits of quota_string and the totals of a scan.
// Returns 0 when the new file is in place (also when it is over quota or the maildir changed
// during the scan, which the next evaluation mends); -1 with EINVAL (no limit in the string),
// the errno of the open, or the errno behind a failed rebuild (EIO when it is not known; the old
// file stays).
int quota_set_limits(const char *maildir, const char *quota_string);

// Opens the quota of maildir and evaluates a change of nothing, exactly as the over-quota warning
// takes its percentage (rebuilding a maildirsize that is not to be trusted), and fills *report.
// Returns 0, also without a quota (report->absence says why) and over quota; -1 with the errno
// of the open (report->root_path empty), or with EAGAIN or EIO from a rebuild (report filled).
int quota_inspect(const char *maildir, quota_report *report);

// Rebuilds maildirsize from a scan now, with the retry policy of quota_reserve: while the maildir
// changes under a rebuild (EAGAIN), up to QUOTA_RESERVE_ATTEMPTS rebuilds. Creates nothing
// without a quota. Fills *report from the result. Returns 0 when a rebuild finished on a maildir
// that held still (also over quota); -1 with errno: EAGAIN every attempt saw a change, EIO a
// rebuild failed, ENOENT no quota (report->absence says why), or the errno of the open.
int quota_rebuild_now(const char *maildir, quota_report *report);

// Why the opened handle has no quota in force (none when it has a descriptor).
quota_absence quota_absence_of(const quota_handle *handle);

// The step at which quota_record_change failed.
enum class quota_record_step {
    none,     // the line was appended and the file closed
    open,     // the quota could not be opened or read
    no_quota, // the maildir has no quota (absence says why): nothing recorded
    append,   // the usage line could not be appended
    close,    // the close of maildirsize failed
};

// What quota_record_change tells about a failure.
struct quota_record_failure {
    quota_record_step step = quota_record_step::none;
    quota_absence absence = quota_absence::none; // no_quota: why there is none
};

// Appends one usage line for a change made outside a delivery, whether or not it fits: the
// change is evaluated first, which may rebuild an untrusted file. Returns 0 when the line was
// appended and maildirsize closed; -1 with errno (ENOENT when there is no quota, else the errno
// of the open, the append or the close) and, when failure is not null, the step in *failure.
int quota_record_change(const char *maildir, int64_t size, int64_t count,
                        quota_record_failure *failure = nullptr);

// --- The recipient map ---------------------------------------------------------------------------

// One line of the map: "local@domain maildir [quota-string]" or "@domain template [quota]".
struct map_entry {
    std::string local;   // the local part in lower case; "" for an @domain template
    std::string domain;  // the domain, lower case
    std::string maildir; // the maildir, or for a template the text with %u and %d
    std::string quota;   // the quota string, "" none
};

struct recipient_map {
    std::vector<map_entry> entries; // in file order; the first match wins
};

// Reads the map at path. Returns 0, or -1 with errno of the read (the map is then empty) and
// *error naming the path or the first line that does not parse ("path:line: why").
int map_read(const char *path, recipient_map *map, std::string *error);

// Where one recipient is delivered.
struct resolved_recipient {
    std::string maildir; // the maildir, or its folder for a detail that names an existing folder
    std::string quota;   // the quota string, "" none
};

// Resolves the address (without angle brackets) through the map: the explicit entry of the whole
// address first, then the explicit entry of the address without its detail (what follows the
// delimiter, '\0': none), then the domain's template applied to the local part without its
// detail in lower case (%u). Local parts and domains match without regard to ASCII case. A
// detail selects the folder "." + detail of the maildir when that folder exists and the quota
// counts it (never the trash); else the maildir itself. Returns 0; -1 with ENOENT for an unknown
// recipient, EINVAL for an address, local part or detail that would leave the maildir's
// directory in a path (a "/", a leading ".", a NUL or another control byte).
int map_resolve(const recipient_map &map, std::string_view address, char delimiter,
                resolved_recipient *out);
