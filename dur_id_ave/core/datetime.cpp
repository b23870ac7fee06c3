/*
 * Turns instants, kept as microseconds since 1970 UTC, into local clock readings and back, and
 * parses and prints them. An instant becomes a reading in local_from_unix_micros, which stores the
 * UTC offset beside it; unix_micros_from_local uses that offset for plain arithmetic and falls
 * back to mktime when there is none. The timestamp parsers, and the ISO parser when a time is
 * given, end in local_from_unix_micros, so its year range holds for them too. Results depend on
 * the time zone the C library has in force.
 */
#include "dur_id_ave/core/datetime.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <set>

#include "platform/time_zone.hpp"

namespace dur_id_ave {

namespace {
constexpr std::int64_t kMicros = 1'000'000;

// Rounds towards minus infinity, where C++ division rounds towards zero. For -1 microsecond, -1 /
// 1000000 is 0 with a remainder, the signs differ, and the result is second -1; plain division
// would give second 0 with a negative fraction.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}
}  // namespace

std::optional<LocalDateTime> local_from_unix_micros(std::int64_t micros) {
    std::int64_t secs = floor_div(micros, kMicros);
    // Flooring the seconds keeps this in 0..999999, also before 1970: -1 gives -1 + 1000000 =
    // 999999.
    auto frac = static_cast<int>(micros - secs * kMicros);
    // Guard the conversion: time_t and tm_year cope with far more than years 1..9999.
    constexpr std::int64_t kLimit = 400'000LL * 366 * 86400;
    if (secs > kLimit || secs < -kLimit) return std::nullopt;
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    if (!::localtime_r(&t, &tm)) return std::nullopt;
    int year = tm.tm_year + 1900;
    if (year < 1 || year > 9999) return std::nullopt;
    return LocalDateTime{year,     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac,
                         static_cast<int>(tm.tm_gmtoff)};
}

namespace {

// The clock reading as if it were UTC, in microseconds since 1970.
std::int64_t clock_micros(const LocalDateTime& dt) {
    using namespace std::chrono;
    const sys_days day{year{dt.year} / month{static_cast<unsigned>(dt.month)} /
                       std::chrono::day{static_cast<unsigned>(dt.day)}};
    const std::int64_t seconds = static_cast<std::int64_t>(day.time_since_epoch().count()) * 86400 +
                                 (static_cast<std::int64_t>(dt.hour) * 60 + dt.minute) * 60 + dt.second;
    return seconds * kMicros + dt.microsecond;
}

// The machine's UTC offset at an instant, in seconds; std::nullopt when the C library cannot say.
std::optional<int> offset_at(std::int64_t unix_seconds) {
    const auto t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    if (!::localtime_r(&t, &tm)) return std::nullopt;
    return static_cast<int>(tm.tm_gmtoff);
}

}  // namespace

std::int64_t unix_micros_from_local(const LocalDateTime& dt) {
    // The reading taken as UTC, minus the offset: 01:30 at -14400 seconds is 05:30 UTC. No time
    // zone rules are consulted, so a repeated hour stays unambiguous.
    if (dt.utc_offset_seconds) return clock_micros(dt) - static_cast<std::int64_t>(*dt.utc_offset_seconds) * kMicros;
    std::tm tm{};
    tm.tm_year = dt.year - 1900;
    tm.tm_mon = dt.month - 1;
    tm.tm_mday = dt.day;
    tm.tm_hour = dt.hour;
    tm.tm_min = dt.minute;
    tm.tm_sec = dt.second;
    // A negative value makes mktime work out whether summer time applies. The zero left by the
    // initialiser would claim standard time and move summer readings by an hour.
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    return static_cast<std::int64_t>(t) * kMicros + dt.microsecond;
}

// Compares instants, not readings: 01:50 at UTC-04:00 (05:50 UTC) comes before 01:10 at UTC-05:00
// (06:10 UTC), although its clock reading is the later one.
bool earlier_instant(const LocalDateTime& a, const LocalDateTime& b) {
    return unix_micros_from_local(a) < unix_micros_from_local(b);
}

std::string utc_offset_text(int seconds_east) {
    const char sign = seconds_east < 0 ? '-' : '+';
    // With the sign taken off, -12600 gives 3 hours and 210 % 60 = 30 minutes, hence UTC-03:30.
    // Seconds below a full minute are dropped.
    const int magnitude = seconds_east < 0 ? -seconds_east : seconds_east;
    char buf[32];
    std::snprintf(buf, sizeof buf, "UTC%c%02d:%02d", sign, magnitude / 3600, magnitude / 60 % 60);
    return buf;
}

// Looks for a second instant that shows the same reading under another offset. In New York, 01:30
// on 5 November 2023 at -14400 is 05:30 UTC; a day later -18000 is in force, so the twin lies 3600
// seconds on, at 06:30 UTC, where -18000 does apply: true. For 00:30 the twin would be 05:30 UTC,
// still at -14400: false.
bool in_repeated_hour(const LocalDateTime& dt) {
    if (!dt.utc_offset_seconds) return false;
    const int offset = *dt.utc_offset_seconds;
    const std::int64_t at = floor_div(unix_micros_from_local(dt), kMicros);
    // Only a reading of this machine's clock can recur on it.
    if (offset_at(at) != offset) return false;
    // Clocks change at most once within a day: the other pass, if any, lies within it, under
    // the offset in force a day before or a day after.
    for (const std::int64_t probe : {at - 86400, at + 86400}) {
        const auto other = offset_at(probe);
        if (!other || *other == offset) continue;
        // Chosen so that twin + *other equals at + offset, which is the same reading. It counts
        // only if that other offset is in force at the twin.
        const std::int64_t twin = at + offset - *other;
        if (offset_at(twin) == *other) return true;
    }
    return false;
}

std::string time_zone_description(std::int64_t first_micros, std::int64_t last_micros) {
    const std::int64_t first = floor_div(std::min(first_micros, last_micros), kMicros);
    const std::int64_t last = floor_div(std::max(first_micros, last_micros), kMicros);
    std::set<int> offsets;
    std::set<std::string> abbreviations;
    auto look = [&](std::int64_t at) {
        const auto t = static_cast<std::time_t>(at);
        std::tm tm{};
        if (!::localtime_r(&t, &tm)) return;
        offsets.insert(static_cast<int>(tm.tm_gmtoff));
        if (tm.tm_zone) abbreviations.insert(tm.tm_zone);
    };
    // Every offset in force for a day or more shows up at a step of half a day; a range of
    // centuries (a wrong date in a backup) is walked in larger steps rather than for minutes.
    constexpr std::int64_t kMaxLooks = 200'000;
    // The wider step takes over once the range passes about 274 years (43200 * 200000 seconds).
    // The + 1 rounds up, which keeps the walk within kMaxLooks.
    const std::int64_t step = std::max<std::int64_t>(43'200, (last - first) / kMaxLooks + 1);
    for (std::int64_t at = first; at < last; at += step) look(at);
    // The loop stops short of the end, so the last instant gets its own look; when both instants
    // are equal it is the only one.
    look(last);
    std::string name = obrinth_platform::local_time_zone_id();
    if (name.empty()) {
        for (const auto& abbreviation : abbreviations) name += (name.empty() ? "" : "/") + abbreviation;
    }
    std::string text = name.empty() ? std::string("Local time") : name;
    std::string listed;
    for (const int offset : offsets) listed += (listed.empty() ? "" : " / ") + utc_offset_text(offset);
    if (!listed.empty()) text += " (" + listed + ")";
    return text;
}

std::string time_zone_description_now() {
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return time_zone_description(now, now);
}

std::optional<LocalDateTime> parse_timestamp(std::string_view timestamp_str) {
    auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    std::size_t b = 0, e = timestamp_str.size();
    while (b < e && is_space(timestamp_str[b])) ++b;
    while (e > b && is_space(timestamp_str[e - 1])) --e;
    bool negative = false;
    if (b < e && (timestamp_str[b] == '+' || timestamp_str[b] == '-')) {
        negative = timestamp_str[b] == '-';
        ++b;
    }
    if (b == e) return std::nullopt;
    // Anything past this bound is far outside years 1..9999 in seconds and in milliseconds alike.
    constexpr std::int64_t kBound = 1'000'000'000'000'000'000LL;
    std::int64_t value = 0;
    bool too_large = false;
    for (std::size_t i = b; i < e; ++i) {
        const char c = timestamp_str[i];
        if (c < '0' || c > '9') return std::nullopt;
        // Tested before multiplying: a value up to 10^17 grows to at most 10^18 + 9, which 64 bits
        // hold. The check after the loop catches the few above the bound.
        if (value > kBound / 10) too_large = true;  // keep reading: a later letter still makes it unreadable
        if (!too_large) value = value * 10 + (c - '0');
    }
    if (too_large || value > kBound) return std::nullopt;
    return parse_timestamp(negative ? -value : value);
}

std::optional<LocalDateTime> parse_timestamp(std::int64_t timestamp) {
    // Far outside years 1..9999 either way; the bounds keep the products below in range.
    constexpr std::int64_t kMaxMillis = 1'000'000'000'000'000LL;
    constexpr std::int64_t kMinSeconds = -1'000'000'000'000LL;
    // Backups write milliseconds; small values are seconds. The threshold itself is seconds.
    constexpr std::int64_t kMillisThreshold = 10'000'000'000LL;
    // The unit follows from size alone: 10000000000 is read as seconds and falls in 2286, while
    // 10000000001 is read as milliseconds and falls in April 1970. Negative values are therefore
    // seconds.
    if (timestamp > kMillisThreshold) {
        if (timestamp > kMaxMillis) return std::nullopt;
        return local_from_unix_micros(timestamp * 1000);
    }
    if (timestamp < kMinSeconds) return std::nullopt;
    return local_from_unix_micros(timestamp * kMicros);
}

std::string format_message_time(const LocalDateTime& dt) {
    int hour12 = dt.hour % 12;
    if (hour12 == 0) hour12 = 12;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %02d, %04d %02d:%02d:%02d %s", month_abbrev(dt.month), dt.day, dt.year, hour12,
                  dt.minute, dt.second, dt.hour < 12 ? "AM" : "PM");
    // in_repeated_hour is false without an offset, so the offset can be read here.
    if (in_repeated_hour(dt)) return std::string(buf) + " " + utc_offset_text(*dt.utc_offset_seconds);
    return buf;
}

namespace {

// Reads exactly `count` ASCII digits at `pos` and moves past them.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
    if (pos + count > text.size()) return false;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    // Written only after every digit was accepted: on failure both out and pos stay as they were.
    out = value;
    pos += count;
    return true;
}

bool read_char(std::string_view text, std::size_t& pos, char wanted) {
    if (pos >= text.size() || text[pos] != wanted) return false;
    ++pos;
    return true;
}

}  // namespace

