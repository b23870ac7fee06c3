/*
 * Checks how timestamps become local clock readings, how those readings are shown, and which dates
 * count as real. Text or integers go through parse_timestamp to a LocalDateTime, which the
 * formatting functions then turn into English text or a month key. The process's time zone is
 * shared state behind all conversions: tests that set no zone expect UTC readings, so they need
 * the process to run in UTC. Tests that change the zone must put it back before the next one runs.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "dur_id_ave/core/datetime.hpp"
#include "tests/fixtures/time_zone_scope.hpp"

using namespace dur_id_ave;

namespace {

// Fills in the clock fields only and gives no UTC offset. Such a value can still be compared with
// a converted one, because equality looks at the clock reading alone.
LocalDateTime dt(int y, int mo, int d, int h, int mi, int s, int us = 0) { return {y, mo, d, h, mi, s, us}; }

}  // namespace

TEST(ParseTimestamp, MillisecondsAndSeconds) {
    EXPECT_EQ(parse_timestamp("1709647629000"), dt(2024, 3, 5, 14, 7, 9));
    EXPECT_EQ(parse_timestamp("1709647629"), dt(2024, 3, 5, 14, 7, 9));
    EXPECT_EQ(parse_timestamp("1709647629123"), dt(2024, 3, 5, 14, 7, 9, 123000));
    // The threshold itself is seconds; one more is milliseconds.
    EXPECT_EQ(parse_timestamp("10000000000"), dt(2286, 11, 20, 17, 46, 40));
    // One past the threshold, the number is milliseconds: 10,000,000.001 seconds, or 115 days,
    // 17:46:40 and 1000 microseconds after the epoch.
    EXPECT_EQ(parse_timestamp("10000000001"), dt(1970, 4, 26, 17, 46, 40, 1000));
    EXPECT_EQ(parse_timestamp(std::int64_t{1709647629000}), dt(2024, 3, 5, 14, 7, 9));
}

TEST(ParseTimestamp, SignAndWhiteSpace) {
    EXPECT_EQ(parse_timestamp(" \t+1709647629000\n"), dt(2024, 3, 5, 14, 7, 9));
    EXPECT_EQ(parse_timestamp("-86400"), dt(1969, 12, 31, 0, 0, 0));
    // A negative count without a fraction is whole seconds before the epoch, so -1 lands on the
    // last second of 1969.
    EXPECT_EQ(parse_timestamp("-1"), dt(1969, 12, 31, 23, 59, 59));
    EXPECT_EQ(parse_timestamp("0"), dt(1970, 1, 1, 0, 0, 0));
}

TEST(ParseTimestamp, UnreadableGivesNone) {
    // The whole text must be one number: white space is accepted around it but not after the sign
    // or between digits, and only one sign is allowed. Fractions, exponents, hex prefixes,
    // separators and non-ASCII bytes all give none.
    for (const char* text : {"", "   ", "+", "-", "12a", "1.5", "1e9", "0x10", "+-5", "1 000", "- 5", "1_000",
                             "\xef\xbc\x91"}) {
        EXPECT_EQ(parse_timestamp(text), std::nullopt) << text;
    }
}

TEST(ParseTimestamp, OutsideYearsOneToNineThousandNineHundredNinetyNine) {
    EXPECT_EQ(parse_timestamp("253402300799999"), dt(9999, 12, 31, 23, 59, 59, 999000));
    EXPECT_EQ(parse_timestamp("253402300800000"), std::nullopt);
    // The threshold applies to the signed value, not its magnitude. This number is larger than
    // 10000000000 without its sign, yet it is read as seconds; as milliseconds it would fall in
    // 1968.
    EXPECT_EQ(parse_timestamp("-62135596800"), dt(1, 1, 1, 0, 0, 0));
    EXPECT_EQ(parse_timestamp("-62135596801"), std::nullopt);
    // Too many digits for 64 bits must give none, not a wrapped value that might look like a valid
    // date.
    EXPECT_EQ(parse_timestamp("99999999999999999999999999"), std::nullopt);
    EXPECT_EQ(parse_timestamp("-99999999999999999999999999"), std::nullopt);
    // This one fits in 64 bits, but as milliseconds it lies far beyond year 9999, and its count in
    // microseconds would no longer fit.
    EXPECT_EQ(parse_timestamp("9223372036854775807"), std::nullopt);
}

TEST(ParseTimestamp, FollowsTheLocalZoneWithDaylightSaving) {
    // Copied into a string because the setenv below may invalidate the pointer that getenv
    // returned.
    std::string old = std::getenv("TZ") ? std::getenv("TZ") : "";
    ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    ::tzset();
    // Midnight UTC on 1 January 2024 is still the evening before at UTC-5, so the year changes as
    // well as the hour.
    EXPECT_EQ(parse_timestamp("1704067200000"), dt(2023, 12, 31, 19, 0, 0));  // winter: UTC-5
    EXPECT_EQ(parse_timestamp("1719835200000"), dt(2024, 7, 1, 8, 0, 0));     // summer: UTC-4
    ::setenv("TZ", old.c_str(), 1);
    ::tzset();
}

TEST(FormatMessageTime, TwelveHourClockInEnglish) {
    EXPECT_EQ(format_message_time(dt(2024, 3, 5, 14, 7, 9, 123000)), "Mar 05, 2024 02:07:09 PM");
    // Hours 0 and 12 are both shown as 12, told apart only by AM and PM.
    EXPECT_EQ(format_message_time(dt(2024, 12, 31, 0, 0, 0)), "Dec 31, 2024 12:00:00 AM");
    EXPECT_EQ(format_message_time(dt(2024, 1, 1, 12, 30, 59)), "Jan 01, 2024 12:30:59 PM");
    EXPECT_EQ(format_message_time(dt(2024, 6, 9, 11, 59, 59)), "Jun 09, 2024 11:59:59 AM");
    // The year is padded to four digits, so year 5 becomes 0005.
    EXPECT_EQ(format_message_time(dt(5, 9, 1, 23, 1, 2)), "Sep 01, 0005 11:01:02 PM");
}

// The clocks of New York went back at 06:00 UTC on 2023-11-05 (02:00 EDT became 01:00 EST) and
// forward at 07:00 UTC on 2024-03-10.
TEST(FormatMessageTime, TheRepeatedHourShowsWhichPassItWas) {
    ASSERT_TRUE(obrinth_test::TimeZoneScope::available("America/New_York"));
    obrinth_test::TimeZoneScope zone("America/New_York");
    struct Case {
        std::int64_t unix_seconds;
        const char* shown;
    };
    const Case cases[] = {
        {1699160400, "Nov 05, 2023 01:00:00 AM UTC-04:00"},  // first pass begins
        {1699162200, "Nov 05, 2023 01:30:00 AM UTC-04:00"},
        {1699165800, "Nov 05, 2023 01:30:00 AM UTC-05:00"},  // the same clock reading an hour later
        {1699167599, "Nov 05, 2023 01:59:59 AM UTC-05:00"},
        {1699160399, "Nov 05, 2023 12:59:59 AM"},  // before and after the repeated hour: as always
        {1699167600, "Nov 05, 2023 02:00:00 AM"},
        {1710055800, "Mar 10, 2024 03:30:00 AM"},  // the hour skipped in spring repeats nothing
        {1719835200, "Jul 01, 2024 08:00:00 AM"},
    };
    // The way back to microseconds is the stricter check: 01:30 stands for two instants,
    // 1699162200 and 1699165800, so the reading must carry which pass it came from.
    for (const auto& c : cases) {
        const auto reading = local_from_unix_micros(c.unix_seconds * 1'000'000);
        ASSERT_TRUE(reading);
        EXPECT_EQ(format_message_time(*reading), c.shown) << c.unix_seconds;
        EXPECT_EQ(unix_micros_from_local(*reading), c.unix_seconds * 1'000'000) << c.unix_seconds;
    }
    // Two readings of 01:30 an hour apart: one clock reading, two instants, in their order.
    const auto first = *local_from_unix_micros(1699162200LL * 1'000'000);
    const auto second = *local_from_unix_micros(1699165800LL * 1'000'000);
    // Equal readings are not necessarily the same instant, so code that sorts by time needs
    // earlier_instant rather than equality or the clock fields.
    EXPECT_EQ(first, second);
    EXPECT_TRUE(earlier_instant(first, second));
    EXPECT_FALSE(earlier_instant(second, first));
    // A reading given without its offset says nothing it does not know.
    EXPECT_EQ(format_message_time(dt(2023, 11, 5, 1, 30, 0)), "Nov 05, 2023 01:30:00 AM");
}

TEST(TimeZoneDescription, NamesTheZoneAndEveryOffsetInUse) {
    for (const char* name : {"America/New_York", "Asia/Kolkata"})
        ASSERT_TRUE(obrinth_test::TimeZoneScope::available(name)) << name;
    // Noon UTC on the first of January, June and July 2024. New York is at UTC-5 on the first of
    // these and at UTC-4 on the other two.
    constexpr std::int64_t kJan = 1704110400LL * 1'000'000, kJun = 1717243200LL * 1'000'000,
                           kJul = 1719835200LL * 1'000'000;
    struct Case {
        const char* zone;
        std::int64_t first, last;
        const char* described;
    };
    // June to July needs one offset, January to July two, and swapping the ends changes nothing. A
    // leading colon or the zoneinfo folder is dropped from the name shown.
    const Case cases[] = {
        {"America/New_York", kJun, kJul, "America/New_York (UTC-04:00)"},
        {"America/New_York", kJan, kJul, "America/New_York (UTC-05:00 / UTC-04:00)"},
        {"America/New_York", kJul, kJan, "America/New_York (UTC-05:00 / UTC-04:00)"},
        {":America/New_York", kJan, kJan, "America/New_York (UTC-05:00)"},
        {"/usr/share/zoneinfo/Asia/Kolkata", kJan, kJul, "Asia/Kolkata (UTC+05:30)"},
        {"UTC", kJan, kJul, "UTC (UTC+00:00)"},
    };
    for (const auto& c : cases) {
        obrinth_test::TimeZoneScope zone(c.zone);
        EXPECT_EQ(time_zone_description(c.first, c.last), c.described) << c.zone;
    }
}

TEST(GetMonthYear, YearAndMonth) {
    EXPECT_EQ(get_month_year(dt(2024, 3, 5, 14, 7, 9)), "2024-03");
    EXPECT_EQ(get_month_year(dt(2024, 12, 31, 23, 59, 59)), "2024-12");
    // Padding the year keeps the keys in date order when they are sorted as text.
    EXPECT_EQ(get_month_year(dt(5, 1, 1, 0, 0, 0)), "0005-01");
}

TEST(IsCalendarDay, LeapYearsMonthLengthsAndBounds) {
    struct Case {
        int year, month, day;
        bool day_of_calendar;
    };
    // Century years are leap years only when divisible by 400, hence 2000 but not 1900. Years run
    // from 1 to 9999, the same range that parse_timestamp accepts, and zero, negative or oversized
    // parts give false.
    for (const Case c : {Case{2024, 2, 29, true}, Case{2023, 2, 29, false}, Case{1900, 2, 29, false},
                         Case{2000, 2, 29, true}, Case{2024, 4, 30, true}, Case{2024, 4, 31, false},
                         Case{2024, 12, 31, true}, Case{2024, 13, 1, false}, Case{2024, 0, 1, false},
                         Case{2024, 1, 0, false}, Case{2024, 1, 300, false}, Case{1, 1, 1, true},
                         Case{0, 1, 1, false}, Case{9999, 12, 31, true}, Case{10000, 1, 1, false},
                         Case{2024, -1, 5, false}}) {
        EXPECT_EQ(dur_id_ave::is_calendar_day(c.year, c.month, c.day), c.day_of_calendar)
            << c.year << "-" << c.month << "-" << c.day;
    }
}
