#include "dur_id_ave/iphone/iphone_backup.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "backup_crypto/encrypted_backup.hpp"
#include "dur_id_ave/core/app_logger.hpp"
#include "dur_id_ave/core/settings.hpp"
#include "platform/inside_file.hpp"
#include "platform/process_folders.hpp"
#include "platform/temp_files.hpp"

namespace dur_id_ave {

namespace fs = std::filesystem;

const bool ENCRYPTION_SUPPORTED = true;

namespace {

backup_crypto::DiagnosticSink silent_sink() {
    return [](const std::string&) {};
}

const char* const kFullDiskAccessMessage =
    "Full Disk Access permission required.\n"
    "\n"
    "macOS restricts access to iPhone backups for privacy.\n"
    "To allow this app to read backups, grant Full Disk Access in System Settings.";

fs::path home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    if (const char* profile = std::getenv("USERPROFILE"); profile && *profile) return fs::path(profile);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
    throw std::runtime_error("cannot determine the user's home folder");
}

std::optional<std::string> non_empty(std::optional<std::string> value) {
    if (value && value->empty()) return std::nullopt;
    return value;
}

// Where a stored file lies relative to the backup folder.
fs::path stored_relative(const std::string& file_id) { return fs::path(file_id.substr(0, 2)) / file_id; }

// Copies an opened stored file into a new file of our own; errors name both and the reason.
void copy_stored_file(obrinth_platform::InsideFile& from, const fs::path& shown_as, const fs::path& to) {
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (out < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + to.string());
    std::vector<char> buffer(1 << 20);
    auto fail = [&](const std::string& what) {
        const int err = errno;
        ::close(out);
        throw std::system_error(err, std::generic_category(), what);
    };
    for (;;) {
        const ssize_t got = ::read(from.fd(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            fail("cannot read " + shown_as.string());
        }
        if (got == 0) break;
        const char* p = buffer.data();
        auto left = static_cast<std::size_t>(got);
        while (left > 0) {
            const ssize_t put = ::write(out, p, left);
            if (put < 0) {
                if (errno == EINTR) continue;
                fail("cannot write " + to.string());
            }
            p += put;
            left -= static_cast<std::size_t>(put);
        }
    }
    if (::close(out) != 0) throw std::system_error(errno, std::generic_category(), "cannot write " + to.string());
}

}  // namespace

bool is_valid_file_id(std::string_view file_id) {
    if (file_id.size() != 40) return false;
    return std::all_of(file_id.begin(), file_id.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

FullDiskAccessError::FullDiskAccessError(std::optional<std::string> path_)
    : std::filesystem::filesystem_error(kFullDiskAccessMessage,
                                        std::make_error_code(std::errc::permission_denied)),
      path(std::move(path_)) {}

const char* FullDiskAccessError::what() const noexcept { return kFullDiskAccessMessage; }

std::vector<fs::path> get_backup_locations() {
    const fs::path home = home_folder();
    const fs::path candidates[] = {
        home / "Apple" / "MobileSync" / "Backup",
        home / "AppData" / "Roaming" / "Apple Computer" / "MobileSync" / "Backup",
    };
    std::vector<fs::path> out;
    for (const auto& candidate : candidates) {
        std::error_code ec;
        if (fs::exists(candidate, ec)) out.push_back(candidate);
    }
    return out;
}

std::vector<BackupInfo> find_available_backups(const std::optional<std::vector<fs::path>>& additional_paths) {
    std::vector<fs::path> search = get_backup_locations();
    if (additional_paths) {
        for (const auto& extra : *additional_paths) {
            std::error_code ec;
            if (fs::exists(extra, ec)) search.push_back(extra);
        }
    }

    std::vector<BackupInfo> backups;
    for (const auto& folder : search) {
        std::error_code ec;
        if (!fs::exists(folder, ec)) continue;
        // The whole listing first; a folder that cannot be listed ends the scan with its error.
        std::vector<fs::path> entries;
        for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path());

        for (const auto& entry : entries) {
            std::error_code probe;
            if (!fs::is_directory(entry, probe) || !fs::exists(entry / "Manifest.plist", probe)) continue;
            try {
                BackupInfo info;
                info.path = entry;
                info.udid = entry.filename().string();
                auto manifest = read_plist_dict(entry / "Manifest.plist");
                info.is_encrypted = plist_dict_bool(manifest.get(), "IsEncrypted").value_or(false);
                info.backup_date = plist_dict_date(manifest.get(), "Date");
                if (fs::exists(entry / "Info.plist")) {
                    auto plist = read_plist_dict(entry / "Info.plist");
                    info.device_name = plist_dict_string(plist.get(), "Device Name").value_or("Unknown Device");
                    info.product_type = plist_dict_string(plist.get(), "Product Type").value_or("");
                    info.ios_version = plist_dict_string(plist.get(), "Product Version").value_or("");
                    info.serial_number = plist_dict_string(plist.get(), "Serial Number").value_or("");
                    auto phone = non_empty(plist_dict_string(plist.get(), "Phone Number"));
                    if (!phone) phone = plist_dict_string(plist.get(), "Phone Number 2");
                    info.phone_number = phone.value_or("");
                    if (!info.backup_date) info.backup_date = plist_dict_date(plist.get(), "Last Backup Date");
                }
                backups.push_back(std::move(info));
            } catch (const std::exception& e) {
                get_logger()->warn("Could not read backup at " + fs::absolute(entry, probe).string() + ": " +
                                   e.what());
            }
        }
    }

    // Newest first; no date counts as the earliest, and equal keys keep their discovery order.
    std::stable_sort(backups.begin(), backups.end(), [](const BackupInfo& a, const BackupInfo& b) {
        if (!b.backup_date) return a.backup_date.has_value();
        if (!a.backup_date) return false;
        return *a.backup_date > *b.backup_date;
    });
    return backups;
}

bool check_full_disk_access() { return true; }

bool open_full_disk_access_settings() { return false; }

fs::path make_private_temp_dir(const std::string& prefix) {
    std::string purpose = prefix;
    if (purpose.rfind("obrinth-", 0) == 0) purpose.erase(0, std::strlen("obrinth-"));
    return obrinth_platform::make_process_folder(purpose);
}

fs::path make_private_temp_file(const fs::path& dir, const std::string& suffix) {
    std::string tmpl = (dir / ("tmpXXXXXX" + suffix)).string();
    int fd = ::mkstemps(tmpl.data(), static_cast<int>(suffix.size()));
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create a temporary file in " + dir.string());
    ::fchmod(fd, S_IRUSR | S_IWUSR);
    ::close(fd);
    return fs::path(tmpl);
}

// ---- iPhoneBackup ----

iPhoneBackup::iPhoneBackup(fs::path backup_path, std::optional<std::string> password_)
    : path(std::move(backup_path)), password(std::move(password_)) {
    // The folder's own name, also when it was given with a trailing separator.
    fs::path name = path.filename();
    if (name.empty()) name = path.parent_path().filename();
    udid = name.string();
}

iPhoneBackup::~iPhoneBackup() {
    try {
        close();
    } catch (...) {
    }
}

void iPhoneBackup::load() {
    const fs::path manifest_path = path / "Manifest.plist";
    if (!fs::exists(manifest_path)) throw NotFoundError("Manifest.plist not found in " + path.string());
    manifest = read_plist_dict(manifest_path);
    is_encrypted = plist_dict_bool(manifest.get(), "IsEncrypted").value_or(false);
    backup_date = plist_dict_date(manifest.get(), "Date");

    const fs::path info_path = path / "Info.plist";
    if (fs::exists(info_path)) {
        auto info = read_plist_dict(info_path);
        device_name = plist_dict_string(info.get(), "Device Name");
        product_type = plist_dict_string(info.get(), "Product Type");
        ios_version = plist_dict_string(info.get(), "Product Version");
        serial_number = plist_dict_string(info.get(), "Serial Number");
        phone_number = non_empty(plist_dict_string(info.get(), "Phone Number"));
        if (!phone_number) phone_number = plist_dict_string(info.get(), "Phone Number 2");
        if (!backup_date) backup_date = plist_dict_date(info.get(), "Last Backup Date");
    }

    if (is_encrypted && password && !password->empty()) _init_decryption();
}

void iPhoneBackup::_init_decryption() {
    if (!ENCRYPTION_SUPPORTED) {
        throw MissingComponentError(
            "Encrypted backup support requires the backup decryption component (backup_crypto); "
            "install a build of the application that includes it.");
    }
    // Checks nothing yet: a wrong password shows at the first extraction. The component's
    // warning lines are of no use to the user and are dropped.
    _encrypted_backup = std::make_shared<backup_crypto::EncryptedBackup>(path, *password, silent_sink());
    _encrypted_backup->max_file_bytes = settings().max_stored_file_bytes;
}

fs::path iPhoneBackup::_private_dir() {
    if (!_temp_dir || !fs::exists(*_temp_dir)) _temp_dir = make_private_temp_dir("obrinth-backup-");
    return *_temp_dir;
}

void iPhoneBackup::_own_database_copy(const fs::path& database) {
    // Listed before they exist, so that close() and an interrupted program remove them also when
    // making them fails half-way; SQLite may add its log, shared-memory and journal files.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const fs::path name = database.string() + suffix;
        _temp_files.push_back(name.string());
        _stop_guards.push_back(std::make_shared<obrinth_platform::TempNameGuard>(name));
    }
}

void apply_write_ahead_log(const fs::path& database) {
    try {
        // Our own copy: opened for writing, SQLite reads the log into the file and then drops it.
        auto db = sqlite::Database::open_read_write(database);
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)");
        db.execute("PRAGMA journal_mode=DELETE");
        db.close();
    } catch (const sqlite::Error& e) {
        throw sqlite::Error(e.code, "cannot apply the write-ahead log to " + database.string() + ": " + e.what());
    }
}

