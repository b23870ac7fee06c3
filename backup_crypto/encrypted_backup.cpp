#include "backup_crypto/encrypted_backup.hpp"

#include <fcntl.h>
#include <plist/plist.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

#include "platform/inside_file.hpp"
#include "platform/process_folders.hpp"
#include "platform/temp_files.hpp"

namespace backup_crypto {

namespace {

constexpr char kIncorrectPassphrase[] = "Failed to decrypt keys: incorrect passphrase?";
constexpr char kWrongFormat[] = "Manifest.db file does not seem to be the right format!";
constexpr char kQueryFailed[] = "Error querying Manifest database!";

struct PlistFree {
    void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};

[[noreturn]] void throw_open_error(const std::filesystem::path& path, int err) {
    std::string message = std::string(std::strerror(err)) + ": '" + path.string() + "'";
    if (err == ENOENT) throw NotFoundError(message);
    throw Error(message);
}

// A file of the backup folder itself, read only when it is a regular file there: a FIFO in its
// place would hold the read for good, and a link could lead to a file that is not the backup's.
Bytes read_backup_file(const std::filesystem::path& folder, const char* name) {
    auto file = obrinth_platform::open_regular_file_inside(folder, name, std::numeric_limits<std::uint64_t>::max());
    if (!file) throw NotFoundError(std::string(std::strerror(ENOENT)) + ": '" + (folder / name).string() + "'");
    return file->read_all(folder / name);
}

// Writes `data` under a temporary owner-only name beside `path`, then renames it into place.
void write_file_atomically(const std::filesystem::path& path, const Bytes& data) {
    std::string tmpl = temp_sibling_template(path);
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) throw_open_error(path, errno);
    // Plain text of the backup: an interrupted program removes it on its way out.
    obrinth_platform::TempNameGuard stop_removes(tmpl);
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t put = ::write(fd, data.data() + done, data.size() - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            ::unlink(tmpl.c_str());
            throw_open_error(path, err);
        }
        done += static_cast<std::size_t>(put);
    }
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        throw_open_error(path, err);
    }
    std::error_code ec;
    std::filesystem::rename(tmpl, path, ec);
    if (ec) {
        ::unlink(tmpl.c_str());
        throw Error("cannot write '" + path.string() + "': " + ec.message());
    }
}

plist_t plist_entry(void* dict, const char* key) {
    auto node = static_cast<plist_t>(dict);
    if (plist_get_node_type(node) != PLIST_DICT) throw KeyError(key);
    plist_t item = plist_dict_get_item(node, key);
    if (!item) throw KeyError(key);
    return item;
}

Bytes plist_data(plist_t node, const char* what) {
    if (plist_get_node_type(node) != PLIST_DATA) throw ValueError(std::string(what) + " is not data");
    std::uint64_t len = 0;
    const char* p = plist_get_data_ptr(node, &len);
    if (!p || len == 0) return {};
    return Bytes(reinterpret_cast<const std::uint8_t*>(p), reinterpret_cast<const std::uint8_t*>(p) + len);
}

// Clears the whole buffer of a string, including what a move left in its inline storage.
void wipe(std::string& s) {
    cleanse(s.data(), s.capacity());
    s.clear();
}

