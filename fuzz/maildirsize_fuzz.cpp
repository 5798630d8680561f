// Fuzz target: the reading of maildirsize. The input becomes the file of a scratch maildir;
// quota_open must never crash and must agree with a plain reading of the format (limits from the
// first line, usage summed in 64 bits, a number or sum beyond them asking for a rebuild, the
// 5120-byte bound), and an evaluation that may rebuild the file must leave it in the written form.
#include "quota/quota.h"
#include "quota/quota_seams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string scratch; // a maildir of its own, removed at exit

void remove_scratch()
{
    for (const char *name : {"/maildirsize", "/new", "/cur", "/tmp", ""}) {
        std::string path = scratch + name;
        if (rmdir(path.c_str()) != 0)
            unlink(path.c_str());
    }
}

bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}
bool digit(char c)
{
    return c >= '0' && c <= '9';
}

// An optional "-" and at least one digit at line[*i]. The value is read in 128 bits (at most 40
// digits of it matter for the range test); *fits tells whether it lies in the signed 64-bit range.
bool number(const std::string &line, size_t *i, int64_t *value, bool *fits)
{
    bool negative = *i < line.size() && line[*i] == '-';
    if (negative)
        ++*i;
    if (*i >= line.size() || !digit(line[*i]))
        return false;
    __extension__ using wide = __int128;
    const wide LIMIT = static_cast<wide>(INT64_MAX) + 1;
    wide v = 0;
    for (; *i < line.size() && digit(line[*i]); ++*i)
        if (v <= LIMIT)
            v = v * 10 + (line[*i] - '0');
    if (negative)
        v = -v;
    *fits = v >= INT64_MIN && v <= INT64_MAX;
    *value = *fits ? static_cast<int64_t>(v) : 0;
    return true;
}

// The format as it reads, for a file below the bound: what its usage lines add up to, and whether
// every number and every partial sum stayed within 64 bits.
void reference_usage(const std::string &text, int64_t *size, int64_t *count, int32_t *lines,
                     bool *sound)
{
    __extension__ using wide = __int128;
    wide size_sum = 0, count_sum = 0;
    *sound = true;
    *lines = 0;
    size_t start = text.find('\n');
    for (start = start == std::string::npos ? text.size() : start + 1; start < text.size();) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? end : end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        ++*lines;
        if (line.find('\0') != std::string::npos)
            *sound = false; // a NUL is an append torn by a crash: the file is rebuilt
        size_t i = 0;
        int64_t a = 0, b = 0;
        bool a_fits = true, b_fits = true;
        while (i < line.size() && blank(line[i]))
            ++i;
        if (!number(line, &i, &a, &a_fits))
            continue;
        if (!a_fits) {
            *sound = false;
            continue;
        }
        if (i >= line.size())
            continue;
        while (i < line.size() && blank(line[i]))
            ++i;
        if (!number(line, &i, &b, &b_fits))
            continue;
        if (!b_fits) {
            *sound = false;
            continue;
        }
        size_sum += a;
        count_sum += b;
        auto in_range = [](wide v) { return v >= INT64_MIN && v <= INT64_MAX; };
        if (!in_range(size_sum) || !in_range(count_sum))
            *sound = false;
    }
    // Sums that left the range are held at its ends; only soundness is compared for them.
    *size = size_sum > INT64_MAX   ? INT64_MAX
            : size_sum < INT64_MIN ? INT64_MIN
                                   : static_cast<int64_t>(size_sum);
    *count = count_sum > INT64_MAX   ? INT64_MAX
             : count_sum < INT64_MIN ? INT64_MIN
                                     : static_cast<int64_t>(count_sum);
}

std::string read_back(const std::string &path)
{
    std::string text;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return text;
    char buf[8192];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

void check_written_form(const std::string &path)
{
    const std::string text = read_back(path);
    size_t first = text.find('\n');
    if (first == std::string::npos) // a rebuilt file always holds a limits and a usage line
        std::abort();
    // Each usage line: two numbers right-aligned in at least 12 characters, one space between.
    for (size_t i = first + 1; i < text.size();) {
        size_t end = text.find('\n', i);
        if (end == std::string::npos)
            std::abort();
        std::string line = text.substr(i, end - i);
        size_t gap = line.find(' ', line.find_first_not_of(' '));
        if (line.size() < 25 || gap == std::string::npos || gap < 12 || line.size() - gap - 1 < 12)
            std::abort();
        i = end + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/maildirsize-fuzz.XXXXXX";
    if (!mkdtemp(templ.data()))
        std::abort();
    scratch = templ;
    for (const char *sub : {"/cur", "/new", "/tmp"})
        mkdir((scratch + sub).c_str(), 0700);
    std::atexit(remove_scratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string path = scratch + "/maildirsize";
    const std::string text(reinterpret_cast<const char *>(data), size);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        std::abort();
    close(fd);

    quota_handle h;
    if (quota_open(&h, scratch.c_str()) != 0 || h.descriptor.fd < 0)
        std::abort();
    std::string first = text.substr(0, text.find('\n'));
    if (text.size() >= MAILDIRSIZE_READ_LIMIT) {
        if (h.usage.msg_bytes != 0 || h.usage.msg_count != 0 || h.usage_lines != 0 ||
            h.recalc_needed != 1)
            std::abort();
        first = text.substr(0, MAILDIRSIZE_READ_LIMIT - 1);
        first = first.substr(0, first.find('\n'));
    } else {
        int64_t want_size, want_count;
        int32_t want_lines;
        bool sound;
        reference_usage(text, &want_size, &want_count, &want_lines, &sound);
        if (h.usage_lines != want_lines)
            std::abort();
        if (sound && (h.usage.msg_bytes != want_size || h.usage.msg_count != want_count))
            std::abort();
        bool negative = want_size < 0 || want_count < 0;
        if (h.recalc_needed != (!sound || negative ? 1 : 0))
            std::abort();
    }
    if (first.find('\0') == std::string::npos) { // the limits line is read as a C text
        quota_pair want;
        quota_parse(first.c_str(), &want);
        if (h.limits.msg_bytes != want.msg_bytes || h.limits.msg_count != want.msg_count)
            std::abort();
    }

    // An evaluation of a change taken from the input; a rebuild (of an empty maildir) may run.
    uint64_t bits = 0;
    for (size_t i = 0; i < size && i < 8; ++i)
        bits |= static_cast<uint64_t>(data[i]) << (8 * i);
    auto change = static_cast<int64_t>(bits);
    int32_t percent = -1;
    int r = quota_evaluate(&h, change, size & 1 ? 1 : -1, &percent);
    if ((r != 0 && r != -1) || percent > 100)
        std::abort();
    quota_close(&h);
    if (read_back(path) != text) // rewritten by a rebuild: in the written form
        check_written_form(path);
    return 0;
}
