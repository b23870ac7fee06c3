#include "dur_id_ave/core/datetime.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace dur_id_ave {

namespace {
constexpr std::int64_t kMicros = 1'000'000;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}
}  // namespace

std::optional<LocalDateTime> local_from_unix_micros(std::int64_t micros) {
    std::int64_t secs = floor_div(micros, kMicros);
    auto frac = static_cast<int>(micros - secs * kMicros);
    // Guard the conversion: time_t and tm_year cope with far more than years 1..9999.
    constexpr std::int64_t kLimit = 400'000LL * 366 * 86400;
    if (secs > kLimit || secs < -kLimit) return std::nullopt;
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    if (!::localtime_r(&t, &tm)) return std::nullopt;
    int year = tm.tm_year + 1900;
    if (year < 1 || year > 9999) return std::nullopt;
    return LocalDateTime{year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac};
}

std::int64_t unix_micros_from_local(const LocalDateTime& dt) {
    std::tm tm{};
    tm.tm_year = dt.year - 1900;
    tm.tm_mon = dt.month - 1;
    tm.tm_mday = dt.day;
    tm.tm_hour = dt.hour;
    tm.tm_min = dt.minute;
    tm.tm_sec = dt.second;
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    return static_cast<std::int64_t>(t) * kMicros + dt.microsecond;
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
    return buf;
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
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31) return false;
    return std::chrono::year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                       std::chrono::day{static_cast<unsigned>(day)}}
        .ok();
}

int weekday(const LocalDateTime& dt) {
    // Sakamoto's method gives 0 = Sunday; shift to 0 = Monday.
    static const int offsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    int y = dt.year - (dt.month < 3 ? 1 : 0);
    int sunday_based = (y + y / 4 - y / 100 + y / 400 + offsets[dt.month - 1] + dt.day) % 7;
    return (sunday_based + 6) % 7;
}

}  // namespace dur_id_ave
