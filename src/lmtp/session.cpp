// One LMTP session: buffered reading of command lines with a bound on their length and on idle
// time, replies collected while the client pipelines and sent before the next wait, the state
// of one transaction, and the delivery of its accepted recipients through the delivery core, all
// at once so that their flushes are shared.
// The message of DATA is decoded into a spool (memory, then an unnamed file), so a client that
// goes away leaves nothing behind, and every recipient's delivery reads it from its start with a
// known size; a big message for one maildir is written into that maildir's tmp and delivered as
// it is.
#include "lmtp/lmtp.h"

#include "deliver/deliver.h"
#include "maildir/maildir.h"
#include "quota/quota.h"
#include "warning/warning.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

namespace {

// Decoded bytes gathered before a write to the spool, and the bytes of DATA asked of one read:
// a big message then costs few calls, and a session still holds little beside the spool's
// memory part.
constexpr size_t SPOOL_CHUNK = 262144;
constexpr size_t DATA_READ = 262144;

// The two descriptors of a session and their buffers.
struct session_io {
    int in_fd = 0;
    int out_fd = 1;
    int64_t timeout = 300; // seconds of silence before 421
    std::string in;        // bytes read and not used yet, from in_pos on
    size_t in_pos = 0;
    std::string out;        // replies not written yet
    std::vector<char> data; // the buffer DATA is read into, DATA_READ bytes once it was needed
    bool timed_out = false; // the last wait ran out
    bool write_failed = false;
};

// Milliseconds for poll: the session's timeout, capped at what poll takes.
int timeout_ms(const session_io *io)
{
    return io->timeout >= INT_MAX / 1000 ? INT_MAX : static_cast<int>(io->timeout * 1000);
}

// Writes what it can of buf without blocking: a socket with MSG_DONTWAIT, anything else (a pipe
// in the standard input and output mode) after poll said it has room, at most PIPE_BUF at once,
// which a pipe with room takes whole. Returns the bytes written, or -1 with errno (EAGAIN: no
// room yet).
ssize_t write_some(int fd, const char *buf, size_t n)
{
    ssize_t w = send(fd, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w >= 0 || errno != ENOTSOCK)
        return w;
    return write(fd, buf, n < PIPE_BUF ? n : PIPE_BUF);
}

// Milliseconds from now until deadline (CLOCK_MONOTONIC), 0 when it has passed, capped at what
// poll takes.
int ms_until(const struct timespec &deadline)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t ms = (static_cast<int64_t>(deadline.tv_sec) - now.tv_sec) * 1000 +
                 (static_cast<int64_t>(deadline.tv_nsec) - now.tv_nsec) / 1000000;
    return ms <= 0 ? 0 : ms >= INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Writes the collected replies. A client that has not taken them all within the session's
// timeout loses the session, so that one that stops reading, or reads a byte now and then,
// holds no worker. Returns 0, or -1 when the client cannot be written to.
int flush_replies(session_io *io)
{
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += io->timeout < INT_MAX ? static_cast<time_t>(io->timeout) : INT_MAX;
    size_t off = 0;
    while (off < io->out.size() && !io->write_failed) {
        struct pollfd p = {io->out_fd, POLLOUT, 0};
        int ready = poll(&p, 1, ms_until(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            io->write_failed = true;
            break;
        }
        ssize_t w = write_some(io->out_fd, io->out.data() + off, io->out.size() - off);
        if (w > 0)
            off += static_cast<size_t>(w);
        else if (w == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            io->write_failed = true;
    }
    io->out.clear();
    return io->write_failed ? -1 : 0;
}

void reply(session_io *io, std::string_view text)
{
    io->out.append(text).append("\r\n");
}

// Waits for input, after sending the replies the client waits for. Returns 1 when there is some
// to read, -1 when the replies cannot be written, on a failure of the wait or when the idle time
// ran out (timed_out).
int wait_input(session_io *io)
{
    if (flush_replies(io) != 0)
        return -1;
    struct pollfd p = {io->in_fd, POLLIN, 0};
    int ready;
    do
        ready = poll(&p, 1, timeout_ms(io));
    while (ready < 0 && errno == EINTR);
    if (ready == 0)
        io->timed_out = true;
    return ready > 0 ? 1 : -1;
}

// Reads more input onto in, after sending the replies the client waits for. Returns the bytes
// read, 0 at the end of the input, -1 on a read failure or when the idle time ran out.
ssize_t fill_input(session_io *io)
{
    // Only the unused end (a part of a line) is kept, so a client that pipelines without end
    // holds no more than a line and a read.
    io->in.erase(0, io->in_pos);
    io->in_pos = 0;
    if (wait_input(io) != 1)
        return -1;
    return lmtp_read_more(io->in_fd, &io->in);
}

// Reads the next bytes of DATA into io->data, without passing them through in (which is used
// up): returns the bytes read, 0 at the end of the input, -1 as fill_input.
ssize_t fill_data(session_io *io)
{
    if (wait_input(io) != 1)
        return -1;
    ssize_t n;
    do
        n = read(io->in_fd, io->data.data(), io->data.size());
    while (n < 0 && errno == EINTR);
    return n;
}

// The next command line without its line end. *too_long tells that the line passed
// LMTP_MAX_LINE (its bytes are dropped). Returns 0, or -1 at the end of the input.
int read_line(session_io *io, std::string *line, bool *too_long)
{
    *too_long = false;
    for (;;) {
        size_t nl = io->in.find('\n', io->in_pos);
        if (nl != std::string::npos) {
            size_t len = nl - io->in_pos;
            if (*too_long || len + 1 > static_cast<size_t>(LMTP_MAX_LINE)) {
                *too_long = true;
                line->clear();
            } else {
                line->assign(io->in, io->in_pos, len);
                if (!line->empty() && line->back() == '\r')
                    line->pop_back();
            }
            io->in_pos = nl + 1;
            return 0;
        }
        if (io->in.size() - io->in_pos > static_cast<size_t>(LMTP_MAX_LINE)) {
            *too_long = true; // drop what came so far; the rest goes with the line end
            io->in.clear();
            io->in_pos = 0;
        }
        if (fill_input(io) <= 0)
            return -1;
    }
}

struct accepted_recipient {
    std::string address; // as given in RCPT TO
    resolved_recipient where;
    // The earlier recipient of the transaction whose address the map resolved to the same
    // maildir (or folder), -1 none: the message is stored there once and this one shares the
    // reply.
    int64_t same_as = -1;
};

struct transaction {
    bool active = false;
    std::string sender;
    int64_t size = -1; // SIZE= of MAIL, -1 none
    std::vector<accepted_recipient> recipients;
};

struct session {
    const lmtp_options *options;
    session_io io;
    recipient_map map;
    std::string host;
    bool greeted = false;
    transaction tx;
};

std::string header_for(const std::string &sender, const std::string &recipient)
{
    return "Return-Path: <" + sender + ">\nDelivered-To: " + recipient + "\n";
}

// The code of an over-quota refusal, at RCPT and after DATA alike: permanent, as the command's
// status 77, unless the administrator wants the MTA to keep trying.
const char *over_quota_code(const lmtp_options &options)
{
    return options.quota_tempfail ? "452 4.2.2" : "552 5.2.2";
}

// The commands: each runs once the state allows it and its arguments parse (the table below
// checks both), and returns 1 to go on, 0 after QUIT, -1 when the session ends.

// The state MAIL needs: a greeting, no transaction. Returns the 503 text, or null.
const char *mail_not_now(const session &s)
{
    if (!s.greeted)
        return "503 5.5.1 Error: send LHLO first";
    return s.tx.active ? "503 5.5.1 Error: nested MAIL command" : nullptr;
}

// The state RCPT and DATA need: a transaction. Returns the 503 text, or null.
const char *need_mail(const session &s)
{
    return s.tx.active ? nullptr : "503 5.5.1 Error: need MAIL command";
}

void do_mail(session *s, const lmtp_command &cmd)
{
    if (cmd.bad_parameter)
        return reply(&s->io, "555 5.5.4 Unsupported parameter");
    if (s->options->max_size > 0 && cmd.size > s->options->max_size)
        return reply(&s->io, "552 5.3.4 Message size exceeds fixed limit");
    s->tx = transaction{};
    s->tx.active = true;
    s->tx.sender = cmd.address;
    s->tx.size = cmd.size;
    reply(&s->io, "250 2.1.0 Ok");
}

// Whether a message of the announced size fits the recipient's quota now. Nothing is reserved
// and nothing written: the check after DATA decides. Only a definite over-quota answer refuses.
bool fits_quota(const resolved_recipient &where, int64_t size)
{
    const char *quota = where.quota.empty() ? nullptr : where.quota.c_str();
    return quota_fits(where.maildir.c_str(), size, 1, quota) == 0 || errno != ENOSPC;
}

int64_t rcpt_weight(const transaction &tx, const std::string &recipient)
{
    return lmtp_quota_weight(tx.sender, recipient, tx.size);
}

void do_rcpt(session *s, const lmtp_command &cmd)
{
    if (cmd.bad_parameter)
        return reply(&s->io, "555 5.5.4 Unsupported parameter");
    if (static_cast<int64_t>(s->tx.recipients.size()) >= s->options->max_recipients)
        return reply(&s->io, "452 4.5.3 Error: too many recipients");
    accepted_recipient r;
    r.address = cmd.address;
    std::string answer;
    if (map_resolve(s->map, cmd.address, s->options->detail_delimiter, &r.where) != 0) {
        answer = errno == EINVAL ? "550 5.1.1 <" + cmd.address + ">: Bad mailbox name"
                                 : "550 5.1.1 <" + cmd.address + ">: User unknown";
    } else if (!fits_quota(r.where, rcpt_weight(s->tx, r.address))) {
        answer = std::string(over_quota_code(*s->options)) + " <" + cmd.address + ">: Mailbox full";
    } else {
        for (size_t i = 0; i < s->tx.recipients.size() && r.same_as < 0; ++i)
            if (s->tx.recipients[i].where.maildir == r.where.maildir)
                r.same_as = static_cast<int64_t>(i);
        s->tx.recipients.push_back(std::move(r));
        return reply(&s->io, "250 2.1.5 Ok");
    }
    lmtp_log(*s->options, cmd.address, r.where.maildir, s->tx.size < 0 ? 0 : s->tx.size, answer);
    reply(&s->io, answer);
}

// The mistakes of the set-up that a delivery went past, for its log line: a quota string of the
// map or a limits line of maildirsize with a number that gives no limit, a warning that was due
// and found no template.
std::string mistakes(const delivery_request &request, const delivery_result &result)
{
    std::string told;
    for (const delivery_notice &notice : delivery_mistakes(request, result))
        told += " (" + notice.told + ")";
    return told;
}

// The request of one recipient of the message in message_fd; header holds its header lines
// for the time of the delivery.
delivery_request request_for(const session *s, int message_fd, const accepted_recipient &r,
                             const std::string &header)
{
    delivery_request request{};
    request.input_fd = message_fd;
    request.maildir = r.where.maildir.c_str();
    request.create = true; // a maildir that a template names for the first time is made
    request.percentage = s->options->percentage;
    request.quota_string = r.where.quota.empty() ? nullptr : r.where.quota.c_str();
    request.header = header.data();
    request.header_size = header.size();
    return request;
}

// The reply to one recipient for what became of its delivery, logged. Returns the reply.
std::string answer_for(const session *s, const accepted_recipient &r,
                       const delivery_request &request, const delivery_result &result,
                       int64_t message_size)
{
    std::string answer, detail;
    int64_t size = message_size + static_cast<int64_t>(request.header_size);
    switch (result.outcome) {
    case delivery_outcome::delivered:
        answer = "250 2.0.0 <" + r.address + "> Ok: delivered";
        size = result.copied;
        break;
    case delivery_outcome::over_quota:
    case delivery_outcome::over_quota_after_copy:
        answer = std::string(over_quota_code(*s->options)) + " <" + r.address + "> Mailbox full";
        break;
    default:
        answer = "451 4.3.0 <" + r.address + "> Error: local delivery failed";
        detail = " (" + delivery_failure_text(result) + ")";
        break;
    }
    lmtp_log(*s->options, r.address, r.where.maildir, size,
             answer + detail + mistakes(request, result));
    return answer;
}

// Delivers the message in message_fd to every recipient that is stored (not a duplicate of an
// earlier one) at once, so that their flushes are shared. Returns the reply of each of them, ""
// for the duplicates.
std::vector<std::string> deliver_all(session *s, int message_fd, int64_t message_size)
{
    const std::vector<accepted_recipient> &all = s->tx.recipients;
    std::vector<std::string> headers;
    std::vector<delivery_request> requests;
    std::vector<size_t> whose;
    headers.reserve(all.size()); // the requests point into the headers
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].same_as >= 0)
            continue;
        headers.push_back(header_for(s->tx.sender, all[i].address));
        requests.push_back(request_for(s, message_fd, all[i], headers.back()));
        whose.push_back(i);
    }
    std::vector<delivery_result> results(requests.size());
    std::vector<std::string> answers(all.size());
    if (lseek(message_fd, 0, SEEK_SET) != 0) {
        int err = errno;
        for (size_t k = 0; k < whose.size(); ++k) {
            const accepted_recipient &r = all[whose[k]];
            answers[whose[k]] = "451 4.3.0 <" + r.address + "> Error: local delivery failed";
            lmtp_log(*s->options, r.address, r.where.maildir, message_size,
                     answers[whose[k]] + " (" + std::strerror(err) + ")");
        }
        return answers;
    }
    deliver_to_each(requests.data(), results.data(), requests.size());
    for (size_t k = 0; k < whose.size(); ++k)
        answers[whose[k]] = answer_for(s, all[whose[k]], requests[k], results[k], message_size);
    return answers;
}

