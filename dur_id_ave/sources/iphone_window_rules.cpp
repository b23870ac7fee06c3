/*
 * Turns iPhone backup and package data into the strings and records a window shows, without
 * drawing anything itself. A backup or an opened package first becomes a BackupInfo, and the list
 * entries, info lines and preview are then built from that record. A package's manifest also
 * yields a set of chat ids, which order_loaded_conversations takes as its filter before it sorts
 * by last message. Contact names are filled in through the ContactManager passed by the caller,
 * and the preview later reads that store for its known and unknown counts. The functions keep no
 * state of their own between calls.
 */
#include "dur_id_ave/sources/iphone_window_rules.hpp"

#include <algorithm>
#include <cstdio>
#include <map>

#include "dur_id_ave/core/contact_manager.hpp"
#include "dur_id_ave/core/datetime.hpp"
#include "dur_id_ave/core/phone_utils.hpp"
#include "dur_id_ave/sources/window_rules.hpp"

namespace dur_id_ave {

namespace {

// Pads to at least two digits, so 7 gives "07"; a longer number keeps its digits up to the seven
// characters the buffer holds.
std::string two(int value) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%02d", value);
    return buffer;
}

std::string ymd(const LocalDateTime& dt) { return std::to_string(dt.year) + "-" + two(dt.month) + "-" + two(dt.day); }

// "%b %d, %Y".
std::string long_day(const LocalDateTime& dt) {
    return std::string(month_abbrev(dt.month)) + " " + two(dt.day) + ", " + std::to_string(dt.year);
}

// "%b %d, %Y %I:%M %p".
std::string long_day_time(const LocalDateTime& dt) {
    // Hours 0 and 12 both leave remainder 0 and must read as 12: 00:05 becomes "12:05 AM", 12:05
    // "12:05 PM" and 13:05 "01:05 PM".
    const int hour12 = dt.hour % 12 == 0 ? 12 : dt.hour % 12;
    return long_day(dt) + " " + two(hour12) + ":" + two(dt.minute) + " " + (dt.hour < 12 ? "AM" : "PM");
}

// The fallback stands in only for an absent key or a record that is not an object. A key present
// with null gives empty text instead, and a value of another type gives its JSON form, so a
// numeric 4 reads "4".
std::string text_or(const nlohmann::ordered_json& record, const char* key, const std::string& fallback) {
    if (!record.is_object() || !record.contains(key)) return fallback;
    const auto& value = record[key];
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "";
    return value.dump();
}

// Text made only of whitespace gives an empty string, which owner_edit relies on to refuse a blank
// answer.
std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

}  // namespace

std::string backup_combo_entry(const BackupInfo& info) {
    return info.device_name + " (iOS " + info.ios_version + ") - " +
           (info.backup_date ? ymd(*info.backup_date) : std::string("Unknown date"));
}

const char* no_backups_info_text(OperatingSystem os) {
    return os == OperatingSystem::linux_ ? NO_BACKUPS_LINUX_INFO_TEXT : NO_BACKUPS_INFO_TEXT;
}

std::vector<std::string> backup_combo_entries(const std::vector<BackupInfo>& backups) {
    std::vector<std::string> entries;
    std::map<std::string, int> seen;
    // emplace_back returns a reference to the entry just added; the map copies it as its key at
    // once, before a later insertion can move the vector's strings.
    for (const auto& info : backups) ++seen[entries.emplace_back(backup_combo_entry(info))];
    for (std::size_t i = 0; i < backups.size(); ++i) {
        // The counts are complete before any entry is lengthened, and each pass changes only its
        // own entry, so entries[i] is still the key it was counted under. With two entries alike
        // both find 2 and both get the suffix, not just the second.
        if (seen[entries[i]] < 2) continue;
        entries[i] += std::string(backups[i].is_encrypted ? " - encrypted" : "") + " - folder " +
                      backups[i].path.filename().string();
    }
    return entries;
}

std::string chosen_backup_info_line(const BackupInfo& info) {
    return info.product_type + " - " + (info.is_encrypted ? "Encrypted" : "Not encrypted");
}

BackupInfo browsed_backup_info(const iPhoneBackup& backup) {
    BackupInfo info;
    info.path = backup.path;
    info.device_name = backup.device_name.value_or("");
    // An absent name and an empty one end alike here, so the list entry never starts with a blank
    // device name.
    if (info.device_name.empty()) info.device_name = "Unknown Device";
    info.product_type = backup.product_type.value_or("");
    info.ios_version = backup.ios_version.value_or("");
    info.backup_date = backup.backup_date;
    info.is_encrypted = backup.is_encrypted;
    info.udid = backup.udid;
    return info;
}

