// The recipient map: reading the file into entries, and resolving an address to the maildir (and
// folder) it is delivered to. A text that came from the client becomes part of a path only after
// it has been proved unable to leave the directory it is put in.
#include "quota/quota.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

std::string lower(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A text that may be one component of a path: not empty, no "/", no leading "." (which covers
// "." and ".."), no NUL or other control byte. A client's local part or detail that fails this
// would walk out of the template's directory or into a hidden one.
bool safe_component(std::string_view text)
{
    if (text.empty() || text[0] == '.')
        return false;
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || u < 0x20 || u == 0x7f)
            return false;
    }
    return true;
}

// Splits one map line into its fields at blanks. Returns the fields in the order of the line.
std::vector<std::string> fields_of(const std::string &line)
{
    std::vector<std::string> fields;
    std::istringstream in(line);
    std::string field;
    while (in >> field)
        fields.push_back(field);
    return fields;
}

// Fills *entry from the fields of one line. Returns 0, or -1 with the reason in *why.
int parse_entry(const std::vector<std::string> &fields, map_entry *entry, std::string *why)
{
    if (fields.size() < 2 || fields.size() > 3) {
        *why = "expected: recipient maildir [quota-string]";
        return -1;
    }
    const std::string &rcpt = fields[0];
    size_t at = rcpt.rfind('@');
    if (at == std::string::npos || at + 1 == rcpt.size()) {
        *why = "recipient must be local@domain or @domain";
        return -1;
    }
    entry->local = lower(rcpt.substr(0, at));
    entry->domain = lower(rcpt.substr(at + 1));
    entry->maildir = fields[1];
    entry->quota = fields.size() == 3 ? fields[2] : "";
    return 0;
}

// The maildir of a template: %u the local part, %d the domain, %% a percent sign.
std::string expand(const std::string &templ, std::string_view local, std::string_view domain)
{
    std::string out;
    for (size_t i = 0; i < templ.size(); ++i) {
        if (templ[i] != '%' || i + 1 == templ.size()) {
            out += templ[i];
            continue;
        }
        char c = templ[++i];
        if (c == 'u')
            out.append(local);
        else if (c == 'd')
            out.append(domain);
        else if (c == '%')
            out += '%';
        else
            out.append(1, '%').append(1, c);
    }
    return out;
}

// The explicit entry of local@domain, both given in lower case as the entries hold them; null
// when there is none.
const map_entry *explicit_entry(const recipient_map &map, std::string_view local,
                                std::string_view domain)
{
    for (const map_entry &e : map.entries)
        if (!e.local.empty() && e.domain == domain && e.local == local)
            return &e;
    return nullptr;
}

bool is_directory(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

int map_read(const char *path, recipient_map *map, std::string *error)
{
    map->entries.clear();
    std::ifstream in(path);
    if (!in) {
        int err = errno != 0 ? errno : EIO;
        *error = std::string(path) + ": " + std::strerror(err);
        errno = err;
        return -1;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.resize(hash);
        std::vector<std::string> fields = fields_of(line);
        if (fields.empty())
            continue;
        map_entry entry;
        std::string why;
        if (parse_entry(fields, &entry, &why) != 0) {
            *error = std::string(path) + ":" + std::to_string(number) + ": " + why;
            map->entries.clear();
            errno = EINVAL;
            return -1;
        }
        map->entries.push_back(std::move(entry));
    }
    if (in.bad()) {
        *error = std::string(path) + ": read error";
        map->entries.clear();
        errno = EIO;
        return -1;
    }
    return 0;
}

int map_resolve(const recipient_map &map, std::string_view address, char delimiter,
                resolved_recipient *out)
{
    size_t at = address.rfind('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) {
        errno = EINVAL;
        return -1;
    }
    std::string_view whole = address.substr(0, at);
    std::string domain = lower(address.substr(at + 1));
    std::string_view local = whole;
    std::string_view detail;
    if (delimiter != '\0') {
        size_t d = whole.find(delimiter);
        if (d != std::string_view::npos && d > 0) {
            local = whole.substr(0, d);
            detail = whole.substr(d + 1);
        }
    }
    if (!safe_component(local) || (!detail.empty() && !safe_component(detail))) {
        errno = EINVAL;
        return -1;
    }
    // The whole local part first, so that a delimiter inside a mapped name ("mary-jane" beside
    // "mary") never hands the mail to the shorter name; only then the part before the detail.
    std::string key = lower(whole); // the local part as the entries hold it
    const map_entry *found = explicit_entry(map, key, domain);
    if (found) {
        detail = {};
    } else if (local.size() != whole.size()) {
        found = explicit_entry(map, std::string_view(key).substr(0, local.size()), domain);
    }
    if (!found)
        for (const map_entry &e : map.entries)
            if (e.domain == domain && e.local.empty()) {
                found = &e;
                break;
            }
    if (!found) {
        errno = ENOENT;
        return -1;
    }
    // A template's maildir takes the local part in lower case: Joe@ and joe@ are one mailbox.
    out->maildir = found->local.empty()
                       ? expand(found->maildir, key.substr(0, local.size()), domain)
                       : found->maildir;
    out->quota = found->quota;
    // A detail chooses an existing folder, but never one the quota does not count: a sender who
    // could address the trash would deliver past the quota.
    if (!detail.empty()) {
        std::string folder = out->maildir + "/." + std::string(detail);
        if (is_counted_folder(folder.c_str()) == 1 && is_directory(folder))
            out->maildir = std::move(folder);
    }
    return 0;
}
