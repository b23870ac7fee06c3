// A thin RAII layer over the SQLite C API. Values reach SQL only as bound parameters; databases
// that belong to a backup are opened read-only through a URI so that nothing is ever written
// beside them (no journal, no shared-memory file, no change to the file itself).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dur_id_ave/core/records.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace dur_id_ave::sqlite {

// A failure reported by SQLite; `code` is the extended result code.
class Error : public std::runtime_error {
public:
    Error(int code, const std::string& message) : std::runtime_error(message), code(code) {}
    int code;
};

// The "file:" URI of a path, with every character that a URI would misread percent-encoded.
std::string file_uri(const std::filesystem::path& path);

class Statement {
public:
    Statement() = default;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1, as in SQLite.
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind_blob(int index, const void* data, std::size_t size);
    Statement& bind_null(int index);
    template <class T>
    Statement& bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind_null(index);
    }

    // Advances to the next row; false when there is none left.
    bool step();
    // Runs a statement that returns no rows to its end.
    void run();
    void reset();

    int column_count() const;
    std::string column_name(int column) const;
    // The column of that name in the result (as the query names it); throws when absent.
    int column_index(std::string_view name) const;

    bool is_null(int column) const;
    std::int64_t get_int64(int column) const;
    double get_double(int column) const;
    std::optional<std::int64_t> get_optional_int64(int column) const;
    std::optional<std::string> get_text(int column) const;  // std::nullopt for NULL
    std::optional<Bytes> get_blob(int column) const;        // std::nullopt for NULL

private:
    friend class Database;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    void check(int rc) const;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    mutable std::unordered_map<std::string, int> names_;
};

class Database {
public:
    Database() = default;
    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    // Read-only, through a "mode=ro" URI. `immutable` adds "immutable=1": SQLite then takes no
    // locks and never looks for or creates a journal or shared-memory file; use it for files that
    // cannot change while they are read (the stored files of a finished backup, our own copies).
    static Database open_read_only(const std::filesystem::path& path, bool immutable);
    // Read-write, created when missing: for databases this system writes itself.
    static Database open_read_write(const std::filesystem::path& path);

    bool is_open() const { return db_ != nullptr; }
    void close();

    Statement prepare(std::string_view sql);
    // Runs statements without parameters (schema set-up of databases we write).
    void execute(std::string_view sql);
    // The column names of a table, in their order; empty when the table does not exist.
    std::vector<std::string> table_columns(std::string_view table);
    std::int64_t last_insert_rowid() const;
    sqlite3* handle() const { return db_; }

private:
    explicit Database(sqlite3* db) : db_(db) {}
    static Database open_uri(const std::string& uri, const std::filesystem::path& path, int flags);
    sqlite3* db_ = nullptr;
};

}  // namespace dur_id_ave::sqlite
