// Fuzz target: the reading of maildirsize. The input becomes the file of a scratch maildir;
// quota_open must never crash and must agree with a plain reading of the format (limits from the
// first line, usage summed in 32-bit arithmetic, the 5120-byte bound), and an evaluation that may
// rebuild the file must leave it in the written form.
#include "quota/quota.h"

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

// An optional "-" and at least one digit at line[*i]; the value wraps in 32 bits.
bool number(const std::string &line, size_t *i, uint32_t *value)
{
    bool negative = *i < line.size() && line[*i] == '-';
    if (negative)
        ++*i;
    if (*i >= line.size() || !digit(line[*i]))
        return false;
    uint32_t v = 0;
    for (; *i < line.size() && digit(line[*i]); ++*i)
        v = v * 10u + static_cast<uint32_t>(line[*i] - '0');
    *value = negative ? 0u - v : v;
    return true;
}

// The format as it reads, for a file below the bound: what its usage lines add up to.
void reference_usage(const std::string &text, uint32_t *size, uint32_t *count, int32_t *lines)
{
    *size = *count = 0;
    *lines = 0;
    size_t start = text.find('\n');
    if (start == std::string::npos)
        return;
    for (++start; start < text.size();) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? end : end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        ++*lines;
        size_t i = 0;
        uint32_t a, b;
        while (i < line.size() && blank(line[i]))
            ++i;
        if (!number(line, &i, &a) || i >= line.size())
            continue;
        while (i < line.size() && blank(line[i]))
            ++i;
        if (!number(line, &i, &b))
            continue;
        *size += a;
        *count += b;
    }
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
    for (size_t i = first + 1; i < text.size(); i += 26)
        if (i + 26 > text.size() || text[i + 25] != '\n' || text[i + 12] != ' ')
            std::abort();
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
        uint32_t want_size, want_count;
        int32_t want_lines;
        reference_usage(text, &want_size, &want_count, &want_lines);
        if (h.usage.msg_bytes != static_cast<int32_t>(want_size) ||
            h.usage.msg_count != static_cast<int32_t>(want_count) || h.usage_lines != want_lines)
            std::abort();
        bool negative = h.usage.msg_bytes < 0 || h.usage.msg_count < 0;
        if (h.recalc_needed != (negative ? 1 : 0))
            std::abort();
    }
    if (first.find('\0') == std::string::npos) { // the limits line is read as a C text
        quota_pair want;
        quota_parse(first.c_str(), &want);
        if (h.limits.msg_bytes != want.msg_bytes || h.limits.msg_count != want.msg_count)
            std::abort();
    }

    // An evaluation of a change taken from the input; a rebuild (of an empty maildir) may run.
    int32_t change = size >= 4 ? static_cast<int32_t>(data[0] | data[1] << 8 | data[2] << 16 |
                                                      static_cast<uint32_t>(data[3]) << 24)
                               : 0;
    int32_t percent = -1;
    int r = quota_evaluate(&h, change, size & 1 ? 1 : -1, &percent);
    if ((r != 0 && r != -1) || percent > 100)
        std::abort();
    quota_close(&h);
    if (read_back(path) != text) // rewritten by a rebuild: in the written form
        check_written_form(path);
    return 0;
}
