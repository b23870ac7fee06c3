#include "dur_id_ave/core/contact_manager.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>

#include "dur_id_ave/core/app_logger.hpp"
#include "dur_id_ave/core/atomic_file.hpp"
#include "dur_id_ave/core/json_store_file.hpp"
#include "dur_id_ave/core/phone_utils.hpp"

namespace dur_id_ave {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

fs::path program_folder() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path()) return exe.parent_path();
    return fs::current_path(ec);
}

bool is_reserved(const std::string& key) { return !key.empty() && key.front() == '_'; }

// A folder that refuses the write itself, as opposed to a full disk or a missing folder.
bool is_write_refused(const std::system_error& e) {
    const int code = e.code().value();
    return e.code().category() == std::generic_category() && (code == EACCES || code == EPERM || code == EROFS);
}

std::string text_of(const ordered_json& value, const std::string& fallback) {
    return value.is_string() ? value.get<std::string>() : fallback;
}

}  // namespace

bool is_missing_contact_name(const ordered_json& name) {
    if (name.is_null()) return true;
    if (!name.is_string()) return false;
    const auto& text = name.get_ref<const std::string&>();
    return text.empty() || text == "Unknown" || text.rfind("(Unknown", 0) == 0;
}

std::string placeholder_contact_name(std::string_view number) { return "(Unknown: " + std::string(number) + ")"; }

bool is_placeholder_contact_name(std::string_view name) { return name.starts_with("(Unknown"); }

fs::path contacts_fallback_path(const fs::path& config_path) {
    std::error_code ec;
    fs::path full = fs::absolute(config_path, ec);
    if (ec) full = config_path;
    full = full.lexically_normal();
    const std::string text = full.parent_path().generic_string();
    // A readable trace of the folder, and a digest of the whole path so two folders never share.
    std::string readable;
    for (char c : text) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.';
        if (keep) {
            readable += c;
        } else if (!readable.empty() && readable.back() != '_') {
            readable += '_';
        }
    }
    if (readable.size() > 80) readable.erase(0, readable.size() - 80);
    std::uint64_t hash = 1469598103934665603ULL;  // FNV-1a: stable from run to run
    for (unsigned char c : full.generic_string()) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    char digest[17];
    std::snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(hash));
    return get_log_dir() / "contacts" / (readable + "-" + digest + ".json");
}

ContactManager::ContactManager(std::optional<fs::path> config_path)
    : config_path_(config_path ? *config_path : program_folder() / "contacts.json") {
    load();
}

void ContactManager::reset_fields_locked() {
    contacts_.clear();
    owner_name_ = "Me";
    owner_phone_.clear();
    device_name_.clear();
    device_serial_.clear();
    owner_setup_complete_ = false;
}

void ContactManager::take_object_locked(const ordered_json& object) {
    reset_fields_locked();
    if (auto it = object.find("_owner_name"); it != object.end()) owner_name_ = text_of(*it, owner_name_);
    if (auto it = object.find("_owner_phone"); it != object.end()) owner_phone_ = text_of(*it, "");
    if (auto it = object.find("_device_name"); it != object.end()) device_name_ = text_of(*it, "");
    if (auto it = object.find("_device_serial"); it != object.end()) device_serial_ = text_of(*it, "");
    if (auto it = object.find("_owner_setup_complete"); it != object.end()) {
        owner_setup_complete_ = it->is_boolean() ? it->get<bool>() : (it->is_number() && *it != 0);
    }
    for (const auto& [key, name] : object.items()) {
        if (is_reserved(key)) continue;
        std::string k = contact_key(key);
        if (k.empty() || is_reserved(k)) continue;
        auto found = std::find_if(contacts_.begin(), contacts_.end(), [&](const auto& e) { return e.first == k; });
        if (found == contacts_.end()) {
            contacts_.emplace_back(std::move(k), name);
        } else if (is_missing_contact_name(found->second)) {
            // The first name that is not missing wins among keys of one number.
            found->second = name;
        }
    }
}

void ContactManager::load() {
    std::lock_guard lock(mutex_);
    load_locked();
}

void ContactManager::load_locked() {
    reset_fields_locked();
    StoreFileRead read = read_store_file(config_path_, "contacts");
    if (read.state == StoreFileState::unusable) {
        // Written anew on the next change (wherever that write lands); when an earlier run had to
        // keep this folder's contacts in the fallback file, the store starts from them.
        const fs::path fallback = contacts_fallback_path(config_path_);
        std::error_code ec;
        if (!fallback_ && fs::is_regular_file(fallback, ec)) {
            StoreFileRead kept = read_store_file(fallback, "contacts");
            if (kept.state == StoreFileState::read) take_object_locked(kept.object);
        }
        return;
    }
    if (read.state == StoreFileState::read) take_object_locked(read.object);
    persist_locked(true);
}

