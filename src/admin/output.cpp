// Output of maildir-quota: the "name: value" lines of one result, its JSON object, and the
// human-readable sizes and ages they use. What the numbers mean is decided in actions.cpp.
#include "admin/admin.h"

#include <cstdio>
#include <cstring>

namespace {

// Turns finished results into output on stdout and changes none of them. Both the ordinary result
// and the result of a check have a text printer and a JSON printer. The text printers write line
// by line and leave out lines that do not apply, while the JSON printers build the whole object in
// one string, mostly putting null where a value is missing, and write it with one call. The small
// helpers return fragments that are joined by hand, so commas and closing braces are shared out
// between helper and caller. No state is kept between calls, so the printers need no order.
const char *action_name(admin_action action)
{
    switch (action) {
    case admin_action::recalculate:
        return "recalculate";
    case admin_action::set:
        return "set";
    case admin_action::record:
        return "record";
    case admin_action::check:
        return "check";
    // Any action without a case of its own is named "report".
    default:
        return "report";
    }
}

// Both 1 and -1 take the singular, since a recorded change can be negative: -1 gives "-1 message",
// 0 gives "0 messages".
std::string plural(int64_t number, const char *one, const char *many)
{
    return std::to_string(number) + " " + (number == 1 || number == -1 ? one : many);
}

void print_line(const char *name, const std::string &value)
{
    // The name is padded to 14 columns so that the values line up. The longest names here, such as
    // "quota string:", have 13 characters; one of 14 or more would touch its value.
    std::printf("%-14s%s\n", name, value.c_str());
}

std::string limit_text(int64_t limit, int is_size)
{
    // Zero and negative both mean that there is no limit, the same rule json_pair applies when
    // zero_is_null is set.
    if (limit <= 0)
        return "none";
    return is_size ? admin_format_size(limit) : plural(limit, "message", "messages");
}

// The rebuild line: what --recalculate did, or that the report itself had to rebuild.
std::string rebuild_text(const admin_options &options, const admin_result &result)
{
    // Outside a recalculation only a rebuild forced by the report is worth a line; the empty text
    // makes admin_print_text leave the line out.
    if (options.action != admin_action::recalculate)
        return result.report_rebuilt ? "done for this report (the stored totals were not trusted)"
                                     : "";
    // The first attempt is no retry: 3 attempts are 2 retries, and 0 attempts stay at 0 instead of
    // becoming -1.
    int retries = result.rebuild_attempts > 0 ? result.rebuild_attempts - 1 : 0;
    // Giving up is tested first, because the tests below would describe it as a plain failure or
    // as not done.
    if (result.gave_up)
        return "gave up after " + plural(result.rebuild_attempts, "attempt", "attempts") +
               ", the maildir changed under every one";
    if (result.rebuild_attempts == 0)
        return "not done";
    // From here at least one attempt was made, so a missing rebuild is a failure and not a step
    // left out.
    if (!result.rebuilt)
        return "failed";
    if (retries == 0)
        return "done on the first attempt";
    return "done after " + plural(retries, "retry", "retries") +
           " (the maildir changed under the rebuild)";
}

void print_usage_lines(const admin_result &result)
{
    print_line("size limit:", limit_text(result.limits.msg_bytes, 1));
    print_line("count limit:", limit_text(result.limits.msg_count, 0));
    print_line("size used:", admin_format_size(result.usage.msg_bytes));
    print_line("count used:", plural(result.usage.msg_count, "message", "messages"));
    // The engine's percentage is the one the warning compares; it stops at 100 over quota.
    std::string percent = std::to_string(result.percent) + "%";
    // With percent at 100 and share_percent at 130 the line reads "100% (over quota: 130% of the
    // limit)".
    if (result.over_quota)
        percent += " (over quota: " + std::to_string(result.share_percent) + "% of the limit)";
    print_line("percent used:", percent);
    print_line("usage lines:", std::to_string(result.usage_lines));
    print_line("file age:", admin_format_age(result.file_age));
}

std::string json_strings(const std::vector<std::string> &texts)
{
    std::string out = "[";
    // A length above 1 means that something follows the opening bracket, so a comma is due. No
    // texts give [], two give ["a","b"].
    for (const std::string &text : texts)
        out += (out.size() > 1 ? "," : "") + admin_json_string(text);
    return out + "]";
}

std::string json_number_or_null(int64_t value, int present)
{
    return present ? std::to_string(value) : "null";
}

// A limit of 0 means none and becomes null, but a usage of 0 is a real number. Limits of 0 bytes
// and 500 messages with zero_is_null set give {"bytes":null,"messages":500}.
std::string json_pair(const quota_pair &pair, int zero_is_null)
{
    return "{\"bytes\":" +
           json_number_or_null(pair.msg_bytes, !zero_is_null || pair.msg_bytes > 0) +
           ",\"messages\":" +
           json_number_or_null(pair.msg_count, !zero_is_null || pair.msg_count > 0) + "}";
}

// Callers wrap the result in std::string where it follows a literal, because two C strings cannot
// be joined with +.
const char *json_bool(int value)
{
    return value ? "true" : "false";
}

// Members that only one action has.
std::string json_action_members(const admin_options &options, const admin_result &result)
{
    // Each fragment starts with its own comma and leaves the outer object open; admin_print_json
    // adds the last brace. An action without extra members adds nothing.
    switch (options.action) {
    case admin_action::recalculate: {
        int retries = result.rebuild_attempts > 0 ? result.rebuild_attempts - 1 : 0;
        return ",\"rebuild\":{\"attempts\":" + std::to_string(result.rebuild_attempts) +
               ",\"retries\":" + std::to_string(retries) +
               ",\"done\":" + json_bool(result.rebuilt) +
               ",\"gave_up\":" + json_bool(result.gave_up) + "}";
    }
    // The notes enter the JSON only for this action, whereas admin_print_text prints them for any.
    case admin_action::set:
        return ",\"quota_string\":" + admin_json_string(options.quota_string) +
               ",\"notes\":" + json_strings(result.notes);
    case admin_action::record:
        // This is the change that was asked for, present even when the action failed, so a reader
        // must look at "ok" first. The text form prints it only on success.
        return ",\"recorded\":" + json_pair(options.change, 0);
    default:
        return "";
    }
}

// Appends the UTF-8 sequence at text[i] when it is well formed (no overlong forms, surrogates
// or values above U+10FFFF) and returns its length; 0 when it is not.
size_t utf8_sequence(const std::string &text, size_t i)
{
    // Only looks at the bytes; admin_json_string does the copying, using the length returned.
    unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // Rejects stray continuation bytes, leads that could only begin an overlong form (C0, C1) and
    // leads beyond F4. The length test must come before the loop, which reads the following bytes
    // unchecked.
    if (lead < 0xC2 || lead > 0xF4 || i + length > text.size())
        return 0;
    // Keeps the payload bits of the lead: mask 1F for two bytes, 0F for three, 07 for four. E2 82
    // AC starts with 2, then becomes 82 and finally 20AC (hex).
    uint32_t code = lead & (0x3Fu >> (length - 1));
    for (size_t k = 1; k < length; ++k) {
        unsigned char next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (next & 0x3Fu);
    }
    // Smallest code that needs each length, indexed by that length; the first two entries only
    // fill the places of 0 and 1. E0 80 80 decodes to 0, below 0x800, and is refused as overlong.
    static const uint32_t LOWEST[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < LOWEST[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

} // namespace

std::string admin_json_string(const std::string &text)
{
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        // Unsigned, because a plain char may be negative for bytes from 0x80 on and would then be
        // taken for a control character.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (size_t length = utf8_sequence(text, i)) {
            out.append(text, i, length);
            // The loop's own ++i steps over the last byte of the sequence.
            i += length - 1;
        } else {
            // Replaces one byte only, and the scan goes on at the next. A text cut off after E2 82
            // therefore gives two replacement characters.
            out += "\\ufffd"; // a path is bytes; JSON text must be Unicode
        }
    }
    return out + "\"";
}

std::string admin_format_size(int64_t bytes)
{
    static const char *const UNITS[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    // Negating in unsigned arithmetic keeps INT64_MIN defined; its magnitude is 2^63, which prints
    // as 8.0 EiB.
    uint64_t magnitude =
        bytes < 0 ? 0 - static_cast<uint64_t>(bytes) : static_cast<uint64_t>(bytes);
    if (magnitude < 1024)
        return plural(bytes, "byte", "bytes");
    double scaled = static_cast<double>(magnitude) / 1024.0;
    int unit = 0;
    // 1048575 bytes are 1023.999 KiB, which would round to 1024.0, so they print as 1.0 MiB. The
    // bound on unit keeps the index inside UNITS.
    while (scaled >= 1023.95 && unit < 5) { // what would print as 1024.0 takes the next unit
        scaled /= 1024.0;
        ++unit;
    }
    char text[64];
    // The sign is written apart because scaled is a magnitude, and the exact count follows the
    // rounded one: -1536 gives "-1.5 KiB (-1536 bytes)".
    std::snprintf(text, sizeof text, "%s%.1f %s (%lld bytes)", bytes < 0 ? "-" : "", scaled,
                  UNITS[unit], static_cast<long long>(bytes));
    return text;
}

std::string admin_format_age(int64_t seconds)
{
    // A negative age is shown as 0 s. Above a minute two units are printed and the rest is cut
    // off, not rounded: 125 gives "2 min 5 s", 7325 "2 h 2 min", 90000 "1 d 1 h".
    if (seconds < 60)
        return std::to_string(seconds < 0 ? 0 : seconds) + " s";
    if (seconds < 3600)
        return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
    if (seconds < 86400)
        return std::to_string(seconds / 3600) + " h " + std::to_string(seconds % 3600 / 60) +
               " min";
    return std::to_string(seconds / 86400) + " d " + std::to_string(seconds % 86400 / 3600) + " h";
}

void admin_print_text(const admin_options &options, const admin_result &result)
{
    if (!result.opened)
        return; // nothing was read; the error on stderr says why
    if (options.address)
        print_line("address:", options.address);
    print_line("maildir:", result.maildir);
    print_line("quota root:", result.root_path);
    // A null map_quota leaves the line out, while an empty one is reported as "none".
    if (options.map_quota)
        print_line("map quota:", *options.map_quota ? options.map_quota : "none");
    if (!result.has_quota)
        print_line("quota:", "none (" + result.no_quota_reason + ")");
    else
        print_usage_lines(result);
    std::string rebuild = rebuild_text(options, result);
    if (!rebuild.empty())
        print_line("rebuild:", rebuild);
    for (const std::string &note : result.notes)
        print_line("note:", note);
    if (options.action == admin_action::record && result.ok)
        print_line("recorded:", plural(options.change.msg_bytes, "byte", "bytes") + ", " +
                                    plural(options.change.msg_count, "message", "messages"));
}

void admin_print_json(const admin_options &options, const admin_result &result)
{
    int q = result.has_quota;
    std::string out = "{\"maildir\":" + admin_json_string(result.maildir);
    // The map's quota is given only along with an address; null stands for both a missing and an
    // empty one.
    if (options.address) {
        out += ",\"address\":" + admin_json_string(options.address);
        out += ",\"map_quota\":" + (options.map_quota && *options.map_quota
                                        ? admin_json_string(options.map_quota)
                                        : std::string("null"));
    }
    // Unlike the text form, the object is printed even when the maildir was not opened; root is
    // then null.
    out += ",\"root\":" + (result.opened ? admin_json_string(result.root_path) : "null");
    out += ",\"action\":\"" + std::string(action_name(options.action)) + "\"";
    out += ",\"ok\":" + std::string(json_bool(result.ok));
    out += ",\"error\":" + (result.ok ? "null" : admin_json_string(result.error));
    out += ",\"quota\":" + std::string(json_bool(q));
    out += ",\"limits\":" + (q ? json_pair(result.limits, 1) : "null");
    out += ",\"usage\":" + (q ? json_pair(result.usage, 0) : "null");
    // Null instead of 0 lets a reader tell a maildir without a quota from one with nothing used.
    out += ",\"percent\":" + json_number_or_null(result.percent, q);
    out += ",\"share_percent\":" + json_number_or_null(result.share_percent, q);
    out += ",\"over_quota\":" + std::string(json_bool(result.over_quota));
    out += ",\"usage_lines\":" + json_number_or_null(result.usage_lines, q);
    out += ",\"file_age_seconds\":" + json_number_or_null(result.file_age, q);
    out += ",\"report_rebuilt\":" + std::string(json_bool(result.report_rebuilt));
    out += json_action_members(options, result) + "}\n";
    std::fputs(out.c_str(), stdout);
}

void admin_print_check_text(const admin_check_result &result)
{
    // Without a quota string these lines are left out and only the template is reported on.
    if (result.quota_string) {
        print_line("quota string:", result.quota_string);
        print_line("size limit:", limit_text(result.limits.msg_bytes, 1));
        print_line("count limit:", limit_text(result.limits.msg_count, 0));
        print_line("dropped:", result.dropped.empty() ? "nothing" : result.dropped);
    }
    const warning_template_check &found = result.template_check;
    print_line("template:", result.template_path);
    // An error of 0 means that the template was read; otherwise it is an errno value, and the size
    // and header findings are not printed.
    if (found.error == 0) {
        print_line("readable:", "yes, " + admin_format_size(found.size));
        std::string headers = found.has_headers ? "yes" : "no";
        headers += std::string(", From: ") + (found.has_from ? "yes" : "no");
        headers += std::string(", Subject: ") + (found.has_subject ? "yes" : "no");
        print_line("headers:", headers);
    } else {
        print_line("readable:", std::string("no: ") + std::strerror(found.error));
    }
    for (const std::string &problem : result.problems)
        print_line("problem:", problem);
    // The verdict rests on the list of problems alone, as "ok" does in the JSON form.
    print_line("result:", result.problems.empty() ? "ok" : "something is wrong");
}

void admin_print_check_json(const admin_check_result &result)
{
    const warning_template_check &found = result.template_check;
    int read = found.error == 0;
    std::string out = "{\"action\":\"check\"";
    out += ",\"ok\":" + std::string(json_bool(result.problems.empty()));
    out += ",\"quota_string\":" +
           (result.quota_string ? admin_json_string(result.quota_string) : "null");
    out += ",\"limits\":" + (result.quota_string ? json_pair(result.limits, 1) : "null");
    out += ",\"dropped\":" +
           (result.quota_string ? admin_json_string(result.dropped) : std::string("null"));
    out += ",\"template\":{\"path\":" + admin_json_string(result.template_path);
    out += ",\"readable\":" + std::string(json_bool(read));
    out += ",\"error\":" + (read ? "null" : admin_json_string(std::strerror(found.error)));
    // The size is null for an unread template, but the three header flags below are printed as
    // they stand.
    out += ",\"bytes\":" + json_number_or_null(found.size, read);
    out += ",\"headers\":" + std::string(json_bool(found.has_headers));
    out += ",\"from\":" + std::string(json_bool(found.has_from));
    // The brace ends the template object; the one after the problems ends the whole.
    out += ",\"subject\":" + std::string(json_bool(found.has_subject)) + "}";
    out += ",\"problems\":" + json_strings(result.problems) + "}\n";
    std::fputs(out.c_str(), stdout);
}
