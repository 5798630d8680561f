/* The floor of a usage rebuild: a static C program that only lists the new and cur directories
 * of a maildir and of its folders (all entries of the root whose names begin with "." except
 * ".Trash") with readdir and sums the ",S=" size tags of the names; a name without a tag is
 * sized by stat. It prints the bytes and the count and writes nothing.
 *
 * Usage: bench-listfloor maildir */
#define _GNU_SOURCE
#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

struct totals {
    long long bytes;
    long long count;
};

/* The value of the last ",S=" tag before any ":" of name, or -1 when there is none. */
static long long size_tag(const char *name)
{
    const char *end = strchr(name, ':');
    if (!end)
        end = name + strlen(name);
    for (size_t left = (size_t)(end - name); left >= 3; --left) {
        const char *p = name + left - 3;
        if (p[0] == ',' && p[1] == 'S' && p[2] == '=') {
            long long v = 0;
            for (const char *d = p + 3; *d >= '0' && *d <= '9'; ++d)
                v = v * 10 + (*d - '0');
            return v;
        }
    }
    return -1;
}

/* A message flagged T (trashed) after ":2," counts for nothing. */
static int trashed(const char *name)
{
    const char *info = strstr(name, ":2,");
    if (!info)
        return 0;
    for (info += 3; *info >= 'A' && *info <= 'Z'; ++info)
        if (*info == 'T')
            return 1;
    return 0;
}

static void scan_dir(const char *path, struct totals *t)
{
    DIR *d = opendir(path);
    if (!d)
        return;
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        if (e->d_name[0] == '.' || trashed(e->d_name))
            continue;
        long long size = size_tag(e->d_name);
        if (size < 0) {
            char file[4096];
            struct stat st;
            snprintf(file, sizeof file, "%s/%s", path, e->d_name);
            if (stat(file, &st) != 0)
                continue;
            size = st.st_size;
        }
        t->bytes += size;
        ++t->count;
    }
    closedir(d);
}

static void scan_folder(const char *folder, struct totals *t)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/new", folder);
    scan_dir(path, t);
    snprintf(path, sizeof path, "%s/cur", folder);
    scan_dir(path, t);
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fputs("Usage: bench-listfloor maildir\n", stderr);
        return 73;
    }
    struct totals t = {0, 0};
    scan_folder(argv[1], &t);
    DIR *root = opendir(argv[1]);
    struct dirent *e;
    while (root && (e = readdir(root)) != NULL) {
        const char *n = e->d_name;
        if (n[0] != '.' || strcmp(n, ".") == 0 || strcmp(n, "..") == 0 || strcmp(n, ".Trash") == 0)
            continue;
        char folder[4096];
        snprintf(folder, sizeof folder, "%s/%s", argv[1], n);
        scan_folder(folder, &t);
    }
    if (root)
        closedir(root);
    printf("%lld %lld\n", t.bytes, t.count);
    return 0;
}