std::optional<LocalDateTime> parse_package_backup_date(const nlohmann::ordered_json& value) {
    // The export's footer reads the same field: both go through the one reading of the date.
    if (!value.is_string()) return std::nullopt;
    return parse_iso_datetime(value.get_ref<const std::string&>());
}

BackupInfo package_backup_info(const OpenedPackage& package) {
    // A named object, so that both arms of the conditional below are lvalues of one type and
    // `source` refers to one of them without a copy. It has to live as long as `source` is used.
    const nlohmann::ordered_json empty = nlohmann::ordered_json::object();
    const auto& meta = package.metadata;
    // The key is tested before it is read because operator[] on a const JSON object must not be
    // given a missing key. A manifest without a usable source_backup falls to the empty object,
    // and the fields below take their defaults.
    const auto& source = meta.is_object() && meta.contains("source_backup") && meta["source_backup"].is_object()
                             ? meta["source_backup"]
                             : empty;
    BackupInfo info;
    info.path = package.path;
    info.device_name = text_or(source, "device_name", "Unknown Device");
    info.serial_number = text_or(source, "serial_number", "");
    info.product_type = text_or(source, "product_type", "");
    info.ios_version = text_or(source, "ios_version", "");
    if (source.contains("backup_date")) info.backup_date = parse_package_backup_date(source["backup_date"]);
    info.is_encrypted = false;
    info.udid = text_or(source, "udid", "package");
    info.is_package = true;
    info.package_source = package.package_source.string();
    info.phone_number = text_or(source, "phone_number", "");
    return info;
}

// The conversation count is the length of the manifest's list, including entries package_chat_ids
// would skip for lack of an integer chat_id. Missing metadata reads as "0 conversations, 0
// attachments".
std::string package_info_line(const BackupInfo& info, const nlohmann::ordered_json& metadata) {
    std::string line = info.device_name;
    const std::string serial = info.serial_number.value_or("");
    if (!serial.empty()) line += " (S/N: " + serial + ")";
    std::size_t conversations = 0;
    std::string attachments = "0";
    if (metadata.is_object()) {
        if (metadata.contains("selected_conversations") && metadata["selected_conversations"].is_array()) {
            conversations = metadata["selected_conversations"].size();
        }
        attachments = text_or(metadata, "attachment_count", "0");
    }
    return line + " - " + std::to_string(conversations) + " conversations, " + attachments + " attachments";
}

std::string package_hint_text(const std::filesystem::path& package_file) {
    // stem() drops only the last extension: "case.v2.zip" shows as "case.v2".
    return "Package: " + package_file.stem().string();
}

// Entries without an integer chat_id are skipped and repeated ids fold into one. An empty result
// means no filter to order_loaded_conversations, not an empty list.
std::set<std::int64_t> package_chat_ids(const nlohmann::ordered_json& metadata) {
    std::set<std::int64_t> ids;
    if (!metadata.is_object() || !metadata.contains("selected_conversations")) return ids;
    const auto& list = metadata["selected_conversations"];
    if (!list.is_array()) return ids;
    for (const auto& entry : list) {
        if (entry.is_object() && entry.contains("chat_id") && entry["chat_id"].is_number_integer()) {
            ids.insert(entry["chat_id"].get<std::int64_t>());
        }
    }
    return ids;
}

// The records are taken by value, so filtering and sorting leave the caller's list as it was
// unless it was moved in. Records with equal last dates keep their incoming order.
std::vector<ConversationRecord> order_loaded_conversations(std::vector<ConversationRecord> records,
                                                           const std::set<std::int64_t>& keep) {
    if (!keep.empty()) {
        std::erase_if(records, [&](const ConversationRecord& r) { return !keep.count(r.chat_id); });
    }
    std::stable_sort(records.begin(), records.end(), [](const ConversationRecord& a, const ConversationRecord& b) {
        // An undated record counts as the earliest possible date: after every dated one.
        return a.date_range.second > b.date_range.second;
    });
    return records;
}

void merge_address_book(ContactManager& store, const AddressBookMap& names) {
    for (const auto& [number, name] : names) {
        const std::string current = store.get_name(number).value_or("");
        if (current.empty() || is_placeholder_contact_name(current)) store.add_contact(number, name);
    }
}

// A handle that already has a name, real or placeholder, is left alone, so names found earlier are
// not overwritten.
void add_placeholder_names(ContactManager& store, const PhoneCounts& counts) {
    for (const auto& [handle, count] : counts) {
        (void)count;
        if (handle.empty()) continue;
        if (store.get_name(handle).value_or("").empty()) store.add_contact(handle, "(Unknown: " + handle + ")");
    }
}

std::string cut_display_name(const std::string& text) {
    // Code points, not bytes: a name is never cut inside a character.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // UTF-8 continuation bytes have the form 10xxxxxx; any other byte begins a code point. For
        // "é" (C3 A9) only the offset of C3 is recorded.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
    }
    if (starts.size() <= 30) return text;
    // starts[27] is the offset of the 28th code point, so the cut keeps exactly 27, and the three
    // dots bring the result to 30. A text of 30 code points is returned whole; one of 31 is
    // shortened.
    return text.substr(0, starts[27]) + "...";
}

