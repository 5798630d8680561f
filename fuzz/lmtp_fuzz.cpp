// Fuzz target: the LMTP command parser and the DATA decoder. What follows the verb of every line
// of the input is parsed in every syntax, and an accepted MAIL or RCPT path must hold no byte
// that would break a header line; the whole input is decoded as DATA in chunks whose sizes come
// from its first byte, and must give what a plain line-by-line reading of the rules gives, wherever
// the chunks split it.
#include "lmtp/lmtp.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// The rules read line by line, a line ending only with CRLF: a line holding "." and CRLF ends
// the data; any other line loses a leading dot and has its CRLF turned into LF, every other byte
// (a bare LF included) kept; the last, unfinished line keeps its bytes but a final CR, which may
// yet begin a CRLF. Returns the bytes used; *done when the end was found.
size_t reference_decode(std::string_view in, std::string *out, bool *done)
{
    *done = false;
    size_t pos = 0;
    while (pos < in.size()) {
        size_t end = in.find("\r\n", pos);
        bool complete = end != std::string_view::npos;
        std::string_view line = in.substr(pos, complete ? end + 2 - pos : std::string_view::npos);
        if (line == ".\r\n") {
            *done = true;
            return end + 2;
        }
        if (!line.empty() && line[0] == '.')
            line.remove_prefix(1);
        if (complete) {
            out->append(line.substr(0, line.size() - 2)).push_back('\n');
        } else if (!line.empty() && line.back() == '\r') {
            out->append(line.substr(0, line.size() - 1));
        } else {
            out->append(line);
        }
        if (!complete)
            return in.size();
        pos = end + 2;
    }
    return in.size();
}

void check_commands(std::string_view in)
{
    size_t pos = 0;
    while (pos <= in.size()) {
        size_t nl = in.find('\n', pos);
        std::string_view line = in.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
        std::string_view rest;
        lmtp_split_verb(line, &rest);
        for (lmtp_syntax syntax : {lmtp_syntax::anything, lmtp_syntax::nothing, lmtp_syntax::text,
                                   lmtp_syntax::mail_from, lmtp_syntax::rcpt_to}) {
            lmtp_command cmd = lmtp_parse_arguments(syntax, rest);
            bool path = syntax == lmtp_syntax::mail_from || syntax == lmtp_syntax::rcpt_to;
            if (path && cmd.syntax_ok) {
                for (char c : cmd.address) {
                    unsigned char u = static_cast<unsigned char>(c);
                    if (u < 0x20 || u == 0x7f || c == '<' || c == '>')
                        std::abort();
                }
                if (syntax == lmtp_syntax::rcpt_to && cmd.address.empty())
                    std::abort();
            }
            if (cmd.size < -1 || (syntax != lmtp_syntax::mail_from && cmd.size != -1))
                std::abort();
        }
        if (nl == std::string_view::npos)
            break;
        pos = nl + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    size_t chunk = data[0] % 17 + 1;
    std::string_view in(reinterpret_cast<const char *>(data) + 1, size - 1);
    check_commands(in);

    std::string want;
    bool want_done = false;
    size_t want_used = reference_decode(in, &want, &want_done);

    data_decoder decoder;
    std::string got;
    size_t used = 0;
    while (used < in.size() && !decoder.done) {
        size_t n = std::min(chunk, in.size() - used);
        size_t took = data_decode(&decoder, in.data() + used, n, &got);
        if (took > n || (took < n && !decoder.done))
            std::abort();
        used += took;
    }
    if (got != want || decoder.done != want_done || used != want_used ||
        decoder.length != static_cast<int64_t>(got.size()))
        std::abort();
    return 0;
}