void ContactManager::persist_locked(bool loading) {
    try {
        save_locked();
        return;
    } catch (const std::system_error& e) {
        if (fallback_ || !is_write_refused(e)) throw;
    }
    // Evidence folders are often write-blocked: the source must still load, so the contacts go to
    // the application data folder, under a name made from the folder's path.
    const fs::path fallback = contacts_fallback_path(config_path_);
    fs::create_directories(fallback.parent_path());
    if (loading) {
        // What was saved there in earlier runs is newer than the file beside the source.
        StoreFileRead read = read_store_file(fallback, "contacts");
        if (read.state == StoreFileState::read) take_object_locked(read.object);
    }
    try {
        get_logger()->warn("Cannot write {}: contacts for that folder are kept in {}", config_path_.string(),
                           fallback.string());
    } catch (...) {
    }
    config_path_ = fallback;
    fallback_ = true;
    save_locked();
}

void ContactManager::save() {
    std::lock_guard lock(mutex_);
    persist_locked(false);
}

void ContactManager::save_locked() {
    ordered_json object = ordered_json::object();
    for (const auto& [key, name] : contacts_) object[key] = name;
    object["_owner_name"] = owner_name_;
    if (!owner_phone_.empty()) object["_owner_phone"] = owner_phone_;
    if (!device_name_.empty()) object["_device_name"] = device_name_;
    if (!device_serial_.empty()) object["_device_serial"] = device_serial_;
    if (owner_setup_complete_) object["_owner_setup_complete"] = true;
    write_file_atomically(config_path_, dump_store_json(object));
}

fs::path ContactManager::config_path() const {
    std::lock_guard lock(mutex_);
    return config_path_;
}

bool ContactManager::uses_fallback() const {
    std::lock_guard lock(mutex_);
    return fallback_;
}

std::string ContactManager::get_owner_name() const {
    std::lock_guard lock(mutex_);
    return owner_name_;
}

void ContactManager::set_owner_name(const std::string& name) {
    std::lock_guard lock(mutex_);
    owner_name_ = name;
    persist_locked(false);
}

std::string ContactManager::get_owner_phone() const {
    std::lock_guard lock(mutex_);
    return owner_phone_;
}

void ContactManager::set_owner_phone(const std::optional<std::string>& phone) {
    std::lock_guard lock(mutex_);
    owner_phone_ = phone.value_or("");
    persist_locked(false);
}

std::string ContactManager::get_device_name() const {
    std::lock_guard lock(mutex_);
    return device_name_;
}

void ContactManager::set_device_name(const std::optional<std::string>& name) {
    std::lock_guard lock(mutex_);
    device_name_ = name.value_or("");
    persist_locked(false);
}

std::string ContactManager::get_device_serial() const {
    std::lock_guard lock(mutex_);
    return device_serial_;
}

void ContactManager::set_device_serial(const std::optional<std::string>& serial) {
    std::lock_guard lock(mutex_);
    device_serial_ = serial.value_or("");
    persist_locked(false);
}

bool ContactManager::get_owner_setup_complete() const {
    std::lock_guard lock(mutex_);
    return owner_setup_complete_;
}

void ContactManager::set_owner_setup_complete(bool done) {
    std::lock_guard lock(mutex_);
    owner_setup_complete_ = done;
    persist_locked(false);
}

void ContactManager::add_contact(const std::string& phone, const std::string& name) {
    std::string key = contact_key(phone);
    // An empty key would give every address without digits one shared name, and a key beginning
    // "_" would be taken for a reserved member at the next load.
    if (key.empty() || is_reserved(key)) return;
    std::lock_guard lock(mutex_);
    auto found = std::find_if(contacts_.begin(), contacts_.end(), [&](const auto& e) { return e.first == key; });
    if (found == contacts_.end()) {
        contacts_.emplace_back(std::move(key), name);
    } else {
        found->second = name;
    }
    persist_locked(false);
}

bool ContactManager::remove_contact(const std::string& phone) {
    const std::string key = contact_key(phone);
    std::lock_guard lock(mutex_);
    auto found = std::find_if(contacts_.begin(), contacts_.end(), [&](const auto& e) { return e.first == key; });
    if (key.empty() || found == contacts_.end()) return false;
    contacts_.erase(found);
    persist_locked(false);
    return true;
}

std::optional<std::string> ContactManager::get_name(const std::string& phone) const {
    const std::string key = contact_key(phone);
    if (key.empty()) return std::nullopt;
    std::lock_guard lock(mutex_);
    for (const auto& [k, name] : contacts_) {
        if (k != key) continue;
        if (name.is_null()) return std::nullopt;
        if (name.is_string()) return name.get<std::string>();
        return name.dump();
    }
    return std::nullopt;
}

ContactManager::Entries ContactManager::get_all() const {
    std::lock_guard lock(mutex_);
    Entries out;
    for (const auto& [key, name] : contacts_) out[key] = name;
    return out;
}

PhoneMap ContactManager::get_phone_map() const {
    std::lock_guard lock(mutex_);
    PhoneMap out;
    for (const auto& [key, name] : contacts_) {
        if (name.is_string()) out[key] = name.get<std::string>();
    }
    return out;
}

}  // namespace dur_id_ave