[[noreturn]] void throw_db_error(sqlite3* db, const std::string& what) {
    throw DatabaseError(what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

std::string value_as_text(const ManifestDbCursor::Value& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* b = std::get_if<Bytes>(&v)) return std::string(b->begin(), b->end());
    return {};
}

Bytes value_as_bytes(const ManifestDbCursor::Value& v) {
    if (const auto* b = std::get_if<Bytes>(&v)) return *b;
    if (const auto* s = std::get_if<std::string>(&v)) return Bytes(s->begin(), s->end());
    throw ValueError("file record missing from the manifest database");
}

std::vector<std::string> split_components(const std::string& text) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : text) {
        if (c == '/') {
            parts.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    parts.push_back(current);
    return parts;
}

// Appends the components of `piece` to `out`; false when the piece is absolute or climbs above
// the output folder.
bool append_confined(std::vector<std::string>& out, const std::string& piece) {
    if (!piece.empty() && piece.front() == '/') return false;
    for (const std::string& part : split_components(piece)) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (out.empty()) return false;
            out.pop_back();
            continue;
        }
        out.push_back(part);
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Cursor

ManifestDbCursor::ManifestDbCursor(std::shared_ptr<sqlite3> connection) : connection_(std::move(connection)) {}

ManifestDbCursor::ManifestDbCursor(ManifestDbCursor&& other) noexcept
    : connection_(std::move(other.connection_)), stmt_(other.stmt_), done_(other.done_), row_pending_(other.row_pending_) {
    other.stmt_ = nullptr;
    other.done_ = true;
    other.row_pending_ = false;
}

ManifestDbCursor& ManifestDbCursor::operator=(ManifestDbCursor&& other) noexcept {
    if (this != &other) {
        close();
        connection_ = std::move(other.connection_);
        stmt_ = other.stmt_;
        done_ = other.done_;
        row_pending_ = other.row_pending_;
        other.stmt_ = nullptr;
        other.done_ = true;
        other.row_pending_ = false;
    }
    return *this;
}

ManifestDbCursor::~ManifestDbCursor() { close(); }

void ManifestDbCursor::close() {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    done_ = true;
    row_pending_ = false;
}

ManifestDbCursor& ManifestDbCursor::execute(const std::string& sql, const std::vector<Value>& params) {
    close();
    sqlite3* db = connection_.get();
    if (!db) throw DatabaseError("cursor is closed");
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, &tail) != SQLITE_OK) {
        stmt_ = nullptr;
        throw_db_error(db, "prepare");
    }
    if (!stmt_) throw DatabaseError("empty statement");
    for (const char* p = tail; p && *p; ++p) {
        if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';') {
            close();
            throw DatabaseError("only one statement may be executed at a time");
        }
    }
    if (static_cast<int>(params.size()) != sqlite3_bind_parameter_count(stmt_)) {
        close();
        throw DatabaseError("wrong number of bound parameters");
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
        int index = static_cast<int>(i) + 1;
        int rc = SQLITE_OK;
        const Value& v = params[i];
        if (std::holds_alternative<std::monostate>(v))
            rc = sqlite3_bind_null(stmt_, index);
        else if (const auto* n = std::get_if<std::int64_t>(&v))
            rc = sqlite3_bind_int64(stmt_, index, *n);
        else if (const auto* d = std::get_if<double>(&v))
            rc = sqlite3_bind_double(stmt_, index, *d);
        else if (const auto* s = std::get_if<std::string>(&v))
            rc = sqlite3_bind_text64(stmt_, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        else if (const auto* b = std::get_if<Bytes>(&v))
            rc = sqlite3_bind_blob64(stmt_, index, b->empty() ? "" : static_cast<const void*>(b->data()), b->size(),
                                     SQLITE_TRANSIENT);
        if (rc != SQLITE_OK) {
            close();
            throw_db_error(db, "bind");
        }
    }
    // Run at once, as a statement that changes nothing still has to report its error here.
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
        done_ = false;
        row_pending_ = true;
    } else if (rc == SQLITE_DONE) {
        done_ = true;
    } else {
        close();
        throw_db_error(db, "step");
    }
    return *this;
}

