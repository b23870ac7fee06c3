// The contact store: the names given to the numbers of one source location, the device owner and
// the device, mirrored after every change in one "contacts.json". The iPhone backups of one folder
// share its names, but each backup has an owner and a device of its own (see BackupScope).
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "dur_id_ave/core/contacts.hpp"
#include "dur_id_ave/core/json_store_file.hpp"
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

// The backup of a folder a store serves. Names stay the folder's; the owner's name and number, the
// device's name and serial and whether the owner prompt ran are that backup's own, kept in a record
// under its folder name ("_backups" in the file), so that one custodian's details never reach
// another's exhibits. A file written before records existed holds one owner for the whole folder:
// it counts as this backup's only when it is known to be, by the backup's own phone number; else
// the backup has no owner yet and the prompt asks for one.
struct BackupScope {
    std::string folder_name;   // the backup folder's name
    std::string phone_number;  // the backup's own number; "" when the backup names none
};

// One store per contacts file. Every operation holds the store's one lock for its whole run, file
// write included, so the UI thread and workers may share a store. A change is written (atomically)
// before the operation returns; a failed write throws std::system_error and the changed value stays
// in memory, to be written with the next change. Several processes may share the file: a write
// takes a lock on the folder, reads what another process saved since, and applies this process's
// changes over it.
class ContactManager {
public:
    // Names are JSON values: a string, or a null kept from a hand-edited file.
    using Entries = OrderedMap<std::string, nlohmann::ordered_json>;

    // Without a path: "contacts.json" in the current program's folder. Loads the file at once. With
    // a scope, the owner and device operations below read and write that backup's record.
    explicit ContactManager(std::optional<std::filesystem::path> config_path = std::nullopt,
                            std::optional<BackupScope> scope = std::nullopt);
    ContactManager(const ContactManager&) = delete;
    ContactManager& operator=(const ContactManager&) = delete;

    // Reads the file and never writes it (only a missing file is begun). A value of the wrong type
    // is skipped and logged; members starting "_" that the store does not know are kept and
    // written back. An unreadable or invalid file is moved aside ("contacts.json.bad-<time>"),
    // logged and treated as empty (nothing is written until the next change). Whenever the folder
    // refuses a write, the store moves to contacts_fallback_path() for good and the log says so; a
    // file the user made read-only in a folder that allows writes is refused (StoreReadOnlyError).
    void load();
    void save();

    // The file the store is kept in (the fallback file once the store has moved there).
    std::filesystem::path config_path() const;
    // True when the folder beside the source could not be written and the fallback file is used.
    bool uses_fallback() const;
    const std::optional<BackupScope>& scope() const { return scope_; }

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
    // The stored name as text (a null name, or no entry, gives none).
    std::optional<std::string> get_name(const std::string& phone) const;
    // Copies of the entries in the store's order: every entry, names as stored.
    Entries get_all() const;
    // The phone map for the readers and renderers: entries with a text name.
    PhoneMap get_phone_map() const;

private:
    // One change this process made and has not yet written.
    struct Change {
        enum class Kind { contact, removal, owner_name, owner_phone, device_name, device_serial, setup_complete };
        Kind kind;
        std::string key;
        nlohmann::ordered_json value;
    };

    // The owner and device values the store serves: its backup's, else the folder's.
    struct OwnerFields {
        std::string owner_name = "Me";
        std::string owner_phone;
        std::string device_name;
        std::string device_serial;
        bool setup_complete = false;
    };
    OwnerFields owner_fields_locked() const;
    void set_backup_record_locked(const OwnerFields& fields);

    void load_locked();
    std::string store_text_locked() const;
    void reset_fields_locked();
    void take_object_locked(const nlohmann::ordered_json& object, const std::filesystem::path& from);
    void apply_locked(const Change& change);
    void change_locked(Change change);
    // Writes the file merged with what is on disk; when the folder refuses the write, moves the
    // store to its fallback file (taking what that file already holds) and writes there.
    void persist_locked();
    void write_merged_locked();
    void move_to_fallback_locked();

    mutable std::mutex mutex_;
    std::filesystem::path config_path_;
    const std::optional<BackupScope> scope_;
    bool fallback_ = false;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> contacts_;
    std::unordered_map<std::string, std::size_t> index_;  // key -> place in contacts_
    nlohmann::ordered_json extras_ = nlohmann::ordered_json::object();
    std::string owner_name_ = "Me";
    std::string owner_phone_;
    std::string device_name_;
    std::string device_serial_;
    bool owner_setup_complete_ = false;
    // Every backup's record as read or changed, kept whole: records of other backups are written
    // back untouched.
    nlohmann::ordered_json backups_ = nlohmann::ordered_json::object();
    std::vector<Change> pending_;
    // Size and time of change of the file as this process last read or wrote it.
    StoreFileSignature disk_signature_;
};

}  // namespace dur_id_ave
