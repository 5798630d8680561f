// The DATA decoder on its own: each case is fed whole, byte by byte, and cut at every pair of
// places, and must give the same message, find the end at the same byte and use nothing after it.
#include "lmtp/lmtp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct decode_case {
    const char *what;
    std::string sent;    // the bytes after DATA
    std::string message; // what the decoder makes of them
    bool done;           // the end of the data is among them
    std::string left;    // bytes after the end, not to be taken: they belong to the next command
};

// A string literal whole, NUL bytes included.
template <size_t N> std::string bytes(const char (&text)[N])
{
    return std::string(text, N - 1);
}

const std::vector<decode_case> &cases()
{
    static const std::vector<decode_case> table = {
        {"empty message", ".\r\n", "", true, ""},
        {"CRLF lines become LF lines", "a\r\nb\r\n.\r\n", "a\nb\n", true, ""},
        {"leading dots are unstuffed", "..x\r\n...\r\n. \r\n.\r\n", ".x\n..\n \n", true, ""},
        {"bytes after the end are left", "a\r\n.\r\n", "a\n", true, "QUIT\r\n"},
        {"bare CR is kept", "a\rb\r\r\n.\r\n", "a\rb\r\n", true, ""},
        {"NUL and 8-bit are kept", bytes("n\0\xe9\xff\r\n.\r\n"), bytes("n\0\xe9\xff\n"), true, ""},
        {"unfinished: a final CR is held back", "a\r\nb\r", "a\nb", false, ""},
        {"unfinished: a leading dot is dropped", "a\r\n.", "a\n", false, ""},
        // A line begins only after CRLF: a bare LF is a byte of its line, so neither a dot after
        // it is unstuffed nor a dot line after it ends the data.
        {"LF . LF", "x\n.\ny\r\n.\r\n", "x\n.\ny\n", true, ""},
        {"LF . CRLF", "x\n.\r\ny\r\n.\r\n", "x\n.\ny\n", true, ""},
        {"LF .. CRLF keeps both dots", "x\n..\r\n.\r\n", "x\n..\n", true, ""},
        {"CRLF . LF", "x\r\n.\ny\r\n.\r\n", "x\n\ny\n", true, ""},
        {"CR . CRLF", "x\r.\r\ny\r\n.\r\n", "x\r.\ny\n", true, ""},
        {"CRLF . CR", "x\r\n.\ry\r\n.\r\n", "x\n\ry\n", true, ""},
        {"CR . CR", "x\r.\ry\r\n.\r\n", "x\r.\ry\n", true, ""},
        {"CRLF . CR CRLF", "x\r\n.\r\r\ny\r\n.\r\n", "x\n\r\ny\n", true, ""},
        {"CRLF NUL . CRLF", bytes("x\r\n\0.\r\ny\r\n.\r\n"), bytes("x\n\0.\ny\n"), true, ""},
        {"CRLF . space CRLF", "x\r\n. \r\ny\r\n.\r\n", "x\n \ny\n", true, ""},
    };
    return table;
}

// Feeds sent to a fresh decoder in the pieces that cuts mark (ascending offsets), as the session
// does: a piece is offered until the decoder stops taking it.
void feed(const decode_case &c, const std::vector<size_t> &cuts, const std::string &how)
{
    std::string sent = c.sent + c.left;
    data_decoder decoder;
    std::string out;
    size_t used = 0, from = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(sent.size());
    for (size_t end : ends) {
        if (decoder.done)
            break;
        size_t took = data_decode(&decoder, sent.data() + from, end - from, &out);
        ASSERT_TRUE(took == end - from || decoder.done) << how;
        used += took;
        from = end;
    }
    EXPECT_EQ(out, c.message) << how;
    EXPECT_EQ(decoder.done, c.done) << how;
    EXPECT_EQ(used, c.sent.size()) << how;
    EXPECT_EQ(decoder.length, static_cast<int64_t>(out.size())) << how;
}

} // namespace

TEST(data_decoder, gives_the_same_message_however_the_bytes_are_split)
{
    for (const decode_case &c : cases()) {
        SCOPED_TRACE(c.what);
        size_t n = c.sent.size() + c.left.size();
        feed(c, {}, "whole");
        std::vector<size_t> each;
        for (size_t i = 1; i < n; ++i)
            each.push_back(i);
        feed(c, each, "byte by byte");
        for (size_t i = 0; i <= n; ++i)
            for (size_t j = i; j <= n; ++j)
                feed(c, {i, j}, "cut at " + std::to_string(i) + " and " + std::to_string(j));
    }
}
