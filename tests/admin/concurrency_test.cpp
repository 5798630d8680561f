// Tests of maildir-quota --recalculate while the maildir changes under it: the retries named
// in the result, giving up after as many rebuilds as a delivery makes, and real deliveries
// landing during rebuilds (through the rebuild's test seam), after which a rebuild of the quiet
// maildir counts every message.
#include "admin/admin.h"
#include "admin_fixture.h"
#include "quota/quota.h"
#include "quota/quota_seams.h"

using namespace admin_test;

namespace {

// Makes every counted directory an hour old, so that the next change is a newer second.
void age_counted_directories(const std::string &maildir)
{
    for (const char *sub : {"/new", "/cur", "/tmp"})
        set_age(maildir + sub, 3600);
}

// The maildir seems to change under the first rebuild or two (the stat shim shifts the first
// looks at new and cur; a rebuild looks at each three times: its scan, the scan just before its
// rename and the listing just after), then holds still: the result names the retries it took.
TEST(recalculate_while_changing, the_result_names_the_retries)
{
    const struct {
        const char *shifted_stats;
        int retries;
        const char *line;
    } cases[] = {
        {"6", 1, "done after 1 retry (the maildir changed under the rebuild)"},
        {"12", 2, "done after 2 retries (the maildir changed under the rebuild)"},
    };
    const char *asan = std::getenv("ASAN_OPTIONS");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shifted_stats);
        temp_dir dir;
        std::string maildir = maildir_with(dir, "Maildir", "1000S\n" + usage_line(5, 5));
        run_options options;
        options.env = {std::string("LD_PRELOAD=") + STAT_SHIFT_PATH,
                       std::string("STAT_SHIFT_CALLS=") + c.shifted_stats,
                       std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                           ":verify_asan_link_order=0"};
        run_result r = run_quota({"--json", "--recalculate", maildir}, options);
        ASSERT_EQ(r.status, 0) << r.err;
        json_object o = parse_json_object(r.out);
        EXPECT_EQ(o["rebuild.retries"], std::to_string(c.retries));
        EXPECT_EQ(o["rebuild.attempts"], std::to_string(c.retries + 1));
        EXPECT_EQ(o["rebuild.done"], "true");
        EXPECT_EQ(o["rebuild.gave_up"], "false");
        EXPECT_EQ(read_file(maildir + "/maildirsize"), "1000S\n" + usage_line(0, 0));

        r = run_quota({"--recalculate", maildir}, options);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(text_field(r.out, "rebuild:"), c.line);
    }
}

TEST(recalculate_while_changing, gives_up_after_as_many_rebuilds_as_a_delivery_makes)
{
    temp_dir dir;
    std::string maildir = maildir_with(dir, "Maildir", "1000S\n" + usage_line(5, 5));
    write_file(maildir + "/new/1700000000.M1P1.host,S=120", "a");
    const char *asan = std::getenv("ASAN_OPTIONS");
    run_options options;
    options.env = {std::string("LD_PRELOAD=") + STAT_SHIFT_PATH,
                   // A sanitized command wants its runtime first; the shim only wraps stat.
                   std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"};

    run_result r = run_quota({"--json", "--recalculate", maildir}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "maildir-quota: " + maildir +
                         ": gave up after 5 rebuilds: the maildir changed under every one\n");
    json_object o = parse_json_object(r.out);
    EXPECT_EQ(o["ok"], "false");
    EXPECT_EQ(o["rebuild.attempts"], std::to_string(QUOTA_RESERVE_ATTEMPTS));
    EXPECT_EQ(o["rebuild.retries"], std::to_string(QUOTA_RESERVE_ATTEMPTS - 1));
    EXPECT_EQ(o["rebuild.gave_up"], "true");
    EXPECT_EQ(o["rebuild.done"], "false");
    // Each rebuild put a complete file in place; the last one stays.
    EXPECT_EQ(read_file(maildir + "/maildirsize"), "1000S\n" + usage_line(120, 1));
    EXPECT_TRUE(list_dir(maildir + "/tmp").empty());

    r = run_quota({"--recalculate", maildir}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(text_field(r.out, "rebuild:"),
              "gave up after 5 attempts, the maildir changed under every one");
}

// Seam of the rebuild: between its two passes the first `deliveries` rebuilds see a real delivery
// land in new, each in a later second of its own, so every one of them has to be made again.
struct delivering_during_rebuild {
    std::string maildir;
    int deliveries = 0;
    int calls = 0;
    int failed = 0; // deliveries that did not exit with 0
};

void deliver_during_rebuild(void *arg)
{
    auto *d = static_cast<delivering_during_rebuild *>(arg);
    if (++d->calls > d->deliveries)
        return;
    run_options options;
    options.input = input_kind::file;
    options.input_data = "From: a@example.org\nSubject: load " + std::to_string(d->calls) + "\n\n";
    d->failed += run_command({MAILDIR_DELIVER_PATH, d->maildir}, options).status != 0;
    set_age(d->maildir + "/new", 3600 - 10 * d->calls);
}

TEST(recalculate_while_delivering,
     each_delivery_during_a_rebuild_is_a_retry_and_a_quiet_rebuild_counts_all)
{
    const struct {
        int deliveries;
        int attempts;
        int gave_up;
    } cases[] = {
        {1, 2, 0},
        {3, 4, 0},
        {QUOTA_RESERVE_ATTEMPTS, QUOTA_RESERVE_ATTEMPTS, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.deliveries);
        temp_dir dir;
        std::string maildir = maildir_with(dir, "Maildir", "100000000S\n");
        age_counted_directories(maildir);
        delivering_during_rebuild seam{maildir, c.deliveries, 0, 0};
        quota_set_recalc_hook(deliver_during_rebuild, &seam);
        admin_options options;
        options.action = admin_action::recalculate;
        admin_result result;
        admin_run(options, maildir.c_str(), &result);
        quota_set_recalc_hook(nullptr, nullptr);
        EXPECT_EQ(seam.failed, 0);
        EXPECT_EQ(result.rebuild_attempts, c.attempts);
        EXPECT_EQ(result.gave_up, c.gave_up);
        EXPECT_EQ(result.rebuilt, 1 - c.gave_up);
        EXPECT_EQ(result.ok, 1 - c.gave_up) << result.error;

        // The maildir is quiet now: one rebuild, no retry, and every delivered message counted.
        std::vector<std::string> delivered = list_dir(maildir + "/new");
        EXPECT_EQ(delivered.size(), static_cast<size_t>(c.deliveries));
        long bytes = 0;
        for (const std::string &name : delivered) {
            struct stat st;
            ASSERT_EQ(stat((maildir + "/new/" + name).c_str(), &st), 0);
            bytes += st.st_size;
        }
        run_result quiet = run_quota({"--json", "--recalculate", maildir});
        ASSERT_EQ(quiet.status, 0) << quiet.err;
        json_object o = parse_json_object(quiet.out);
        EXPECT_EQ(o["rebuild.retries"], "0");
        EXPECT_EQ(o["usage.messages"], std::to_string(delivered.size()));
        EXPECT_EQ(o["usage.bytes"], std::to_string(bytes));
        EXPECT_EQ(o["usage_lines"], "1");
        EXPECT_EQ(read_file(maildir + "/maildirsize"),
                  "100000000S\n" + usage_line(bytes, static_cast<long>(delivered.size())));
    }
}

} // namespace
