// Local date-times, as the backups' readers produce them, with the UTC offset they were read at.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace dur_id_ave {

// A local date-time, to the microsecond (Android values carry milliseconds, iPhone values
// microseconds).
struct LocalDateTime {
    int year = 1970;
    int month = 1;   // 1..12
    int day = 1;     // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;
    // Seconds east of UTC of the clock reading, when it was made from an instant (a message's
    // date); absent for a day or time given without one (a date filter's bound). Only the offset
    // tells the two passes of an autumn's repeated hour apart.
    std::optional<int> utc_offset_seconds = std::nullopt;

    // The clock reading alone: a date filter compares days and times as the user sees them.
    // Messages are put in order with `earlier_instant`.
    bool operator==(const LocalDateTime& other) const { return clock_reading() == other.clock_reading(); }
    std::strong_ordering operator<=>(const LocalDateTime& other) const {
        return clock_reading() <=> other.clock_reading();
    }

private:
    using ClockReading = std::tuple<const int&, const int&, const int&, const int&, const int&, const int&, const int&>;
    ClockReading clock_reading() const { return std::tie(year, month, day, hour, minute, second, microsecond); }
};

// Seconds (with fraction, as microseconds) since 1970-01-01 UTC converted to the machine's local
// time, with its UTC offset; std::nullopt outside years 1..9999.
std::optional<LocalDateTime> local_from_unix_micros(std::int64_t micros);
// The inverse, as microseconds since 1970 UTC: exact when the date-time carries its offset, else
// read in the machine's time zone (a time in the repeated hour is then one of its two instants).
std::int64_t unix_micros_from_local(const LocalDateTime& dt);
// Whether `a` happened before `b`: the order of messages, right across a change of the clocks.
bool earlier_instant(const LocalDateTime& a, const LocalDateTime& b);

// "UTC-04:00", "UTC+05:30", "UTC+00:00".
std::string utc_offset_text(int seconds_east);
// Whether the clock reading occurs twice in the machine's time zone (the hour repeated when the
// clocks go back), so that only its offset says which pass it was. False without an offset.
bool in_repeated_hour(const LocalDateTime& dt);
// The machine's time zone as exhibits name it, with every UTC offset it had between the two
// instants (microseconds since 1970 UTC), lowest first: "America/New_York (UTC-05:00 / UTC-04:00)".
std::string time_zone_description(std::int64_t first_micros, std::int64_t last_micros);
// The same at the present moment.
std::string time_zone_description_now();
// The same over the instants of some date-times (their first and last); the offset of now when
// there are none.
template <class Range, class Get>
std::string time_zone_description_of(const Range& items, Get timestamp_of);

// An ISO 8601 date or date-time as the package manifest stores one: "YYYY-MM-DD", optionally
// followed by "T" or a blank, "HH:MM", optionally ":SS" and a fraction, and optionally a zone
// ("Z", "+HH:MM", "-HHMM", "+HH"). A time names an instant: with its zone, or in UTC without one,
// since the package keeps the backup's own date, which is UTC; it is given in the machine's local
// time with its offset. A date alone names that day (midnight, no offset). Impossible dates and
// times, and anything else, give std::nullopt.
std::optional<LocalDateTime> parse_iso_datetime(std::string_view text);

// The `date` attribute of an Android backup: milliseconds, or seconds up to 10000000000.
// Surrounding white space and a leading sign are allowed; anything else unreadable, or a value
// outside years 1..9999, gives std::nullopt.
std::optional<LocalDateTime> parse_timestamp(std::string_view timestamp_str);
// The same for a whole number.
std::optional<LocalDateTime> parse_timestamp(std::int64_t timestamp);
// "Mar 05, 2024 02:07:09 PM", in English whatever the locale; a time in the repeated hour adds its
// offset: "Nov 05, 2023 01:30:00 AM UTC-04:00".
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

template <class Range, class Get>
std::string time_zone_description_of(const Range& items, Get timestamp_of) {
    bool any = false;
    std::int64_t first = 0, last = 0;
    for (const auto& item : items) {
        const std::int64_t at = unix_micros_from_local(timestamp_of(item));
        if (!any || at < first) first = at;
        if (!any || at > last) last = at;
        any = true;
    }
    if (!any) return time_zone_description_now();
    return time_zone_description(first, last);
}

}  // namespace dur_id_ave