// The recipient that stores the message for the whole transaction, when all its accepted
// recipients resolved to one maildir (the others share its reply); -1 when none or several.
int64_t sole_store(const transaction &tx)
{
    int64_t sole = -1;
    for (size_t i = 0; i < tx.recipients.size(); ++i) {
        if (tx.recipients[i].same_as >= 0)
            continue;
        if (sole >= 0)
            return -1;
        sole = static_cast<int64_t>(i);
    }
    return sole;
}

// Delivers the message written whole into file_fd, an unnamed file in the tmp of the sole
// recipient's maildir (spool_direct), to that recipient. Returns the reply of each recipient,
// "" for the duplicates.
std::vector<std::string> deliver_written_one(session *s, int file_fd, int64_t message_size)
{
    std::vector<std::string> answers(s->tx.recipients.size());
    size_t i = static_cast<size_t>(sole_store(s->tx));
    const accepted_recipient &r = s->tx.recipients[i];
    std::string header = header_for(s->tx.sender, r.address);
    delivery_request request = request_for(s, -1, r, header);
    delivery_result result;
    deliver_written(request, file_fd, message_size + static_cast<int64_t>(header.size()), &result);
    answers[i] = answer_for(s, r, request, result, message_size);
    return answers;
}

// Reads the message of DATA into a spool. Returns its descriptor (-1 when it could not be held:
// *spool_errno) with the decoded size in *size; *too_big when it passed max_size. The data is
// read to its end in every case, so that the session goes on. Returns -2 when the client went
// away or fell silent before the end. *written tells that the descriptor is the sole storing
// recipient's message whole, header included, in its maildir's tmp (spool_direct).
int receive_message(session *s, int64_t *size, bool *too_big, int *spool_errno, bool *written)
{
    message_spool spool;
    *spool_errno = spool_open(&spool, s->options->spool_directory) == 0 ? 0 : errno;
    *too_big = false;
    int64_t sole = sole_store(s->tx);
    data_decoder decoder;
    std::string chunk;
    // What came with the command line is decoded from in; the rest is read into the data
    // buffer and decoded from there, and what follows the end of the data goes back into in.
    const char *from = s->io.in.data() + s->io.in_pos;
    size_t avail = s->io.in.size() - s->io.in_pos;
    bool reading = false;
    for (;;) {
        size_t used = data_decode(&decoder, from, avail, &chunk);
        if (!reading) {
            s->io.in_pos += used;
        } else if (used < avail) {
            s->io.in.assign(from + used, avail - used);
            s->io.in_pos = 0;
        }
        int64_t limit = s->options->max_size;
        if (limit > 0 && decoder.length > limit)
            *too_big = true;
        if (*too_big || *spool_errno != 0) {
            chunk.clear();
        } else if (chunk.size() >= SPOOL_CHUNK || decoder.done) {
            int64_t held = spool.size + static_cast<int64_t>(chunk.size());
            if (sole >= 0 && !spool.on_disk && held > LMTP_MEMORY_HOLD) {
                // A big message for one maildir goes to disk in that maildir's tmp, where its
                // delivery takes it as it is, if the quota can still take what came so far.
                const accepted_recipient &r = s->tx.recipients[static_cast<size_t>(sole)];
                std::string header = header_for(s->tx.sender, r.address);
                int64_t weight = held + static_cast<int64_t>(header.size());
                if (fits_quota(r.where, std::max(weight, rcpt_weight(s->tx, r.address))))
                    spool_direct(&spool, r.where.maildir + "/tmp", header);
                sole = -1;
            }
            if (spool_write(&spool, chunk.data(), chunk.size()) != 0)
                *spool_errno = errno;
            chunk.clear(); // its buffer stays for the next piece: at most a piece and a read
        }
        if (decoder.done)
            break;
        if (!reading) {
            s->io.in.clear();
            s->io.in_pos = 0;
            if (s->io.data.size() != DATA_READ)
                s->io.data.resize(DATA_READ);
            reading = true;
        }
        ssize_t n = fill_data(&s->io);
        if (n <= 0)
            return -2;
        from = s->io.data.data();
        avail = static_cast<size_t>(n);
    }
    *size = decoder.length;
    *written = spool.written;
    return *spool_errno != 0 ? -1 : owned_fd_release(spool.fd);
}