std::optional<ManifestDbCursor::Row> ManifestDbCursor::fetchone() {
    if (!stmt_ || done_) return std::nullopt;
    int rc = SQLITE_ROW;
    if (row_pending_)
        row_pending_ = false;
    else
        rc = sqlite3_step(stmt_);
    if (rc == SQLITE_DONE) {
        done_ = true;
        return std::nullopt;
    }
    if (rc != SQLITE_ROW) {
        done_ = true;
        throw_db_error(connection_.get(), "step");
    }
    Row row;
    int columns = sqlite3_column_count(stmt_);
    row.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) {
        switch (sqlite3_column_type(stmt_, c)) {
            case SQLITE_INTEGER: row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt_, c))); break;
            case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(stmt_, c)); break;
            case SQLITE_TEXT: {
                const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, c));
                row.emplace_back(std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, c))));
                break;
            }
            case SQLITE_BLOB: {
                const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, c));
                std::size_t n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, c));
                row.emplace_back(p ? Bytes(p, p + n) : Bytes{});
                break;
            }
            default: row.emplace_back(std::monostate{}); break;
        }
    }
    return row;
}

std::vector<ManifestDbCursor::Row> ManifestDbCursor::fetchall() {
    std::vector<Row> rows;
    while (auto row = fetchone()) rows.push_back(std::move(*row));
    return rows;
}

// ---------------------------------------------------------------------------------------------
// Context

std::string expand_environment_variables(const std::string& path) {
    std::string out;
    std::size_t i = 0;
    auto is_name_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    while (i < path.size()) {
        if (path[i] != '$') {
            out.push_back(path[i++]);
            continue;
        }
        std::string name;
        std::size_t end = i + 1;
        if (end < path.size() && path[end] == '{') {
            std::size_t close = path.find('}', end + 1);
            if (close == std::string::npos) {
                out.push_back(path[i++]);
                continue;
            }
            name = path.substr(end + 1, close - end - 1);
            end = close + 1;
        } else {
            while (end < path.size() && is_name_char(path[end])) name.push_back(path[end++]);
        }
        const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
        if (value) {
            out += value;
        } else {
            out += path.substr(i, end - i);
        }
        i = end;
    }
    return out;
}

EncryptedBackup::EncryptedBackup(EncryptedBackupOptions options)
    : EncryptedBackup(std::move(options.backup_directory), std::move(options.passphrase), std::move(options.diagnostics)) {
    wipe(options.passphrase);
}

EncryptedBackup::EncryptedBackup(std::filesystem::path backup_directory, std::string passphrase, DiagnosticSink diagnostics)
    : diagnostics_(std::move(diagnostics)) {
    _backup_directory = expand_environment_variables(backup_directory.string());
    _passphrase = to_secret(passphrase);
    wipe(passphrase);
    _manifest_plist_path = _backup_directory / "Manifest.plist";
    _manifest_db_path = _backup_directory / "Manifest.db";
    // Named for this process: a later start removes it when a kill left it behind.
    _temporary_folder = obrinth_platform::make_process_folder("decrypt-");
    _temp_decrypted_manifest_db_path = _temporary_folder / "Manifest.db";
    _stop_removes = std::make_unique<obrinth_platform::TempNameGuard>(_temp_decrypted_manifest_db_path);
}

EncryptedBackup::~EncryptedBackup() {
    try {
        _cleanup();
    } catch (...) {
        // The warning has been given; destruction has no caller to pass the error to.
    }
}

void EncryptedBackup::_cleanup() {
    try {
        _temp_manifest_db_conn.reset();
        if (!std::filesystem::exists(_temporary_folder))
            throw NotFoundError("temporary folder is gone: '" + _temporary_folder.string() + "'");
        std::filesystem::remove_all(_temporary_folder);
    } catch (...) {
        emit(diagnostics_, "WARN: Cleanup failed. You may want to delete the decrypted temporary file found at:");
        emit(diagnostics_, "    '" + _temp_decrypted_manifest_db_path.string() + "'");
        throw;
    }
}

