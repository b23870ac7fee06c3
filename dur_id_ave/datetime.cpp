#include "dur_id_ave/datetime.hpp"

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

int weekday(const LocalDateTime& dt) {
    // Sakamoto's method gives 0 = Sunday; shift to 0 = Monday.
    static const int offsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    int y = dt.year - (dt.month < 3 ? 1 : 0);
    int sunday_based = (y + y / 4 - y / 100 + y / 400 + offsets[dt.month - 1] + dt.day) % 7;
    return (sunday_based + 6) % 7;
}

}  // namespace dur_id_ave
