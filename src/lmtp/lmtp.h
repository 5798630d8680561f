// The LMTP server maildir-lmtpd: its options, the command parser, the DATA decoder, one session
// over a pair of descriptors, the policy service's session, and the listener whose worker
// processes serve the connections of either.
// Delivery is the delivery core's (src/deliver), the recipient map the quota room's (src/quota).
// Only the command's main (main.cpp) prints its final message and exits; the rest hands back
// results and writes nothing but the session's replies and the log line of each recipient.
#pragma once

#include "maildir/maildir.h"
#include "quota/quota.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Exit statuses of maildir-lmtpd (sysexits.h values).
constexpr int LMTPD_OK = 0;
constexpr int LMTPD_USAGE = 64;    // the command line is not accepted
constexpr int LMTPD_OS_ERROR = 71; // a socket, a signal or a child could not be set up
constexpr int LMTPD_NO_MAP = 78;   // the map cannot be read at start
constexpr int LMTPD_AS_ROOT = 77;  // started as root

constexpr int64_t LMTP_MAX_LINE = 2048;        // longest command line accepted, CRLF included
constexpr int64_t POLICY_MAX_ATTRIBUTES = 100; // attributes of one policy request
constexpr int64_t POLICY_MAX_REQUEST =
    65536; // bytes of one policy request, its empty line included

// What the command line asks for.
struct lmtp_options {
    std::string map_path;          // --map: the recipient map
    std::string listen;            // --listen unix:PATH or inet:ADDRESS:PORT; "" for stdin/stdout
    int32_t percentage = -1;       // -w: over-quota warning percentage, -1 none
    bool quota_tempfail = false;   // --quota-tempfail: over quota is 452 4.2.2, not 552 5.2.2
    char detail_delimiter = '\0';  // --detail-delimiter: '\0' none
    int64_t max_size = 0;          // --max-size: largest message in bytes, 0 no limit
    bool syslog = false;           // --syslog: log lines to syslog's mail facility
    int64_t max_recipients = 1000; // --max-recipients: recipients per transaction
    int64_t timeout = 300;         // --timeout: idle seconds before 421
    int64_t max_children = 64;     // --max-children: sessions served at once with --listen
    std::string spool_directory = "/var/tmp"; // --spool-directory: where large messages wait
    bool help = false;                        // --help, -h: print the help and exit
    bool version = false;                     // --version, -V: print the version and exit
    bool policy = false; // --policy: answer policy requests instead of speaking LMTP
};

// Scans argv into *options. Returns 0, or -1 with a one-line reason in *error. --help and
// --version end the scan with their flag set, whatever else the line holds.
int lmtp_scan_arguments(int argc, char *const *argv, lmtp_options *options, std::string *error);

// --- Commands --------------------------------------------------------------------------------

// How the arguments after a verb are read. The session's table of commands gives each verb its
// syntax, its usage text and its handler.
enum class lmtp_syntax {
    anything,  // whatever follows is accepted (NOOP, HELO)
    nothing,   // nothing but blanks may follow (DATA, RSET, QUIT)
    text,      // some text must follow, kept whole (LHLO, VRFY)
    mail_from, // FROM:<path>, then SIZE= and BODY= parameters
    rcpt_to,   // TO:<path>, a path that is not empty
};

// The arguments of one command line (without its line end).
struct lmtp_command {
    bool syntax_ok = false;     // false: the arguments are malformed (501)
    std::string address;        // MAIL/RCPT: the path inside <>; LHLO: the domain; VRFY: the text
    int64_t size = -1;          // MAIL: SIZE= value, -1 when absent
    bool bad_parameter = false; // MAIL/RCPT: a parameter not known here (555)
};

// The verb of a command line (up to the first space), with what follows it in *rest.
std::string_view lmtp_split_verb(std::string_view line, std::string_view *rest);

// Whether word is verb (written in upper case), in any case.
bool lmtp_is_verb(std::string_view word, const char *verb);

// Parses the arguments that follow a verb of the given syntax. Never fails: arguments that do
// not parse leave syntax_ok false.
lmtp_command lmtp_parse_arguments(lmtp_syntax syntax, std::string_view rest);

// A size as both protocols write it: decimal digits only, at most 18 of them (below 2^62).
// Returns 0 with the number in *size, or -1 with *size untouched.
int lmtp_parse_size(std::string_view text, int64_t *size);

// Reads what the client sent (one read of at most 64 KB, tried again after a signal) onto the end
// of *in. Returns the bytes read, 0 at the end of the input, -1 with errno of the read.
ssize_t lmtp_read_more(int fd, std::string *in);

// --- The DATA decoder ------------------------------------------------------------------------

