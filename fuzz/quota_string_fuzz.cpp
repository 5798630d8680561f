// Fuzz target: the quota string. quota_parse must never crash and must agree with a plain
// reading of the rules (digits read whole into 64 bits, S or C right after them, anything else
// and any number beyond 64 bits dropped); limits written back in the file's form must parse to
// the same limits.
#include "quota/quota.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The rules as they read: every run of digits is a number, unusable when it exceeds the signed
// 64-bit range (leading zeros aside, more than 19 digits, or 19 that compare above the largest
// value); the letter after it decides which limit takes it; a later number for the same letter
// replaces an earlier.
quota_pair reference_parse(const std::string &text)
{
    const std::string LARGEST = "9223372036854775807";
    quota_pair pair;
    for (size_t i = 0; i < text.size();) {
        if (text[i] < '0' || text[i] > '9') {
            ++i;
            continue;
        }
        size_t start = i;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        }
        std::string digits = text.substr(start, i - start);
        digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
        bool fits = digits.size() < LARGEST.size() ||
                    (digits.size() == LARGEST.size() && digits <= LARGEST);
        int64_t value = fits && !digits.empty() ? std::stoll(digits) : 0;
        if (fits && i < text.size() && text[i] == 'S')
            pair.msg_bytes = value;
        else if (fits && i < text.size() && text[i] == 'C')
            pair.msg_count = value;
    }
    return pair;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.substr(0, text.find('\0')); // a command-line argument holds no NUL
    quota_pair got;
    quota_parse(text.c_str(), &got);
    quota_pair want = reference_parse(text);
    if (got.msg_bytes != want.msg_bytes || got.msg_count != want.msg_count)
        std::abort();

    // The limits line as the rebuild writes it reads back as the same limits.
    std::string line;
    if (got.msg_bytes > 0)
        line += std::to_string(got.msg_bytes) + "S";
    if (got.msg_count > 0)
        line += (line.empty() ? "" : ",") + std::to_string(got.msg_count) + "C";
    quota_pair again;
    quota_parse(line.c_str(), &again);
    if (again.msg_bytes != (got.msg_bytes > 0 ? got.msg_bytes : 0) ||
        again.msg_count != (got.msg_count > 0 ? got.msg_count : 0))
        std::abort();
    return 0;
}