// DATA: one reply per accepted recipient, in order. Returns 1, or -1 when the session ends.
int do_data(session *s, const lmtp_command &)
{
    if (s->tx.recipients.empty()) {
        reply(&s->io, "503 5.5.1 Error: need RCPT command");
        return 1;
    }
    reply(&s->io, "354 End data with <CR><LF>.<CR><LF>");
    int64_t size = 0;
    bool too_big = false;
    int spool_errno = 0;
    bool written = false;
    int fd = receive_message(s, &size, &too_big, &spool_errno, &written);
    if (fd == -2)
        return -1;
    owned_fd message(fd);
    std::vector<std::string> answers(s->tx.recipients.size());
    if (!too_big && spool_errno == 0 && written)
        answers = deliver_written_one(s, owned_fd_release(message), size);
    else if (!too_big && spool_errno == 0)
        answers = deliver_all(s, message.fd, size);
    for (size_t i = 0; i < s->tx.recipients.size(); ++i) {
        const accepted_recipient &r = s->tx.recipients[i];
        std::string &answer = answers[i];
        if (r.same_as >= 0) {
            // The same reply as the recipient it duplicates, naming its own address.
            const accepted_recipient &first = s->tx.recipients[static_cast<size_t>(r.same_as)];
            answer = answers[static_cast<size_t>(r.same_as)];
            std::string named = "<" + first.address + ">";
            size_t at = answer.find(named);
            if (at != std::string::npos)
                answer.replace(at, named.size(), "<" + r.address + ">");
            lmtp_log(*s->options, r.address, r.where.maildir, size,
                     answer + " (stored once, as for <" + first.address + ">)");
        } else if (too_big) {
            answer = "552 5.3.4 <" + r.address + "> Message size exceeds fixed limit";
            lmtp_log(*s->options, r.address, r.where.maildir, size, answer);
        } else if (spool_errno != 0) {
            // A full spool is the storage of this system, not the recipient's: try again later.
            bool full = spool_errno == ENOSPC || spool_errno == EDQUOT;
            answer = full ? "452 4.3.1 <" + r.address + "> Error: insufficient system storage"
                          : "451 4.3.0 <" + r.address + "> Error: cannot hold the message";
            lmtp_log(*s->options, r.address, r.where.maildir, size,
                     answer + " (spool: " + std::strerror(spool_errno) + ")");
        }
        reply(&s->io, answer);
    }
    s->tx = transaction{};
    // The replies go out before the spool is closed (on the return): giving back the pages of a
    // big message takes milliseconds that the client need not wait for. A failed write ends the
    // session at its next read.
    flush_replies(&s->io);
    return 1;
}

