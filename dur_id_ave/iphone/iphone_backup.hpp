// iPhone backups made on a computer: where they are, what a backup folder holds, and the files
// stored in it (decrypted into private temporary copies when the backup is encrypted).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "dur_id_ave/core/datetime.hpp"
#include "dur_id_ave/core/records.hpp"
#include "dur_id_ave/iphone/iphone_plist.hpp"
#include "dur_id_ave/iphone/sqlite_util.hpp"

namespace backup_crypto {
class EncryptedBackup;
}
namespace obrinth_platform {
class TempNameGuard;
}

namespace dur_id_ave {

// Seconds from 1970-01-01 to 2001-01-01 UTC, the epoch of the messages database.
inline constexpr std::int64_t APPLE_EPOCH_OFFSET = 978307200;
// File identifiers of the messages database and of the address book (HomeDomain).
inline constexpr const char* MESSAGES_DB_HASH = "3d0d7e5fb2ce288813306e4d4636395e047a3d28";
inline constexpr const char* CONTACTS_DB_HASH = "31bb7ba8914766d4ba40d6dfb6113c8b614be442";
// The messages database's write-ahead log ("HomeDomain", "Library/SMS/sms.db-wal"): messages the
// phone had committed but not yet moved into the database file.
inline constexpr const char* MESSAGES_WAL_HASH = "cd47480f213dba9bc38ee792775d17e3f5a73a59";
inline constexpr const char* MESSAGES_WAL_RELATIVE_PATH = "Library/SMS/sms.db-wal";

// Whether encrypted backups can be opened: the decryption component is part of this build.
extern const bool ENCRYPTION_SUPPORTED;

// True for a file identifier that may safely become a path: exactly 40 lower-case hexadecimal digits.
bool is_valid_file_id(std::string_view file_id);

// Access to a backup folder denied by the operating system's privacy rules. A kind of
// std::filesystem::filesystem_error with errc::permission_denied, so a handler for permission
// errors catches it too. Nothing in the library raises it; the window catches it around
// find_available_backups.
class FullDiskAccessError : public std::filesystem::filesystem_error {
public:
    explicit FullDiskAccessError(std::optional<std::string> path = std::nullopt);
    const char* what() const noexcept override;
    std::optional<std::string> path;
};

// Reports that something the caller asked for does not exist ("Manifest.plist not found in ...",
// "Messages database not found: ...").
class NotFoundError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Raised when an encrypted backup is opened with a password but the decryption component is
// not part of the build.
class MissingComponentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One backup offered in the window, read from its property lists without opening it.
// `serial_number` and `phone_number` are present exactly when the folder holds "Info.plist".
// `is_package` and `package_source` are set only by the window for opened packages.
struct BackupInfo {
    std::filesystem::path path;
    std::string device_name = "Unknown Device";
    std::string product_type;
    std::string ios_version;
    std::optional<LocalDateTime> backup_date;  // UTC, as the property list stores it
    bool is_encrypted = false;
    std::string udid;
    std::optional<std::string> serial_number;
    std::optional<std::string> phone_number;
    std::optional<bool> is_package;
    std::optional<std::string> package_source;
};

// The default backup folders under the user's home folder that exist now, in search order.
std::vector<std::filesystem::path> get_backup_locations();
// Every backup folder in the default locations and then in `additional_paths` (those that exist),
// newest first; backups without a date last, in discovery order. A folder that cannot be listed
// throws; a backup whose property lists cannot be read is logged and left out.
std::vector<BackupInfo> find_available_backups(
    const std::optional<std::vector<std::filesystem::path>>& additional_paths = std::nullopt);

// Always true: no platform this build targets restricts reading backup folders.
bool check_full_disk_access();
// Does nothing and returns false.
bool open_full_disk_access_settings();

// One backup folder: plain, encrypted (with its password) or an extracted package.
// Construct, load(), query, close(). Not shared between threads.
class iPhoneBackup {
public:
    explicit iPhoneBackup(std::filesystem::path backup_path, std::optional<std::string> password = std::nullopt);
    ~iPhoneBackup();
    iPhoneBackup(const iPhoneBackup&) = delete;
    iPhoneBackup& operator=(const iPhoneBackup&) = delete;