bool EncryptedBackup::_read_and_unlock_keybag() {
    if (_unlocked) return _unlocked;
    Bytes raw = read_backup_file(_backup_directory, "Manifest.plist");
    if (raw.size() > UINT32_MAX) throw ValueError("Manifest.plist is too large");
    plist_t parsed = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(raw.data()), static_cast<std::uint32_t>(raw.size()), &parsed);
    if (!parsed) throw ValueError("Manifest.plist is not a property list");
    _manifest_plist = std::shared_ptr<void>(parsed, PlistFree{});
    Bytes blob = plist_data(plist_entry(_manifest_plist.get(), "BackupKeyBag"), "BackupKeyBag");
    _keybag = std::make_unique<Keybag>(blob, diagnostics_);
    cleanse(blob.data(), blob.size());
    if (!_passphrase) throw ValueError(kIncorrectPassphrase);
    _unlocked = _keybag->unlockWithPassphrase(*_passphrase);
    if (!_unlocked) throw ValueError(kIncorrectPassphrase);
    _passphrase.reset();
    return true;
}

void EncryptedBackup::_decrypt_manifest_db_file() {
    if (std::filesystem::exists(_temp_decrypted_manifest_db_path)) return;
    _read_and_unlock_keybag();
    Bytes manifest_key = plist_data(plist_entry(_manifest_plist.get(), "ManifestKey"), "ManifestKey");
    Bytes wrapped(manifest_key.size() > 4 ? manifest_key.begin() + 4 : manifest_key.end(), manifest_key.end());
    Bytes encrypted = read_backup_file(_backup_directory, "Manifest.db");
    if (manifest_key.size() < 4) throw ValueError("ManifestKey is too short");
    std::int32_t protection_class = static_cast<std::int32_t>(
        std::uint32_t{manifest_key[0]} | (std::uint32_t{manifest_key[1]} << 8) | (std::uint32_t{manifest_key[2]} << 16) |
        (std::uint32_t{manifest_key[3]} << 24));
    std::optional<SecretBytes> key = _keybag->unwrapKeyForClass(protection_class, wrapped);
    if (!key) throw ValueError("Failed to unwrap the manifest key");
    Bytes plaintext = AESdecryptCBC(encrypted, *key, nullptr, diagnostics_);
    // The copy appears under its name only when complete, so a torn copy is never mistaken for
    // a finished decryption.
    write_file_atomically(_temp_decrypted_manifest_db_path, plaintext);
    if (!_open_temp_database()) {
        // A copy that could not be opened at all (too many open files, say) is no format error.
        if (!_open_failure.empty())
            throw ConnectionError("cannot open the decrypted manifest database '" +
                                  _temp_decrypted_manifest_db_path.string() + "': " + _open_failure);
        throw ConnectionError(kWrongFormat);
    }
}

bool EncryptedBackup::_open_temp_database() {
    if (!std::filesystem::exists(_temp_decrypted_manifest_db_path)) return false;
    if (!_temp_manifest_db_conn) {
        sqlite3* db = nullptr;
        int rc = sqlite3_open_v2(_temp_decrypted_manifest_db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        if (rc != SQLITE_OK) {
            const int err = db ? sqlite3_system_errno(db) : 0;
            _open_failure = err ? std::strerror(err) : (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
            sqlite3_close_v2(db);
            return false;
        }
        _temp_manifest_db_conn = std::shared_ptr<sqlite3>(db, [](sqlite3* d) { sqlite3_close_v2(d); });
    }
    try {
        ManifestDbCursor cursor(_temp_manifest_db_conn);
        cursor.execute("SELECT count(*) FROM Files;");
        auto row = cursor.fetchone();
        if (!row || row->empty()) return false;
        const auto* count = std::get_if<std::int64_t>(&row->front());
        return count && *count > 0;
    } catch (const DatabaseError&) {
        return false;
    }
}

void EncryptedBackup::_require_connection() const {
    // The decrypted copy exists but no connection could be opened on it: nothing to query.
    if (!_temp_manifest_db_conn && !_open_failure.empty())
        throw ConnectionError("cannot open the decrypted manifest database '" + _temp_decrypted_manifest_db_path.string() +
                              "': " + _open_failure);
    if (!_temp_manifest_db_conn) throw ConnectionError(kWrongFormat);
}

bool EncryptedBackup::test_decryption() {
    if (!_temp_manifest_db_conn) _decrypt_manifest_db_file();
    _require_connection();
    return true;
}

void EncryptedBackup::save_manifest_file(const std::filesystem::path& output_filename) {
    _decrypt_manifest_db_file();
    std::filesystem::path target = output_filename;
    if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path());
    if (std::filesystem::is_directory(target)) target /= "Manifest.db";
    std::string tmpl = temp_sibling_template(target);
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) throw_open_error(target, errno);
    ::close(fd);
    std::error_code ec;
    std::filesystem::copy_file(_temp_decrypted_manifest_db_path, tmpl, std::filesystem::copy_options::overwrite_existing, ec);
    if (!ec) std::filesystem::rename(tmpl, target, ec);
    if (ec) {
        ::unlink(tmpl.c_str());
        throw Error("cannot write '" + target.string() + "': " + ec.message());
    }
}

