/* Test shim, preloaded into maildir-quota by the give-up test: every successful stat of a path
 * ending in "/new" or "/cur" reports a modification time one second later than the call before,
 * as if a delivery landed between any two looks at the maildir. With STAT_SHIFT_CALLS=N only the
 * first N such stats are shifted, as if the deliveries then stopped. Nothing else is changed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static int ends_with(const char *text, const char *suffix)
{
    size_t length = strlen(text), suffix_length = strlen(suffix);
    return length >= suffix_length && strcmp(text + length - suffix_length, suffix) == 0;
}

int stat(const char *path, struct stat *status)
{
    static int (*real_stat)(const char *, struct stat *);
    static long shift, limit = -1;
    if (!real_stat) {
        void *symbol = dlsym(RTLD_NEXT, "stat");
        memcpy(&real_stat, &symbol, sizeof real_stat); /* ISO C has no object-to-function cast */
        const char *calls = getenv("STAT_SHIFT_CALLS");
        limit = calls ? atol(calls) : -1;
    }
    int result = real_stat(path, status);
    if (result == 0 && (ends_with(path, "/new") || ends_with(path, "/cur")) &&
        (limit < 0 || shift < limit))
        status->st_mtime += ++shift;
    return result;
}
