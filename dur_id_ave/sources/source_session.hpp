// What one source of the window holds (an Android XML file, an iPhone backup or a package) and the
// rules for loading it. The window keeps one session per source type and shows one of them; every
// export request is built from the session shown, never from what another source left behind.
//
// A session changes only through its rules: a load is numbered when it starts, and only the latest
// load of a session may change it; a load that fails leaves nothing of the source it replaced.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dur_id_ave/android/xml_parser.hpp"
#include "dur_id_ave/core/contact_manager.hpp"
#include "dur_id_ave/sources/iphone_window_rules.hpp"
#include "dur_id_ave/sources/window_rules.hpp"
#include "dur_id_ave/iphone/iphone_backup.hpp"
#include "dur_id_ave/iphone/iphone_messages.hpp"
#include "dur_id_ave/packages/package_reader.hpp"

namespace dur_id_ave {

enum class LoadState { none, loading, loaded, failed };

class SourceSession {
public:
    explicit SourceSession(std::string type) : source_type(std::move(type)) {}
    virtual ~SourceSession() = default;
    SourceSession(const SourceSession&) = delete;
    SourceSession& operator=(const SourceSession&) = delete;

    const std::string source_type;  // "android" or "iphone": the settings are filed under it
    // The file or backup folder whose conversations this session holds (what an export reads).
    std::optional<std::filesystem::path> loaded_path;
    // The path the export options are filed under; none while nothing of this type was loaded.
    std::optional<std::string> settings_key;
    // A load set the settings key while another source was shown: its options are applied when
    // this source is shown again.
    bool settings_pending = false;
    LoadState state = LoadState::none;
    std::string load_error;  // why the last load failed
    int load_generation = 0;
    int loads_running = 0;

    std::shared_ptr<ContactManager> contacts;  // the contacts file beside the source
    // The contacts file of the latest load is being read: the contact table and its buttons wait.
    bool contacts_loading = false;
    std::string output_dir;
    std::string owner_phone;
    std::string device_name;
    std::string device_serial;
    std::string preview_text;

    // A new load starts: returns its number.
    int begin_load();
    // A load ended (whatever its outcome): returns whether it is the latest, the only one whose
    // result may change the session.
    bool end_load(int generation);
    bool is_latest(int generation) const { return generation == load_generation; }
};

// The owner's number named after the owner in `store` when the number has no real name there.
void name_owner_number(ContactManager& store, const std::string& owner_phone);

class AndroidSession : public SourceSession {
public:
    AndroidSession() : SourceSession("android") { output_dir = "output_pdfs"; }

    std::filesystem::path requested_path;  // the file the latest load reads
    std::vector<AndroidConversationEntry> conversations;

    // Starts loading `file` (an absolute path): the session now belongs to that file (output
    // folder, settings key) and holds no conversations until the scan succeeds, and no contact
    // store, owner or device fields until the contacts file beside it is read (contacts_loading).
    // Returns the load's number.
    int begin_file_load(const std::filesystem::path& file);
    // The contacts file of load `generation` was read: when that load is still the latest, the store
    // and the owner and device fields it names become the session's. Returns whether it was.
    bool contacts_loaded(int generation, std::shared_ptr<ContactManager> store);
    // Both at once, for a store already read.
    int begin_file_load(const std::filesystem::path& file, std::shared_ptr<ContactManager> store);
    // The scan of load `generation` found these conversations: the file is loaded.
    void scan_succeeded(std::vector<AndroidConversationEntry> entries, std::string preview);
    // The scan failed: nothing of a file is held any more.
    void scan_failed(std::string error);
};

// A backup or package on its way to becoming the loaded iPhone source.
struct IphoneCandidate {
    BackupInfo info;
    std::optional<std::string> password;
    std::optional<OpenedPackage> package;
    std::filesystem::path contacts_file;    // the contacts file beside the source
    std::shared_ptr<ContactManager> store;  // that file read, once the load has read it
    std::filesystem::path output_dir;
    // Lets go of what the candidate holds (an extracted package, the password).
    void discard();
    // The backup the store beside it is read for: the owner and device are kept per backup folder.
    // None for a package.
    std::optional<BackupScope> store_scope() const;
};

class IphoneSession : public SourceSession {
public:
    IphoneSession() : SourceSession("iphone") {}
    ~IphoneSession() override;

    std::optional<BackupInfo> selected_backup;
    std::optional<std::string> password;
    std::optional<OpenedPackage> package;
    std::optional<nlohmann::ordered_json> package_metadata;
    std::vector<ConversationRecord> conversations;
    std::string info_line;  // the line under the backup list

    // Makes a candidate whose reading succeeded the loaded source, as a whole: the package it
    // replaces is removed, the old password forgotten; the output folder, contacts, settings key
    // (none for a package), info line, device fields (a package's own; a backup's own unless the
    // user typed them for that backup), owner number (the store's, else the backup's, which the
    // store then keeps, else none) and preview follow the new source. Nothing of the source before
    // stays in the owner and device fields.
    void adopt(IphoneCandidate&& candidate, std::vector<ConversationRecord> loaded);
    // Removes an extracted package and forgets the password (the window is closing).
    void release();
};

// Whether device fields typed for the shown source are kept in its store: an Android file's, or
// the record of the iPhone backup the store serves. A package always shows its own.
bool keeps_typed_device_fields(const std::string& source_type, const ContactManager& store);

// Overwrites a password's characters before letting it go, so it does not linger in freed memory.
void forget_password(std::optional<std::string>& password);

// Why an export of the Android session cannot go on while the XML File field reads `field_text`:
// the last load failed, or the field names a file other than the one loaded (typed and not yet
// taken). None when the field is empty (the plain checks say so) or names the loaded file.
std::optional<std::string> android_export_refusal(const AndroidSession& session, const std::string& field_text);

inline constexpr const char* EXPORT_LOAD_FAILED_TEXT = "The file in \"XML File\" could not be loaded:\n";
inline constexpr const char* EXPORT_FIELD_NOT_LOADED_TEXT =
    "The file in \"XML File\" is not the one loaded. Press Return in the field to load it, or choose it "
    "with Browse..., before exporting.\n\nIn the field: ";

}  // namespace dur_id_ave
