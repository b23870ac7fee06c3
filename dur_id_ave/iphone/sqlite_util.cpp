/*
 * Wraps SQLite connections and prepared statements in owning, movable objects whose failures are
 * thrown as Error. A database is opened through a file URI, prepares statements, and those are
 * bound, stepped row by row and read by column. Column values are copied out, so they stay valid
 * after the next step or reset. A statement borrows the connection pointer for its error messages,
 * so errors should be provoked only while the Database is still open. Moving from an object leaves
 * it with null handles, which its destructor accepts.
 */
#include "dur_id_ave/iphone/sqlite_util.hpp"

#include <sqlite3.h>

#include <cstring>
#include <utility>

namespace dur_id_ave::sqlite {

namespace {

// The connection's message describes its most recent call, so this must run before any other call
// on the same connection. Without a connection, only the general text for the code is available.
[[noreturn]] void fail(sqlite3* db, int rc, const std::string& context) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (!context.empty()) message = context + ": " + message;
    throw Error(db ? sqlite3_extended_errcode(db) : rc, message);
}

}  // namespace

Database Database::open_uri(const std::string& uri, const std::filesystem::path& path, int flags) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(uri.c_str(), &db, flags | SQLITE_OPEN_URI, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite's own words ("unable to open database file") say neither which file nor why:
        // too many open files and a missing file read alike.
        std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        // The system error, message and code are all read from the handle, so they are collected
        // before it is closed.
        const int err = db ? sqlite3_system_errno(db) : 0;
        message += ": '" + path.string() + "'";
        if (err != 0) message += std::string(" (") + std::strerror(err) + ")";
        int code = db ? sqlite3_extended_errcode(db) : rc;
        // SQLite usually hands back a handle even when opening fails, and it must still be closed;
        // a null one is ignored.
        sqlite3_close(db);
        throw Error(code, message);
    }
    // Makes later calls return extended codes, which tell apart the causes within one basic code.
    sqlite3_extended_result_codes(db, 1);
    return Database(db);
}

std::string file_uri(const std::filesystem::path& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "file:";
    for (unsigned char c : path.string()) {
        // Anything outside this set is percent-encoded, byte by byte. An unescaped '?' or '#'
        // would end the path early, and a '%' would be read as an escape. Example: "a b?.db"
        // becomes "file:a%20b%3F.db".
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)),
      names_(std::move(other.names_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // The statement held so far is released first, or it would leak. The self-assignment check
        // keeps this from finalizing the very handle about to be taken.
        sqlite3_finalize(stmt_);
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
        names_ = std::move(other.names_);
    }
    return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::check(int rc) const {
    if (rc != SQLITE_OK) fail(db_, rc, "");
}

// Parameter indexes start at 1, whereas column indexes start at 0. Each bind returns the
// statement, so calls can be chained.
Statement& Statement::bind(int index, std::int64_t value) {
    check(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, double value) {
    check(sqlite3_bind_double(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller's buffer may go
    // away before the statement is stepped.
    check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind_blob(int index, const void* data, std::size_t size) {
    // A zero-length blob still binds as a blob, not as NULL.
    static const char empty = 0;
    check(sqlite3_bind_blob64(stmt_, index, size ? data : &empty, size, SQLITE_TRANSIENT));
    return *this;
}

Statement& Statement::bind_null(int index) {
    check(sqlite3_bind_null(stmt_, index));
    return *this;
}

// True means a row is ready to read, false that the statement has finished; every other result, a
// busy database included, throws.
bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, rc, "");
}

void Statement::run() {
    while (step()) {
    }
}

void Statement::reset() {
    // The result is not checked because it only repeats the error of the last step, which step()
    // has already thrown. Bindings survive a reset, so they are cleared separately; a parameter
    // not bound again reads as NULL.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int column) const {
    const char* name = sqlite3_column_name(stmt_, column);
    return name ? name : "";
}

int Statement::column_index(std::string_view name) const {
    // The name lookup is built on first use and kept for the statement's later rows and runs.
    if (names_.empty()) {
        for (int i = 0, n = column_count(); i < n; ++i) names_.emplace(column_name(i), i);
    }
    auto it = names_.find(std::string(name));
    if (it == names_.end()) throw Error(SQLITE_ERROR, "no such column in result: " + std::string(name));
    return it->second;
}

// Getters that tell NULL from a value ask this first: SQLite would convert NULL to 0 or an empty
// value, and the reported type is undefined once a column has been converted.
bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::int64_t Statement::get_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::get_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::optional<std::int64_t> Statement::get_optional_int64(int column) const {
    if (is_null(column)) return std::nullopt;
    return get_int64(column);
}

std::optional<std::string> Statement::get_text(int column) const {
    if (is_null(column)) return std::nullopt;
    // The text is fetched before its size, since fetching may convert the value to UTF-8 and
    // change its byte count. Using the size keeps embedded NUL characters.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    int size = sqlite3_column_bytes(stmt_, column);
    return text ? std::string(text, static_cast<std::size_t>(size)) : std::string();
}

std::optional<Bytes> Statement::get_blob(int column) const {
    if (is_null(column)) return std::nullopt;
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    int size = sqlite3_column_bytes(stmt_, column);
    // SQLite returns a null pointer for a zero-length blob. It gives empty Bytes here, distinct
    // from the nullopt of a NULL column.
    if (!data || size <= 0) return Bytes{};
    return Bytes(data, data + size);
}

// ---- Database ----

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Database::~Database() { close(); }

void Database::close() {
    if (db_) {
        // This form of close defers the release while statements are unfinalized, so a Statement
        // may be destroyed after its Database.
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

Database Database::open_read_only(const std::filesystem::path& path, bool immutable) {
    // With immutable set, SQLite skips locking and change detection, so the file must not change
    // while it is open.
    std::string uri = file_uri(path) + (immutable ? "?mode=ro&immutable=1" : "?mode=ro");
    return open_uri(uri, path, SQLITE_OPEN_READONLY);
}

Database Database::open_read_write(const std::filesystem::path& path) {
    return open_uri(file_uri(path) + "?mode=rwc", path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

Statement Database::prepare(std::string_view sql) {
    if (!db_) throw Error(SQLITE_MISUSE, "database is not open");
    sqlite3_stmt* stmt = nullptr;
    // The length is passed because a string_view need not end in NUL. Only the first statement in
    // the text is compiled; execute() runs several.
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) fail(db_, rc, "");
    return Statement(db_, stmt);
}

void Database::execute(std::string_view sql) {
    if (!db_) throw Error(SQLITE_MISUSE, "database is not open");
    // sqlite3_exec needs NUL-terminated text, hence the copy.
    std::string text(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        // Copied into a string before the buffer SQLite allocated is freed.
        std::string message = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        throw Error(sqlite3_extended_errcode(db_), message);
    }
}

std::vector<std::string> Database::table_columns(std::string_view table) {
    auto stmt = prepare("SELECT name FROM pragma_table_info(?)");
    stmt.bind(1, table);
    std::vector<std::string> out;
    while (stmt.step()) out.push_back(stmt.get_text(0).value_or(""));
    return out;
}

std::int64_t Database::last_insert_rowid() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }

}  // namespace dur_id_ave::sqlite
