// The command parser: plain functions over bytes, with no descriptors, so that the session and
// the fuzz target drive them alike. Which verb has which syntax is the session's table.
#include "lmtp/lmtp.h"

#include <cstring>

namespace {

// Only a is folded, and only for ASCII letters, so b must be written in upper case: a lower-case
// letter in b would never match.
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
    // Where char is signed, bytes from 0x80 up are negative and would fall under the 0x20 test;
    // the cast lets 8-bit addresses through.
    unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f || c == '<' || c == '>';
}

} // namespace

int lmtp_parse_size(std::string_view text, int64_t *size)
{
    // Eighteen nines still fit an int64_t, so the loop below needs no overflow check.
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

namespace {

// Parses "FROM:<path> params" or "TO:<path> params" after the verb; with_parameters: SIZE= and
// BODY= are known (MAIL).
void parse_path(std::string_view rest, const char *keyword, bool with_parameters, lmtp_command *cmd)
{
    rest = trim(rest);
    if (!starts_with_word(rest, keyword))
        return;
    // Blanks between the keyword and the path are accepted: "from: <a@b>" parses like
    // "FROM:<a@b>".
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
    // The address is stored before the parameters are checked, so it can be filled while syntax_ok
    // stays false; syntax_ok has to be looked at first.
    cmd->address.assign(path);
    std::string_view params = rest.substr(close + 1);
    if (!params.empty() && params[0] != ' ')
        return;
    // Each round takes one parameter. For "SIZE=10 BODY=7BIT" end is 7, param is "SIZE=10" and "
    // BODY=7BIT" remains, whose leading blank the next trim removes.
    while (!(params = trim(params)).empty()) {
        size_t end = params.find(' ');
        std::string_view param = params.substr(0, end);
        // The last parameter has no space after it, and substr(npos) would throw, so the remainder
        // is set empty by hand.
        params = end == std::string_view::npos ? std::string_view() : params.substr(end);
        if (with_parameters && starts_with_word(param, "SIZE=")) {
            if (lmtp_parse_size(param.substr(5), &cmd->size) != 0)
                return;
        } else if (with_parameters && starts_with_word(param, "BODY=")) {
            std::string_view body = param.substr(5);
            if (!same_word(body, "7BIT") && !same_word(body, "8BITMIME"))
                return;
        } else {
            // An unknown parameter does not end the parse: syntax_ok still becomes true, which
            // keeps this case apart from malformed arguments. For RCPT every parameter lands here.
            cmd->bad_parameter = true;
        }
    }
    cmd->syntax_ok = true;
}

} // namespace

std::string_view lmtp_split_verb(std::string_view line, std::string_view *rest)
{
    // Both results are views into line and live no longer than its bytes. *rest keeps its leading
    // space, which lmtp_parse_arguments trims.
    size_t space = line.find(' ');
    *rest = space == std::string_view::npos ? std::string_view() : line.substr(space);
    return line.substr(0, space);
}

bool lmtp_is_verb(std::string_view word, const char *verb)
{
    return same_word(word, verb);
}

lmtp_command lmtp_parse_arguments(lmtp_syntax syntax, std::string_view rest)
{
    lmtp_command cmd;
    rest = trim(rest);
    switch (syntax) {
    case lmtp_syntax::anything:
        cmd.syntax_ok = true;
        break;
    case lmtp_syntax::nothing:
        cmd.syntax_ok = rest.empty();
        break;
    case lmtp_syntax::text:
        cmd.address.assign(rest);
        cmd.syntax_ok = !rest.empty();
        break;
    case lmtp_syntax::mail_from:
        parse_path(rest, "FROM:", true, &cmd);
        break;
    case lmtp_syntax::rcpt_to:
        parse_path(rest, "TO:", false, &cmd);
        // parse_path accepts "<>", the null sender of bounces in MAIL; a recipient needs a
        // mailbox, so "TO:<>" is turned down here.
        cmd.syntax_ok = cmd.syntax_ok && !cmd.address.empty();
        break;
    }
    return cmd;
}
