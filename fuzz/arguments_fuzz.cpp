// Fuzz target: the argument scan of the command. The input, split at NUL bytes, is an argument
// vector; scan_arguments must never crash, must accept exactly what a plain reading of the rules
// accepts, and must point into the vector it was given.
#include "command.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Options before the maildir path: "-c", and "-w" with the argument after it read as strtol
// reads it; the first other argument (also a last "-w") is the path, which must not be empty;
// the percentage must lie in -1..100; the argument after the path is the quota string.
int reference_scan(const std::vector<char *> &argv, command_line *cmd)
{
    *cmd = command_line{};
    long percentage = -1;
    size_t i = 1;
    for (; i < argv.size(); ++i) {
        if (std::strcmp(argv[i], "-c") == 0) {
            cmd->create = true;
        } else if (std::strcmp(argv[i], "-w") == 0 && i + 1 < argv.size()) {
            percentage = std::strtol(argv[++i], nullptr, 10);
        } else {
            break;
        }
    }
    if (i >= argv.size() || argv[i][0] == '\0' || percentage < -1 || percentage > 100)
        return -1;
    cmd->maildir = argv[i];
    cmd->percentage = static_cast<int32_t>(percentage);
    cmd->quota_string = i + 1 < argv.size() ? argv[i + 1] : nullptr;
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> words{"maildir-deliver"};
    std::string word;
    for (size_t i = 0; i < size && words.size() < 64; ++i) {
        if (data[i] == '\0') {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    if (size > 0 && data[size - 1] != '\0' && words.size() < 64)
        words.push_back(word);
    const std::vector<std::string> original = words;
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    std::vector<char *> copy = argv;
    argv.push_back(nullptr);

    command_line got, want;
    int r = scan_arguments(static_cast<int>(copy.size()), argv.data(), &got);
    int w = reference_scan(copy, &want);
    if (r != w)
        std::abort();
    if (r == 0 && (got.maildir != want.maildir || got.quota_string != want.quota_string ||
                   got.create != want.create || got.percentage != want.percentage))
        std::abort();
    for (size_t i = 0; i < copy.size(); ++i) // the scan reads the vector, never writes it
        if (argv[i] != copy[i] || words[i] != original[i])
            std::abort();
    return 0;
}