void do_lhlo(session *s, const lmtp_command &)
{
    s->greeted = true;
    s->tx = transaction{};
    std::string size = "250 SIZE";
    if (s->options->max_size > 0)
        size += " " + std::to_string(s->options->max_size);
    reply(&s->io, "250-" + s->host);
    reply(&s->io, "250-PIPELINING");
    reply(&s->io, "250-ENHANCEDSTATUSCODES");
    reply(&s->io, "250-8BITMIME");
    reply(&s->io, size);
}

int do_helo(session *s, const lmtp_command &)
{
    reply(&s->io, "500 5.5.1 Error: this is LMTP, send LHLO");
    return 1;
}

int do_rset(session *s, const lmtp_command &)
{
    s->tx = transaction{};
    reply(&s->io, "250 2.0.0 Ok");
    return 1;
}

int do_noop(session *s, const lmtp_command &)
{
    reply(&s->io, "250 2.0.0 Ok");
    return 1;
}

int do_vrfy(session *s, const lmtp_command &)
{
    reply(&s->io, "252 2.5.0 Cannot VRFY, but will try to deliver");
    return 1;
}

int do_quit(session *s, const lmtp_command &)
{
    reply(&s->io, "221 2.0.0 Bye");
    return 0;
}

// A handler that never ends the session.
template <void (*handler)(session *, const lmtp_command &)>
int going_on(session *s, const lmtp_command &cmd)
{
    handler(s, cmd);
    return 1;
}

