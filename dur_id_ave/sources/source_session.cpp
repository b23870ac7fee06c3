/*
 * Moves a source session from one load to the next so that results of a superseded load can be
 * recognised and dropped. begin_load hands out a number, and end_load and contacts_loaded compare
 * theirs with the latest. An Android file's session is emptied first and then filled in steps,
 * contacts and scan separately, while an iPhone source is built aside as a candidate and taken
 * over in one call to adopt. An extracted package and its password belong either to the candidate
 * or to the session, and whoever holds them must let go of them.
 */
#include "dur_id_ave/sources/source_session.hpp"

#include <system_error>
#include <utility>

#include "dur_id_ave/core/phone_utils.hpp"

namespace dur_id_ave {

namespace fs = std::filesystem;

// Two loads started in a row get 1 and 2. Whichever finishes first, only number 2 then passes
// is_latest.
int SourceSession::begin_load() {
    ++loads_running;
    state = LoadState::loading;
    return ++load_generation;
}

bool SourceSession::end_load(int generation) {
    // A superseded load is counted down as well, since it was counted when it began. The check
    // keeps the count from going below zero.
    if (loads_running > 0) --loads_running;
    return is_latest(generation);
}

void name_owner_number(ContactManager& store, const std::string& owner_phone) {
    if (owner_phone.empty()) return;
    const std::string number = normalize_phone(owner_phone);
    if (number.empty()) return;
    const std::string name = store.get_name(number).value_or("");
    if (!name.empty() && !is_placeholder_contact_name(name)) return;
    const std::string owner_name = store.get_owner_name();
    // The name "Me" is not stored, so the number stays without a real name and a later call can
    // still fill it in.
    if (!owner_name.empty() && owner_name != "Me") store.set_name(number, owner_name);
}

int AndroidSession::begin_file_load(const fs::path& file) {
    requested_path = file;
    contacts.reset();
    contacts_loading = true;
    owner_phone.clear();
    device_name.clear();
    device_serial.clear();
    // For "/data/sms.xml" this gives "/data/output_pdfs", next to the file.
    output_dir = (file.parent_path() / "output_pdfs").string();
    settings_key = file.string();
    settings_pending = false;
    loaded_path.reset();
    load_error.clear();
    conversations.clear();
    preview_text.clear();
    return begin_load();
}

bool AndroidSession::contacts_loaded(int generation, std::shared_ptr<ContactManager> store) {
    if (!is_latest(generation)) return false;
    contacts = std::move(store);
    contacts_loading = false;
    // The store is dereferenced at once, so a caller whose load is still the latest must pass a
    // non-null one.
    owner_phone = contacts->get_owner_phone();
    device_name = contacts->get_device_name();
    device_serial = contacts->get_device_serial();
    return true;
}

int AndroidSession::begin_file_load(const fs::path& file, std::shared_ptr<ContactManager> store) {
    const int generation = begin_file_load(file);
    contacts_loaded(generation, std::move(store));
    return generation;
}

// No generation is checked here or in scan_failed. The caller must first learn from end_load that
// its load is the latest, or an old scan would be recorded under the newer requested_path.
void AndroidSession::scan_succeeded(std::vector<AndroidConversationEntry> entries, std::string preview) {
    conversations = std::move(entries);
    preview_text = std::move(preview);
    loaded_path = requested_path;
    state = LoadState::loaded;
}

void AndroidSession::scan_failed(std::string error) {
    // The load may fail before contacts_loaded has run, which would otherwise leave the contact
    // table waiting.
    contacts_loading = false;
    conversations.clear();
    preview_text.clear();
    loaded_path.reset();
    load_error = std::move(error);
    state = LoadState::failed;
}

void forget_password(std::optional<std::string>& password) {
    if (password) {
        // Writing through a volatile pointer keeps the compiler from dropping the writes as
        // useless just before the string is destroyed.
        volatile char* p = password->data();
        for (std::size_t i = 0; i < password->size(); ++i) p[i] = '\0';
    }
    password.reset();
}

// After adopt has taken the package and password both are empty here, so a later discard cannot
// touch what the session now holds.
void IphoneCandidate::discard() {
    if (package) package->cleanup();
    package.reset();
    forget_password(password);
}

std::optional<BackupScope> IphoneCandidate::store_scope() const {
    if (package) return std::nullopt;
    fs::path folder = info.path;
    if (!folder.has_filename() && folder.has_parent_path()) folder = folder.parent_path();  // "UDID/" names "UDID"
    return BackupScope{folder.filename().string(), info.phone_number.value_or("")};
}

bool keeps_typed_device_fields(const std::string& source_type, const ContactManager& store) {
    return source_type == "android" || (source_type == "iphone" && store.scope().has_value());
}

// Calling release again after the window has done so is harmless, because the first call leaves
// package and password empty.
IphoneSession::~IphoneSession() { release(); }

void IphoneSession::adopt(IphoneCandidate&& candidate, std::vector<ConversationRecord> loaded) {
    // A candidate opened from the same package path still needs what is there, so the old package
    // is cleaned up only when the paths differ or the new source is no package.
    if (package && (!candidate.package || package->path != candidate.package->path)) {
        package->cleanup();
        package.reset();
        package_metadata.reset();
    }
    forget_password(password);
    password = std::move(candidate.password);
    // A moved-from optional still counts as holding a value, so it has to be reset by hand; the
    // same goes for the package below.
    candidate.password.reset();
    // Remembered now, because candidate.package is emptied before the later branch asks again.
    const bool is_package = candidate.package.has_value();
    if (is_package) {
        package_metadata = candidate.package->metadata;
        package = std::move(candidate.package);
        candidate.package.reset();
    }
    selected_backup = candidate.info;
    const BackupInfo& info = *selected_backup;
    conversations = std::move(loaded);
    contacts = candidate.store;
    output_dir = candidate.output_dir.string();
    loaded_path = info.path;
    state = LoadState::loaded;
    load_error.clear();

    const std::string serial = info.serial_number.value_or("");
    if (is_package) {
        // Opening a package loads no settings: its options are not filed under another source.
        settings_key.reset();
        info_line = package_info_line(info, *package_metadata);
        device_name = info.device_name;
        device_serial = serial;
    } else {
        settings_key = info.path.string();
        info_line = chosen_backup_info_line(info);
        // Only what was typed for this very backup stands before its own values.
        const bool own_record = contacts->scope().has_value();
        const std::string typed_name = own_record ? contacts->get_device_name() : std::string();
        const std::string typed_serial = own_record ? contacts->get_device_serial() : std::string();
        device_name = typed_name.empty() ? info.device_name : typed_name;
        device_serial = typed_serial.empty() ? serial : typed_serial;
    }
    settings_pending = false;

    // A number already in the store wins over the backup's own, so a correction by the user
    // survives reopening the backup.
    const std::string saved_phone = contacts->get_owner_phone();
    const std::string backup_phone = info.phone_number.value_or("");
    if (!saved_phone.empty()) {
        owner_phone = saved_phone;
    } else if (!backup_phone.empty()) {
        owner_phone = backup_phone;
        contacts->set_owner_phone(backup_phone);
    } else {
        // The number of the source before is not this one's owner.
        owner_phone.clear();
    }
    // Needs the final owner_phone, and comes before the preview, which reads names from the same
    // store.
    name_owner_number(*contacts, owner_phone);
    preview_text = iphone_preview_text(info, conversations, contacts.get()).value_or("");
}

void IphoneSession::release() {
    if (package) {
        package->cleanup();
        package.reset();
    }
    forget_password(password);
}

std::optional<std::string> android_export_refusal(const AndroidSession& session, const std::string& field_text) {
    if (field_text.empty()) return std::nullopt;
    if (session.state == LoadState::failed) return EXPORT_LOAD_FAILED_TEXT + session.load_error;
    std::error_code ec;
    // Both paths are compared as normalised text, so "/a/./b.xml" matches "/a/b.xml". Links are
    // not followed, and a path that cannot be made absolute is refused below.
    const fs::path named = fs::absolute(fs::path(field_text), ec).lexically_normal();
    if (!session.loaded_path || ec || named != session.loaded_path->lexically_normal()) {
        std::string text = EXPORT_FIELD_NOT_LOADED_TEXT + field_text;
        if (session.loaded_path) text += "\nLoaded: " + session.loaded_path->string();
        return text;
    }
    return std::nullopt;
}

}  // namespace dur_id_ave
