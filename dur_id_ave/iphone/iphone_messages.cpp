/*
 * Turns the messages database of an iPhone backup into conversation summaries, per-handle message
 * counts and full message records. A reader must be opened first, since every query goes through a
 * connection that throws when none is open. Queries are built from the columns the database really
 * has, so the reading code can ask for the same names in each layout. For one chat, all rows are
 * loaded first, then message texts are indexed by guid, and only then is each row turned into a
 * record with its sender, reaction, link preview and attachments. Column lists are cached for as
 * long as the database stays open.
 */
#include "dur_id_ave/iphone/iphone_messages.hpp"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "dur_id_ave/core/app_logger.hpp"
#include "dur_id_ave/core/phone_utils.hpp"
#include "dur_id_ave/iphone/attributed_body.hpp"
#include "dur_id_ave/iphone/iphone_strings.hpp"
#include "dur_id_ave/iphone/link_preview.hpp"

namespace dur_id_ave {

namespace fs = std::filesystem;

// Only codes listed here become reactions in get_messages. Codes 3000 to 3005 are dropped there,
// and a row with another code is handled as an ordinary message.
const std::map<std::int64_t, std::string> iPhoneMessageParser::TAPBACK_TYPES = {
    {2000, "\u2764\uFE0F"}, {2001, "\U0001F44D"}, {2002, "\U0001F44E"},
    {2003, "\U0001F602"},   {2004, "\u203C\uFE0F"}, {2005, "\u2753"},
};

namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
    // The size test must come first: the subtraction is unsigned and would wrap around for a text
    // shorter than the suffix.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// SQLite compares identifiers without regard to ASCII letter case.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Judges an image by its leading bytes, because plugin payload files share one extension whatever
// they hold. Unrecognized data is reported as image/png. The image/x-icon result matters beyond
// display: get_messages uses it to keep icons out of its fallback choice of preview image.
std::string payload_mime_type(const Bytes& data) {
    auto begins = [&](std::initializer_list<std::uint8_t> sig) {
        return data.size() >= sig.size() && std::equal(sig.begin(), sig.end(), data.begin());
    };
    if (begins({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A})) return "image/png";
    if (begins({0xFF, 0xD8})) return "image/jpeg";
    if (begins({0x00, 0x00, 0x01, 0x00})) return "image/x-icon";
    if (begins({0x47, 0x49, 0x46, 0x38})) return "image/gif";
    return "image/png";
}

// Round half to even, the rounding of the time conversion.
double round_half_even(double x) {
    double r = std::round(x);
    // std::round moves halves away from zero, so an exact half is redone on the halved value. For
    // 2.5 it first gives 3, then 2 * round(1.25) = 2; for 3.5 both ways give 4.
    if (std::fabs(x - r) == 0.5) r = 2.0 * std::round(x / 2.0);
    return r;
}

// One message row copied out of the query, so that the statement is finished before the later
// passes run. Defaults stand in for NULL, which is also what a column absent from the database
// yields.
struct MessageRow {
    std::int64_t message_id = 0;
    std::optional<std::string> guid;
    std::optional<std::string> text;
    std::optional<Bytes> attributed_body;
    std::optional<std::int64_t> date;
    bool is_from_me = false;
    std::optional<std::string> service;
    bool cache_has_attachments = false;
    std::int64_t associated_message_type = 0;
    std::string associated_message_guid;
    std::optional<Bytes> payload_data;
    std::string handle_id;
    // The attributed body's text, read at most once per row.
    bool body_read = false;
    std::optional<std::string> body_text;
};

// The flag is separate from the text so that a body without readable text is also remembered and
// not parsed again. Both the guid index and the final text step of get_messages may ask for the
// same row.
const std::optional<std::string>& body_text(MessageRow& row) {
    if (!row.body_read) {
        row.body_read = true;
        if (row.attributed_body && !row.attributed_body->empty())
            row.body_text = extract_text_from_attributed_body(*row.attributed_body);
    }
    return row.body_text;
}

struct PluginImage {
    // Position in the message's full attachment list, not among the plugin images alone, because
    // the preview's image and icon indexes are compared with it.
    std::size_t index = 0;
    Bytes data;
    std::string mime_type;
    std::size_t size = 0;
    bool is_icon = false;
};

// Attachment bytes go to one spool file per call, so a long conversation's media is not held in
// memory.
class Spool {
public:
    Blob store(const Bytes& data) {
        // Empty data never touches the disk, and the file is created only at the first non-empty
        // store. A chat without media therefore makes no spool file.
        if (data.empty()) return Blob(Bytes{});
        if (!file_) file_ = SpoolFile::create();
        auto offset = file_->append(data.data(), data.size());
        return Blob(file_, offset, data.size());
    }

private:
    std::shared_ptr<SpoolFile> file_;
};

}  // namespace