fs::path iPhoneBackup::_decrypt_messages_db() {
    if (!_encrypted_backup) throw std::invalid_argument("Backup not decrypted - password required");
    // SQLite finds a log only beside its database, under the database's name and "-wal".
    const fs::path dir = _private_dir();
    const fs::path database = dir / "sms.db";
    const fs::path log = dir / "sms.db-wal";
    _own_database_copy(dir / "sms.db");
    backup_crypto::EncryptedBackup::ExtractFileOptions options;
    options.relative_path = backup_crypto::RelativePath::TEXT_MESSAGES;
    options.output_filename = database;
    _encrypted_backup->extract_file(options);
    bool has_log = true;
    try {
        options.relative_path = MESSAGES_WAL_RELATIVE_PATH;
        options.output_filename = log;
        _encrypted_backup->extract_file(options);
    } catch (const backup_crypto::NotFoundError&) {
        has_log = false;  // the backup holds no log: the database is complete as it is
    }
    if (has_log) {
        apply_write_ahead_log(database);
        _messages_log_applied = true;
    }
    return database;
}

fs::path iPhoneBackup::_stored_messages_db() {
    const fs::path stored = get_file_path(MESSAGES_DB_HASH);
    constexpr auto kAnySize = std::numeric_limits<std::uint64_t>::max();
    // Refuses a link, a FIFO or anything but a regular file of the backup folder before SQLite
    // opens it; nothing there is reported by the reader as a missing database.
    auto database = obrinth_platform::open_regular_file_inside(path, stored_relative(MESSAGES_DB_HASH), kAnySize);
    if (!database) return stored;
    const fs::path stored_log = get_file_path(MESSAGES_WAL_HASH);
    auto log = obrinth_platform::open_regular_file_inside(path, stored_relative(MESSAGES_WAL_HASH), kAnySize);
    if (!log || log->size() == 0) return stored;
    // The evidence is never written to, nor anything beside it: the log is applied to a copy.
    const fs::path dir = _private_dir();
    const fs::path copy = dir / "sms.db";
    _own_database_copy(dir / "sms.db");
    copy_stored_file(*database, stored, copy);
    copy_stored_file(*log, stored_log, dir / "sms.db-wal");
    apply_write_ahead_log(copy);
    _messages_log_applied = true;
    return copy;
}

