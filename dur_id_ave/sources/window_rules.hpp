// What the main window decides about a source, a scan, the conversation checklist and the contact
// table, as plain functions: the window only shows what these return.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dur_id_ave/android/xml_parser.hpp"
#include "dur_id_ave/core/contact_manager.hpp"
#include "dur_id_ave/core/datetime.hpp"
#include "dur_id_ave/iphone/iphone_messages.hpp"

namespace dur_id_ave {

// 12345 -> "12,345".
std::string group_thousands(std::int64_t value);

// The owner prompt's name suggestion from a device name: the part before the first "’s " (tried
// first) or "'s "; "" when neither occurs.
std::string owner_name_suggestion(const std::string& device_name_hint);

// A calendar's report "%m/%d/%y" or "%m/%d/%Y" (month and day with one or two digits) as
// "%Y-%m-%d"; two-digit years 69..99 are 1969..1999, 00..68 are 2000..2068; four digits are taken as
// written. None when the text does not read so or names no real day.
std::optional<std::string> calendar_report_to_iso(const std::string& text);

// "%Y-%m-%d" of a date-time (the time is dropped).
std::string iso_day(const LocalDateTime& dt);

// One conversation of a scanned Android backup.
struct AndroidConversationEntry {
    std::string conv_key;
    std::int64_t message_count = 0;
    std::int64_t attachment_count = 0;
    std::pair<std::optional<LocalDateTime>, std::optional<LocalDateTime>> date_range;
};

// The scan's conversations, most messages first; equal counts keep the order the scan met them.
std::vector<AndroidConversationEntry> android_conversation_entries(const XmlScanSummary& summary);

// What the scan's contact completion did: the preview's groups of lines and the unnamed count.
struct ScanContactGroups {
    std::vector<std::string> known;        // "  number: name"
    std::vector<std::string> auto_added;   // "  number: name"
    std::int64_t unknown_count = 0;
};

// Names the numbers and other addresses of a scan: one the store already names is known; one the
// backup names gets that name; any other gets the placeholder name when the store has no entry for
// it at all. Writes the store (each change saves it).
ScanContactGroups complete_scan_contacts(ContactManager& store, const XmlScanSummary& summary);

// The preview text of a scanned backup. `phone_map` is the store's, taken after the completion.
std::string scan_preview_text(const XmlScanSummary& summary, const ScanContactGroups& groups,
                              const std::vector<AndroidConversationEntry>& entries, const PhoneMap& phone_map);

// "Scan complete: 12,345 messages found".
std::string scan_complete_status(std::int64_t total_count);

// Checklist rules.
inline constexpr std::size_t MANY_CONVERSATIONS_THRESHOLD = 10;
inline constexpr const char* TICKED_GLYPH = "☑";
inline constexpr const char* UNTICKED_GLYPH = "☐";
// "2023-01-05 to 2024-02-10", or "Unknown" when either end is missing.
std::string checklist_date_text(const std::optional<LocalDateTime>& first, const std::optional<LocalDateTime>& last);
// "android_<position>".
std::string android_row_id(std::size_t position);
// Fewer than ten Android conversations start ticked, all of them.
bool android_preselected(std::size_t conversation_count);
inline constexpr std::size_t SMALL_PACKAGE_THRESHOLD = 10;
// The checklist's name of an iPhone conversation: its display name; for a group chat without one the
// first three participants' names (or their own texts) and " +N" for the rest; else the name of its
// identifier, or the identifier itself.
std::string iphone_chat_display_name(const ConversationRecord& record, const PhoneMap& phone_map);
// "Selected: N conversations, M messages, A attachments" (M and A grouped).
std::string conv_summary_text(std::size_t conversations, std::int64_t messages, std::int64_t attachments);

// The contact table.
struct ContactRow {
    std::string phone;
    std::string name;
    bool owner = false;
};
// The owner's row first (when the owner has a number and the filter lets it through), then every
// other contact, placeholder names last, otherwise by name ignoring letter case (stable). With a
// filter set only its numbers are listed.
std::vector<ContactRow> contact_table_rows(const ContactManager& store,
                                           const std::optional<std::set<std::string>>& filter);
// The numbers of the ticked Android conversations (the parts of each key) and the owner's
// normalized number; empty when nothing is ticked.
std::set<std::string> android_selected_phones(const std::vector<std::string>& ticked_keys,
                                              const std::string& owner_phone);
// The contact keys of the ticked iPhone conversations (chat ids as text): each one's identifier
// unless it names a group ("chat..."), its participants, and the owner's normalized number; empty
// when nothing is ticked. These are the store's keys, so an e-mail participant finds its row.
std::set<std::string> iphone_selected_phones(const std::vector<ConversationRecord>& records,
                                             const std::set<std::string>& ticked_chat_ids,
                                             const std::string& owner_phone);

}  // namespace dur_id_ave
