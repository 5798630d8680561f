// Rules that read meaning out of names without touching the file system: the trash folder,
// the trashed flag of a message, and the ",S=" size tag, read and written.
#include "maildir/maildir.h"

#include <cstring>
#include <string>

namespace {

bool is_trash_name(const char *s)
{
    return std::strcmp(s, ".Trash") == 0 || std::strcmp(s, ".Trash/") == 0;
}

const char *last_component(const char *name)
{
    const char *slash = std::strrchr(name, '/');
    return slash ? slash + 1 : name;
}

} // namespace

bool is_counted_folder(const char *path)
{
    if (is_trash_name(path))
        return false;
    for (const char *p = std::strchr(path, '/'); p; p = std::strchr(p + 1, '/'))
        if (is_trash_name(p + 1))
            return false;
    return true;
}

bool is_counted_message(const char *name)
{
    // A rebuild asks this of every name in the maildir: the C library's string search is
    // several times faster than a loop over the characters.
    const char *p = std::strstr(last_component(name), ":2,");
    if (!p)
        return true;
    for (p += 3; *p >= 'A' && *p <= 'Z'; ++p)
        if (*p == 'T')
            return false;
    return true;
}

int size_from_filename(const char *name, int64_t *size_out)
{
    const char *start = last_component(name);
    const char *end = std::strchr(start, ':');
    if (!end)
        end = start + std::strlen(start);
    // Search backwards from the end of the region for the last ",S=" before the info part.
    const char *tag = nullptr;
    for (const char *p = end; p > start;) {
        --p;
        if (p[0] == ',' && p[1] == 'S' && p[2] == '=') {
            tag = p;
            break;
        }
    }
    if (!tag)
        return -1;
    // Digits are taken without bound; a value beyond the 64-bit size saturates so that an
    // absurd tag counts as a huge message instead of wrapping to a small or negative one.
    const char *digits = tag + 3;
    read_decimal64(&digits, false, size_out);
    return 0;
}

void set_size_tag(std::string &name, int64_t tagged_size, int64_t size)
{
    char text[FORMAT_LONG_SIZE];
    if (tagged_size != 0) {
        std::string tag = std::string(",S=") + format_long(tagged_size, text);
        if (name.size() >= tag.size() &&
            name.compare(name.size() - tag.size(), tag.size(), tag) == 0)
            name.resize(name.size() - tag.size());
    }
    name.append(",S=").append(format_long(size, text));
}