iPhoneMessageParser::iPhoneMessageParser(iPhoneBackup& backup_) : backup(backup_) {}

iPhoneMessageParser::~iPhoneMessageParser() { close(); }

void iPhoneMessageParser::open() {
    const fs::path db_path = backup.get_messages_db_path();
    if (!fs::exists(db_path)) throw NotFoundError("Messages database not found: " + db_path.string());
    // Read-only and immutable: the stored database is evidence, and a decrypted copy is ours and
    // does not change while it is read.
    db_conn = sqlite::Database::open_read_only(db_path, true);
    // Column lists cached from a previously opened database may not fit this one.
    columns_.clear();
    // SQLite reads the file only at the first statement; a file that is no database is named
    // here, as the backup stores it (a decrypted copy's own name means nothing to the user).
    try {
        db_conn->prepare("SELECT count(*) FROM sqlite_master").step();
    } catch (const sqlite::Error& e) {
        // Dropping the connection makes is_open() report false after a failed open.
        db_conn.reset();
        std::string shown = backup.stored_messages_db_path().string();
        // The copy's path is added only when the file read is not the one stored in the backup.
        if (db_path != backup.stored_messages_db_path()) shown += " (read from the copy " + db_path.string() + ")";
        throw sqlite::Error(e.code, "cannot read the messages database " + shown + ": " + e.what());
    }
}

// May be called repeatedly or without a prior open: the connection is touched only if there is
// one. The destructor relies on this after an explicit close or a ParserScope.
void iPhoneMessageParser::close() {
    if (db_conn) {
        db_conn->close();
        db_conn.reset();
    }
    columns_.clear();
}

sqlite::Database& iPhoneMessageParser::connection() {
    if (!db_conn) throw std::logic_error("the messages database reader is not open");
    return *db_conn;
}

// The table's columns are read once and then served from the cache until open or close clears it.
// For "payload_data" of alias "m" the result is "m.payload_data" if the column exists and "NULL as
// payload_data" if not, so column_index finds the same name either way. The names go into the SQL
// text unescaped and must be fixed identifiers, never data.
std::string iPhoneMessageParser::column_or_null(const std::string& table, const std::string& alias,
                                                const std::string& column, const std::string& as) {
    auto it = columns_.find(table);
    if (it == columns_.end()) it = columns_.emplace(table, connection().table_columns(table)).first;
    const std::string name = as.empty() ? column : as;
    for (const auto& existing : it->second) {
        if (equal_ignoring_ascii_case(existing, column)) {
            return alias + "." + column + (as.empty() ? "" : " as " + as);
        }
    }
    return "NULL as " + name;
}