ManifestDbCursor EncryptedBackup::manifest_db_cursor() {
    _decrypt_manifest_db_file();
    _require_connection();
    return ManifestDbCursor(_temp_manifest_db_conn);
}

std::filesystem::path EncryptedBackup::_encrypted_file_path(const std::string& file_id) const {
    if (!is_valid_file_id(file_id)) throw ValueError("Invalid file identifier in the manifest database");
    return _backup_directory / file_id.substr(0, 2) / file_id;
}

std::pair<std::string, Bytes> EncryptedBackup::_file_metadata_from_manifest(const std::optional<std::string>& relative_path,
                                                                            const std::optional<std::string>& domain_like) {
    if (!relative_path) throw ValueError("A relative_path must be provided!");
    if (!_temp_manifest_db_conn) _decrypt_manifest_db_file();
    _require_connection();
    std::optional<ManifestDbCursor::Row> row;
    try {
        ManifestDbCursor cursor(_temp_manifest_db_conn);
        cursor.execute(
            "SELECT fileID, file FROM Files WHERE relativePath = ? AND domain LIKE ? AND flags=1 "
            "ORDER BY domain, relativePath LIMIT 1;",
            {*relative_path, domain_like.value_or("%")});
        row = cursor.fetchone();
    } catch (const DatabaseError&) {
        std::throw_with_nested(RuntimeError(kQueryFailed));
    }
    if (!row) throw NotFoundError("");
    return {value_as_text((*row)[0]), value_as_bytes((*row)[1])};
}

SecretBytes EncryptedBackup::_unwrap_file_key(const FilePlist& file_plist) const {
    if (!file_plist.encryption_key) throw ValueError("Path is not an encrypted file.");
    std::optional<SecretBytes> key = _keybag->unwrapKeyForClass(file_plist.protection_class, *file_plist.encryption_key);
    if (!key) throw ValueError("Failed to unwrap the file key");
    return std::move(*key);
}

Bytes EncryptedBackup::_decrypt_inner_file(const std::string& file_id, const Bytes& file_bplist) {
    _read_and_unlock_keybag();
    FilePlist file_plist(file_bplist);
    SecretBytes key = _unwrap_file_key(file_plist);
    // Only a regular file of the backup folder: never a link out of it, a FIFO or a device.
    const std::filesystem::path stored = _encrypted_file_path(file_id);
    auto file = obrinth_platform::open_regular_file_inside(_backup_directory, stored.lexically_relative(_backup_directory),
                                                           max_file_bytes);
    if (!file) throw NotFoundError(std::string(std::strerror(ENOENT)) + ": '" + stored.string() + "'");
    Bytes encrypted = file->read_all(stored);
    Bytes plain = removePadding(AESdecryptCBC(encrypted, key, nullptr, diagnostics_), 16);
    if (plain.size() != static_cast<std::uint64_t>(file_plist.filesize))
        throw AssertionError("Expected file size of " + std::to_string(file_plist.filesize) + " bytes, decrypted " +
                             std::to_string(plain.size()) + " bytes!");
    return plain;
}