std::optional<LocalDateTime> parse_iso_datetime(std::string_view text) {
    LocalDateTime dt;
    std::size_t pos = 0;
    if (!read_digits(text, pos, 4, dt.year) || !read_char(text, pos, '-') || !read_digits(text, pos, 2, dt.month) ||
        !read_char(text, pos, '-') || !read_digits(text, pos, 2, dt.day) ||
        !is_calendar_day(dt.year, dt.month, dt.day))
        return std::nullopt;
    // Returned before the conversion at the end, which could move a bare date to the neighbouring
    // day.
    if (pos == text.size()) return dt;
    if (text[pos] != 'T' && text[pos] != ' ') return std::nullopt;
    ++pos;
    if (!read_digits(text, pos, 2, dt.hour) || !read_char(text, pos, ':') || !read_digits(text, pos, 2, dt.minute))
        return std::nullopt;
    if (read_char(text, pos, ':')) {
        if (!read_digits(text, pos, 2, dt.second)) return std::nullopt;
        if (read_char(text, pos, '.') || read_char(text, pos, ',')) {
            std::size_t digits = 0;
            int fraction = 0;
            for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++digits) {
                if (digits < 6) fraction = fraction * 10 + (text[pos] - '0');  // finer than a microsecond: cut
            }
            if (digits == 0) return std::nullopt;
            // Scales a short fraction to microseconds: .5 is read as 5 and becomes 500000. With
            // six digits or more the loop does nothing.
            for (std::size_t i = digits; i < 6; ++i) fraction *= 10;
            dt.microsecond = fraction;
        }
    }
    // A leap second is not a time this program can place.
    if (dt.hour > 23 || dt.minute > 59 || dt.second > 59) return std::nullopt;
    int offset = 0;
    if (pos < text.size()) {
        if (text[pos] == 'Z') {
            ++pos;
        } else if (text[pos] == '+' || text[pos] == '-') {
            const int sign = text[pos] == '-' ? -1 : 1;
            ++pos;
            int hours = 0, minutes = 0;
            if (!read_digits(text, pos, 2, hours)) return std::nullopt;
            if (pos < text.size()) {
                read_char(text, pos, ':');
                if (!read_digits(text, pos, 2, minutes)) return std::nullopt;
            }
            if (hours > 23 || minutes > 59) return std::nullopt;
            offset = sign * (hours * 3600 + minutes * 60);
        }
        if (pos != text.size()) return std::nullopt;
    }
    // Still 0 when no zone was given, which makes the reading UTC. The round trip through an
    // instant then replaces reading and offset with this machine's, and gives std::nullopt if the
    // local year leaves 1..9999.
    dt.utc_offset_seconds = offset;
    return local_from_unix_micros(unix_micros_from_local(dt));
}

