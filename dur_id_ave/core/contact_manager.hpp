// The contact store: the names given to the numbers of one source location, the device owner and
// the device, mirrored after every change in one "contacts.json".
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "dur_id_ave/core/contacts.hpp"
#include "dur_id_ave/core/phone_utils.hpp"
#include "dur_id_ave/core/records.hpp"

namespace dur_id_ave {

// Empty, null, "Unknown" or beginning "(Unknown": the load keeps the first name that is not missing.
bool is_missing_contact_name(const nlohmann::ordered_json& name);

// The placeholder name of a number that has no name yet: "(Unknown: <number>)".
std::string placeholder_contact_name(std::string_view number);
// Whether a stored name is such a placeholder rather than a name someone gave.
bool is_placeholder_contact_name(std::string_view name);

// Where the contacts of a folder that cannot be written are kept instead: a file in the
// application data folder named after the folder's full path.
std::filesystem::path contacts_fallback_path(const std::filesystem::path& config_path);

// One store per contacts file. Every operation holds the store's one lock for its whole run, file
// write included, so the UI thread and workers may share a store. A change is written (atomically)
// before the operation returns; a failed write throws std::system_error and the changed value stays
// in memory.
class ContactManager {
public:
    // Names are JSON values: a string, or a null (or another value) kept from a hand-edited file.
    using Entries = OrderedMap<std::string, nlohmann::ordered_json>;

    // Without a path: "contacts.json" in the current program's folder. Loads the file at once.
    explicit ContactManager(std::optional<std::filesystem::path> config_path = std::nullopt);
    ContactManager(const ContactManager&) = delete;
    ContactManager& operator=(const ContactManager&) = delete;

    // Reads the file and writes it back normalized. An unreadable or invalid file is moved aside
    // ("contacts.json.bad-<time>"), logged and treated as empty (nothing is written until the next
    // change). Whenever the folder refuses a write, the store moves to contacts_fallback_path() for
    // good and the log says so.
    void load();
    void save();

    // The file the store is kept in (the fallback file once the store has moved there).
    std::filesystem::path config_path() const;
    // True when the folder beside the source could not be written and the fallback file is used.
    bool uses_fallback() const;

    std::string get_owner_name() const;
    void set_owner_name(const std::string& name);
    std::string get_owner_phone() const;
    void set_owner_phone(const std::optional<std::string>& phone);
    std::string get_device_name() const;
    void set_device_name(const std::optional<std::string>& name);
    std::string get_device_serial() const;
    void set_device_serial(const std::optional<std::string>& serial);
    bool get_owner_setup_complete() const;
    void set_owner_setup_complete(bool done);

    // Stores `name` under contact_key(phone), replacing a name there in its place. An empty
    // address is refused (nothing is stored or written).
    void add_contact(const std::string& phone, const std::string& name);
    void set_name(const std::string& phone, const std::string& name) { add_contact(phone, name); }
    bool remove_contact(const std::string& phone);
    // The stored name as text (a null name, or no entry, gives none; another JSON value gives its
    // JSON text).
    std::optional<std::string> get_name(const std::string& phone) const;
    // Copies of the entries in the store's order: every entry, names as stored.
    Entries get_all() const;
    // The phone map for the readers and renderers: entries with a text name.
    PhoneMap get_phone_map() const;

private:
    void load_locked();
    void save_locked();
    void reset_fields_locked();
    void take_object_locked(const nlohmann::ordered_json& object);
    // Writes the file; when the folder refuses the write, moves the store to its fallback file
    // (after a load, taking what that file already holds) and writes there.
    void persist_locked(bool loading);

    mutable std::mutex mutex_;
    std::filesystem::path config_path_;
    bool fallback_ = false;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> contacts_;
    std::string owner_name_ = "Me";
    std::string owner_phone_;
    std::string device_name_;
    std::string device_serial_;
    bool owner_setup_complete_ = false;
};

}  // namespace dur_id_ave