// Turns the bytes of DATA as they arrive into the message: CRLF becomes LF, a leading dot of a
// line is removed, and a line holding only "." ended by CRLF ends the data. A line begins only
// after CRLF: a bare LF is a byte of its line, and a dot after it is kept. Every other byte is
// kept as sent (a bare CR or LF, NUL, 8-bit). Plain state, fed chunk by chunk.
struct data_decoder {
    int state = 0;      // position in the line: see data.cpp
    bool done = false;  // the end of the data was seen
    int64_t length = 0; // bytes of message produced so far
};

// Decodes up to n bytes of in, appending the message bytes to *out. Returns the number of bytes
// of in used: fewer than n only when the end of the data was reached (decoder->done).
size_t data_decode(data_decoder *decoder, const char *in, size_t n, std::string *out);

// --- The message while it arrives ------------------------------------------------------------

// Bytes of one message a session holds in memory; a larger message goes on to the spool
// directory.
constexpr int64_t LMTP_MEMORY_HOLD = 1 << 20;

// The decoded message of one DATA: a memory file, replaced by an unnamed file in the spool
// directory (O_TMPFILE, or a name removed as soon as it is made) once it passes LMTP_MEMORY_HOLD.
// Either way a plain descriptor that reads the message from offset 0, and that nothing else names.
struct message_spool {
    owned_fd fd;
    bool on_disk = false;
    int64_t size = 0; // bytes written so far
    std::string directory;
    // With spool_direct: the tmp of the one maildir that stores the message, and its header.
    // The file on disk is then made there, begins with the header and is the message as that
    // maildir stores it (written), so that the delivery takes it as it is instead of copying it.
    std::string direct_tmp;
    std::string header;
    bool written = false;
    int64_t hinted = 0; // bytes of the written file whose writeback was started
};

// Makes an empty spool whose overflow goes to directory. Returns 0, or -1 with errno.
int spool_open(message_spool *spool, const std::string &directory);

// Asks that the message, when it passes the memory bound, go to an unnamed file in tmp_dir (a
// maildir's tmp) beginning with header, instead of the spool directory. Where that file cannot
// be made or begun (no O_TMPFILE, no /proc to name it through later, a full file system), the
// spool directory takes the message as before.
void spool_direct(message_spool *spool, const std::string &tmp_dir, const std::string &header);

// Appends n bytes, moving the message to the spool directory when it passes the memory bound.
// Returns 0, or -1 with errno (ENOSPC, EDQUOT: the spool is full); the spool is then unusable.
int spool_write(message_spool *spool, const char *data, size_t n);

// --- Sessions and the listener ---------------------------------------------------------------

// Serves one LMTP session: reads commands from in_fd and writes replies to out_fd until QUIT, the
// end of the input, a failed write or the idle timeout. The map is read at its start. Returns 0
// when it ended with QUIT, -1 otherwise.
int lmtp_session(const lmtp_options &options, int in_fd, int out_fd);

// The size a recipient's quota must take for a message of size bytes (-1 or 0: not announced)
// from sender: the message and the header lines the session adds for the recipient. Without a
// size it is the smallest message a client can send, so that a mailbox that is already full is
// refused and one with room never is.
int64_t lmtp_quota_weight(const std::string &sender, const std::string &recipient, int64_t size);

// Serves one connection of Postfix's policy delegation protocol: reads requests (name=value
// lines ended by an empty line) from in_fd and writes one action for each to out_fd, until the
// end of the input, a failed write, the idle timeout or a request beyond POLICY_MAX_ATTRIBUTES
// or POLICY_MAX_REQUEST. A recipient the map knows whose quota cannot take the message is
// refused; everything else is DUNNO. Nothing in any maildir changes. The map is read at its
// start. Returns 0 when the input ended between requests, -1 otherwise.
int policy_session(const lmtp_options &options, int in_fd, int out_fd);

// The session of the mode options ask for on one connection: policy_session with --policy,
// else lmtp_session.
int lmtp_serve(const lmtp_options &options, int in_fd, int out_fd);

// Listens on options.listen (or the socket systemd passed, listen_fd >= 0) and serves each
// connection in a worker process, at most options.max_children at once; SIGTERM stops accepting,
// waits for the sessions and returns 0. Returns LMTPD_OS_ERROR with *error when the socket
// cannot be set up.
int lmtp_listen(const lmtp_options &options, int listen_fd, std::string *error);

// The descriptor systemd passed (LISTEN_PID is this process and LISTEN_FDS is 1 or more): 3,
// with the variables removed from the environment so that children do not take them, and in
// *passed the number of descriptors passed (LISTEN_FDS); -1 and 0 when none.
int lmtp_inherited_socket(int *passed);

// Writes the log line of one recipient: to standard error or, with options.syslog, to syslog's
// mail facility.
void lmtp_log(const lmtp_options &options, std::string_view recipient, std::string_view maildir,
              int64_t size, std::string_view result);
