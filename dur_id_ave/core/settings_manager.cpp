#include "dur_id_ave/core/settings_manager.hpp"

#include "dur_id_ave/core/app_logger.hpp"
#include "dur_id_ave/core/json_store_file.hpp"

namespace dur_id_ave {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

const SettingsRecord& default_settings_record() {
    static const SettingsRecord record = [] {
        SettingsRecord r = SettingsRecord::object();
        r["export_all_dates"] = true;
        r["start_date"] = nullptr;
        r["end_date"] = nullptr;
        r["use_bates_numbering"] = true;
        r["bates_prefix"] = "DOC";
        r["bates_start"] = "1";
        r["use_emoji_images"] = true;
        r["extract_images"] = true;
        r["extract_videos"] = true;
        r["extract_audio"] = true;
        r["generate_hash_report"] = true;
        r["zip_output"] = false;
        r["show_footer"] = true;
        r["header_on_all_pages"] = false;
        return r;
    }();
    return record;
}

SettingsManager::SettingsManager(std::optional<fs::path> config_path)
    : config_path_(config_path ? *config_path : get_log_dir() / "ui_settings.json") {
    load();
}

void SettingsManager::load() {
    std::lock_guard lock(mutex_);
    pending_.clear();
    StoreFileRead read = read_store_file(config_path_, "settings");
    all_settings_ = read.state == StoreFileState::read ? std::move(read.object) : ordered_json::object();
    disk_signature_ = read.state == StoreFileState::read ? store_file_signature(config_path_) : StoreFileSignature();
}

void SettingsManager::save() {
    std::lock_guard lock(mutex_);
    save_locked();
}

void SettingsManager::save_locked() {
    const fs::path folder = config_path_.parent_path();
    if (!folder.empty()) fs::create_directories(folder);
    // Another window may have saved its sources since this one read the file: they are taken in
    // and this window's records put over them.
    write_shared_store_file(
        config_path_, "settings", disk_signature_,
        [this](ordered_json& object) {
            all_settings_ = std::move(object);
            for (const auto& [key, record] : pending_) all_settings_[key] = record;
        },
        [this] { return dump_store_json(all_settings_); });
    pending_.clear();
}

ordered_json SettingsManager::all_settings() const {
    std::lock_guard lock(mutex_);
    return all_settings_;
}

std::string SettingsManager::_get_source_key(const std::string& source_type, const std::string& source_path) {
    auto is_separator = [](char c) { return c == '/' || c == '\\'; };
    std::string path = source_path;
    while (!path.empty() && is_separator(path.back())) path.pop_back();
    std::string name;
    const auto cut = path.find_last_of("/\\");
    name = cut == std::string::npos ? path : path.substr(cut + 1);
    // A bare drive ("C:") is a root, not a name.
    if (name.size() == 2 && name[1] == ':' && cut == std::string::npos) name.clear();
    return (source_type == "android" ? "android:" : "iphone:") + name;
}

SettingsRecord SettingsManager::get_settings(const std::string& source_type, const std::string& source_path) const {
    const std::string key = _get_source_key(source_type, source_path);
    SettingsRecord result = default_settings_record();
    std::lock_guard lock(mutex_);
    auto saved = all_settings_.find(key);
    // Only a hand-edited file holds a record that is no object: the defaults stand for it.
    if (saved == all_settings_.end() || !saved->is_object()) return result;
    for (const auto& [option, value] : saved->items()) result[option] = value;
    return result;
}

void SettingsManager::save_settings(const std::string& source_type, const std::string& source_path,
                                    const SettingsRecord& settings) {
    const std::string key = _get_source_key(source_type, source_path);
    std::lock_guard lock(mutex_);
    all_settings_[key] = settings;
    pending_.emplace_back(key, settings);
    save_locked();
}

}  // namespace dur_id_ave
