// Tool of the reliability tests: rebuilds the maildirsize of a maildir from a scan at once, so
// that a test can compare the totals with its own count.
#include "quota/quota.h"
#include "quota/quota_seams.h"

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s maildir\n", argv[0]);
        return 2;
    }
    if (quota_force_recalculation(argv[1]) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
