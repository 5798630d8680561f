// --check of maildir-quota: what a quota string gives and drops, and whether the warning template
// can be read and starts with the headers a mail reader shows. Reading the string is the quota
// engine's and reading the template the warning's; this file only says what is wrong.
#include "admin/admin.h"

#include <cstring>

namespace {

void check_quota_string(const char *text, admin_check_result *result)
{
    quota_parse(text, &result->limits, &result->dropped);
    std::string quoted = std::string("quota string '") + text + "'";
    if (admin_has_oversized_number(text))
        result->problems.push_back(quoted + " holds a number above 9223372036854775807");
    if (!result->dropped.empty())
        result->problems.push_back(quoted + " drops " + result->dropped +
                                   ": a limit is a number followed by S (bytes) or C (messages)");
    if (result->limits.msg_bytes <= 0 && result->limits.msg_count <= 0)
        result->problems.push_back(quoted + " gives no limit, so deliveries with it keep the "
                                            "limits stored in maildirsize");
}

void check_template(const char *path, admin_check_result *result)
{
    result->template_path = path;
    std::string named = std::string("template ") + path;
    warning_template_check &found = result->template_check;
    if (check_warning_template(path, &found) != 0) {
        result->problems.push_back(named + " cannot be read (" + std::strerror(found.error) +
                                   "), so no over-quota warning goes out");
        return;
    }
    if (!found.has_headers)
        result->problems.push_back(named + " does not start with header lines ended by an empty "
                                           "line, so the warning has no sender or subject");
    if (!found.has_from)
        result->problems.push_back(named + " has no From: header");
    if (!found.has_subject)
        result->problems.push_back(named + " has no Subject: header");
}

} // namespace

void admin_check(const admin_options &options, admin_check_result *result)
{
    *result = admin_check_result{};
    result->quota_string = options.quota_string;
    if (options.quota_string)
        check_quota_string(options.quota_string, result);
    check_template(options.template_path, result);
}
