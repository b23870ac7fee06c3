/*
 * Turns scan results, conversation records and contact stores into the texts, rows and selections
 * the window shows. For an Android scan, complete_scan_contacts sorts the addresses into groups
 * and fills gaps in the store, and scan_preview_text then prints those groups together with the
 * entries from android_conversation_entries. The selection functions collect the addresses behind
 * the ticked conversations, and contact_table_rows can narrow its rows to such a set. Apart from
 * complete_scan_contacts, which adds names to the store, the functions here only compute their
 * result from their arguments.
 */
#include "dur_id_ave/sources/window_rules.hpp"

#include <unicode/unistr.h>

#include <algorithm>
#include <cstdio>

#include "dur_id_ave/core/contact_manager.hpp"
#include "dur_id_ave/core/contacts.hpp"
#include "dur_id_ave/core/datetime.hpp"
#include "dur_id_ave/core/phone_utils.hpp"

namespace dur_id_ave {

namespace {

// Lowercases through ICU rather than byte by byte, so that accented letters are folded too. The
// result serves as a sort key and is not shown.
std::string lower(const std::string& text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower()
        .toUTF8String(out);
    return out;
}

// "%b %d, %Y" and "%b %Y", in English whatever the locale.
std::string day_text(const LocalDateTime& dt) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %02d, %04d", month_abbrev(dt.month), dt.day, dt.year);
    return buf;
}

std::string month_text(const LocalDateTime& dt) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %04d", month_abbrev(dt.month), dt.year);
    return buf;
}

}  // namespace

std::string group_thousands(std::int64_t value) {
    const bool negative = value < 0;
    // The lowest 64-bit value has no positive counterpart, so one is added before negating and
    // again afterwards in unsigned arithmetic. For -1234 that is 1233, then 1234.
    const std::uint64_t magnitude =
        negative ? static_cast<std::uint64_t>(-(value + 1)) + 1 : static_cast<std::uint64_t>(value);
    const std::string digits = std::to_string(magnitude);
    std::string out;
    const int n = static_cast<int>(digits.size());
    for (int i = 0; i < n; ++i) {
        // A comma goes in wherever the digits still to come are a multiple of three. With the
        // seven digits of 1234567 that happens at i = 1 and i = 4, giving "1,234,567".
        if (i > 0 && (n - i) % 3 == 0) out += ',';
        out += digits[static_cast<std::size_t>(i)];
    }
    return negative ? "-" + out : out;
}

// Takes what stands before a possessive ending, so "Ann's iPhone" suggests "Ann". The space after
// the ending is required, and a hint without one gives an empty suggestion.
std::string owner_name_suggestion(const std::string& hint) {
    for (const char* marker : {"\xE2\x80\x99s ", "'s "}) {
        const auto at = hint.find(marker);
        if (at != std::string::npos) return hint.substr(0, at);
    }
    return "";
}

std::optional<std::string> calendar_report_to_iso(const std::string& text) {
    // month "/" day "/" year; month and day with one or two digits; a two-digit year is read in
    // 1969..2068, four digits as written (the window's calendar reports four, so that a day before
    // 1969 keeps its century).
    int fields[3] = {0, 0, 0};
    int digits[3] = {0, 0, 0};
    int field = 0;
    for (const char c : text) {
        if (c == '/') {
            // A third slash ends the parse at once, which also keeps field within the two arrays.
            if (++field > 2) return std::nullopt;
        } else if (c >= '0' && c <= '9') {
            fields[field] = fields[field] * 10 + (c - '0');
            ++digits[field];
        } else {
            return std::nullopt;
        }
    }
    // Digits are counted apart from the values because "07" and "7" are equal as numbers, and
    // because the length of the year decides how it is read. An empty part, as in "3//24", fails
    // here.
    if (field != 2 || digits[0] < 1 || digits[0] > 2 || digits[1] < 1 || digits[1] > 2 ||
        (digits[2] != 2 && digits[2] != 4)) {
        return std::nullopt;
    }
    const int month = fields[0];
    const int day = fields[1];
    const int yy = fields[2];
    // "7/4/68" becomes 2068-07-04 and "7/4/69" becomes 1969-07-04, while "7/4/1955" keeps its
    // year.
    const int year = digits[2] == 4 ? yy : yy >= 69 ? 1900 + yy : 2000 + yy;
    // The digit checks let through days that do not exist, such as 2/30/2024; they are turned away
    // here.
    if (!is_calendar_day(year, month, day)) return std::nullopt;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
    return std::string(buf);
}

std::string iso_day(const LocalDateTime& dt) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", dt.year, dt.month, dt.day);
    return buf;
}

std::vector<AndroidConversationEntry> android_conversation_entries(const XmlScanSummary& summary) {
    std::vector<AndroidConversationEntry> entries;
    for (const auto& [key, conv] : summary.conversations) {
        entries.push_back({key, conv.message_count, conv.attachment_count, {conv.date_range.first, conv.date_range.second}});
    }
    // Busiest conversations come first. The stable sort leaves those with equal counts in the
    // order of the summary.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.message_count > b.message_count; });
    return entries;
}

