// Micro-benchmarks of the operations of a delivery that need no process of their own: reading a
// full maildirsize, the evaluation of usage against the limits, writing the lines of the file,
// the file-name rules over a large listing, and the scan of a message directory.
#include "maildir/maildir.h"
#include "quota/quota.h"
#include "quota/quota_seams.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A scratch directory under TMPDIR (or /tmp), removed when the benchmark ends.
struct scratch_dir {
    std::string path;
    scratch_dir()
    {
        const char *base = std::getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/mdbench.XXXXXX";
        path = mkdtemp(templ.data()) ? templ : std::string();
    }
    ~scratch_dir()
    {
        if (path.empty())
            return;
        nftw(
            path.c_str(),
            [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
};

void write_text(const std::string &path, const std::string &text)
{
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f)
        return;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

void make_maildir(const std::string &path)
{
    mkdir(path.c_str(), 0700);
    for (const char *sub : {"/cur", "/new", "/tmp"})
        mkdir((path + sub).c_str(), 0700);
}

// A maildirsize just below the read limit: a limits line and as many 26-byte usage lines as fit.
std::string full_maildirsize()
{
    std::string text = "1000000000S,1000000C\n";
    char line[32];
    for (int i = 0; text.size() + 26 < MAILDIRSIZE_READ_LIMIT; ++i) {
        std::snprintf(line, sizeof line, "%12d %12d\n", 1000 + i, 1);
        text += line;
    }
    return text;
}

// Names as a busy maildir holds them: tagged and untagged, with and without flags, some trashed.
std::vector<std::string> sample_names(size_t n)
{
    static const char *const infos[] = {"", ":2,", ":2,S", ":2,RS", ":2,ST", ":2,FS"};
    std::vector<std::string> names;
    names.reserve(n);
    char buf[160];
    for (size_t i = 0; i < n; ++i) {
        const char *info = infos[i % 6];
        if (i % 10 == 9)
            std::snprintf(buf, sizeof buf, "%zu.M%zuP%zu.mail.example.org%s", 1700000000 + i,
                          i % 1000000, 1000 + i % 30000, info);
        else
            std::snprintf(buf, sizeof buf,
                          "%zu.M%zuP%zuV0000000000000803I%08zX.mail.example.org,S=%zu%s",
                          1700000000 + i, i % 1000000, 1000 + i % 30000, i, 500 + i % 70000, info);
        names.emplace_back(buf);
    }
    return names;
}

} // namespace

static void BM_quota_open_full_maildirsize(benchmark::State &state)
{
    scratch_dir dir;
    make_maildir(dir.path);
    write_text(dir.path + "/maildirsize", full_maildirsize());
    for (auto _ : state) {
        quota_handle handle;
        if (quota_open(&handle, dir.path.c_str()) != 0 || handle.descriptor.fd < 0)
            state.SkipWithError("quota_open failed");
        benchmark::DoNotOptimize(handle.usage);
        quota_close(&handle);
    }
}
BENCHMARK(BM_quota_open_full_maildirsize);

static void BM_quota_check_within(benchmark::State &state)
{
    quota_handle handle;
    handle.descriptor = owned_fd(open("/dev/null", O_RDWR));
    handle.limits = {1000000000, 1000000};
    handle.usage = {50000000, 4000};
    handle.usage_lines = 40;
    for (auto _ : state) {
        int64_t size = 1024;
        benchmark::DoNotOptimize(size);
        benchmark::DoNotOptimize(quota_check(&handle, size, 1));
    }
    quota_close(&handle);
}
BENCHMARK(BM_quota_check_within);

static void BM_quota_compare_scaled(benchmark::State &state)
{
    quota_pair usage{30000000, 70000}, limits{40000000, 100000};
    int32_t percent = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(usage);
        benchmark::DoNotOptimize(quota_compare(&usage, &limits, &percent));
    }
}
BENCHMARK(BM_quota_compare_scaled);

static void BM_quota_write_lines(benchmark::State &state)
{
    quota_handle handle;
    handle.limits = {1000000000, 1000000};
    int fd = open("/dev/null", O_WRONLY);
    const bool with_limits = state.range(0) != 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(quota_write_lines(&handle, fd, 123456, 1, with_limits));
    close(fd);
}
BENCHMARK(BM_quota_write_lines)->Arg(0)->Arg(1);

static void BM_quota_parse(benchmark::State &state)
{
    quota_pair pair;
    for (auto _ : state) {
        quota_parse("1000000000S,1000000C", &pair);
        benchmark::DoNotOptimize(pair);
    }
}
BENCHMARK(BM_quota_parse);

// The two rules that a rebuild applies to every name of a listing.
static void BM_name_rules(benchmark::State &state)
{
    const std::vector<std::string> names = sample_names(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        int64_t bytes = 0;
        for (const std::string &name : names) {
            int64_t size = 0;
            if (is_counted_message(name.c_str()) && size_from_filename(name.c_str(), &size) == 0)
                bytes += size;
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_name_rules)->Arg(100000);

// The listing of one message directory, as the rebuild's first pass reads it (warm cache).
static void BM_scan_message_dir(benchmark::State &state)
{
    scratch_dir dir;
    make_maildir(dir.path);
    const std::vector<std::string> names = sample_names(static_cast<size_t>(state.range(0)));
    for (const std::string &name : names)
        write_text(dir.path + "/cur/" + name, "x");
    const std::string cur = dir.path + "/cur";
    for (auto _ : state) {
        scan_totals totals;
        if (scan_message_dir(cur.c_str(), &totals) != 0)
            state.SkipWithError("scan_message_dir failed");
        benchmark::DoNotOptimize(totals);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_scan_message_dir)->Arg(10000);

BENCHMARK_MAIN();
