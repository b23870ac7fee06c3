#include "dur_id_ave/core/contact_manager.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>

#include "dur_id_ave/core/app_logger.hpp"
#include "dur_id_ave/core/json_store_file.hpp"
#include "dur_id_ave/core/phone_utils.hpp"
#include "platform/store_lock.hpp"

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

void warn(const std::string& text) {
    try {
        get_logger()->warn(text);
    } catch (...) {
        // A log that cannot be opened must not stop the store from working.
    }
}

const char* const kReservedFields[] = {"_owner_name", "_owner_phone", "_device_name", "_device_serial",
                                       "_owner_setup_complete", "_backups"};

std::string record_text(const ordered_json& record, const char* key) {
    const auto at = record.find(key);
    return at != record.end() && at->is_string() ? at->get<std::string>() : std::string();
}

bool is_known_reserved(const std::string& key) {
    return std::any_of(std::begin(kReservedFields), std::end(kReservedFields),
                       [&](const char* field) { return key == field; });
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

ContactManager::ContactManager(std::optional<fs::path> config_path, std::optional<BackupScope> scope)
    : config_path_(config_path ? *config_path : program_folder() / "contacts.json"), scope_(std::move(scope)) {
    load();
}

void ContactManager::reset_fields_locked() {
    contacts_.clear();
    index_.clear();
    extras_ = ordered_json::object();
    owner_name_ = "Me";
    owner_phone_.clear();
    device_name_.clear();
    device_serial_.clear();
    owner_setup_complete_ = false;
    backups_ = ordered_json::object();
}

ContactManager::OwnerFields ContactManager::owner_fields_locked() const {
    if (!scope_) return {owner_name_, owner_phone_, device_name_, device_serial_, owner_setup_complete_};
    OwnerFields fields;
    const auto record = backups_.find(scope_->folder_name);
    if (record != backups_.end() && record->is_object()) {
        if (const auto name = record->find("owner_name"); name != record->end() && name->is_string())
            fields.owner_name = name->get<std::string>();
        fields.owner_phone = record_text(*record, "owner_phone");
        fields.device_name = record_text(*record, "device_name");
        fields.device_serial = record_text(*record, "device_serial");
        const auto done = record->find("owner_setup_complete");
        if (done != record->end()) fields.setup_complete = done->is_boolean() ? done->get<bool>() : done->is_number() && *done != 0;
        return fields;
    }
    // The folder's one owner from before records: this backup's only when its own number says so.
    // Device values were never kept for a backup, so none are taken.
    const std::string own_number = normalize_phone(scope_->phone_number);
    if (!own_number.empty() && normalize_phone(owner_phone_) == own_number) {
        fields.owner_name = owner_name_;
        fields.owner_phone = owner_phone_;
        fields.setup_complete = owner_setup_complete_;
    }
    return fields;
}

void ContactManager::set_backup_record_locked(const OwnerFields& fields) {
    ordered_json& record = backups_[scope_->folder_name];
    if (!record.is_object()) record = ordered_json::object();
    auto put = [&](const char* key, const std::string& value) {
        if (value.empty()) record.erase(key);
        else record[key] = value;
    };
    record["owner_name"] = fields.owner_name;
    put("owner_phone", fields.owner_phone);
    put("device_name", fields.device_name);
    put("device_serial", fields.device_serial);
    if (fields.setup_complete) record["owner_setup_complete"] = true;
    else record.erase("owner_setup_complete");
}

void ContactManager::take_object_locked(const ordered_json& object, const fs::path& from) {
    reset_fields_locked();
    std::size_t skipped = 0;
    std::string first_skipped;
    auto skip = [&](const std::string& key) {
        if (skipped++ == 0) first_skipped = key;
    };
    for (const auto& [key, value] : object.items()) {
        if (is_reserved(key)) {
            if (key == "_backups") {
                if (value.is_object()) backups_ = value;
                else skip(key);
            } else if (!is_known_reserved(key)) {
                // Someone else's member: kept as it is and written back.
                extras_.get_ref<ordered_json::object_t&>().emplace_back(key, value);
            } else if (key == "_owner_setup_complete") {
                if (value.is_boolean()) owner_setup_complete_ = value.get<bool>();
                else if (value.is_number()) owner_setup_complete_ = value != 0;
                else skip(key);
            } else if (!value.is_string()) {
                skip(key);
            } else if (key == "_owner_name") {
                owner_name_ = value.get<std::string>();
            } else if (key == "_owner_phone") {
                owner_phone_ = value.get<std::string>();
            } else if (key == "_device_name") {
                device_name_ = value.get<std::string>();
            } else {
                device_serial_ = value.get<std::string>();
            }
            continue;
        }
        // A name is text, or null for a number kept without one; anything else is no name.
        if (!value.is_string() && !value.is_null()) {
            skip(key);
            continue;
        }
        std::string k = contact_key(key);
        if (k.empty() || is_reserved(k)) continue;
        auto [at, added] = index_.try_emplace(k, contacts_.size());
        if (added) {
            contacts_.emplace_back(std::move(k), value);
        } else if (is_missing_contact_name(contacts_[at->second].second)) {
            // The first name that is not missing wins among keys of one number.
            contacts_[at->second].second = value;
        }
    }
    if (skipped > 0) {
        warn("Skipped " + std::to_string(skipped) + " value(s) of the wrong type in " + from.string() +
             ", the first under \"" + first_skipped + "\"");
    }
}

void ContactManager::load() {
    std::lock_guard lock(mutex_);
    load_locked();
}

void ContactManager::load_locked() {
    reset_fields_locked();
    pending_.clear();
    disk_signature_.reset();
    // Evidence folders are often write-blocked: what earlier runs could not save beside the source
    // is in the fallback file, and newer than the file there.
    const fs::path fallback = contacts_fallback_path(config_path_);
    std::error_code ec;
    const bool blocked = !fallback_ && !obrinth_platform::may_write(config_path_.parent_path());
    if (blocked && fs::is_regular_file(fallback, ec)) move_to_fallback_locked();
    StoreFileRead read = read_store_file(config_path_, "contacts");
    if (read.state == StoreFileState::read) {
        take_object_locked(read.object, config_path_);
        disk_signature_ = store_file_signature(config_path_);
        // The names stay as read; the first change goes to the fallback file.
        if (blocked && !fallback_) move_to_fallback_locked();
        return;
    }
    if (read.state == StoreFileState::unusable) {
        // Written anew on the next change (wherever that write lands); when an earlier run had to
        // keep this folder's contacts in the fallback file, the store starts from them.
        if (!fallback_ && fs::is_regular_file(fallback, ec)) {
            StoreFileRead kept = read_store_file(fallback, "contacts");
            if (kept.state == StoreFileState::read) take_object_locked(kept.object, fallback);
        }
        return;
    }
    // No file yet: the store begins one, so the user sees where the names will be kept.
    persist_locked();
}

void ContactManager::apply_locked(const Change& change) {
    switch (change.kind) {
        case Change::Kind::contact: {
            auto [at, added] = index_.try_emplace(change.key, contacts_.size());
            if (added) contacts_.emplace_back(change.key, change.value);
            else contacts_[at->second].second = change.value;
            break;
        }
        case Change::Kind::removal: {
            auto at = index_.find(change.key);
            if (at == index_.end()) break;
            contacts_.erase(contacts_.begin() + static_cast<std::ptrdiff_t>(at->second));
            index_.clear();
            for (std::size_t i = 0; i < contacts_.size(); ++i) index_.emplace(contacts_[i].first, i);
            break;
        }
        default: {
            OwnerFields fields = owner_fields_locked();
            switch (change.kind) {
                case Change::Kind::owner_name: fields.owner_name = change.value.get<std::string>(); break;
                case Change::Kind::owner_phone: fields.owner_phone = change.value.get<std::string>(); break;
                case Change::Kind::device_name: fields.device_name = change.value.get<std::string>(); break;
                case Change::Kind::device_serial: fields.device_serial = change.value.get<std::string>(); break;
                default: fields.setup_complete = change.value.get<bool>(); break;
            }
            if (scope_) {
                // The first change makes the backup's record, from what it was served until then.
                set_backup_record_locked(fields);
            } else {
                owner_name_ = fields.owner_name;
                owner_phone_ = fields.owner_phone;
                device_name_ = fields.device_name;
                device_serial_ = fields.device_serial;
                owner_setup_complete_ = fields.setup_complete;
            }
            break;
        }
    }
}

void ContactManager::change_locked(Change change) {
    apply_locked(change);
    pending_.push_back(std::move(change));
    persist_locked();
}

void ContactManager::persist_locked() {
    try {
        write_merged_locked();
        return;
    } catch (const StoreReadOnlyError&) {
        throw;
    } catch (const std::system_error& e) {
        if (fallback_ || !is_write_refused(e)) throw;
    }
    move_to_fallback_locked();
    write_merged_locked();
}

void ContactManager::move_to_fallback_locked() {
    const fs::path fallback = contacts_fallback_path(config_path_);
    warn("Cannot write " + config_path_.string() + ": contacts for that folder are kept in " + fallback.string());
    config_path_ = fallback;
    fallback_ = true;
    disk_signature_.reset();
}

void ContactManager::write_merged_locked() {
    const fs::path folder = config_path_.parent_path();
    if (fallback_) fs::create_directories(folder);
    // Another process may have saved since this one read the file: its entries are taken in and
    // this process's changes applied over them.
    write_shared_store_file(
        config_path_, "contacts", disk_signature_,
        [this](ordered_json& object) {
            take_object_locked(object, config_path_);
            for (const Change& change : pending_) apply_locked(change);
        },
        [this] { return store_text_locked(); });
    pending_.clear();
}

void ContactManager::save() {
    std::lock_guard lock(mutex_);
    persist_locked();
}

std::string ContactManager::store_text_locked() const {
    ordered_json object = ordered_json::object();
    auto& members = object.get_ref<ordered_json::object_t&>();
    members.reserve(contacts_.size() + 6 + extras_.size());
    // Keys are distinct by construction: the members go in without the object's look-up.
    for (const auto& [key, name] : contacts_) members.emplace_back(key, name);
    members.emplace_back("_owner_name", owner_name_);
    if (!owner_phone_.empty()) members.emplace_back("_owner_phone", owner_phone_);
    if (!device_name_.empty()) members.emplace_back("_device_name", device_name_);
    if (!device_serial_.empty()) members.emplace_back("_device_serial", device_serial_);
    if (owner_setup_complete_) members.emplace_back("_owner_setup_complete", true);
    if (!backups_.empty()) members.emplace_back("_backups", backups_);
    for (const auto& [key, value] : extras_.items()) members.emplace_back(key, value);
    return dump_store_json(object);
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
    return owner_fields_locked().owner_name;
}

void ContactManager::set_owner_name(const std::string& name) {
    std::lock_guard lock(mutex_);
    change_locked({Change::Kind::owner_name, {}, name});
}

std::string ContactManager::get_owner_phone() const {
    std::lock_guard lock(mutex_);
    return owner_fields_locked().owner_phone;
}

void ContactManager::set_owner_phone(const std::optional<std::string>& phone) {
    std::lock_guard lock(mutex_);
    change_locked({Change::Kind::owner_phone, {}, phone.value_or("")});
}

std::string ContactManager::get_device_name() const {
    std::lock_guard lock(mutex_);
    return owner_fields_locked().device_name;
}

void ContactManager::set_device_name(const std::optional<std::string>& name) {
    std::lock_guard lock(mutex_);
    change_locked({Change::Kind::device_name, {}, name.value_or("")});
}

std::string ContactManager::get_device_serial() const {
    std::lock_guard lock(mutex_);
    return owner_fields_locked().device_serial;
}

void ContactManager::set_device_serial(const std::optional<std::string>& serial) {
    std::lock_guard lock(mutex_);
    change_locked({Change::Kind::device_serial, {}, serial.value_or("")});
}

bool ContactManager::get_owner_setup_complete() const {
    std::lock_guard lock(mutex_);
    return owner_fields_locked().setup_complete;
}

void ContactManager::set_owner_setup_complete(bool done) {
    std::lock_guard lock(mutex_);
    change_locked({Change::Kind::setup_complete, {}, done});
}

void ContactManager::add_contact(const std::string& phone, const std::string& name) {
    std::string key = contact_key(phone);
    // An empty key would give every address without digits one shared name, and a key beginning
    // "_" would be taken for a reserved member at the next load.
    if (key.empty() || is_reserved(key)) return;
    std::lock_guard lock(mutex_);
    change_locked({Change::Kind::contact, std::move(key), name});
}

bool ContactManager::remove_contact(const std::string& phone) {
    std::string key = contact_key(phone);
    std::lock_guard lock(mutex_);
    if (key.empty() || !index_.count(key)) return false;
    change_locked({Change::Kind::removal, std::move(key), nullptr});
    return true;
}

std::optional<std::string> ContactManager::get_name(const std::string& phone) const {
    const std::string key = contact_key(phone);
    if (key.empty()) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto at = index_.find(key);
    if (at == index_.end()) return std::nullopt;
    const ordered_json& name = contacts_[at->second].second;
    if (name.is_null()) return std::nullopt;
    if (name.is_string()) return name.get<std::string>();
    return name.dump();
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
