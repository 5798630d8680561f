// Shared pieces of the maildir-quota tests: running the built command, reading its --json output
// through a strict JSON reader, picking fields out of its text output, and small maildir files.
#pragma once

#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <map>
#include <string>
#include <vector>

namespace admin_test {

using namespace test_support;

// Runs maildir-quota with args, standard input from /dev/null.
inline run_result run_quota(const std::vector<std::string> &args, run_options options = {})
{
    std::vector<std::string> argv{MAILDIR_QUOTA_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    options.input = input_kind::devnull;
    return run_command(argv, options);
}

// One JSON object of the output: dotted member path -> value. Strings are given as their text;
// other values as JSON ("null", "true", "42", "{}").
using json_object = std::map<std::string, std::string>;

inline std::string from_hex(const std::string &hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// Parses output that must be one JSON object per line; a failure of the strict reader fails the
// test with its message.
inline std::vector<json_object> parse_json_lines(const std::string &output)
{
    std::vector<json_object> objects;
    run_options options;
    options.input_data = output;
    run_result r =
        run_command({PYTHON3_PATH, std::string(TEST_SOURCE_DIR) + "/json_lines.py"}, options);
    EXPECT_EQ(r.status, 0) << "not JSON lines: " << r.err << "\noutput was:\n" << output;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        size_t tab1 = line.find('\t'), tab2 = line.find('\t', tab1 + 1);
        size_t index = std::stoul(line.substr(0, tab1));
        std::string key = line.substr(tab1 + 1, tab2 - tab1 - 1), value = line.substr(tab2 + 1);
        if (objects.size() <= index)
            objects.resize(index + 1);
        objects[index][key] = value.rfind("s:", 0) == 0 ? from_hex(value.substr(2)) : value;
    }
    return objects;
}

// The single object of output (an empty one, after a failure, when there is not exactly one).
inline json_object parse_json_object(const std::string &output)
{
    std::vector<json_object> objects = parse_json_lines(output);
    EXPECT_EQ(objects.size(), 1u) << output;
    return objects.size() == 1 ? objects[0] : json_object{};
}

// Value of the first text line "name: value" (name given with its colon); "<missing>" if none.
inline std::string text_field(const std::string &output, const std::string &name)
{
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(name, 0) == 0) {
            size_t start = line.find_first_not_of(' ', name.size());
            return start == std::string::npos ? "" : line.substr(start);
        }
    }
    return "<missing>";
}

// A maildir at dir/name with the given maildirsize content ("" for none).
inline std::string maildir_with(const temp_dir &dir, const std::string &name,
                                const std::string &maildirsize)
{
    std::string path = dir / name;
    make_maildir(path);
    if (!maildirsize.empty())
        write_file(path + "/maildirsize", maildirsize);
    return path;
}

// A folder of maildir (with its maildirfolder entry) named like ".Sent".
inline std::string folder_of(const std::string &maildir, const std::string &name)
{
    std::string path = maildir + "/" + name;
    make_maildir(path);
    write_file(path + "/maildirfolder", "");
    return path;
}

} // namespace admin_test