// One pass over the records gathers totals and the date span, one over the store counts names, and
// the lines are then joined. Without a store the contact counts are zero and display names are
// looked up in an empty phone map.
std::optional<std::string> iphone_preview_text(const BackupInfo& info, const std::vector<ConversationRecord>& records,
                                               const ContactManager* store) {
    if (records.empty()) return std::nullopt;
    const PhoneMap phone_map = store ? store->get_phone_map() : PhoneMap{};
    std::int64_t messages = 0, attachments = 0;
    std::optional<LocalDateTime> earliest, latest;
    for (const auto& r : records) {
        messages += r.message_count;
        attachments += r.attachment_count;
        // The span runs from the smallest first date to the largest last date. A missing date is
        // skipped rather than compared, since an empty optional sorts below any date and would
        // otherwise win as the earliest.
        if (r.date_range.first && (!earliest || *r.date_range.first < *earliest)) earliest = r.date_range.first;
        if (r.date_range.second && (!latest || *r.date_range.second > *latest)) latest = r.date_range.second;
    }
    std::size_t known = 0, unknown = 0;
    if (store) {
        for (const auto& [key, value] : store->get_all()) {
            (void)key;
            const std::string name = value.is_string() ? value.get<std::string>() : std::string();
            if (name.empty()) continue;
            // The conditional yields the counter itself, so the increment lands on `unknown` for a
            // placeholder and on `known` for any other name.
            ++(is_placeholder_contact_name(name) ? unknown : known);
        }
    }
    std::vector<std::string> lines;
    lines.push_back("Device: " + info.device_name);
    lines.push_back("iOS Version: " + info.ios_version);
    if (info.backup_date) lines.push_back("Backup Date: " + long_day_time(*info.backup_date));
    lines.push_back(std::string("Encrypted: ") + (info.is_encrypted ? "Yes" : "No"));
    lines.push_back("");
    lines.push_back("Total messages: " + group_thousands(messages));
    lines.push_back("Total attachments: " + group_thousands(attachments));
    lines.push_back("Conversations: " + std::to_string(records.size()));
    if (earliest && latest) lines.push_back("Date range: " + long_day(*earliest) + " - " + long_day(*latest));
    lines.push_back("");
    lines.push_back("Contacts: " + std::to_string(known) + " known, " + std::to_string(unknown) + " unknown");
    lines.push_back("");
    lines.push_back("Conversations (by message count):");
    // Pointers are sorted instead of records, so the caller's order stays and nothing is copied;
    // they point into `records` and are used only within this call.
    std::vector<const ConversationRecord*> by_count;
    for (const auto& r : records) by_count.push_back(&r);
    std::stable_sort(by_count.begin(), by_count.end(),
                     [](const ConversationRecord* a, const ConversationRecord* b) { return a->message_count > b->message_count; });
    // At most 15 conversations are listed, and the line after the loop accounts for the rest: 18
    // records give 15 lines and "... and 3 more conversations".
    for (std::size_t i = 0; i < by_count.size() && i < 15; ++i) {
        const ConversationRecord& r = *by_count[i];
        std::string line = "  " + cut_display_name(iphone_chat_display_name(r, phone_map)) + ": " +
                           group_thousands(r.message_count) + " msgs";
        if (r.attachment_count != 0) line += ", " + std::to_string(r.attachment_count) + " attach";
        lines.push_back(line);
    }
    if (records.size() > 15) lines.push_back("  ... and " + std::to_string(records.size() - 15) + " more conversations");
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) text += "\n";
        text += lines[i];
    }
    return text;
}

// Unlike the preview, an empty list still gives a text, with zero messages and zero conversations.
std::string iphone_preview_status(const std::vector<ConversationRecord>& records) {
    std::int64_t messages = 0;
    for (const auto& r : records) messages += r.message_count;
    return "Loaded: " + group_thousands(messages) + " messages in " + std::to_string(records.size()) + " conversations";
}

std::string iphone_loaded_status(std::size_t conversations) {
    return "Loaded " + std::to_string(conversations) + " conversations";
}

std::optional<OwnerEdit> owner_edit(const std::string& phone_answer, const std::string& name_answer) {
    OwnerEdit edit{normalize_phone(trim(phone_answer)), trim(name_answer)};
    // The test comes after trimming and normalizing, so a phone answer that normalizes to nothing
    // is refused just like a blank one, and the caller gets both values or neither.
    if (edit.phone.empty() || edit.name.empty()) return std::nullopt;
    return edit;
}

}  // namespace dur_id_ave
