// The JSON files the window's stores keep (contacts, settings): their one layout, and a reading
// that never loses a file it cannot use.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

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

// A change refused because the user made the store's file read-only: the file stays as it is.
class StoreReadOnlyError : public std::system_error {
public:
    explicit StoreReadOnlyError(const std::string& what)
        : std::system_error(std::make_error_code(std::errc::permission_denied), what) {}
};

// Throws StoreReadOnlyError when `path` is a file without any write permission in a folder that
// allows writing: made read-only on purpose, so replacing it would undo the user's choice.
void refuse_read_only_store_file(const std::filesystem::path& path, const char* what);

// The file's size and time of change, none when it is missing: another writer replaces the file,
// and that moves both.
using StoreFileSignature = std::optional<std::pair<std::uintmax_t, std::filesystem::file_time_type>>;
StoreFileSignature store_file_signature(const std::filesystem::path& path);

// Writes a store file that other processes may share: refuses a read-only file, then, under a lock
// on the folder, hands what another writer saved since `signature` to `take_in` (which applies this
// process's changes over it), writes `text()` atomically and records the new signature.
void write_shared_store_file(const std::filesystem::path& path, const char* what, StoreFileSignature& signature,
                             const std::function<void(nlohmann::ordered_json&)>& take_in,
                             const std::function<std::string()>& text);

}  // namespace dur_id_ave