// One command of the protocol: the parser reads its arguments by syntax, the dispatch checks the
// state and the arguments and runs its handler, and a malformed command is answered with its
// usage, in the one 501 reply.
struct command_entry {
    const char *verb;                        // in upper case; matched in any case
    lmtp_syntax syntax;                      // how its arguments are read
    const char *usage;                       // what the 501 reply shows
    const char *(*not_now)(const session &); // the 503 text when the state forbids it; null: never
    int (*handler)(session *, const lmtp_command &);
};

const command_entry COMMANDS[] = {
    {"LHLO", lmtp_syntax::text, "LHLO hostname", nullptr, going_on<do_lhlo>},
    {"HELO", lmtp_syntax::anything, "LHLO hostname", nullptr, do_helo},
    {"EHLO", lmtp_syntax::anything, "LHLO hostname", nullptr, do_helo},
    {"MAIL", lmtp_syntax::mail_from, "MAIL FROM:<address>", mail_not_now, going_on<do_mail>},
    {"RCPT", lmtp_syntax::rcpt_to, "RCPT TO:<address>", need_mail, going_on<do_rcpt>},
    {"DATA", lmtp_syntax::nothing, "DATA", need_mail, do_data},
    {"RSET", lmtp_syntax::nothing, "RSET", nullptr, do_rset},
    {"NOOP", lmtp_syntax::anything, "NOOP", nullptr, do_noop},
    {"QUIT", lmtp_syntax::nothing, "QUIT", nullptr, do_quit},
    {"VRFY", lmtp_syntax::text, "VRFY address", nullptr, do_vrfy},
};

