// Local date-times without a zone, as the backups' readers produce them.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dur_id_ave {

// A local date-time without zone information, to the microsecond (Android values carry
// milliseconds, iPhone values microseconds).
struct LocalDateTime {
    int year = 1970;
    int month = 1;   // 1..12
    int day = 1;     // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;

    auto operator<=>(const LocalDateTime&) const = default;
};

// Seconds (with fraction, as microseconds) since 1970-01-01 UTC converted to the machine's local
// time; std::nullopt outside years 1..9999.
std::optional<LocalDateTime> local_from_unix_micros(std::int64_t micros);
// The inverse: the local date-time read in the machine's time zone, as microseconds since 1970 UTC.
std::int64_t unix_micros_from_local(const LocalDateTime& dt);

// The `date` attribute of an Android backup: milliseconds, or seconds up to 10000000000.
// Surrounding white space and a leading sign are allowed; anything else unreadable, or a value
// outside years 1..9999, gives std::nullopt.
std::optional<LocalDateTime> parse_timestamp(std::string_view timestamp_str);
// The same for a whole number.
std::optional<LocalDateTime> parse_timestamp(std::int64_t timestamp);
// "Mar 05, 2024 02:07:09 PM", in English whatever the locale.
std::string format_message_time(const LocalDateTime& dt);
// The month key "YYYY-MM".
std::string get_month_year(const LocalDateTime& dt);

// Whether the numbers name a day of the calendar, in years 1..9999 (29 February in leap years).
bool is_calendar_day(int year, int month, int day);

// English names whatever the locale.
const char* month_abbrev(int month);  // "Jan"
const char* month_name(int month);    // "January"
const char* weekday_name(int weekday_from_monday);  // 0 -> "Monday"
int weekday(const LocalDateTime& dt);  // 0 = Monday

}  // namespace dur_id_ave