void EncryptedBackup::_decrypt_file_to_disk(const std::string& file_id, const SecretBytes& key, const FilePlist& file_plist,
                                            const std::filesystem::path& output_filepath) {
    const std::filesystem::path stored = _encrypted_file_path(file_id);
    // The folders on the way are checked here; aes_decrypt_chunked refuses a link or a file that
    // is not regular in the file's own place.
    if (!obrinth_platform::open_regular_file_inside(_backup_directory, stored.lexically_relative(_backup_directory),
                                                    std::numeric_limits<std::uint64_t>::max()))
        throw NotFoundError(std::string(std::strerror(ENOENT)) + ": '" + stored.string() + "'");
    aes_decrypt_chunked(stored, file_plist, key, output_filepath, diagnostics_);
}

Bytes EncryptedBackup::extract_file_as_bytes(const std::optional<std::string>& relative_path,
                                             const std::optional<std::string>& domain_like) {
    auto [file_id, file_bplist] = _file_metadata_from_manifest(relative_path, domain_like);
    return _decrypt_inner_file(file_id, file_bplist);
}

void EncryptedBackup::extract_file(const ExtractFileOptions& options) {
    auto [file_id, file_bplist] = _file_metadata_from_manifest(options.relative_path, options.domain_like);
    _read_and_unlock_keybag();
    FilePlist file_plist(file_bplist);
    SecretBytes key = _unwrap_file_key(file_plist);
    _decrypt_file_to_disk(file_id, key, file_plist, options.output_filename);
}

std::size_t EncryptedBackup::extract_files(const ExtractFilesOptions& options) {
    if (!_temp_manifest_db_conn) _decrypt_manifest_db_file();
    _require_connection();
    if (!options.relative_paths_like && !options.domain_like)
        throw ValueError("At least one of 'relative_paths_like' or 'domain_like' must be specified!");
    std::string paths_like = options.relative_paths_like.value_or("%");
    std::string domain_like = options.domain_like.value_or("%");

    std::vector<ManifestDbCursor::Row> rows;
    try {
        ManifestDbCursor cursor(_temp_manifest_db_conn);
        cursor.execute(
            "SELECT fileID, domain, relativePath, file FROM Files WHERE relativePath LIKE ? AND domain LIKE ? "
            "AND flags=1 ORDER BY domain, relativePath;",
            {paths_like, domain_like});
        rows = cursor.fetchall();
    } catch (const DatabaseError&) {
        std::throw_with_nested(RuntimeError(kQueryFailed));
    }

    _read_and_unlock_keybag();
    std::filesystem::create_directories(options.output_folder);
    std::size_t count = 0;
    const std::size_t total = rows.size();
    for (std::size_t n = 0; n < total; ++n) {
        const auto& row = rows[n];
        FilterRecord record{value_as_text(row[0]), value_as_text(row[1]), value_as_text(row[2]), n, total};
        if (options.filter_callback && !options.filter_callback(record)) continue;

        const std::string& relative = record.relative_path;
        std::size_t slash = relative.rfind('/');
        std::string folder = slash == std::string::npos ? std::string() : relative.substr(0, slash);
        std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
        std::vector<std::string> components;
        bool inside = true;
        if (options.domain_subfolders) inside = append_confined(components, record.domain);
        if (inside && options.preserve_folders) inside = append_confined(components, folder);
        if (!inside || name.empty() || name == "." || name == "..") continue;  // would leave output_folder
        std::filesystem::path output_path = options.output_folder;
        for (const auto& c : components) output_path /= c;
        output_path /= name;

        FilePlist file_plist(value_as_bytes(row[3]));
        if (options.incremental && file_plist.mtime) {
            struct stat st {};
            if (::stat(output_path.c_str(), &st) == 0) {
                double existing = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
                if (static_cast<double>(*file_plist.mtime) <= existing) continue;
            }
        }
        SecretBytes key = _unwrap_file_key(file_plist);
        _decrypt_file_to_disk(record.file_id, key, file_plist, output_path);
        ++count;
    }
    return count;
}

}  // namespace backup_crypto
