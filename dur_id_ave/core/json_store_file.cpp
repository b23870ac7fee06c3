#include "dur_id_ave/core/json_store_file.hpp"

#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "dur_id_ave/core/app_logger.hpp"
#include "dur_id_ave/core/atomic_file.hpp"
#include "platform/store_lock.hpp"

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

namespace {

// Builds the object of a store file in one pass. The library's ordered object looks each new name
// up along all earlier ones, which makes a file of many contacts or sources (or a source's record
// of many members) take quadratic time; every open object here finds its members through a hash
// of their names instead. As the library does, a name written twice keeps its first place and its
// last value.
class StoreObjectBuilder : public nlohmann::json_sax<ordered_json> {
public:
    ordered_json result = ordered_json::object();

    bool null() override { return put(ordered_json(nullptr)); }
    bool boolean(bool val) override { return put(ordered_json(val)); }
    bool number_integer(number_integer_t val) override { return put(ordered_json(val)); }
    bool number_unsigned(number_unsigned_t val) override { return put(ordered_json(val)); }
    bool number_float(number_float_t val, const string_t&) override { return put(ordered_json(val)); }
    bool string(string_t& val) override { return put(ordered_json(std::move(val))); }
    bool binary(binary_t& val) override { return put(ordered_json::binary(std::move(val))); }
    bool start_object(std::size_t) override {
        if (!started_) {  // the top level itself
            started_ = true;
            open_.push_back(Open{&result, {}});
            return true;
        }
        ordered_json* made = put_slot(ordered_json::object());
        if (!made) return false;
        open_.push_back(Open{made, {}});
        return true;
    }
    bool key(string_t& val) override {
        key_ = std::move(val);
        return true;
    }
    bool end_object() override {
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        ordered_json* made = put_slot(ordered_json::array());
        if (!made) return false;
        open_.push_back(Open{made, {}});
        return true;
    }
    bool end_array() override {
        open_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // An object or array being read. A small object's names are compared one by one; once it has
    // kIndexFrom members they are found through their hash: hash -> the places of the members with
    // that hash (the names stay in the object alone).
    static constexpr std::size_t kIndexFrom = 16;
    struct Open {
        ordered_json* value;
        std::unordered_multimap<std::size_t, std::size_t> places;
    };

    bool put(ordered_json&& value) { return put_slot(std::move(value)) != nullptr; }

    // Where a value read now belongs; none for a top level that is no object.
    ordered_json* put_slot(ordered_json&& value) {
        if (open_.empty()) return nullptr;
        Open& parent = open_.back();
        if (parent.value->is_array()) {
            parent.value->push_back(std::move(value));
            return &parent.value->back();
        }
        // The object's own [] and find look names up one by one; members are reached by place.
        auto& members = parent.value->get_ref<ordered_json::object_t&>();
        auto replace = [&](std::size_t place) -> ordered_json* {
            auto member = members.begin() + static_cast<std::ptrdiff_t>(place);
            if (member->first != key_) return nullptr;
            member->second = std::move(value);
            return &member->second;
        };
        if (members.size() < kIndexFrom) {
            for (std::size_t place = 0; place < members.size(); ++place)
                if (ordered_json* kept = replace(place)) return kept;
        } else {
            if (parent.places.empty()) {
                std::size_t place = 0;
                for (const auto& member : members) parent.places.emplace(std::hash<std::string>{}(member.first), place++);
            }
            const std::size_t hash = std::hash<std::string>{}(key_);
            for (auto [from, to] = parent.places.equal_range(hash); from != to; ++from)
                if (ordered_json* kept = replace(from->second)) return kept;
            parent.places.emplace(hash, members.size());
        }
        members.emplace_back(std::move(key_), std::move(value));
        return &members.back().second;
    }

    bool started_ = false;
    std::string key_;
    std::vector<Open> open_;
};

}  // namespace

std::optional<ordered_json> parse_store_object(const std::string& text) {
    // The parser would skip a byte-order mark; a file that starts with one does not count as JSON.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
        return std::nullopt;
    }
    StoreObjectBuilder builder;
    if (!ordered_json::sax_parse(text, &builder)) return std::nullopt;
    return std::move(builder.result);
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
    // Read in large blocks: a character at a time takes seconds for a file of some hundred MB.
    std::string text;
    std::error_code size_ec;
    if (const auto size = fs::file_size(path, size_ec); !size_ec) text.reserve(size);
    std::vector<char> block(1 << 20);
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        text.append(block.data(), static_cast<std::size_t>(in.gcount()));
    }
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

void refuse_read_only_store_file(const fs::path& path, const char* what) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    const auto write_bits = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    if (ec || !fs::is_regular_file(status) || (status.permissions() & write_bits) != fs::perms::none) return;
    if (!obrinth_platform::may_write(path.parent_path())) return;
    throw StoreReadOnlyError(std::string("The ") + what + " file " + path.string() +
                             " is read-only: it is left as it is and the change is not saved");
}

StoreFileSignature store_file_signature(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    const auto time = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    return std::make_pair(size, time);
}

void write_shared_store_file(const fs::path& path, const char* what, StoreFileSignature& signature,
                             const std::function<void(ordered_json&)>& take_in,
                             const std::function<std::string()>& text) {
    refuse_read_only_store_file(path, what);
    obrinth_platform::FolderLock lock(path.parent_path());
    const StoreFileSignature now = store_file_signature(path);
    if (now && now != signature) {
        StoreFileRead read = read_store_file(path, what);
        if (read.state == StoreFileState::read) take_in(read.object);
    }
    write_file_atomically(path, text());
    signature = store_file_signature(path);
}

}  // namespace dur_id_ave