// Takes nanoseconds counted from the Apple epoch; NULL and 0 both mean no date. For example,
// 1500000000 becomes 1.5 seconds, and after the epoch is added the fraction gives 500000
// microseconds.
std::optional<LocalDateTime> iPhoneMessageParser::_apple_timestamp_to_datetime(std::optional<std::int64_t> timestamp) {
    if (!timestamp || *timestamp == 0) return std::nullopt;
    // The quotient rounded once (long double holds every 64-bit integer exactly), then the epoch
    // added in double precision, then split into seconds and microseconds rounding half to even.
    double seconds = static_cast<double>(static_cast<long double>(*timestamp) / 1000000000.0L);
    seconds += static_cast<double>(APPLE_EPOCH_OFFSET);
    double whole = 0;
    double frac = std::modf(seconds, &whole);
    double micros = round_half_even(frac * 1e6);
    // Rounding can fill up the second: a fraction of 0.9999996 rounds to 1000000 microseconds,
    // which must become 0 with one second carried.
    if (micros >= 1e6) {
        micros -= 1e6;
        whole += 1.0;
    } else if (micros < 0) {
        micros += 1e6;
        whole -= 1.0;
    }
    // The bound also keeps the next product inside 64 bits: 3e11 seconds are 3e17 microseconds.
    if (!std::isfinite(whole) || std::fabs(whole) > 3e11) return std::nullopt;
    auto total = static_cast<std::int64_t>(whole) * 1000000 + static_cast<std::int64_t>(micros);
    return local_from_unix_micros(total);
}

double iPhoneMessageParser::_datetime_to_apple_timestamp(const LocalDateTime& dt) {
    LocalDateTime whole = dt;
    // With the microseconds cleared, the integer division below is exact on both sides of 1970;
    // they are added back as a fraction.
    whole.microsecond = 0;
    double posix = static_cast<double>(unix_micros_from_local(whole) / 1000000) + dt.microsecond / 1e6;
    return (posix - static_cast<double>(APPLE_EPOCH_OFFSET)) * 1000000000.0;
}

// Works in two steps: one grouped query fills the chat records, then two small statements are run
// for each record to add participants and the attachment count. The outer joins keep chats without
// messages in the grouping, and HAVING then removes them. Chats whose messages all have NULL dates
// sort last, as SQLite ranks NULL lowest.
std::vector<ConversationRecord> iPhoneMessageParser::get_conversations() {
    auto& db = connection();
    const std::string sql =
        "SELECT c.ROWID as chat_id, " + column_or_null("chat", "c", "chat_identifier") + ", " +
        column_or_null("chat", "c", "display_name") + ", " + column_or_null("chat", "c", "service_name") +
        ", COUNT(DISTINCT cmj.message_id) as message_count, MIN(m.date) as first_date, MAX(m.date) as last_date "
        "FROM chat c "
        "LEFT JOIN chat_message_join cmj ON c.ROWID = cmj.chat_id "
        "LEFT JOIN message m ON cmj.message_id = m.ROWID "
        "GROUP BY c.ROWID "
        "HAVING message_count > 0 "
        "ORDER BY last_date DESC";
    std::vector<ConversationRecord> records;
    {
        auto stmt = db.prepare(sql);
        const int c_id = stmt.column_index("chat_id"), c_ident = stmt.column_index("chat_identifier"),
                  c_name = stmt.column_index("display_name"), c_service = stmt.column_index("service_name"),
                  c_count = stmt.column_index("message_count"), c_first = stmt.column_index("first_date"),
                  c_last = stmt.column_index("last_date");
        while (stmt.step()) {
            ConversationRecord rec;
            rec.chat_id = stmt.get_int64(c_id);
            rec.chat_identifier = stmt.get_text(c_ident);
            rec.display_name = stmt.get_text(c_name).value_or("");
            auto service = stmt.get_text(c_service);
            rec.service = service && !service->empty() ? *service : "SMS";
            rec.message_count = stmt.get_int64(c_count);
            rec.date_range = {_apple_timestamp_to_datetime(stmt.get_optional_int64(c_first)),
                              _apple_timestamp_to_datetime(stmt.get_optional_int64(c_last))};
            records.push_back(std::move(rec));
        }
    }

    auto participants = db.prepare(
        "SELECT h.id FROM handle h JOIN chat_handle_join chj ON h.ROWID = chj.handle_id WHERE chj.chat_id = ?");
    auto attachments = db.prepare(
        "SELECT COUNT(DISTINCT maj.attachment_id) FROM chat_message_join cmj "
        "JOIN message_attachment_join maj ON cmj.message_id = maj.message_id WHERE cmj.chat_id = ?");
    for (auto& rec : records) {
        // The two statements are prepared once and reused, so each must be reset before the next
        // chat's id is bound.
        participants.reset();
        participants.bind(1, rec.chat_id);
        while (participants.step()) rec.participants.push_back(participants.get_text(0).value_or(""));
        attachments.reset();
        attachments.bind(1, rec.chat_id);
        if (attachments.step()) rec.attachment_count = attachments.get_int64(0);
        // Either sign is enough: a chat identified as "chat123" counts as a group even when only
        // one participant is stored.
        rec.is_group = rec.participants.size() > 1 ||
                       (rec.chat_identifier && starts_with(*rec.chat_identifier, "chat"));
    }
    return records;
}