fs::path iPhoneBackup::get_messages_db_path() {
    if (!_messages_db_path) _messages_db_path = is_encrypted ? _decrypt_messages_db() : _stored_messages_db();
    return *_messages_db_path;
}

fs::path iPhoneBackup::get_file_path(const std::string& file_hash) const {
    if (!is_valid_file_id(file_hash))
        throw std::invalid_argument("not a backup file identifier: " + file_hash);
    return path / file_hash.substr(0, 2) / file_hash;
}

bool iPhoneBackup::has_messages_db() {
    if (is_encrypted) return fs::exists(path / "Manifest.db") || fs::exists(path / "Manifest.plist");
    // Anything in the database's place counts: the reader then says why it cannot be read.
    struct stat st {};
    return ::lstat(get_file_path(MESSAGES_DB_HASH).c_str(), &st) == 0;
}

std::optional<LocalDateTime> iPhoneBackup::get_messages_db_modified_time() {
    try {
        // The stored file's time, not that of a copy made to apply its log.
        const fs::path db = is_encrypted ? get_messages_db_path() : get_file_path(MESSAGES_DB_HASH);
        struct stat st {};
        if (::lstat(db.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        std::int64_t micros = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000;
        return local_from_unix_micros(micros);
    } catch (...) {
        return std::nullopt;
    }
}

sqlite::Database* iPhoneBackup::_get_manifest_db() {
    if (_manifest_db_conn) return &*_manifest_db_conn;
    if (is_encrypted && _encrypted_backup) return nullptr;
    const fs::path db = path / "Manifest.db";
    // Only a regular file of the backup folder: a FIFO would hold SQLite's open for good, and a
    // link could name a file that is not the backup's.
    if (!obrinth_platform::open_regular_file_inside(path, "Manifest.db", std::numeric_limits<std::uint64_t>::max()))
        return nullptr;
    // The manifest is evidence: read-only and immutable, so nothing is written beside it.
    _manifest_db_conn = sqlite::Database::open_read_only(db, true);
    return &*_manifest_db_conn;
}

std::optional<std::string> iPhoneBackup::lookup_file_hash(const std::string& relative_path,
                                                          const std::string& domain) {
    static const char* const kQuery = "SELECT fileID FROM Files WHERE domain = ? AND relativePath = ?";
    std::optional<std::string> file_id;
    if (is_encrypted && _encrypted_backup) {
        auto cursor = _encrypted_backup->manifest_db_cursor();
        cursor.execute(kQuery, {domain, relative_path});
        if (auto row = cursor.fetchone(); row && !row->empty()) {
            if (const auto* text = std::get_if<std::string>(&(*row)[0])) file_id = *text;
        }
    } else {
        sqlite::Database* db = _get_manifest_db();
        if (!db) return std::nullopt;
        auto stmt = db->prepare(kQuery);
        stmt.bind(1, domain).bind(2, relative_path);
        if (stmt.step()) file_id = stmt.get_text(0);
    }
    if (file_id && !is_valid_file_id(*file_id)) {
        get_logger()->warn("Ignoring malformed file identifier in Manifest.db for " + domain + "-" + relative_path);
        return std::nullopt;
    }
    return file_id;
}

std::optional<Bytes> iPhoneBackup::get_attachment_data(const std::string& attachment_filename) {
    std::string relative = attachment_filename;
    if (relative.rfind("~/", 0) == 0) {
        relative = relative.substr(2);
    } else if (!relative.empty() && relative[0] == '/') {
        relative = relative.substr(relative.find_first_not_of('/') == std::string::npos
                                       ? relative.size()
                                       : relative.find_first_not_of('/'));
    }
    if (is_encrypted && _encrypted_backup) {
        try {
            return _encrypted_backup->extract_file_as_bytes(relative);
        } catch (const obrinth_platform::FileRefused& e) {
            get_logger()->warn(std::string("Attachment ") + attachment_filename + " not read: " + e.what());
            return std::nullopt;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    auto file_hash = lookup_file_hash(relative, "MediaDomain");
    if (!file_hash || file_hash->empty()) return std::nullopt;
    // Only a regular file of the backup folder itself is evidence of this backup: a link that leads
    // elsewhere on the disk, a FIFO or a device in its place, a folder, a file the program may not
    // read or one too large to hold is shown as the attachment's placeholder, like a missing one.
    try {
        return obrinth_platform::read_regular_file_inside(path, fs::path(file_hash->substr(0, 2)) / *file_hash,
                                                          settings().max_stored_file_bytes);
    } catch (const obrinth_platform::FileRefused& e) {
        get_logger()->warn(std::string("Attachment ") + attachment_filename + " not read: " + e.what());
        return std::nullopt;
    }
}

void iPhoneBackup::close() {
    if (_manifest_db_conn) {
        _manifest_db_conn->close();
        _manifest_db_conn.reset();
    }
    for (const auto& file : _temp_files) {
        std::error_code ec;
        if (fs::exists(file, ec)) fs::remove(file, ec);
    }
    _temp_files.clear();
    _messages_db_path.reset();
    _messages_log_applied = false;
    if (_temp_dir) {
        std::error_code ec;
        fs::remove(*_temp_dir, ec);  // only when empty: never more than our own files
        _temp_dir.reset();
    }
    _stop_guards.clear();
}

}  // namespace dur_id_ave
