// The quota room's own operations below its face: the pieces that the entry points of quota.h
// are made of (evaluation, the rebuild and its scan, the writing of lines) and the seams that
// make a race or a failure deterministic. Only the room's sources, its tests, the benchmarks and
// the fuzz targets include this; the rooms above use quota.h alone.
#pragma once

#include "quota/quota.h"

#include <ctime>

// Accumulator of one scan of a maildir.
struct scan_totals {
    int64_t size = 0;  // bytes of the counted messages (saturates at INT64_MAX)
    int64_t count = 0; // counted messages (saturates at INT64_MAX)
    struct timespec newest_mtime {
    }; // latest modification time of any new or cur directory looked at
};

// --- The quota string and maildirsize ---------------------------------------------------------

// As quota_open, but the limits come from quota_string and the descriptor is /dev/null with
// recalc_needed set, so that the next evaluation writes maildirsize with these limits.
// Returns 0, or -1 with EINVAL when the string gives no limit or is null, or with the errno of
// an open of /dev/null that failed (handle cleared).
int quota_open_override(quota_handle *handle, const char *maildir, const char *quota_string);

// open_verified of maildirsize (path) for update, again while a rebuild's rename swaps the file
// under the open, at most QUOTA_OPEN_ATTEMPTS times: the name then shows another file than the
// one opened, which open_verified refuses like a missing one (ENOENT with a regular file at the
// name now), or, on a network store, the open itself fails with ESTALE. Taken for a missing
// file, the quota in place would be taken for none (several deliveries of every run at a
// quota's edge on the GlusterFS volume). A link or another kind of file at the name is not tried
// again. Returns the descriptor with the file's status in *st, or -1 with errno.
int quota_open_in_place(const char *path, struct stat *st);

// Writes, with one write (completing a partial one), the limits line of handle->limits when
// with_limits_line is set and then the 26-byte usage line for size and count.
// Returns 0, or -1 with the errno of write.
int quota_write_lines(const quota_handle *handle, int descriptor, int64_t size, int64_t count,
                      bool with_limits_line);

// When another process renamed a rebuilt maildirsize into place since the handle's was read and
// it holds the same limits, reads it into the handle instead (the descriptor is the new file's).
// Returns 1 when the handle now holds the file in place, else 0 (handle unchanged).
int quota_adopt_replacement(quota_handle *handle);

// Closing half of quota_begin_change: does nothing and returns count when count is negative
// (held at INT_MIN below the range of int), else returns quota_append_close.
int quota_commit_change(quota_handle *handle, int64_t size, int64_t count);

// --- Recalculation ----------------------------------------------------------------------------

// Counts the messages of one new or cur directory into totals, raising newest_mtime to the
// directory's modification time first. Returns 0 (also when the directory is missing, is no
// directory, or may not be read), or -1 with errno when it could not be counted: its status or
// listing failed for want of resources (EMFILE, ENFILE, ENOMEM, EIO), reading or closing the
// listing failed, or a path could not be built.
int scan_message_dir(const char *directory, scan_totals *totals);

// scan_message_dir of folder/new, then (when that returned 0) of folder/cur.
int scan_folder(const char *folder, scan_totals *totals);

// Raises *newest to the modification time of folder/cur and folder/new where later (to the
// nanosecond). Returns 0, or -1 on lack of memory.
int folder_newest_mtime(const char *folder, struct timespec *newest);

// Rebuilds maildirsize of an open handle (descriptor not -1) from a scan of the root and its
// counted folders, through a unique file in the root's tmp renamed over maildirsize (the rename
// flushed to stable storage), and adopts the new file and totals. The file is written from a
// first scan; a second scan made just before the rename finds what came and went while it was
// written and flushed (those messages recorded their lines in the old file), and the difference
// is appended as one line. Returns 0; -1 with EAGAIN when a counted directory changed between
// the second scan's look at it and the rename, which the directories' times show just after it
// (the new file is in place, recalc_needed set, usage_lines 0); -1 with EIO otherwise: a listing
// that failed for want of resources, a file that could not be made, given to the maildir's owner,
// written, flushed or renamed, or a rename whose flush failed (the new file is then in place as
// with EAGAIN). The new file always belongs to the owner of the root directory: root hands it over,
// another process that is not that owner fails (EIO).
int quota_recalculate(quota_handle *handle);

// The first maildirsize of a maildir: as quota_recalculate on a handle without a descriptor
// whose limits are set, but the new file is linked into place, never over a file there. Of
// processes that create it at the same moment one succeeds; the others fail with EEXIST and read
// the winner's file, so that the first messages are all counted in one file. Returns 0, or -1
// with EEXIST (a maildirsize is in place: nothing made), or as quota_recalculate: EAGAIN (the
// file is in place, recalc_needed set) or EIO.
int quota_create(quota_handle *handle);

// Test seam, not used by the command: hook (when not null) is called with arg inside
// quota_recalculate right after the rename and before the look at the directories' times that
// checks it, so that a test can change a counted directory there. Null by default.
void quota_set_recalc_hook(void (*hook)(void *arg), void *arg);

// --- Evaluation -------------------------------------------------------------------------------

// Percentage of limit that used is; always stored in *percent. Returns 0 within the limit
// (a limit of 0 is no limit), -1 when used exceeds it (percentage 100).
int usage_percent(int64_t used, int64_t limit, int32_t *percent);

// Compares usage with limits. Returns 0 with the larger percentage, or -1 with ENOSPC and 100.
// percent may be null.
int quota_compare(const quota_pair *usage, const quota_pair *limits, int32_t *percent);

// Would usage plus the change respect the quota? Rebuilds maildirsize first when the handle asks
// for it, and before an over-quota verdict unless the file holds one usage line and is less than
// MAILDIRSIZE_MAX_AGE old. Returns 0 (also without a quota); -1 with ENOSPC, or with EAGAIN or
// EIO from a failed rebuild. Always stores a percentage in *percent.
int quota_evaluate(quota_handle *handle, int64_t size, int64_t count, int32_t *percent);

// --- Entry points -----------------------------------------------------------------------------

// Rebuilds maildirsize from a scan now. Returns -1 when the quota failed to open or the maildir
// has no maildirsize (nothing is created); else the result of quota_close.
int quota_force_recalculation(const char *maildir);

// Opening half of a change: quota_reserve when count is 0 or more; for a negative count the
// change is recorded at once, handle untouched, and 0 returned.
int quota_begin_change(const char *maildir, quota_handle *handle, int64_t size, int64_t count);
