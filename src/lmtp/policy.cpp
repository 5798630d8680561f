// The policy service of maildir-lmtpd --policy: Postfix's policy delegation protocol on one
// connection, each request read as bounded name=value lines and answered with one action. A
// recipient is resolved as the LMTP session resolves it, and its quota asked through the quota
// room's read-only question, so that a query never writes, creates or rebuilds anything.
#include "lmtp/lmtp.h"

#include "maildir/maildir.h"
#include "quota/quota.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The descriptors of a connection, the bytes read and not used yet, and the actions not sent.
struct policy_io {
    int in_fd = 0;
    int out_fd = 1;
    int64_t timeout = 300; // seconds any wait for the client may take
    std::string in;
    size_t in_pos = 0;
    std::string out;
    bool timed_out = false;
};

// Waits until fd is ready for events, at most the timeout. Returns 0, or -1 (timed_out when the
// time ran out).
int wait_for(policy_io *io, int fd, short events)
{
    struct pollfd p = {fd, events, 0};
    int ready;
    do
        ready = poll(&p, 1, static_cast<int>(io->timeout * 1000));
    while (ready < 0 && errno == EINTR);
    if (ready == 0)
        io->timed_out = true;
    return ready > 0 ? 0 : -1;
}

// Sends the actions collected so far; a client that takes none of them within the timeout
// loses the connection. Returns 0, or -1.
int flush_actions(policy_io *io)
{
    size_t off = 0;
    while (off < io->out.size()) {
        if (wait_for(io, io->out_fd, POLLOUT) != 0)
            return -1;
        ssize_t n = write(io->out_fd, io->out.data() + off, io->out.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        off += static_cast<size_t>(n);
    }
    io->out.clear();
    return 0;
}

// Reads more input, after sending the actions a client that pipelines waits for. Returns the
// bytes read, 0 at the end of the input, -1 on a failure or when the client fell silent.
ssize_t fill_input(policy_io *io)
{
    if (flush_actions(io) != 0)
        return -1;
    // Only the unfinished line is kept: a client that pipelines without end holds no more than a
    // request's bound and a read in memory.
    io->in.erase(0, io->in_pos);
    io->in_pos = 0;
    if (wait_for(io, io->in_fd, POLLIN) != 0)
        return -1;
    return lmtp_read_more(io->in_fd, &io->in);
}

// What a request says that matters here; every other attribute is ignored.
struct policy_request {
    std::string protocol_state;
    std::string recipient;
    std::string sender;
    int64_t size = -1;      // -1 when absent or not a number
    bool malformed = false; // a line without "=": answered DUNNO and logged
};

// How reading one request ended.
enum class request_end { complete, input_ended, too_large, failed };

void take_attribute(std::string_view line, policy_request *request)
{
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) {
        request->malformed = true;
        return;
    }
    std::string_view name = line.substr(0, eq), value = line.substr(eq + 1);
    if (name == "protocol_state")
        request->protocol_state = value;
    else if (name == "recipient")
        request->recipient = value;
    else if (name == "sender")
        request->sender = value;
    else if (name == "size" && lmtp_parse_size(value, &request->size) != 0)
        request->size = -1; // not a number: as if absent
}

// Reads one request up to its empty line. *begun tells whether any of it arrived, so that the
// end of the input between requests is told from one in the middle of a request.
request_end read_request(policy_io *io, policy_request *request, bool *begun)
{
    *request = policy_request{};
    *begun = false;
    int64_t attributes = 0, bytes = 0;
    for (;;) {
        size_t nl = io->in.find('\n', io->in_pos);
        if (nl == std::string::npos) {
            if (bytes + static_cast<int64_t>(io->in.size() - io->in_pos) > POLICY_MAX_REQUEST)
                return request_end::too_large;
            ssize_t n = fill_input(io);
            if (n == 0)
                return request_end::input_ended;
            if (n < 0)
                return request_end::failed;
            *begun = true;
            continue;
        }
        *begun = true;
        std::string_view line(io->in.data() + io->in_pos, nl - io->in_pos);
        bytes += static_cast<int64_t>(line.size()) + 1;
        io->in_pos = nl + 1;
        if (bytes > POLICY_MAX_REQUEST)
            return request_end::too_large;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            return request_end::complete;
        if (++attributes > POLICY_MAX_ATTRIBUTES)
            return request_end::too_large;
        take_attribute(line, request);
    }
}

bool is_rcpt_state(const std::string &state)
{
    return state.size() == 4 && strncasecmp(state.c_str(), "RCPT", 4) == 0;
}

// The action for one request: a refusal only for a recipient the map knows whose quota definitely
// cannot take the message; DUNNO for everything else, so that the delivery decides.
std::string action_for(const lmtp_options &options, const recipient_map &map,
                       const policy_request &request)
{
    const std::string dunno = "DUNNO";
    if (!is_rcpt_state(request.protocol_state) || request.recipient.empty())
        return dunno;
    resolved_recipient where;
    if (map_resolve(map, request.recipient, options.detail_delimiter, &where) != 0)
        return dunno;
    int64_t weight = lmtp_quota_weight(request.sender, request.recipient, request.size);
    const char *quota = where.quota.empty() ? nullptr : where.quota.c_str();
    if (quota_fits(where.maildir.c_str(), weight, 1, quota) == 0 || errno != ENOSPC)
        return dunno;
    std::string refusal = std::string(options.quota_tempfail ? "452 4.2.2" : "552 5.2.2") + " <" +
                          request.recipient + ">: Mailbox full";
    lmtp_log(options, request.recipient, where.maildir, request.size < 0 ? 0 : request.size,
             "policy " + refusal);
    return refusal;
}

} // namespace

int policy_session(const lmtp_options &options, int in_fd, int out_fd)
{
    policy_io io;
    io.in_fd = in_fd;
    io.out_fd = out_fd;
    io.timeout = options.timeout;
    recipient_map map;
    std::string error;
    // Without the map nothing can be refused, and a service that did not answer would make the
    // MTA defer every recipient: each request of the connection gets DUNNO (the map is empty).
    if (map_read(options.map_path.c_str(), &map, &error) != 0)
        lmtp_log(options, "", "", 0,
                 "policy: recipient map unavailable: " + error + "; every request DUNNO");
    for (;;) {
        policy_request request;
        bool begun = false;
        request_end end = read_request(&io, &request, &begun);
        if (end == request_end::input_ended && !begun)
            return flush_actions(&io);
        if (end == request_end::too_large) {
            lmtp_log(options, "", "", 0,
                     "policy: request beyond " + std::to_string(POLICY_MAX_ATTRIBUTES) +
                         " attributes or " + std::to_string(POLICY_MAX_REQUEST) +
                         " bytes; connection closed");
            flush_actions(&io);
            return -1;
        }
        if (end != request_end::complete) {
            if (begun && !io.timed_out)
                lmtp_log(options, "", "", 0, "policy: connection ended inside a request");
            if (io.timed_out)
                lmtp_log(options, "", "", 0, "policy: timeout exceeded; connection closed");
            flush_actions(&io);
            return -1;
        }
        if (request.malformed)
            lmtp_log(options, request.recipient, "", 0,
                     "policy: malformed request (a line without name=value); DUNNO");
        io.out += "action=" + action_for(options, map, request) + "\n\n";
    }
}
