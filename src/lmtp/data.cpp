// The DATA decoder: turns the bytes of DATA as they arrive, in chunks split anywhere, into the
// message. A line begins only after CRLF, so a bare LF can neither end the data nor make the
// next dot a leading one: what follows it is stored as it came.
#include "lmtp/lmtp.h"

#include <cstring>

namespace {

// Where the decoder stands: at the start of a line (after CRLF, or the first byte); after the
// leading dot of a line; inside a line; inside a line after a CR that is held back until the
// next byte says whether it ends the line; after a leading dot and a CR.
enum : int { LINE_START = 0, AFTER_DOT, IN_LINE, IN_LINE_CR, DOT_CR };

// A byte inside a line: a CR is held back, everything else (a bare LF included) is kept.
void in_line(data_decoder *d, char c, std::string *out)
{
    if (c == '\r') {
        d->state = IN_LINE_CR;
        return;
    }
    out->push_back(c);
    d->state = IN_LINE;
}

void step(data_decoder *d, char c, std::string *out)
{
    switch (d->state) {
    case LINE_START:
        if (c == '.')
            d->state = AFTER_DOT;
        else
            in_line(d, c, out);
        return;
    case AFTER_DOT: // the leading dot is dropped; a CR may begin the end of the data
        if (c == '\r')
            d->state = DOT_CR;
        else
            in_line(d, c, out);
        return;
    case DOT_CR:
        if (c == '\n') {
            d->done = true;
            return;
        }
        // "." CR and more: the dot is gone (stuffed), the CR stays a byte of the line.
        out->push_back('\r');
        in_line(d, c, out);
        return;
    case IN_LINE_CR:
        if (c == '\n') {
            out->push_back('\n');
            d->state = LINE_START;
            return;
        }
        out->push_back('\r');
        in_line(d, c, out);
        return;
    default:
        in_line(d, c, out);
        return;
    }
}

} // namespace

size_t data_decode(data_decoder *d, const char *in, size_t n, std::string *out)
{
    size_t before = out->size();
    size_t i = 0;
    while (i < n && !d->done) {
        // Inside a line every byte up to the next CR is kept as it came: taken as one run, so
        // that a big message costs a search and a copy instead of a step per byte.
        if (d->state == IN_LINE) {
            const void *cr = std::memchr(in + i, '\r', n - i);
            size_t end = cr ? static_cast<size_t>(static_cast<const char *>(cr) - in) : n;
            if (end > i) {
                out->append(in + i, end - i);
                i = end;
            }
            // A CRLF seen with the byte after it, when that byte is no dot, ends the line and
            // begins one that goes on as a line does: it stays inside a line after the LF.
            if (n - i >= 3 && in[i] == '\r' && in[i + 1] == '\n' && in[i + 2] != '.') {
                out->push_back('\n');
                i += 2;
                continue;
            }
            if (i == n)
                break;
        }
        step(d, in[i++], out);
    }
    d->length += static_cast<int64_t>(out->size() - before);
    return i;
}
