// The JSON files the window's stores keep (contacts, settings): their one layout, and a reading
// that never loses a file it cannot use.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace dur_id_ave {

// Indent of two, every character outside ASCII as \u escapes, the platform's line ends, no line
// end after the closing brace. Bytes that are not UTF-8 are written as U+FFFD, never refused.
std::string dump_store_json(const nlohmann::ordered_json& value);

// The object in `text`, or none when the text is not one JSON object. A leading byte-order mark
// makes the text invalid, and so does a byte sequence that is not UTF-8.
std::optional<nlohmann::ordered_json> parse_store_object(const std::string& text);

enum class StoreFileState { missing, read, unusable };

struct StoreFileRead {
    StoreFileState state = StoreFileState::missing;
    nlohmann::ordered_json object;  // the object read, when state is read
};

// Reads the store file at `path`. A file that cannot be read or holds no JSON object is moved aside
// as "<name>.bad-<YYYYmmdd-HHMMSS>" (the user's data must survive a torn file) and logged at
// WARNING; its state is then unusable and the caller goes on with an empty store.
StoreFileRead read_store_file(const std::filesystem::path& path, const char* what);

}  // namespace dur_id_ave
