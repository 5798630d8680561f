/* Test shim of the reliability tests, preloaded into the command: gettimeofday returns the time
 * in REL_FIXED_CLOCK ("seconds.microseconds") for the first REL_FIXED_CLOCK_CALLS calls (all of
 * them when that is unset), and the real time after, so that a test knows the name that a
 * delivery takes in tmp and can plant a link there first. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

static int fixed_calls;

int gettimeofday(struct timeval *restrict tv, void *restrict tz)
{
    const char *fixed = getenv("REL_FIXED_CLOCK");
    const char *limit = getenv("REL_FIXED_CLOCK_CALLS");
    if (fixed && (!limit || fixed_calls < atoi(limit))) {
        char *end = NULL;
        fixed_calls++;
        tv->tv_sec = strtol(fixed, &end, 10);
        tv->tv_usec = (end && *end == '.') ? strtol(end + 1, NULL, 10) : 0;
        return 0;
    }
    void *sym = dlsym(RTLD_NEXT, "gettimeofday");
    int (*real)(struct timeval *restrict, void *restrict) = NULL;
    memcpy(&real, &sym, sizeof real);
    return real ? real(tv, tz) : -1;
}
