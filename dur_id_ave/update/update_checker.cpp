#include "dur_id_ave/update/update_checker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "dur_id_ave/core/app_logger.hpp"
#include "dur_id_ave/core/atomic_file.hpp"
#include "dur_id_ave/core/datetime.hpp"
#include "dur_id_ave/core/http_client.hpp"
#include "dur_id_ave/core/settings.hpp"

namespace dur_id_ave {

namespace {

using json = nlohmann::ordered_json;

// The version document is a few bytes; anything far larger is not it.
constexpr std::size_t kMaxVersionDocumentBytes = 1024 * 1024;

std::string trim_slash(std::string base) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

bool is_space(unsigned char c) {
    // White space as the version texts may carry it: ASCII blanks and the separators 0x1C..0x1F.
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
}

std::string_view strip(std::string_view s) {
    while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

std::optional<long long> parse_int_piece(std::string_view piece) {
    piece = strip(piece);
    bool negative = false;
    if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) {
        negative = piece.front() == '-';
        piece.remove_prefix(1);
    }
    if (piece.empty()) return std::nullopt;
    for (char c : piece)
        if (c < '0' || c > '9') return std::nullopt;
    long long value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    return negative ? -value : value;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        int len;
        std::uint32_t cp;
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + static_cast<std::size_t>(len) > n) return false;
        for (int k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
            if ((cc & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += static_cast<std::size_t>(len);
    }
    return true;
}

// JSON text as the standard defines it: a leading byte-order mark is not accepted.
std::optional<json> parse_json(const std::string& text) {
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) return std::nullopt;
    json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Microseconds of a wall-clock reading counted as if it had no zone: the difference of two
// such counts is the naive difference of the two readings.
std::int64_t naive_micros(const LocalDateTime& t) {
    std::int64_t days = days_from_civil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day));
    return ((days * 24 + t.hour) * 60 + t.minute) * 60'000'000LL + t.second * 1'000'000LL + t.microsecond;
}

bool read_digits(std::string_view s, std::size_t pos, std::size_t count, int& out) {
    if (pos + count > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

// An ISO 8601 date-time without zone: "YYYY-MM-DD", optionally followed by "T" or a blank and
// "HH", "HH:MM", "HH:MM:SS" or "HH:MM:SS.f" with 1 to 6 fraction digits. Anything else, a zone
// offset included, is none.
std::optional<LocalDateTime> parse_naive_iso(std::string_view s) {
    LocalDateTime t;
    if (!read_digits(s, 0, 4, t.year) || s.size() < 10 || s[4] != '-' || !read_digits(s, 5, 2, t.month) ||
        s[7] != '-' || !read_digits(s, 8, 2, t.day))
        return std::nullopt;
    if (!is_calendar_day(t.year, t.month, t.day)) return std::nullopt;
    std::size_t pos = 10;
    if (pos < s.size()) {
        if (s[pos] != 'T' && s[pos] != ' ') return std::nullopt;
        ++pos;
        if (!read_digits(s, pos, 2, t.hour)) return std::nullopt;
        pos += 2;
        if (pos < s.size() && s[pos] == ':') {
            if (!read_digits(s, pos + 1, 2, t.minute)) return std::nullopt;
            pos += 3;
            if (pos < s.size() && s[pos] == ':') {
                if (!read_digits(s, pos + 1, 2, t.second)) return std::nullopt;
                pos += 3;
                if (pos < s.size() && s[pos] == '.') {
                    std::size_t start = ++pos;
                    int micro = 0;
                    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 6)
                        micro = micro * 10 + (s[pos++] - '0');
                    if (pos == start) return std::nullopt;
                    for (std::size_t k = pos - start; k < 6; ++k) micro *= 10;
                    t.microsecond = micro;
                }
            }
        }
        if (t.hour > 23 || t.minute > 59 || t.second > 59) return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    return t;
}

LocalDateTime local_now() {
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    auto now = local_from_unix_micros(micros);
    if (!now) throw std::runtime_error("the system clock is out of range");
    return *now;
}

std::string iso_format(const LocalDateTime& t) {
    char buf[40];
    if (t.microsecond != 0)
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06d", t.year, t.month, t.day, t.hour,
                      t.minute, t.second, t.microsecond);
    else
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                      t.minute, t.second);
    return buf;
}

void require_object(const json& state) {
    if (!state.is_object()) throw std::runtime_error("update state is not a JSON object");
}

}  // namespace