    // Reads the property lists and prepares decryption. Throws NotFoundError when
    // "Manifest.plist" is missing, std::runtime_error when a property list does not parse.
    void load();
    // Where the messages database can be opened. For an encrypted backup the first call decrypts
    // it into a private temporary file (errors of the decryption, a wrong password among them,
    // propagate); when the backup holds the database's write-ahead log, the database and its log
    // are copied (or decrypted) into a private folder and the log applied to the copy, so that
    // committed messages that only the log holds are read too. Later calls return the same file
    // until close(). The stored database must be a regular file of the backup folder: a link, a
    // FIFO or anything else in its place throws obrinth_platform::FileRefused.
    std::filesystem::path get_messages_db_path();
    // Where the backup stores its messages database (encrypted, for an encrypted backup): the
    // file to name to the user.
    std::filesystem::path stored_messages_db_path() const { return get_file_path(MESSAGES_DB_HASH); }
    // Whether the file get_messages_db_path gave is a copy with the backup's stored write-ahead
    // log applied (its bytes are then neither the stored database's nor its plain decryption).
    bool messages_log_applied() const noexcept { return _messages_log_applied; }
    // folder / first two characters / identifier; throws std::invalid_argument for anything but a
    // 40-digit lower-case hexadecimal identifier.
    std::filesystem::path get_file_path(const std::string& file_hash) const;
    bool has_messages_db();
    // Modification time of the messages database file as a local date-time; none on any error.
    std::optional<LocalDateTime> get_messages_db_modified_time();
    // The manifest's identifier of a file, or none. An identifier that is not 40 lower-case
    // hexadecimal digits is logged and treated as not found.
    std::optional<std::string> lookup_file_hash(const std::string& relative_path,
                                                const std::string& domain = "MediaDomain");
    // The bytes of an attachment named as in the messages database ("~/Library/SMS/...").
    std::optional<Bytes> get_attachment_data(const std::string& attachment_filename);
    // Closes the manifest connection and deletes the temporary files. Safe to call twice; the
    // object may be used again afterwards.
    void close();
    // The decryption context of an encrypted backup loaded with a password; nullptr for a plain
    // backup, an encrypted one without a password, or before load(). The backup keeps owning it:
    // the pointer stays valid (also across close()) until the backup is loaded again or destroyed.
    // Lets a caller that needs more than this class offers (domain-qualified extraction, its own
    // manifest queries) reuse the one unlocked keybag instead of unlocking the backup again.
    backup_crypto::EncryptedBackup* encrypted_backup() noexcept { return _encrypted_backup.get(); }

    std::filesystem::path path;
    std::optional<std::string> password;
    PlistPtr manifest;
    bool is_encrypted = false;
    std::optional<std::string> device_name;
    std::optional<std::string> product_type;
    std::optional<std::string> ios_version;
    std::optional<std::string> serial_number;
    std::optional<std::string> phone_number;
    std::optional<LocalDateTime> backup_date;  // UTC, as the property list stores it
    std::string udid;

private:
    void _init_decryption();
    sqlite::Database* _get_manifest_db();
    std::filesystem::path _private_dir();
    std::filesystem::path _decrypt_messages_db();
    std::filesystem::path _stored_messages_db();
    // Records a database copy of the private folder, with SQLite's files beside it, for removal by
    // close() and by the interrupt handler.
    void _own_database_copy(const std::filesystem::path& database);

    std::optional<sqlite::Database> _manifest_db_conn;
    std::shared_ptr<backup_crypto::EncryptedBackup> _encrypted_backup;
    std::vector<std::string> _temp_files;
    std::optional<std::filesystem::path> _messages_db_path;  // the file get_messages_db_path gave
    bool _messages_log_applied = false;
    std::optional<std::filesystem::path> _temp_dir;  // private folder (mode 0700) of the copies
    std::vector<std::shared_ptr<obrinth_platform::TempNameGuard>> _stop_guards;
};

// Creates a private folder (mode 0700) in the system's temporary folder, named for this process
// ("obrinth-<process>-<prefix without "obrinth-">XXXXXX"): a later start of either program
// removes it once this process has ended, also when a kill left it behind.
std::filesystem::path make_private_temp_dir(const std::string& prefix);
// Turns the write-ahead log "<database>-wal" beside a database this system owns into the
// database file itself and leaves the database without one, so that an immutable reader sees
// every committed transaction. Throws sqlite::Error naming the database.
void apply_write_ahead_log(const std::filesystem::path& database);
// Creates a new empty file (mode 0600) with that suffix inside `dir` and returns its path.
std::filesystem::path make_private_temp_file(const std::filesystem::path& dir, const std::string& suffix);

}  // namespace dur_id_ave
