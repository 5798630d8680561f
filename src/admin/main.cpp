// Entry of maildir-quota: runs the chosen action on every maildir named, or given by the map for
// an address (as root on another user's maildir, in a child acting as that user), prints one
// result for each (or the one of --check) and chooses the exit status. The only place that exits.
#include "admin/admin.h"

#include "maildir/maildir.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr int RUN_FAILED = 1;      // flag of run_one: the maildir failed, its message is printed
constexpr int RUN_PRINTED = 2;     // flag of run_one: a text result was printed
constexpr int RUN_OUTPUT_LOST = 4; // flag of run_one: standard output was lost, and told so

// Whether the loss of standard output has been told: once per command, whichever process met
// it, as when the owner runs the command on several maildirs.
bool output_loss_told = false;

// Prints the result of one maildir; printed counts the text results before it. Returns the
// RUN_ flags.
int print_one(const admin_options &options, const admin_result &result, int printed)
{
    int flags = 0;
    if (options.json) {
        admin_print_json(options, result);
    } else if (result.opened) {
        if (printed)
            std::putchar('\n');
        admin_print_text(options, result);
        flags |= RUN_PRINTED;
    }
    if (!result.ok) {
        std::fflush(stdout); // keep the message after the result it belongs to
        if (options.address)
            std::fprintf(stderr, "maildir-quota: %s: %s: %s\n", options.address,
                         result.maildir.c_str(), result.error.c_str());
        else
            std::fprintf(stderr, "maildir-quota: %s: %s\n", result.maildir.c_str(),
                         result.error.c_str());
        flags |= RUN_FAILED;
    }
    return flags;
}

int refuse_one(const admin_options &options, const char *maildir, const std::string &why,
               int printed)
{
    admin_result result;
    result.maildir = maildir;
    result.ok = 0;
    result.error = why;
    return print_one(options, result, printed);
}

// Run as root on a maildir of another user, the action runs in a child that has become that
// user, so that a rebuilt maildirsize is the owner's and no link planted by the owner leads the
// rebuild where the owner may not write; the next maildir starts again as root. Returns the
// RUN_ flags of the child.
int run_as_owner(const admin_options &options, const char *maildir, const maildir_owner &owner,
                 int printed)
{
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid < 0)
        return refuse_one(options, maildir, std::string("cannot fork: ") + std::strerror(errno),
                          printed);
    if (pid == 0) {
        int flags;
        if (maildir_become_owner(owner) != 0) {
            flags = refuse_one(options, maildir,
                               "cannot act as its owner (user id " + std::to_string(owner.uid) +
                                   "): " + std::strerror(errno),
                               printed);
        } else {
            admin_result result;
            admin_run(options, maildir, &result);
            flags = print_one(options, result, printed);
        }
        // The child's output is its own to lose: the parent never sees it, so a failed flush
        // (a full disk, a closed pipe) is told here, unless an earlier child told it, and fails
        // the maildir.
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            if (!output_loss_told)
                std::fprintf(stderr, "maildir-quota: standard output: %s\n", std::strerror(errno));
            flags |= RUN_FAILED | RUN_OUTPUT_LOST;
        }
        _exit(flags);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return RUN_FAILED;
    }
    int flags = WIFEXITED(status) ? WEXITSTATUS(status) : RUN_FAILED;
    if (flags & RUN_OUTPUT_LOST)
        output_loss_told = true;
    return flags;
}

// One maildir: in this process, or as root in a child that acts as the maildir's owner.
int run_one(const admin_options &options, const char *maildir, int printed)
{
    if (geteuid() == 0) {
        maildir_owner owner;
        if (maildir_find_owner(maildir, &owner) != 0)
            return refuse_one(options, maildir,
                              errno == EPERM ? "entries on the path belong to more than one user"
                                             : std::strerror(errno),
                              printed);
        if (owner.uid != 0)
            return run_as_owner(options, maildir, owner, printed);
    }
    admin_result result;
    admin_run(options, maildir, &result);
    return print_one(options, result, printed);
}

// Runs the action on each maildir in turn, or with --map on the maildir the map gives each
// address; a failure does not stop the ones after it.
int run_all(const admin_options &options, int argc, char **argv)
{
    recipient_map map;
    std::string error;
    if (options.map_path && map_read(options.map_path, &map, &error) != 0) {
        std::fprintf(stderr, "maildir-quota: %s\n", error.c_str());
        return ADMIN_EXIT_FAILED;
    }
    int status = ADMIN_EXIT_OK;
    int printed = 0;
    for (int i = options.first_maildir; i < argc; ++i) {
        admin_options item = options;
        resolved_recipient where;
        int flags;
        if (!options.map_path) {
            flags = run_one(item, argv[i], printed);
        } else if (map_resolve(map, argv[i], options.detail_delimiter, &where) != 0) {
            flags = refuse_one(options, argv[i],
                               errno == EINVAL ? "not an address the map can resolve"
                                               : std::string("not in the map ") + options.map_path,
                               printed);
        } else {
            item.address = argv[i];
            item.map_quota = where.quota.c_str();
            flags = run_one(item, where.maildir.c_str(), printed);
        }
        if (flags & RUN_PRINTED)
            ++printed;
        if (flags & RUN_FAILED)
            status = ADMIN_EXIT_FAILED;
    }
    return status;
}

// --check: prints what it found; status 1 when something is wrong.
int check(const admin_options &options)
{
    admin_check_result result;
    admin_check(options, &result);
    if (options.json)
        admin_print_check_json(result);
    else
        admin_print_check_text(result);
    return result.problems.empty() ? ADMIN_EXIT_OK : ADMIN_EXIT_FAILED;
}

} // namespace

int main(int argc, char **argv)
{
    // A file-size limit makes a rebuild's write fail (its old file stays) instead of killing it.
    std::signal(SIGXFSZ, SIG_IGN);
    try {
        admin_options options;
        admin_parse_result parsed = admin_parse_options(argc, argv, &options);
        int status = parsed == admin_parse_result::usage_error ? ADMIN_EXIT_USAGE : ADMIN_EXIT_OK;
        if (parsed == admin_parse_result::run && options.action == admin_action::check)
            status = check(options);
        else if (parsed == admin_parse_result::run)
            status = run_all(options, argc, argv);
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            if (!output_loss_told)
                std::fprintf(stderr, "maildir-quota: standard output: %s\n", std::strerror(errno));
            return ADMIN_EXIT_FAILED;
        }
        return status;
    } catch (const std::bad_alloc &) {
        std::fputs("maildir-quota: out of memory\n", stderr);
        return ADMIN_EXIT_FAILED;
    }
}
