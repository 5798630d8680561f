// The check of a warning template for an administrator: can it be read, and does it go on with
// the header section of a message (From: and Subject: included) after the two lines the warning
// puts before it. Sending the warning is warning.cpp's.
#include "warning/warning.h"

#include "maildir/maildir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

// 1 when line, a header field, has the name name (compared without regard to case).
int field_is(const std::string &line, const char *name)
{
    size_t i = 0;
    for (; name[i] != '\0'; ++i) {
        if (i >= line.size())
            return 0;
        char c = line[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != name[i])
            return 0;
    }
    return i < line.size() && line[i] == ':';
}

// 1 when line is a header field: a name of printable characters other than the colon, then ':'.
int is_field(const std::string &line)
{
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string::npos)
        return 0;
    for (size_t i = 0; i < colon; ++i) {
        if (line[i] <= ' ' || line[i] > '~')
            return 0;
    }
    return 1;
}

// Reads the header section of text: field lines and their continuations up to an empty line.
void read_headers(const std::string &text, warning_template_check *check)
{
    size_t at = 0;
    int fields = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            return; // the header section never ends within what was read
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        at = end + 1;
        if (line.empty()) {
            check->has_headers = fields > 0;
            return;
        }
        if (line[0] == ' ' || line[0] == '\t') {
            if (fields == 0)
                return; // a continuation with no field before it
            continue;
        }
        if (!is_field(line))
            return;
        ++fields;
        check->has_from |= field_is(line, "from");
        check->has_subject |= field_is(line, "subject");
    }
}

} // namespace

int check_warning_template(const char *path, warning_template_check *check)
{
    *check = warning_template_check{};
    owned_fd fd(open(path, O_RDONLY | O_NONBLOCK));
    struct stat st;
    if (fd.fd < 0 || fstat(fd.fd, &st) != 0) {
        check->error = errno;
        return -1;
    }
    check->size = static_cast<int64_t>(st.st_size);
    std::string text(WARNING_TEMPLATE_HEADER_LIMIT, '\0');
    size_t used = 0;
    while (used < text.size()) {
        ssize_t got = read(fd.fd, &text[used], text.size() - used);
        if (got < 0) {
            check->error = errno;
            return -1;
        }
        if (got == 0)
            break;
        used += static_cast<size_t>(got);
    }
    text.resize(used);
    read_headers(text, check);
    return 0;
}
