// Over-quota warning: decides whether the warning is due (percentage used, one per day through
// the quotawarn marker), composes it from the template file and delivers it into the maildir
// that holds the quota. Best-effort: it never exits, at most prints a perror line, and tells its
// caller only that the template could not be read; the caller's exit status never depends on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

constexpr const char *QUOTA_WARNING_TEMPLATE = "/etc/brastel/quotawarnmsg";
constexpr time_t QUOTA_WARNING_INTERVAL = 86400;        // seconds between two warnings
constexpr size_t DATE_822_SIZE = 32;                    // buffer for format_date_822, NUL included
constexpr size_t WARNING_TEMPLATE_HEADER_LIMIT = 65536; // bytes of a template read for its headers

// Delivers the warning when the quota of maildir (or of the maildir a folder belongs to) is used
// to at least percentage; a negative percentage does nothing. Uses QUOTA_WARNING_TEMPLATE.
// Returns 0 when no warning was due, when it went out, and after the failures it keeps to itself
// (a marker, file or link that cannot be made); -1 when a warning was due but the template could
// not be read, errno telling why (ENOENT: no template; EACCES: no permission; EISDIR...).
int send_quota_warning(const char *maildir, int32_t percentage);

// As send_quota_warning, with the template read from template_path (tests use their own).
int send_quota_warning_template(const char *maildir, int32_t percentage, const char *template_path);

// What a look at a warning template found. The command puts the Date: and Message-Id: lines
// before the template's first byte, so the template goes on with more header lines (From: and
// Subject: among them for a mail reader to show), an empty line, and the body.
struct warning_template_check {
    int error = 0;            // errno of the open or the read; 0 when the template was read
    int64_t size = 0;         // bytes of the template
    bool has_headers = false; // it starts with header lines ended by an empty line
    bool has_from = false;    // one of those is a From: field
    bool has_subject = false; // one of those is a Subject: field
};

// Reads the template at path (its header section up to WARNING_TEMPLATE_HEADER_LIMIT bytes) into
// *check. Returns 0 when it was read, whatever it holds; -1 with errno (also in check->error)
// when it cannot be opened or read (EISDIR for a directory).
int check_warning_template(const char *path, warning_template_check *check);

// Writes the date text of t ("Mon, 01 Jan 2024 12:00:00 +0000", local time with its offset, or
// UTC when the offset is not whole minutes) and a NUL into buffer (DATE_822_SIZE bytes).
void format_date_822(time_t t, char *buffer);

// The same text in a buffer of the module's own, reused by every call.
const char *format_date_822(time_t t);
