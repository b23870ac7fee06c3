// The messages database of an iPhone backup read into conversation records and message records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dur_id_ave/core/contacts.hpp"
#include "dur_id_ave/core/datetime.hpp"
#include "dur_id_ave/core/records.hpp"
#include "dur_id_ave/iphone/iphone_backup.hpp"
#include "dur_id_ave/iphone/sqlite_util.hpp"

namespace dur_id_ave {

// One chat of the messages database.
struct ConversationRecord {
    std::int64_t chat_id = 0;
    std::optional<std::string> chat_identifier;  // as stored; NULL stays std::nullopt
    std::string display_name;                    // "" when NULL or empty
    std::string service;                         // "SMS" when NULL or empty
    std::int64_t message_count = 0;
    std::int64_t attachment_count = 0;
    std::pair<std::optional<LocalDateTime>, std::optional<LocalDateTime>> date_range;
    bool is_group = false;
    std::vector<std::string> participants;
};

// Handle id (number or address) -> number of messages carrying it, most messages first.
using PhoneCounts = OrderedMap<std::string, std::int64_t>;

// The keyword parameters of get_messages after `chat_id`.
struct GetMessagesOptions {
    std::optional<LocalDateTime> start_date;  // inclusive
    std::optional<LocalDateTime> end_date;    // inclusive
    const PhoneMap* phone_map = nullptr;      // nullptr counts as an empty map
    std::string owner_name = "Me";
};

// The scoped reader of a backup's messages database. The backup is used, never closed, by the
// reader. Open with open() (or a ParserScope), read, close(); the destructor closes too.
class iPhoneMessageParser {
public:
    explicit iPhoneMessageParser(iPhoneBackup& backup);
    ~iPhoneMessageParser();
    iPhoneMessageParser(const iPhoneMessageParser&) = delete;
    iPhoneMessageParser& operator=(const iPhoneMessageParser&) = delete;

    // Opens the database the backup names (decrypting it first for an encrypted backup).
    // NotFoundError "Messages database not found: <path>" when there is no file.
    void open();
    void close();
    bool is_open() const { return db_conn.has_value(); }

    // Reaction code -> emoji.
    static const std::map<std::int64_t, std::string> TAPBACK_TYPES;

    static std::optional<LocalDateTime> _apple_timestamp_to_datetime(std::optional<std::int64_t> timestamp);
    // The Apple timestamp (nanoseconds since 2001, as a floating-point number) of a local date-time.
    static double _datetime_to_apple_timestamp(const LocalDateTime& dt);

    // Chats with at least one message, latest last message first.
    std::vector<ConversationRecord> get_conversations();
    PhoneCounts get_all_phone_numbers();
    // One chat's messages in date order. Attachment bytes are kept in a spool file, not in memory.
    // Messages without a usable date (none, 0, or beyond the calendar) are left out, counted in
    // undated_messages_skipped and told in one warning of the log per call.
    std::vector<MessageRecord> get_messages(std::int64_t chat_id, const GetMessagesOptions& options = {});
    // Messages left out for want of a date by every get_messages call of this reader.
    std::int64_t undated_messages_skipped = 0;

    iPhoneBackup& backup;
    std::optional<sqlite::Database> db_conn;

private:
    sqlite::Database& connection();
    // A select-list entry for `alias.column`, or "NULL as column" when an older layout of the
    // database lacks that column.
    std::string column_or_null(const std::string& table, const std::string& alias, const std::string& column,
                               const std::string& as = "");
    std::map<std::string, std::vector<std::string>> columns_;
};

// Opens a reader for the length of a scope and closes it on the way out, also on an error.
class ParserScope {
public:
    explicit ParserScope(iPhoneMessageParser& parser) : parser_(parser) { parser_.open(); }
    ~ParserScope() { parser_.close(); }
    ParserScope(const ParserScope&) = delete;
    ParserScope& operator=(const ParserScope&) = delete;
    iPhoneMessageParser& operator*() const { return parser_; }
    iPhoneMessageParser* operator->() const { return &parser_; }

private:
    iPhoneMessageParser& parser_;
};

}  // namespace dur_id_ave
