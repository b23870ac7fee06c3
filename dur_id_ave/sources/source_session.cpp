#include "dur_id_ave/sources/source_session.hpp"

#include <system_error>
#include <utility>

#include "dur_id_ave/core/phone_utils.hpp"

namespace dur_id_ave {

namespace fs = std::filesystem;

int SourceSession::begin_load() {
    ++loads_running;
    state = LoadState::loading;
    return ++load_generation;
}

bool SourceSession::end_load(int generation) {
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
    if (!owner_name.empty() && owner_name != "Me") store.set_name(number, owner_name);
}

int AndroidSession::begin_file_load(const fs::path& file) {
    requested_path = file;
    contacts.reset();
    contacts_loading = true;
    owner_phone.clear();
    device_name.clear();
    device_serial.clear();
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

void AndroidSession::scan_succeeded(std::vector<AndroidConversationEntry> entries, std::string preview) {
    conversations = std::move(entries);
    preview_text = std::move(preview);
    loaded_path = requested_path;
    state = LoadState::loaded;
}

void AndroidSession::scan_failed(std::string error) {
    contacts_loading = false;
    conversations.clear();
    preview_text.clear();
    loaded_path.reset();
    load_error = std::move(error);
    state = LoadState::failed;
}

void forget_password(std::optional<std::string>& password) {
    if (password) {
        volatile char* p = password->data();
        for (std::size_t i = 0; i < password->size(); ++i) p[i] = '\0';
    }
    password.reset();
}

void IphoneCandidate::discard() {
    if (package) package->cleanup();
    package.reset();
    forget_password(password);
}

IphoneSession::~IphoneSession() { release(); }

void IphoneSession::adopt(IphoneCandidate&& candidate, std::vector<ConversationRecord> loaded) {
    if (package && (!candidate.package || package->path != candidate.package->path)) {
        package->cleanup();
        package.reset();
        package_metadata.reset();
    }
    forget_password(password);
    password = std::move(candidate.password);
    candidate.password.reset();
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
        if (!info.device_name.empty()) device_name = info.device_name;
        if (!serial.empty()) device_serial = serial;
    } else {
        settings_key = info.path.string();
        info_line = chosen_backup_info_line(info);
        if (device_name.empty()) device_name = info.device_name;
        if (device_serial.empty()) device_serial = serial;
    }
    settings_pending = false;

    const std::string saved_phone = contacts->get_owner_phone();
    const std::string backup_phone = info.phone_number.value_or("");
    if (!saved_phone.empty()) {
        owner_phone = saved_phone;
    } else if (!backup_phone.empty()) {
        owner_phone = backup_phone;
        contacts->set_owner_phone(backup_phone);
    }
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
    const fs::path named = fs::absolute(fs::path(field_text), ec).lexically_normal();
    if (!session.loaded_path || ec || named != session.loaded_path->lexically_normal()) {
        std::string text = EXPORT_FIELD_NOT_LOADED_TEXT + field_text;
        if (session.loaded_path) text += "\nLoaded: " + session.loaded_path->string();
        return text;
    }
    return std::nullopt;
}

}  // namespace dur_id_ave