// Carries out one command line. Returns 1 to go on, 0 after QUIT, -1 when the session ends.
int dispatch(session *s, std::string_view line)
{
    std::string_view rest;
    std::string_view verb = lmtp_split_verb(line, &rest);
    for (const command_entry &command : COMMANDS) {
        if (!lmtp_is_verb(verb, command.verb))
            continue;
        if (const char *refusal = command.not_now ? command.not_now(*s) : nullptr) {
            reply(&s->io, refusal);
            return 1;
        }
        lmtp_command cmd = lmtp_parse_arguments(command.syntax, rest);
        if (!cmd.syntax_ok) {
            reply(&s->io, std::string("501 5.5.4 Syntax: ") + command.usage);
            return 1;
        }
        return command.handler(s, cmd);
    }
    reply(&s->io, "500 5.5.2 Error: command not recognized");
    return 1;
}

std::string host_name()
{
    char buf[HOST_NAME_BUFFER_SIZE];
    return machine_host_name(buf);
}

} // namespace

int64_t lmtp_quota_weight(const std::string &sender, const std::string &recipient, int64_t size)
{
    int64_t header = static_cast<int64_t>(header_for(sender, recipient).size());
    return size > 0 ? size + header : header;
}

ssize_t lmtp_read_more(int fd, std::string *in)
{
    char buf[65536];
    ssize_t n;
    do
        n = read(fd, buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    if (n > 0)
        in->append(buf, static_cast<size_t>(n));
    return n;
}

int lmtp_session(const lmtp_options &options, int in_fd, int out_fd)
{
    session s;
    s.options = &options;
    s.io.in_fd = in_fd;
    s.io.out_fd = out_fd;
    s.io.timeout = options.timeout;
    s.host = host_name();
    std::string error;
    if (map_read(options.map_path.c_str(), &s.map, &error) != 0) {
        lmtp_log(options, "", "", 0, "421 4.3.0 recipient map unavailable: " + error);
        reply(&s.io, "421 4.3.0 " + s.host + " Error: recipient map unavailable");
        flush_replies(&s.io);
        return -1;
    }
    reply(&s.io, "220 " + s.host + " LMTP ready");
    int status = 1;
    while (status == 1) {
        std::string line;
        bool too_long = false;
        if (read_line(&s.io, &line, &too_long) != 0) {
            status = -1;
            break;
        }
        if (too_long) {
            reply(&s.io, "500 5.5.2 Error: line too long");
            continue;
        }
        status = dispatch(&s, line);
    }
    if (s.io.timed_out)
        reply(&s.io, "421 4.4.2 " + s.host + " Error: timeout exceeded");
    flush_replies(&s.io);
    return status == 0 ? 0 : -1;
}
