#pragma once

// Decryption context for one encrypted iPhone backup folder: unlocks the keybag with the backup
// password, decrypts the manifest database into a private temporary folder and decrypts single
// files into memory or onto disk.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "backup_crypto/data_protection.hpp"
#include "backup_crypto/utils.hpp"

namespace obrinth_platform {
class TempNameGuard;
}

struct sqlite3;
struct sqlite3_stmt;

namespace backup_crypto {

// An error reported by the database library.
class DatabaseError : public Error {
public:
    using Error::Error;
};

// A cursor on the decrypted manifest database. It closes itself when it goes out of scope; the
// connection it runs on stays open (it belongs to the EncryptedBackup). Values are always passed
// as bound parameters.
class ManifestDbCursor {
public:
    using Value = std::variant<std::monostate, std::int64_t, double, std::string, Bytes>;
    using Row = std::vector<Value>;

    ManifestDbCursor(ManifestDbCursor&& other) noexcept;
    ManifestDbCursor& operator=(ManifestDbCursor&& other) noexcept;
    ManifestDbCursor(const ManifestDbCursor&) = delete;
    ManifestDbCursor& operator=(const ManifestDbCursor&) = delete;
    ~ManifestDbCursor();

    // Runs one SQL statement with positional "?" parameters; DatabaseError on failure.
    ManifestDbCursor& execute(const std::string& sql, const std::vector<Value>& params = {});
    std::optional<Row> fetchone();
    std::vector<Row> fetchall();
    void close();

private:
    friend class EncryptedBackup;
    explicit ManifestDbCursor(std::shared_ptr<sqlite3> connection);
    std::shared_ptr<sqlite3> connection_;
    sqlite3_stmt* stmt_ = nullptr;
    bool done_ = true;
    bool row_pending_ = false;
};

struct EncryptedBackupOptions {
    std::filesystem::path backup_directory = {};
    std::string passphrase = {};  // UTF-8 text or raw bytes, used unchanged
    // Receives the warning lines of the component; stdout_sink() prints them.
    DiagnosticSink diagnostics = stdout_sink();
};

class EncryptedBackup {
public:
    explicit EncryptedBackup(EncryptedBackupOptions options);
    EncryptedBackup(std::filesystem::path backup_directory, std::string passphrase,
                    DiagnosticSink diagnostics = stdout_sink());
    ~EncryptedBackup();
    EncryptedBackup(const EncryptedBackup&) = delete;
    EncryptedBackup& operator=(const EncryptedBackup&) = delete;

    bool test_decryption();
    void save_manifest_file(const std::filesystem::path& output_filename);
    // Decrypts the manifest when needed and returns a new cursor on the kept connection.
    ManifestDbCursor manifest_db_cursor();

    struct ExtractFileOptions {
        std::optional<std::string> relative_path = std::nullopt;
        std::optional<std::string> domain_like = std::nullopt;
        std::filesystem::path output_filename = {};
    };
    void extract_file(const ExtractFileOptions& options);

    Bytes extract_file_as_bytes(const std::optional<std::string>& relative_path,
                                const std::optional<std::string>& domain_like = std::nullopt);

    struct FilterRecord {
        std::string file_id;
        std::string domain;
        std::string relative_path;
        std::size_t n = 0;
        std::size_t total_files = 0;
    };
    struct ExtractFilesOptions {
        std::optional<std::string> relative_paths_like = std::nullopt;
        std::optional<std::string> domain_like = std::nullopt;
        std::filesystem::path output_folder = {};
        bool preserve_folders = false;
        bool domain_subfolders = false;
        bool incremental = false;
        std::function<bool(const FilterRecord&)> filter_callback = nullptr;
    };
    std::size_t extract_files(const ExtractFilesOptions& options);

    const std::filesystem::path& temporary_folder() const { return _temporary_folder; }

    // Largest stored file that extract_file_as_bytes reads into memory; a larger one throws
    // obrinth_platform::FileRefused, as does a stored file that is a link or no regular file.
    std::uint64_t max_file_bytes = std::uint64_t{2} << 30;

private:
    bool _read_and_unlock_keybag();
    void _decrypt_manifest_db_file();
    bool _open_temp_database();
    void _cleanup();
    void _require_connection() const;

    std::pair<std::string, Bytes> _file_metadata_from_manifest(const std::optional<std::string>& relative_path,
                                                               const std::optional<std::string>& domain_like);
    Bytes _decrypt_inner_file(const std::string& file_id, const Bytes& file_bplist);
    void _decrypt_file_to_disk(const std::string& file_id, const SecretBytes& key, const FilePlist& file_plist,
                               const std::filesystem::path& output_filepath);
    SecretBytes _unwrap_file_key(const FilePlist& file_plist) const;
    std::filesystem::path _encrypted_file_path(const std::string& file_id) const;

    std::filesystem::path _backup_directory;
    std::optional<SecretBytes> _passphrase;
    std::filesystem::path _manifest_plist_path;
    std::shared_ptr<void> _manifest_plist;  // plist_t of the parsed Manifest.plist
    std::filesystem::path _manifest_db_path;
    std::unique_ptr<Keybag> _keybag;
    bool _unlocked = false;
    std::filesystem::path _temporary_folder;
    std::filesystem::path _temp_decrypted_manifest_db_path;
    std::shared_ptr<sqlite3> _temp_manifest_db_conn;
    std::string _open_failure;  // why the decrypted copy could not be opened, when it could not
    // Lets an interrupted program remove the decrypted manifest on its way out.
    std::unique_ptr<obrinth_platform::TempNameGuard> _stop_removes;
    DiagnosticSink diagnostics_;
};

// Expands $NAME and ${NAME} references to set environment variables; others stay as written.
std::string expand_environment_variables(const std::string& path);

}  // namespace backup_crypto
