// The export options the window remembers for each source it has worked on, kept in
// "ui_settings.json" in the application data folder.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "dur_id_ave/core/json_store_file.hpp"

namespace dur_id_ave {

// A settings record: option key -> value, in order. The store keeps whatever record it is given.
using SettingsRecord = nlohmann::ordered_json;

// The fourteen keys with their defaults, in order (both dates null).
const SettingsRecord& default_settings_record();

// Manages UI settings persistence per backup source.
class SettingsManager {
public:
    // Without a path: "ui_settings.json" in the application data folder (created on the first save).
    explicit SettingsManager(std::optional<std::filesystem::path> config_path = std::nullopt);
    SettingsManager(const SettingsManager&) = delete;
    SettingsManager& operator=(const SettingsManager&) = delete;

    // Reads the file. A file that cannot be read or holds no JSON object is moved aside
    // ("ui_settings.json.bad-<time>"), logged, and the store starts empty.
    void load();
    // Writes every record atomically, making the folder first, under a lock on the folder and over
    // the records another process saved since this one read the file (this store's own saved
    // records win); failures throw (std::system_error or std::filesystem::filesystem_error) and the
    // records in memory stay. A file the user made read-only is refused (StoreReadOnlyError).
    void save();

    const std::filesystem::path& config_path() const { return config_path_; }
    // A copy of every record, by source key, in the store's order.
    nlohmann::ordered_json all_settings() const;

    // "android:" or "iphone:" and the last component of the path ("/" and "\" both separate).
    static std::string _get_source_key(const std::string& source_type, const std::string& source_path);
    // The defaults overlaid with the saved record of the source; the caller owns the result.
    SettingsRecord get_settings(const std::string& source_type, const std::string& source_path) const;
    // Replaces the source's record whole and saves the file.
    void save_settings(const std::string& source_type, const std::string& source_path, const SettingsRecord& settings);

private:
    void save_locked();

    mutable std::mutex mutex_;
    std::filesystem::path config_path_;
    nlohmann::ordered_json all_settings_ = nlohmann::ordered_json::object();
    // Records this store saved and has not yet written, in order.
    std::vector<std::pair<std::string, SettingsRecord>> pending_;
    StoreFileSignature disk_signature_;
};

}  // namespace dur_id_ave