std::string get_month_year(const LocalDateTime& dt) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d", dt.year, dt.month);
    return buf;
}

const char* month_abbrev(int month) {
    static const char* names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return (month >= 1 && month <= 12) ? names[month - 1] : "";
}

const char* month_name(int month) {
    static const char* names[] = {"January", "February", "March",     "April",   "May",      "June",
                                  "July",    "August",   "September", "October", "November", "December"};
    return (month >= 1 && month <= 12) ? names[month - 1] : "";
}

const char* weekday_name(int weekday_from_monday) {
    static const char* names[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
    return (weekday_from_monday >= 0 && weekday_from_monday < 7) ? names[weekday_from_monday] : "";
}

bool is_calendar_day(int year, int month, int day) {
    // Checked before the casts, which would turn a negative number into a huge unsigned one. What
    // is left for ok() is the length of the month, leap years included.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31) return false;
    return std::chrono::year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                       std::chrono::day{static_cast<unsigned>(day)}}
        .ok();
}

// The month must be 1..12, since it indexes the table unchecked.
int weekday(const LocalDateTime& dt) {
    // Sakamoto's method gives 0 = Sunday; shift to 0 = Monday.
    static const int offsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    // January and February count with the year before, so that a leap day comes last. For 5 March
    // 2024 the sum is 2024 + 506 - 20 + 5 + 2 + 5 = 2522, which leaves 2, Tuesday counted from
    // Sunday, and the shift makes it 1.
    int y = dt.year - (dt.month < 3 ? 1 : 0);
    int sunday_based = (y + y / 4 - y / 100 + y / 400 + offsets[dt.month - 1] + dt.day) % 7;
    return (sunday_based + 6) % 7;
}

}  // namespace dur_id_ave