// Grouping by the address itself merges handle rows that share it, for instance one per service.
// The inner join leaves out handles without messages, and the map keeps the order of the query,
// highest count first.
PhoneCounts iPhoneMessageParser::get_all_phone_numbers() {
    auto stmt = connection().prepare(
        "SELECT h.id, COUNT(m.ROWID) as count FROM handle h JOIN message m ON m.handle_id = h.ROWID "
        "GROUP BY h.id ORDER BY count DESC");
    PhoneCounts counts;
    while (stmt.step()) counts[stmt.get_text(0).value_or("")] = stmt.get_int64(1);
    return counts;
}

// Builds the records of one chat in several passes, since reactions need the texts of other rows
// before any record is written. Rows are held in memory while attachment bytes are fetched message
// by message and spooled. A row yields at most one record, and a chat id without rows gives an
// empty result.
std::vector<MessageRecord> iPhoneMessageParser::get_messages(std::int64_t chat_id, const GetMessagesOptions& options) {
    auto& db = connection();

    // 1. The chat's rows, all at once.
    std::string sql = "SELECT m.ROWID as message_id, ";
    for (const char* column : {"guid", "text", "attributedBody", "date", "is_from_me", "service",
                               "cache_has_attachments", "associated_message_type", "associated_message_guid",
                               "balloon_bundle_id", "payload_data"}) {
        sql += column_or_null("message", "m", column) + ", ";
    }
    sql +=
        "h.id as handle_id FROM message m "
        "JOIN chat_message_join cmj ON m.ROWID = cmj.message_id "
        "LEFT JOIN handle h ON m.handle_id = h.ROWID "
        "WHERE cmj.chat_id = ?";
    // Values must be pushed in the order their placeholders are appended, because they are bound
    // by position. Parameter 1 is the chat, so the first bound is parameter 2, whether it is the
    // start or, with no start given, the end.
    std::vector<double> bounds;
    if (options.start_date) {
        sql += " AND m.date >= ?";
        bounds.push_back(_datetime_to_apple_timestamp(*options.start_date));
    }
    if (options.end_date) {
        sql += " AND m.date <= ?";
        bounds.push_back(_datetime_to_apple_timestamp(*options.end_date));
    }
    sql += " ORDER BY m.date ASC";

    std::vector<MessageRow> rows;
    {
        auto stmt = db.prepare(sql);
        stmt.bind(1, chat_id);
        for (std::size_t i = 0; i < bounds.size(); ++i) stmt.bind(static_cast<int>(i) + 2, bounds[i]);
        const int c_id = stmt.column_index("message_id"), c_guid = stmt.column_index("guid"),
                  c_text = stmt.column_index("text"), c_body = stmt.column_index("attributedBody"),
                  c_date = stmt.column_index("date"), c_me = stmt.column_index("is_from_me"),
                  c_service = stmt.column_index("service"), c_att = stmt.column_index("cache_has_attachments"),
                  c_atype = stmt.column_index("associated_message_type"),
                  c_aguid = stmt.column_index("associated_message_guid"),
                  c_payload = stmt.column_index("payload_data"), c_handle = stmt.column_index("handle_id");
        while (stmt.step()) {
            MessageRow row;
            row.message_id = stmt.get_int64(c_id);
            row.guid = stmt.get_text(c_guid);
            row.text = stmt.get_text(c_text);
            row.attributed_body = stmt.get_blob(c_body);
            row.date = stmt.get_optional_int64(c_date);
            row.is_from_me = stmt.get_optional_int64(c_me).value_or(0) != 0;
            row.service = stmt.get_text(c_service);
            row.cache_has_attachments = stmt.get_optional_int64(c_att).value_or(0) != 0;
            row.associated_message_type = stmt.get_optional_int64(c_atype).value_or(0);
            row.associated_message_guid = stmt.get_text(c_aguid).value_or("");
            row.payload_data = stmt.get_blob(c_payload);
            row.handle_id = stmt.get_text(c_handle).value_or("");
            rows.push_back(std::move(row));
        }
    }

    // 2. The phone map prepared once (first entry wins per number; an address without digits
    // matches only a key spelled the same way), names found once per handle.
    const PhoneNameIndex index(options.phone_map ? *options.phone_map : PHONE_MAP());
    std::unordered_map<std::string, std::string> sender_cache;
    // An empty handle gives "Unknown". A handle that is not in the phone map, or is mapped to an
    // empty name, is shown as it is stored.
    auto sender_for = [&](const std::string& handle) -> std::string {
        auto cached = sender_cache.find(handle);
        if (cached != sender_cache.end()) return cached->second;
        std::string name = "Unknown";
        if (!handle.empty()) {
            const std::string* found = index.find(handle);
            name = found && !found->empty() ? *found : handle;
        }
        sender_cache.emplace(handle, name);
        return name;
    };

    // 3. Texts by guid, for the quotes of reactions.
    std::unordered_map<std::string, std::string> guid_to_text;
    // Runs over all rows before any record is built, so a quote is found wherever its message
    // stands in the order. Only rows of this query are known: a reaction to a message outside the
    // chosen dates gets no quote.
    for (auto& row : rows) {
        if (!row.guid || row.guid->empty()) continue;
        std::optional<std::string> text = row.text;
        if ((!text || text->empty()) && row.attributed_body && !row.attributed_body->empty()) text = body_text(row);
        if (text && !text->empty()) guid_to_text[*row.guid] = *text;
    }

    // Prepared at the first message flagged as having attachments and reused after that, so a chat
    // without any never runs this query.
    std::optional<sqlite::Statement> attachment_stmt;
    Spool spool;
    std::vector<MessageRecord> records;
    records.reserve(rows.size());

    // 4. Every row in order.
    std::int64_t undated = 0;
    for (auto& row : rows) {
        // 5. Date and sender.
        auto timestamp = _apple_timestamp_to_datetime(row.date);
        if (!timestamp) {
            // A message without a date has no place in an exhibit ordered by time; it is left
            // out, but never without a word.
            ++undated;
            continue;
        }
        MessageRecord rec;
        rec.timestamp = *timestamp;
        rec.is_sent = row.is_from_me;
        // The handle is looked up for received messages only; sent ones carry the owner's name
        // from the options.
        rec.sender_name = rec.is_sent ? options.owner_name : sender_for(row.handle_id);
        rec.service = row.service;

        // 6. Reactions.
        std::optional<std::string> reaction;
        if (auto tapback = TAPBACK_TYPES.find(row.associated_message_type); tapback != TAPBACK_TYPES.end()) {
            const std::string& assoc = row.associated_message_guid;
            std::string target;
            // The slash is tried first because a prefixed form can hold one too: "p:0/ABC" gives
            // "ABC" here, while the prefix branch would leave "0/ABC". Without a slash, "bp:ABC"
            // and "p:ABC" both give "ABC".
            if (auto slash = assoc.rfind('/'); slash != std::string::npos) {
                target = assoc.substr(slash + 1);
            } else if (starts_with(assoc, "bp:")) {
                target = assoc.substr(3);
            } else if (starts_with(assoc, "p:")) {
                target = assoc.substr(2);
            } else {
                target = assoc;
            }
            std::string quote;
            if (auto found = guid_to_text.find(target); found != guid_to_text.end()) quote = found->second;
            // Counting code points keeps a multi-byte character from being cut. A quote of 50
            // stays whole; one of 51 is cut to 47 plus three dots, again 50.
            if (code_point_count(quote) > 50) quote = first_code_points(quote, 47) + "...";
            reaction = quote.empty() ? tapback->second + " Reacted to a message"
                                     : tapback->second + " Reacted to: \"" + quote + "\"";
        } else if (row.associated_message_type >= 3000 && row.associated_message_type <= 3005) {
            // These rows leave no record and are not counted as undated.
            continue;
        }

        // 7. Link preview.
        std::optional<LinkPreview> preview;
        // Must be settled before the attachments, because a parsed preview decides whether plugin
        // payload files serve as its image or are listed like other attachments.
        if (row.payload_data && !row.payload_data->empty()) preview = parse_rich_link_metadata(*row.payload_data);

        // 8. Attachments.
        std::vector<ImageEntry> images;
        std::vector<MediaEntry> videos, audios, others;
        if (row.cache_has_attachments) {
            if (!attachment_stmt) {
                attachment_stmt = db.prepare(
                    "SELECT a.ROWID, " + column_or_null("attachment", "a", "filename") + ", " +
                    column_or_null("attachment", "a", "mime_type") + ", " +
                    column_or_null("attachment", "a", "transfer_name") + ", " +
                    column_or_null("attachment", "a", "total_bytes") +
                    " FROM attachment a JOIN message_attachment_join maj ON a.ROWID = maj.attachment_id "
                    "WHERE maj.message_id = ? ORDER BY a.ROWID ASC");
            }
            struct AttachmentRow {
                std::optional<std::string> filename, mime_type, transfer_name;
                std::optional<std::int64_t> total_bytes;
            };
            // Collected in ROWID order before any file is read. The preview's indexes refer to
            // positions in this list, so changing the order or filtering here would pick the wrong
            // image.
            std::vector<AttachmentRow> list;
            attachment_stmt->reset();
            attachment_stmt->bind(1, row.message_id);
            while (attachment_stmt->step()) {
                list.push_back({attachment_stmt->get_text(1), attachment_stmt->get_text(2),
                                attachment_stmt->get_text(3), attachment_stmt->get_optional_int64(4)});
            }
            auto is_plugin_payload = [](const AttachmentRow& a) {
                return a.filename && !a.filename->empty() && ends_with(*a.filename, ".pluginPayloadAttachment");
            };

            if (preview) {
                std::vector<PluginImage> plugin_images;
                for (std::size_t i = 0; i < list.size(); ++i) {
                    if (!is_plugin_payload(list[i])) continue;
                    auto data = backup.get_attachment_data(*list[i].filename);
                    // A payload without data is passed over, but the others keep their original
                    // index.
                    if (!data || data->empty()) continue;
                    PluginImage image;
                    image.index = i;
                    image.mime_type = payload_mime_type(*data);
                    image.size = data->size();
                    image.is_icon = image.mime_type == "image/x-icon";
                    image.data = std::move(*data);
                    plugin_images.push_back(std::move(image));
                }
                const PluginImage* chosen = nullptr;
                // The image the preview names is taken if its data was found, even if it is an
                // icon.
                if (preview->image_index) {
                    for (const auto& image : plugin_images) {
                        if (static_cast<std::int64_t>(image.index) == *preview->image_index) {
                            chosen = &image;
                            break;
                        }
                    }
                }
                // Otherwise the largest image wins, leaving out icons and the one the preview
                // marks as its icon. With a 4000-byte icon and images of 900 and 1500 bytes, the
                // last is chosen; on equal sizes the earlier stays.
                if (!chosen) {
                    for (const auto& image : plugin_images) {
                        if (image.is_icon) continue;
                        if (preview->icon_index && static_cast<std::int64_t>(image.index) == *preview->icon_index)
                            continue;
                        if (!chosen || image.size > chosen->size) chosen = &image;
                    }
                }
                if (chosen) {
                    preview->image_data = Blob(chosen->data);
                    preview->image_type = chosen->mime_type;
                }
            }

            for (const auto& attachment : list) {
                // Without a parsed preview these payload files fall through and are sorted by
                // their MIME type like the rest.
                if (preview && is_plugin_payload(attachment)) continue;
                const std::string mime = attachment.mime_type.value_or("");
                const bool is_image = starts_with(mime, "image/"), is_video = starts_with(mime, "video/"),
                           is_audio = starts_with(mime, "audio/");
                // Bytes of other kinds are never read: the attachment is listed by type and name.
                if (!is_image && !is_video && !is_audio) {
                    MediaEntry entry;
                    entry.content_type = mime;
                    entry.filename = attachment.transfer_name;
                    // Falls back to the last part of the stored path, so "a/b/report.pdf" is
                    // listed as "report.pdf".
                    if (!entry.filename && attachment.filename && !attachment.filename->empty())
                        entry.filename = fs::path(*attachment.filename).filename().string();
                    if (attachment.total_bytes) entry.size = *attachment.total_bytes;
                    log_listed_attachment(entry);
                    others.push_back(std::move(entry));
                    continue;
                }
                std::optional<Bytes> data;
                if (attachment.filename && !attachment.filename->empty())
                    data = backup.get_attachment_data(*attachment.filename);
                // Stays unset when the file could not be obtained, yet the attachment is still
                // listed. A file that exists but is empty gets an empty blob instead.
                std::optional<Blob> blob;
                if (data) blob = spool.store(*data);
                if (is_image) {
                    images.push_back(ImageEntry{blob, mime, std::nullopt, attachment.transfer_name});
                } else {
                    MediaEntry entry;
                    entry.data = blob;
                    entry.content_type = mime;
                    entry.filename = attachment.transfer_name;
                    if (attachment.total_bytes) entry.size = *attachment.total_bytes;
                    (is_video ? videos : audios).push_back(std::move(entry));
                }
            }
        }

        // 9. Text and record.
        std::optional<std::string> text;
        if (row.text && !row.text->empty()) text = strip_white_space(remove_object_replacement(*row.text));
        // A text holding nothing but attachment placeholders is empty after the cleaning above, so
        // the attributed body gets its turn here too.
        if ((!text || text->empty()) && row.attributed_body && !row.attributed_body->empty()) text = body_text(row);
        rec.is_tapback = reaction.has_value();
        // The reaction line replaces whatever text the row itself carries; with neither, the
        // record's text keeps its default.
        if (reaction) {
            rec.text = *reaction;
        } else if (text && !text->empty()) {
            rec.text = *text;
        }
        if (!images.empty()) rec.images = std::move(images);
        if (!videos.empty()) rec.videos = std::move(videos);
        if (!audios.empty()) rec.audios = std::move(audios);
        if (!others.empty()) rec.other_attachments = std::move(others);
        // Moved only now, since the attachment step above still reads the preview and fills in its
        // image.
        rec.link_preview = std::move(preview);
        records.push_back(std::move(rec));
    }
    if (undated > 0) {
        // The member adds up over all calls on this reader, while the warning gives the number for
        // this call alone.
        undated_messages_skipped += undated;
        get_logger()->warn("Skipped {} message(s) without a usable date in chat {} of {}", undated, chat_id,
                           backup.stored_messages_db_path().string());
    }
    return records;
}

}  // namespace dur_id_ave
