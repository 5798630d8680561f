// Black-box tests of maildir-quota --map: addresses resolved through the recipient map as the
// server resolves them (case, detail, templates), the map's quota string shown beside the
// stored limits, --set and --recalculate on the maildir found, and addresses the map lacks.
#include "admin/admin_fixture.h"

using namespace admin_test;

namespace {

struct map_quota_test : ::testing::Test {
    temp_dir dir;
    std::string map = dir / "map";
    std::string bob, carol;

    void SetUp() override
    {
        bob = maildir_with(dir, "bob", "50000S\n" + usage_line(100, 1));
        folder_of(bob, ".Work");
        mkdir((dir / "t").c_str(), 0755);
        carol = maildir_with(dir, "t/carol", "2000S,5C\n" + usage_line(300, 2));
        write_file(map, "bob@example.org " + bob + " 100000S\n@tmpl.example " + dir.path +
                            "/t/%u 2000S,5C\nplain@example.org " + bob + "/.Work\n");
    }
};

struct address_case {
    const char *address;
    std::string maildir;   // the maildir or folder the map gives
    std::string root;      // the maildir holding its quota
    std::string map_quota; // JSON: the map's quota string, or null
};

} // namespace

TEST_F(map_quota_test, each_address_reports_the_maildir_the_server_would_deliver_to)
{
    const std::vector<address_case> cases = {
        {"bob@example.org", bob, bob, "100000S"},
        {"BOB@Example.ORG", bob, bob, "100000S"},
        {"bob+Work@example.org", bob + "/.Work", bob, "100000S"},
        {"bob+nothing@example.org", bob, bob, "100000S"},
        {"Carol@TMPL.example", carol, carol, "2000S,5C"},
        {"carol+x@tmpl.example", carol, carol, "2000S,5C"},
        {"plain@example.org", bob + "/.Work", bob, "null"},
    };
    for (const address_case &c : cases) {
        SCOPED_TRACE(c.address);
        run_result r = run_quota({"--json", "--map", map, "--detail-delimiter", "+", c.address});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        json_object o = parse_json_object(r.out);
        EXPECT_EQ(o["address"], c.address);
        EXPECT_EQ(o["maildir"], c.maildir);
        EXPECT_EQ(o["root"], c.root);
        EXPECT_EQ(o["map_quota"], c.map_quota);
    }
    // The text shows the map's string beside the limits stored, which differ here.
    run_result r = run_quota({"--map", map, "bob@example.org"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(text_field(r.out, "address:"), "bob@example.org");
    EXPECT_EQ(text_field(r.out, "maildir:"), bob);
    EXPECT_EQ(text_field(r.out, "map quota:"), "100000S");
    EXPECT_EQ(text_field(r.out, "size limit:"), "48.8 KiB (50000 bytes)");
    // Without the delimiter a detail is part of the local part, which the map does not know.
    r = run_quota({"--map", map, "bob+Work@example.org"});
    EXPECT_EQ(r.status, 1);
}

TEST_F(map_quota_test, an_address_the_map_lacks_fails_by_name_and_the_others_go_on)
{
    run_result r = run_quota({"--map", map, "ghost@example.org", "bob@example.org",
                              "bob@elsewhere.example", "../x@tmpl.example"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "maildir-quota: ghost@example.org: not in the map " + map +
                         "\nmaildir-quota: bob@elsewhere.example: not in the map " + map +
                         "\nmaildir-quota: ../x@tmpl.example: not an address the map can "
                         "resolve\n");
    EXPECT_EQ(text_field(r.out, "maildir:"), bob);

    // A template's maildir that does not exist yet is named with its address.
    r = run_quota({"--map", map, "dave@tmpl.example"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "maildir-quota: dave@tmpl.example: " + dir / "t/dave" +
                         ": No such file or directory\n");
    EXPECT_FALSE(exists(dir / "t/dave"));

    unlink(map.c_str());
    r = run_quota({"--map", map, "bob@example.org"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(map + ": No such file or directory"), std::string::npos) << r.err;
}

TEST_F(map_quota_test, set_and_recalculate_act_on_the_maildir_of_the_address)
{
    write_file(bob + "/new/1.1.host,S=700", std::string(700, 'x'));
    run_result r = run_quota(
        {"--map", map, "--detail-delimiter", "+", "--set", "3000S", "bob+Work@example.org"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(bob + "/maildirsize"), "3000S\n" + usage_line(700, 1));
    EXPECT_FALSE(exists(bob + "/.Work/maildirsize"));

    write_file(carol + "/cur/2.2.host,S=40:2,S", std::string(40, 'y'));
    r = run_quota({"--map", map, "--recalculate", "CAROL@tmpl.example"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(carol + "/maildirsize"), "2000S,5C\n" + usage_line(40, 1));
}

TEST_F(map_quota_test, the_command_line_of_map_is_checked_before_anything_is_read)
{
    const std::vector<std::vector<std::string>> refused = {
        {"--map", map},                                                // no address
        {"--detail-delimiter", "+", bob},                              // the delimiter needs --map
        {"--map", map, "--detail-delimiter", "++", "bob@example.org"}, // one character
        {"--map", map, "--check"},                                     // --check names no maildir
    };
    for (const std::vector<std::string> &args : refused) {
        SCOPED_TRACE(args[args.size() - 1]);
        run_result r = run_quota(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("Try 'maildir-quota --help'"), std::string::npos) << r.err;
    }
}
