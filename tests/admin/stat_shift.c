/* Test shim, preloaded into maildir-quota by the give-up test: every successful stat of a path
 * ending in "/new" or "/cur" reports a modification time one second later than the call before,
 * as if a delivery landed between any two looks at the maildir. Nothing else is changed. */
#define _GNU_SOURCE
#include <dlfcn.h>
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
    static long shift;
    if (!real_stat) {
        void *symbol = dlsym(RTLD_NEXT, "stat");
        memcpy(&real_stat, &symbol, sizeof real_stat); /* ISO C has no object-to-function cast */
    }
    int result = real_stat(path, status);
    if (result == 0 && (ends_with(path, "/new") || ends_with(path, "/cur")))
        status->st_mtime += ++shift;
    return result;
}