// Each address lands in one of three groups: known when the store has a real name, auto-added when
// only the backup names it, otherwise unknown. A real name in the store is never replaced by the
// backup's.
ScanContactGroups complete_scan_contacts(ContactManager& store, const XmlScanSummary& summary) {
    ScanContactGroups groups;
    // Taken once before the loop, so the lookups see the store as it was before this scan added
    // anything.
    const auto existing = store.get_all();
    // E-mail addresses, sender names and short codes are named (or listed as unknown) like numbers.
    std::vector<std::string> keys(summary.phone_numbers.begin(), summary.phone_numbers.end());
    keys.insert(keys.end(), summary.other_addresses.begin(), summary.other_addresses.end());
    for (const std::string& number : keys) {
        const auto* stored = existing.find(number);
        if (stored && stored->is_string()) {
            const std::string name = stored->get<std::string>();
            // A placeholder counts as no name, so an address listed as unknown by an earlier scan
            // can still get its name from this backup.
            if (!name.empty() && !is_placeholder_contact_name(name)) {
                groups.known.push_back("  " + number + ": " + name);
                continue;
            }
        }
        const std::string* backup_name = summary.phone_names.find(number);
        if (backup_name && !backup_name->empty()) {
            store.add_contact(number, *backup_name);
            groups.auto_added.push_back("  " + number + ": " + *backup_name);
            continue;
        }
        ++groups.unknown_count;
        // An address already stored keeps its entry, and an empty one is counted as unknown but
        // not stored.
        if (!stored && !number.empty()) store.add_contact(number, placeholder_contact_name(number));
    }
    return groups;
}

std::string scan_preview_text(const XmlScanSummary& summary, const ScanContactGroups& groups,
                              const std::vector<AndroidConversationEntry>& entries, const PhoneMap& phone_map) {
    std::vector<std::string> lines;
    lines.push_back("Total messages: " + group_thousands(summary.total_count));
    if (summary.date_range.first && summary.date_range.second) {
        lines.push_back("Date range: " + day_text(*summary.date_range.first) + " - " +
                        day_text(*summary.date_range.second));
    }
    // Section headings begin with their own line break. Together with the one added when the lines
    // are joined, this leaves a blank line above each section.
    lines.push_back("\nPhone numbers found: " + std::to_string(summary.phone_numbers.size()));
    if (!groups.known.empty()) {
        lines.push_back("\nKnown contacts:");
        lines.insert(lines.end(), groups.known.begin(), groups.known.end());
    }
    if (!groups.auto_added.empty()) {
        lines.push_back("\nAuto-populated from XML:");
        lines.insert(lines.end(), groups.auto_added.begin(), groups.auto_added.end());
    }
    if (groups.unknown_count > 0) lines.push_back("\nUnknown numbers: " + std::to_string(groups.unknown_count));
    // With a single conversation, or none, a list would add nothing, so the counts by month are
    // shown instead.
    if (entries.size() > 1) {
        lines.push_back("\nConversations found: " + std::to_string(entries.size()));
        for (const auto& e : entries) {
            std::string line = "  " + get_conversation_display_name(e.conv_key, &phone_map) + ": " +
                               group_thousands(e.message_count) + " messages (";
            // Either end of the range can be missing by itself, and a question mark then stands in
            // its place.
            line += e.date_range.first ? month_text(*e.date_range.first) : std::string("?");
            line += " - ";
            line += e.date_range.second ? month_text(*e.date_range.second) : std::string("?");
            lines.push_back(line + ")");
        }
    } else {
        lines.push_back("\nMessages by month:");
        // Copied because the summary is const; sorting the pairs orders the lines by month key.
        std::vector<std::pair<std::string, std::int64_t>> months(summary.months.begin(), summary.months.end());
        std::sort(months.begin(), months.end());
        for (const auto& [key, count] : months) lines.push_back("  " + key + ": " + group_thousands(count) + " messages");
    }
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) text += '\n';
        text += lines[i];
    }
    return text;
}

std::string scan_complete_status(std::int64_t total_count) {
    return "Scan complete: " + group_thousands(total_count) + " messages found";
}

std::string checklist_date_text(const std::optional<LocalDateTime>& first, const std::optional<LocalDateTime>& last) {
    if (!first || !last) return "Unknown";
    return iso_day(*first) + " to " + iso_day(*last);
}

std::string android_row_id(std::size_t position) { return "android_" + std::to_string(position); }

bool android_preselected(std::size_t conversation_count) {
    // A count equal to the threshold already gives false.
    return conversation_count < MANY_CONVERSATIONS_THRESHOLD;
}

