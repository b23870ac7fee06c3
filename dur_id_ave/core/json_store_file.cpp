#include "dur_id_ave/core/json_store_file.hpp"

#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "dur_id_ave/core/app_logger.hpp"

namespace dur_id_ave {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

std::string dump_store_json(const ordered_json& value) {
    std::string text = value.dump(2, ' ', true, ordered_json::error_handler_t::replace);
#if defined(_WIN32)
    std::string crlf;
    crlf.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    text = std::move(crlf);
#endif
    return text;
}

std::optional<ordered_json> parse_store_object(const std::string& text) {
    // The parser would skip a byte-order mark; a file that starts with one does not count as JSON.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
        return std::nullopt;
    }
    ordered_json value = ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

namespace {

std::string time_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
    return buf;
}

void move_aside(const fs::path& path, const char* what, const std::string& why) {
    const std::string stem = path.filename().string() + ".bad-" + time_stamp();
    fs::path target = path.parent_path() / stem;
    for (int n = 2; fs::exists(fs::symlink_status(target)) && n < 1000; ++n)
        target = path.parent_path() / (stem + "-" + std::to_string(n));
    std::error_code ec;
    fs::rename(path, target, ec);
    try {
        auto logger = get_logger();
        if (ec) {
            logger->warn("The {} file {} is unusable ({}) and could not be moved aside: {}", what, path.string(), why,
                         ec.message());
        } else {
            logger->warn("The {} file {} is unusable ({}); kept as {} and started empty", what, path.string(), why,
                         target.string());
        }
    } catch (...) {
        // A log that cannot be opened must not stop the store from working.
    }
}

}  // namespace

StoreFileRead read_store_file(const fs::path& path, const char* what) {
    StoreFileRead result;
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (!fs::exists(status)) {
        result.state = StoreFileState::missing;
        return result;
    }
    result.state = StoreFileState::unusable;
    if (!fs::is_regular_file(status)) {
        move_aside(path, what, "not a file");
        return result;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        move_aside(path, what, "cannot be opened");
        return result;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        move_aside(path, what, "cannot be read");
        return result;
    }
    in.close();
    auto object = parse_store_object(text);
    if (!object) {
        move_aside(path, what, "not a JSON object");
        return result;
    }
    result.state = StoreFileState::read;
    result.object = std::move(*object);
    return result;
}

}  // namespace dur_id_ave