std::string VERSION_URL() { return trim_slash(settings().vendor_base_url) + "/version.json"; }

std::string DOWNLOAD_URL() { return trim_slash(settings().vendor_base_url) + "/download/"; }

std::string UpdateCheckResult::latest_version_text() const {
    if (latest_version && latest_version->is_string()) return latest_version->get<std::string>();
    return {};
}

VersionTuple _parse_version(std::string_view version_str) {
    VersionTuple parts;
    std::string_view rest = strip(version_str);
    for (;;) {
        auto dot = rest.find('.');
        auto value = parse_int_piece(rest.substr(0, dot));
        if (!value) return {0, 0, 0};
        parts.push_back(*value);
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return parts;
}

VersionTuple _parse_version(const nlohmann::ordered_json& version_str) {
    if (!version_str.is_string()) return {0, 0, 0};
    return _parse_version(std::string_view(version_str.get_ref<const std::string&>()));
}

std::optional<nlohmann::ordered_json> fetch_latest_version(const std::string& app_name) {
    HttpRequestOptions options;
    options.user_agent = UPDATE_CHECK_USER_AGENT;
    options.connect_timeout = std::chrono::seconds(FETCH_TIMEOUT_SECONDS);
    // Both waits are per pause; the whole request also ends by settings().http_request_limit, so
    // a host that sends a byte now and then cannot hold the check.
    options.idle_timeout = std::chrono::seconds(FETCH_TIMEOUT_SECONDS);
    options.max_bytes = kMaxVersionDocumentBytes;
    std::string body;
    try {
        body = http_get(VERSION_URL(), options).body;
    } catch (const HttpError&) {
        return std::nullopt;
    }
    if (!is_valid_utf8(body)) return std::nullopt;
    auto document = parse_json(body);
    if (!document || !document->is_object()) return std::nullopt;
    auto it = document->find(app_name);
    if (it == document->end() || it->is_null()) return std::nullopt;
    return *it;
}

UpdateCheckResult check_for_update(const std::string& app_name, const std::string& current_version) {
    UpdateCheckResult result;
    result.latest_version = fetch_latest_version(app_name);
    if (result.latest_version)
        result.update_available = _parse_version(*result.latest_version) > _parse_version(current_version);
    return result;
}

std::filesystem::path _get_state_path() { return get_log_dir() / "update_check.json"; }

nlohmann::ordered_json _load_state() {
    const auto path = _get_state_path();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return json::object();
    std::ifstream in(path, std::ios::binary);
    if (!in) return json::object();
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return json::object();
    const std::string text = content.str();
    if (!is_valid_utf8(text))
        throw std::runtime_error("update state file is not valid UTF-8: " + path.string());
    auto state = parse_json(text);
    return state ? *state : json::object();
}

void _save_state(const nlohmann::ordered_json& state) {
    const auto path = _get_state_path();
    std::filesystem::create_directories(path.parent_path());
    const std::string text = state.dump(2, ' ', /*ensure_ascii=*/true);

    write_file_atomically(path, text);
}

bool should_show_update_dialog(const std::string& app_name, const std::string& latest_version) {
    const json state = _load_state();
    require_object(state);
    json record = json::object();
    if (auto it = state.find(app_name); it != state.end()) record = *it;
    if (!record.is_object()) throw std::runtime_error("update record of " + app_name + " is not a JSON object");

    auto member = [&](const char* name) -> std::optional<json> {
        auto it = record.find(name);
        if (it == record.end() || it->is_null()) return std::nullopt;
        return *it;
    };
    const auto dismissed_version = member("last_dismissed_version");
    const auto dismissed_time = member("last_dismissed_time");
    if (!dismissed_version || !dismissed_time) return true;

    if (_parse_version(latest_version) > _parse_version(*dismissed_version)) return true;

    if (!dismissed_time->is_string()) return true;
    const auto when = parse_naive_iso(dismissed_time->get_ref<const std::string&>());
    if (!when) return true;
    const std::int64_t cooldown = std::int64_t{DISMISS_COOLDOWN_DAYS} * 24 * 3600 * 1'000'000;
    return naive_micros(local_now()) - naive_micros(*when) >= cooldown;
}

void record_update_dismissed(const std::string& app_name, const std::string& version) {
    json state = _load_state();
    require_object(state);
    json record = json::object();
    record["last_dismissed_version"] = version;
    record["last_dismissed_time"] = iso_format(local_now());
    state[app_name] = std::move(record);
    _save_state(state);
}

}  // namespace dur_id_ave
