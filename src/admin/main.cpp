// Entry of maildir-quota: reads the command line, runs the chosen action on every maildir named
// and prints one result for each, then chooses the exit status. The only place that exits.
#include "admin/admin.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Runs the action on each maildir in turn; a failure does not stop the ones after it.
int run_all(const admin_options &options, int argc, char **argv)
{
    int status = ADMIN_EXIT_OK;
    int printed = 0;
    for (int i = options.first_maildir; i < argc; ++i) {
        admin_result result;
        admin_run(options, argv[i], &result);
        if (options.json) {
            admin_print_json(options, result);
        } else if (result.opened) {
            if (printed++)
                std::putchar('\n');
            admin_print_text(options, result);
        }
        if (!result.ok) {
            std::fflush(stdout); // keep the message after the result it belongs to
            std::fprintf(stderr, "maildir-quota: %s: %s\n", argv[i], result.error.c_str());
            status = ADMIN_EXIT_FAILED;
        }
    }
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        admin_options options;
        admin_parse_result parsed = admin_parse_options(argc, argv, &options);
        int status = parsed == admin_parse_result::usage_error ? ADMIN_EXIT_USAGE : ADMIN_EXIT_OK;
        if (parsed == admin_parse_result::run)
            status = run_all(options, argc, argv);
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            std::fprintf(stderr, "maildir-quota: standard output: %s\n", std::strerror(errno));
            return ADMIN_EXIT_FAILED;
        }
        return status;
    } catch (const std::bad_alloc &) {
        std::fputs("maildir-quota: out of memory\n", stderr);
        return ADMIN_EXIT_FAILED;
    }
}
