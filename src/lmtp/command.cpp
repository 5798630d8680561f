// The command parser: a plain function over bytes, with no descriptors, so that the session and
// the fuzz target drive it alike.
#include "lmtp/lmtp.h"

#include <cstring>

namespace {

bool same_word(std::string_view a, const char *b)
{
    size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        char c = a[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c != b[i])
            return false;
    }
    return true;
}

bool starts_with_word(std::string_view text, const char *word)
{
    return text.size() >= std::strlen(word) && same_word(text.substr(0, std::strlen(word)), word);
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// A byte that may not stand in an address: it would break the header lines built from it.
bool bad_address_byte(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f || c == '<' || c == '>';
}

// Decimal digits only, below 2^62. Returns 0, or -1.
int parse_size(std::string_view text, int64_t *size)
{
    if (text.empty() || text.size() > 18)
        return -1;
    int64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return -1;
        n = n * 10 + (c - '0');
    }
    *size = n;
    return 0;
}

// Parses "FROM:<path> params" or "TO:<path> params" after the verb.
void parse_path(std::string_view rest, const char *keyword, lmtp_command *cmd)
{
    rest = trim(rest);
    if (!starts_with_word(rest, keyword))
        return;
    rest = trim(rest.substr(std::strlen(keyword)));
    if (rest.empty() || rest[0] != '<')
        return;
    size_t close = rest.find('>');
    if (close == std::string_view::npos)
        return;
    std::string_view path = rest.substr(1, close - 1);
    // A source route ("@a,@b:user@domain") is dropped: only the mailbox counts.
    if (!path.empty() && path[0] == '@') {
        size_t colon = path.find(':');
        if (colon == std::string_view::npos)
            return;
        path.remove_prefix(colon + 1);
    }
    for (char c : path)
        if (bad_address_byte(c))
            return;
    cmd->address.assign(path);
    std::string_view params = rest.substr(close + 1);
    if (!params.empty() && params[0] != ' ')
        return;
    while (!(params = trim(params)).empty()) {
        size_t end = params.find(' ');
        std::string_view param = params.substr(0, end);
        params = end == std::string_view::npos ? std::string_view() : params.substr(end);
        if (cmd->verb == lmtp_verb::mail && starts_with_word(param, "SIZE=")) {
            if (parse_size(param.substr(5), &cmd->size) != 0)
                return;
        } else if (cmd->verb == lmtp_verb::mail && starts_with_word(param, "BODY=")) {
            std::string_view body = param.substr(5);
            if (!same_word(body, "7BIT") && !same_word(body, "8BITMIME"))
                return;
        } else {
            cmd->bad_parameter = true;
        }
    }
    cmd->syntax_ok = true;
}

} // namespace

lmtp_command lmtp_parse_command(std::string_view line)
{
    lmtp_command cmd;
    size_t space = line.find(' ');
    std::string_view verb = line.substr(0, space);
    std::string_view rest =
        space == std::string_view::npos ? std::string_view() : line.substr(space);
    struct {
        const char *word;
        lmtp_verb verb;
    } const verbs[] = {{"LHLO", lmtp_verb::lhlo}, {"HELO", lmtp_verb::helo},
                       {"EHLO", lmtp_verb::helo}, {"MAIL", lmtp_verb::mail},
                       {"RCPT", lmtp_verb::rcpt}, {"DATA", lmtp_verb::data},
                       {"RSET", lmtp_verb::rset}, {"NOOP", lmtp_verb::noop},
                       {"QUIT", lmtp_verb::quit}, {"VRFY", lmtp_verb::vrfy}};
    for (const auto &v : verbs)
        if (same_word(verb, v.word))
            cmd.verb = v.verb;
    rest = trim(rest);
    switch (cmd.verb) {
    case lmtp_verb::lhlo:
    case lmtp_verb::vrfy:
        cmd.address.assign(rest);
        cmd.syntax_ok = !rest.empty();
        break;
    case lmtp_verb::mail:
        parse_path(rest, "FROM:", &cmd);
        break;
    case lmtp_verb::rcpt:
        parse_path(rest, "TO:", &cmd);
        cmd.syntax_ok = cmd.syntax_ok && !cmd.address.empty();
        break;
    case lmtp_verb::noop:
    case lmtp_verb::helo:
    case lmtp_verb::unknown:
        cmd.syntax_ok = true;
        break;
    default:
        cmd.syntax_ok = rest.empty();
        break;
    }
    return cmd;
}
