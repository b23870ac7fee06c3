#include "platform/time_zone.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

namespace obrinth_platform {

namespace {

// A path into the zone database names its zone by what follows "zoneinfo/".
std::string zone_from_path(std::string_view path) {
    constexpr std::string_view kMarker = "zoneinfo/";
    const auto at = path.rfind(kMarker);
    if (at == std::string_view::npos) return {};
    return std::string(path.substr(at + kMarker.size()));
}

std::string trimmed(std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

}  // namespace

std::string local_time_zone_id() {
    if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
        std::string_view value = tz;
        if (value.front() == ':') value.remove_prefix(1);
        if (!value.empty() && value.front() == '/') return zone_from_path(value);
        return std::string(value);
    }
#if defined(__unix__) || defined(__APPLE__)
    std::error_code ec;
    const auto target = std::filesystem::read_symlink("/etc/localtime", ec);
    if (!ec) {
        std::string zone = zone_from_path(target.generic_string());
        if (!zone.empty()) return zone;
    }
    std::ifstream setting("/etc/timezone");
    std::string line;
    if (setting && std::getline(setting, line)) return trimmed(line);
#endif
    return {};
}

}  // namespace obrinth_platform