// The chat's own name comes first. Without one, a group is described by its participants and any
// other chat by its identifier, each replaced by the contact name if the phone map has one.
std::string iphone_chat_display_name(const ConversationRecord& record, const PhoneMap& phone_map) {
    if (!record.display_name.empty()) return record.display_name;
    const std::string identifier = record.chat_identifier.value_or("");
    auto name_of = [&](const std::string& handle) {
        const std::string* name = phone_map.find(contact_key(handle));
        return name ? *name : handle;
    };
    if (identifier.starts_with("chat")) {
        std::string text;
        // At most three participants are written out and the rest are counted, so five give "A, B,
        // C +2". A group without participants gives an empty text.
        const std::size_t shown = std::min<std::size_t>(3, record.participants.size());
        for (std::size_t i = 0; i < shown; ++i) {
            if (i) text += ", ";
            text += name_of(record.participants[i]);
        }
        if (record.participants.size() > 3) text += " +" + std::to_string(record.participants.size() - 3);
        return text;
    }
    return name_of(identifier);
}

std::string conv_summary_text(std::size_t conversations, std::int64_t messages, std::int64_t attachments) {
    return "Selected: " + std::to_string(conversations) + " conversations, " + group_thousands(messages) +
           " messages, " + group_thousands(attachments) + " attachments";
}

// The owner comes first, then the real names, then the placeholders. Without a filter all entries
// pass; an empty filter set lets none through.
std::vector<ContactRow> contact_table_rows(const ContactManager& store,
                                           const std::optional<std::set<std::string>>& filter) {
    std::vector<ContactRow> rows;
    const std::string owner_phone = store.get_owner_phone();
    // The owner is known by a number: an owner text without digits names no owner row.
    const std::string owner_number = normalize_phone(owner_phone);
    if (!owner_number.empty() && (!filter || filter->count(owner_number))) {
        std::string name = store.get_name(owner_number).value_or("");
        // The contact entry for the number is preferred, then the owner name kept in the store,
        // then "Me". The row itself shows the number as it was typed, not the normalised form used
        // for the lookup.
        if (name.empty() || is_placeholder_contact_name(name)) name = store.get_owner_name();
        if (name.empty()) name = "Me";
        rows.push_back({owner_phone, name + " (Owner)", true});
    }
    std::vector<ContactRow> others;
    for (const auto& [key, value] : store.get_all()) {
        // The owner's entry is left out here even if it is written differently in the store, or
        // the owner would be listed twice.
        if (!owner_number.empty() && contact_key(key) == owner_number) continue;
        if (filter && !filter->count(key)) continue;
        others.push_back({key, value.is_string() ? value.get<std::string>() : value.dump(), false});
    }
    std::vector<std::pair<std::pair<bool, std::string>, std::size_t>> keys;
    // Pairs compare the flag first, and false sorts before true, so placeholders go last. Within
    // each part case is ignored: "bob", "Alice" and a placeholder come out as "Alice", "bob",
    // placeholder. The index leads back to the full row.
    for (std::size_t i = 0; i < others.size(); ++i) keys.push_back({{is_placeholder_contact_name(others[i].name), lower(others[i].name)}, i});
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& k : keys) rows.push_back(others[k.second]);
    return rows;
}

std::set<std::string> android_selected_phones(const std::vector<std::string>& ticked_keys,
                                              const std::string& owner_phone) {
    std::set<std::string> phones;
    // With nothing ticked the set stays empty; the owner is added only alongside a chosen
    // conversation.
    if (ticked_keys.empty()) return phones;
    if (!owner_phone.empty()) phones.insert(normalize_phone(owner_phone));
    for (const std::string& key : ticked_keys) {
        std::size_t start = 0;
        // A conversation key can join several addresses with "|". The loop runs once more at start
        // == key.size(), which covers an empty key or a trailing bar, and ends because start then
        // moves past the end.
        while (start <= key.size()) {
            std::size_t bar = key.find('|', start);
            if (bar == std::string::npos) bar = key.size();
            std::string part = key.substr(start, bar - start);
            const auto b = part.find_first_not_of(" \t\r\n");
            const auto e = part.find_last_not_of(" \t\r\n");
            // A part made only of whitespace becomes empty and is dropped; otherwise the spaces
            // around it are cut.
            part = b == std::string::npos ? std::string() : part.substr(b, e - b + 1);
            if (!part.empty()) phones.insert(part);
            start = bar + 1;
        }
    }
    return phones;
}

std::set<std::string> iphone_selected_phones(const std::vector<ConversationRecord>& records,
                                             const std::set<std::string>& ticked_chat_ids,
                                             const std::string& owner_phone) {
    std::set<std::string> phones;
    if (ticked_chat_ids.empty()) return phones;
    auto add = [&](const std::string& address) {
        std::string key = contact_key(address);
        if (!key.empty()) phones.insert(std::move(key));
    };
    if (!owner_phone.empty()) phones.insert(normalize_phone(owner_phone));
    for (const auto& record : records) {
        // Ticked ids arrive as text, so the numeric chat id is compared in its decimal form.
        if (!ticked_chat_ids.count(std::to_string(record.chat_id))) continue;
        const std::string identifier = record.chat_identifier.value_or("");
        // An identifier starting with "chat" marks a group and is no address, so only its
        // participants are added. For other chats the identifier may also be a participant, and
        // the set keeps one copy.
        if (!identifier.starts_with("chat")) add(identifier);
        for (const auto& participant : record.participants) add(participant);
    }
    return phones;
}

}  // namespace dur_id_ave
