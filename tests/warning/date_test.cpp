// Tests of format_date_822: the date text under zones east and west, with and without daylight
// saving, with half-hour offsets and with offsets of whole seconds, and both buffer forms.
#include "warning/warning.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Sets TZ for one test and puts the previous value back afterwards.
class date_test : public ::testing::Test {
  protected:
    void SetUp() override
    {
        const char *old = std::getenv("TZ");
        had_tz = old != nullptr;
        if (had_tz)
            old_tz = old;
    }
    void TearDown() override
    {
        if (had_tz)
            setenv("TZ", old_tz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static void use_zone(const char *zone)
    {
        setenv("TZ", zone, 1);
        tzset();
    }
    bool had_tz = false;
    std::string old_tz;
};

// Named zones need the zone database; without it the C library silently falls back to UTC and
// every case below would fail for the wrong reason.
bool zone_installed(const char *zone)
{
    if (zone[0] != ':' && std::strchr(zone, '/') == nullptr)
        return true; // a POSIX TZ string or UTC needs no file
    struct stat st;
    std::string path = std::string("/usr/share/zoneinfo/") + (zone[0] == ':' ? zone + 1 : zone);
    return stat(path.c_str(), &st) == 0;
}

struct date_case {
    const char *zone;
    time_t when;
    const char *text;
};

constexpr time_t NOON_2024_01_01 = 1704110400; // Mon, 2024-01-01 12:00:00 UTC
constexpr time_t NOON_2024_01_15 = 1705320000; // Mon, 2024-01-15 12:00:00 UTC (northern winter)
constexpr time_t NOON_2024_06_15 = 1718452800; // Sat, 2024-06-15 12:00:00 UTC (northern summer)

const date_case DATE_CASES[] = {
    {"UTC", NOON_2024_01_01, "Mon, 01 Jan 2024 12:00:00 +0000"},
    {"UTC", 0, "Thu, 01 Jan 1970 00:00:00 +0000"},
    // East with daylight saving: standard +0100, one hour more in summer.
    {"Europe/Berlin", NOON_2024_06_15, "Sat, 15 Jun 2024 14:00:00 +0200"},
    {"Europe/Berlin", NOON_2024_01_15, "Mon, 15 Jan 2024 13:00:00 +0100"},
    {"Asia/Kolkata", NOON_2024_06_15, "Sat, 15 Jun 2024 17:30:00 +0530"},
    // West: negative offsets, in winter and with daylight saving.
    {"America/New_York", NOON_2024_01_15, "Mon, 15 Jan 2024 07:00:00 -0500"},
    {"America/New_York", NOON_2024_06_15, "Sat, 15 Jun 2024 08:00:00 -0400"},
    {"America/St_Johns", NOON_2024_01_15, "Mon, 15 Jan 2024 08:30:00 -0330"},
    {"XXX5:30", NOON_2024_01_15, "Mon, 15 Jan 2024 06:30:00 -0530"},
    // Daylight saving adds exactly one hour to the standard offset, whatever the zone's own
    // shift: this zone moves by 30 minutes, to +1100, and the text says +1130.
    {"LHST-10:30LHDT-11,M10.1.0,M4.1.0", NOON_2024_01_15, "Mon, 15 Jan 2024 23:00:00 +1130"},
    // Offsets that are not whole minutes, east and west: the UTC time with +0000.
    {"XXX-0:00:30", 0, "Thu, 01 Jan 1970 00:00:00 +0000"},
    {"XXX+0:44:30", NOON_2024_06_15, "Sat, 15 Jun 2024 12:00:00 +0000"},
};

TEST_F(date_test, text_for_each_zone)
{
    for (const date_case &c : DATE_CASES) {
        SCOPED_TRACE(std::string(c.zone) + " at " + std::to_string(c.when));
        ASSERT_TRUE(zone_installed(c.zone)) << "the zone database (package tzdata) is missing";
        use_zone(c.zone);
        char buffer[DATE_822_SIZE + 8];
        std::memset(buffer, 'Z', sizeof buffer);
        format_date_822(c.when, buffer);
        EXPECT_STREQ(buffer, c.text);
        EXPECT_EQ(std::strlen(buffer), DATE_822_SIZE - 1);
        EXPECT_EQ(buffer[DATE_822_SIZE], 'Z') << "written past the buffer";
        // The form with the module's own buffer gives the same text.
        EXPECT_STREQ(format_date_822(c.when), c.text);
    }
}

TEST_F(date_test, own_buffer_is_reused_by_every_call)
{
    use_zone("UTC");
    const char *first = format_date_822(NOON_2024_01_01);
    const char *second = format_date_822(0);
    EXPECT_EQ(first, second);
    EXPECT_STREQ(second, "Thu, 01 Jan 1970 00:00:00 +0000");
}

TEST_F(date_test, five_digit_year_stays_within_the_buffer)
{
    use_zone("UTC");
    char buffer[DATE_822_SIZE + 8];
    std::memset(buffer, 'Z', sizeof buffer);
    format_date_822(static_cast<time_t>(253402300800), buffer); // 10000-01-01 00:00:00 UTC
    EXPECT_EQ(std::strlen(buffer), DATE_822_SIZE - 1);
    EXPECT_EQ(std::strncmp(buffer, "Sat, 01 Jan 10000 00:00:00 ", 27), 0) << buffer;
    EXPECT_EQ(buffer[DATE_822_SIZE], 'Z') << "written past the buffer";
}

} // namespace
