// Fuzz target: the file-name rules (trash folder, trashed flag, ",S=" size tag) and the
// number-to-text helpers that build names. Each must never crash and must agree with a plain
// reading of its rule; the helpers must agree with the C library's formatting.
#include "maildir/maildir.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool trash(const std::string &s)
{
    return s == ".Trash" || s == ".Trash/";
}

int reference_counted_folder(const std::string &path)
{
    if (trash(path))
        return 0;
    for (size_t i = 0; i < path.size(); ++i)
        if (path[i] == '/' && trash(path.substr(i + 1)))
            return 0;
    return 1;
}

std::string last_component(const std::string &name)
{
    size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

int reference_counted_message(const std::string &name)
{
    std::string rest = last_component(name);
    size_t info = rest.find(":2,");
    if (info == std::string::npos)
        return 1;
    for (size_t i = info + 3; i < rest.size() && rest[i] >= 'A' && rest[i] <= 'Z'; ++i)
        if (rest[i] == 'T')
            return 0;
    return 1;
}

// The last ",S=" before the info part of the last component; digits without bound, a value
// beyond the signed 64-bit size taken as its largest value.
int reference_size(const std::string &name, int64_t *size)
{
    std::string region = last_component(name);
    region = region.substr(0, region.find(':'));
    size_t tag = region.rfind(",S=");
    if (tag == std::string::npos)
        return -1;
    // Leading zeros aside, more than 19 digits, or 19 that compare above the largest value, lie
    // beyond the range.
    std::string digits;
    for (size_t i = tag + 3; i < region.size() && region[i] >= '0' && region[i] <= '9'; ++i)
        digits += region[i];
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    const std::string LARGEST = "9223372036854775807";
    bool fits =
        digits.size() < LARGEST.size() || (digits.size() == LARGEST.size() && digits <= LARGEST);
    *size = !fits ? INT64_MAX : digits.empty() ? 0 : std::stoll(digits);
    return 0;
}

void check_formats(const uint8_t *data, size_t size)
{
    uint64_t v = 0;
    std::memcpy(&v, data, size < sizeof v ? size : sizeof v);
    char got[32], want[32];
    format_long(static_cast<int64_t>(v), got);
    std::snprintf(want, sizeof want, "%" PRId64, static_cast<int64_t>(v));
    if (std::strcmp(got, want) != 0)
        std::abort();
    format_ulong(v, got);
    std::snprintf(want, sizeof want, "%" PRIu64, v);
    if (std::strcmp(got, want) != 0)
        std::abort();
    format_hex64(v, got);
    std::snprintf(want, sizeof want, "%016" PRIX64, v);
    if (std::strcmp(got, want) != 0)
        std::abort();
    format_hex32(static_cast<uint32_t>(v >> 7), got);
    std::snprintf(want, sizeof want, "%08" PRIX32, static_cast<uint32_t>(v >> 7));
    if (std::strcmp(got, want) != 0)
        std::abort();
    format_time(static_cast<int64_t>(v >> 1), got);
    std::snprintf(want, sizeof want, "%" PRId64, static_cast<int64_t>(v >> 1));
    if (std::strcmp(got, want) != 0)
        std::abort();
    format_pid(static_cast<pid_t>((v >> 3) & 0x7fffffff), got);
    std::snprintf(want, sizeof want, "%d", static_cast<int>((v >> 3) & 0x7fffffff));
    if (std::strcmp(got, want) != 0)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string name(reinterpret_cast<const char *>(data), size);
    name = name.substr(0, name.find('\0')); // names and paths hold no NUL
    if (is_counted_folder(name.c_str()) != reference_counted_folder(name))
        std::abort();
    if (is_counted_message(name.c_str()) != reference_counted_message(name))
        std::abort();
    int64_t got = -7, want = -7;
    int r = size_from_filename(name.c_str(), &got);
    if (r != reference_size(name, &want) || got != want || (r == 0 && got < 0))
        std::abort();
    check_formats(data, size);
    return 0;
}
