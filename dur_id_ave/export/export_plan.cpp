/*
 * Divides conversations into the PDFs an export writes and gives each its file name, month text,
 * subtitle and messages. plan_android_export handles the ticked conversations in one call;
 * plan_iphone_conversation handles one, and needs the same UniqueFileNames for all conversations
 * whose file names must not clash. Both give a conversation of LARGE_CONVERSATION_THRESHOLD
 * messages or more one PDF per month, and a smaller one a single PDF. Records are moved, not
 * copied, so the planned PDFs hold them afterwards. The other iPhone functions derive a
 * conversation's name and key, and a file stem from a name.
 */
#include "dur_id_ave/export/export_plan.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>

#include "dur_id_ave/core/contact_manager.hpp"
#include "dur_id_ave/core/datetime.hpp"
#include "dur_id_ave/core/phone_utils.hpp"

namespace dur_id_ave {

namespace {

// "2024-03" gives 3. The length is tested first because the index reads after it rely on it. A
// wrong shape becomes month 0 and so ends in the same throw as month 13.
int month_of_key(const std::string& key) {
    const bool shape = key.size() == 7 && key[4] == '-' &&
                       std::all_of(key.begin(), key.begin() + 4, [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) &&
                       std::isdigit(static_cast<unsigned char>(key[5])) && std::isdigit(static_cast<unsigned char>(key[6]));
    const int month = shape ? (key[5] - '0') * 10 + (key[6] - '0') : 0;
    if (month < 1 || month > 12) throw std::invalid_argument("not a month key: " + key);
    return month;
}

// Makes names that differ only in case compare equal, beyond ASCII too, since some file systems
// would take them for the same file.
std::string fold_case(const std::string& text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .foldCase()
        .toUTF8String(out);
    return out;
}

}  // namespace

std::string month_file_part(const std::string& month_key) {
    const int month = month_of_key(month_key);
    return month_key.substr(0, 4) + "_" + month_key.substr(5, 2) + "_" + month_name(month);
}

// "2024-03" becomes "2024_03". The month number is not needed; month_of_key is called for its
// throw on a malformed key.
std::string month_short_part(const std::string& month_key) {
    (void)month_of_key(month_key);
    return month_key.substr(0, 4) + "_" + month_key.substr(5, 2);
}

// The counter goes between stem and date: "Ann_2024_03.pdf", then "Ann_2_2024_03.pdf", then
// "Ann_3_2024_03.pdf". Numbered names are looked up as well, because a stem "Ann_2" may already
// have claimed one. The set holds folded names, while the caller gets the name in its own case.
std::string UniqueFileNames::claim(const std::string& stem, const std::string& date_part) {
    std::string name = stem + "_" + date_part + ".pdf";
    for (int n = 2; folded_.count(fold_case(name)); ++n) name = stem + "_" + std::to_string(n) + "_" + date_part + ".pdf";
    folded_.insert(fold_case(name));
    return name;
}

ExportPlan plan_android_export(ConversationMonthMap conversations, const std::set<std::string>& ticked_keys,
                               const AndroidPlanOptions& options) {
    ExportPlan plan;
    std::vector<std::string> keys;
    // A ticked key without a conversation is dropped here, so the later find on these keys can be
    // dereferenced untested.
    for (const auto& [key, months] : conversations)
        if (ticked_keys.count(key)) keys.push_back(key);
    // The sorted order fixes the order of the PDFs and, when two names clash, which conversation
    // keeps the one without a number.
    std::sort(keys.begin(), keys.end());

    ConversationSubtitleOptions subtitle_options;
    subtitle_options.exclude_phone = options.owner_phone;
    subtitle_options.owner_display = options.owner_display;
    UniqueFileNames names;
    for (const auto& key : keys) {
        auto& months = *conversations.find(key);
        std::vector<std::string> month_keys = months.keys();
        std::sort(month_keys.begin(), month_keys.end());
        // front() and back() below need at least one month.
        if (month_keys.empty()) continue;
        std::size_t count = 0;
        for (const auto& [month, records] : months) count += records.size();
        plan.total_messages += static_cast<std::int64_t>(count);

        const std::string stem = get_conversation_filename_prefix(key, options.phone_map);
        const std::string subtitle = get_conversation_subtitle(key, options.phone_map, subtitle_options);
        if (count >= LARGE_CONVERSATION_THRESHOLD) {
            for (const auto& month : month_keys) {
                PlannedPdf pdf;
                pdf.conv_key = key;
                pdf.file_name = names.claim(stem, month_file_part(month));
                pdf.month_year = month;
                pdf.subtitle = subtitle;
                // Empties this month in the map, which is why the messages were counted
                // beforehand.
                pdf.messages = std::move(*months.find(month));
                plan.pdfs.push_back(std::move(pdf));
            }
            continue;
        }
        PlannedPdf pdf;
        pdf.conv_key = key;
        const std::string& first = month_keys.front();
        const std::string& last = month_keys.back();
        // January to March gives "2024-01|2024-03" here and "2024_01_to_2024_03" in the file name.
        // A single month gives "2024-03|2024-03" here but stands only once in the file name.
        pdf.month_year = first + "|" + last;
        const std::string dates =
            first == last ? month_short_part(first) : month_short_part(first) + "_to_" + month_short_part(last);
        pdf.file_name = names.claim(stem, dates);
        pdf.subtitle = subtitle;
        pdf.messages.reserve(count);
        for (const auto& month : month_keys) {
            auto& records = *months.find(month);
            std::move(records.begin(), records.end(), std::back_inserter(pdf.messages));
        }
        // Orders the joined months by instant; records of the same instant keep the order they
        // were joined in. The monthly PDFs above keep their records as they came.
        std::stable_sort(pdf.messages.begin(), pdf.messages.end(), [](const MessageRecord& a, const MessageRecord& b) {
            return earlier_instant(a.timestamp, b.timestamp);
        });
        plan.pdfs.push_back(std::move(pdf));
    }
    return plan;
}

namespace {

// The handle's contact name, or the handle itself when the map has no entry or only a placeholder
// name; a name stored empty stays empty.
std::string handle_name(const std::string& handle, const PhoneMap& phone_map) {
    const std::string key = contact_key(handle);
    // A handle without a key is not looked up and stands for itself.
    const std::string* name = key.empty() ? nullptr : phone_map.find(key);
    if (!name) return handle;
    if (!name->empty() && name->rfind("(Unknown", 0) == 0) return handle;
    return *name;
}

}  // namespace

// A display name wins. Next, an identifier starting with "chat" is replaced by the participants'
// names, if there are any. Otherwise the identifier itself is looked up as a handle.
std::string iphone_conversation_name(const std::string& display_name,
                                     const std::optional<std::string>& chat_identifier,
                                     const std::vector<std::string>& participants, const PhoneMap& phone_map) {
    if (!display_name.empty()) return display_name;
    const std::string identifier = chat_identifier.value_or("");
    if (identifier.rfind("chat", 0) == 0 && !participants.empty()) {
        constexpr std::size_t kNamed = 4;
        std::string out;
        for (std::size_t i = 0; i < participants.size() && i < kNamed; ++i) {
            if (i) out += ", ";
            out += handle_name(participants[i], phone_map);
        }
        // Six participants give four names followed by " +2".
        if (participants.size() > kNamed) out += " +" + std::to_string(participants.size() - kNamed);
        return out;
    }
    return handle_name(identifier, phone_map);
}

// Keeps letters, numbers, "_", "-" and "+", and turns a space into "_": "Ann, Bob +2" becomes
// "Ann_Bob_+2". The limit counts kept characters, not bytes, so a multi-byte character is never
// cut and dropped ones use up nothing. A name with nothing to keep gives an empty stem.
std::string iphone_file_stem(const std::string& conversation_name) {
    constexpr std::size_t kMaxCodePoints = 50;
    std::string out;
    std::size_t kept = 0;
    const char* s = conversation_name.data();
    const auto length = static_cast<int32_t>(conversation_name.size());
    int32_t i = 0;
    while (i < length && kept < kMaxCodePoints) {
        const int32_t start = i;
        UChar32 c = 0;
        // Moves `i` past the whole character, so the bytes from `start` to `i` are its encoding;
        // `c` is negative for ill-formed bytes.
        U8_NEXT(s, i, length, c);
        if (c < 0) continue;  // a byte that is no character
        if (c == ' ') {
            out += '_';
        } else if (c == '_' || c == '-' || c == '+' || (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0) {
            out.append(s + start, static_cast<std::size_t>(i - start));
        } else {
            continue;  // "," "'" and every other character go
        }
        ++kept;
    }
    return out;
}

std::string iphone_conversation_key(const std::optional<std::string>& chat_identifier,
                                    const std::vector<std::string>& participants) {
    if (participants.size() > 1) {
        // A participant without a key (an empty handle) names nobody and is left out.
        std::vector<std::string> keys;
        keys.reserve(participants.size());
        for (const auto& p : participants) {
            std::string key = contact_key(p);
            if (!key.empty()) keys.push_back(std::move(key));
        }
        // Sorting makes the key independent of the order of the participants: "b", "a" and "a",
        // "b" both give "a|b".
        std::sort(keys.begin(), keys.end());
        std::string out;
        for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? "|" : "") + keys[i];
        return out;
    }
    const std::string identifier = chat_identifier.value_or("");
    // Such an identifier is no handle, so it is the key as it stands.
    if (identifier.rfind("chat", 0) == 0) return identifier;
    return contact_key(identifier);
}

std::vector<PlannedPdf> plan_iphone_conversation(std::vector<MessageRecord> messages, const std::string& stem,
                                                 const std::string& subtitle, UniqueFileNames& names) {
    std::vector<PlannedPdf> out;
    if (messages.empty()) return out;
    // Month keys in order of first appearance, each with its records in read order.
    std::vector<std::string> month_keys;
    // Holds positions instead of records, so that `messages` stays whole until the size decides
    // how it is divided.
    std::map<std::string, std::vector<std::size_t>> by_month;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const std::string key = get_month_year(messages[i].timestamp);
        auto [it, added] = by_month.try_emplace(key);
        if (added) month_keys.push_back(key);
        it->second.push_back(i);
    }
    std::sort(month_keys.begin(), month_keys.end());

    if (messages.size() >= LARGE_CONVERSATION_THRESHOLD) {
        for (const auto& month : month_keys) {
            PlannedPdf pdf;
            pdf.file_name = names.claim(stem, month_file_part(month));
            pdf.month_year = month;
            pdf.subtitle = subtitle;
            const auto& indexes = by_month[month];
            pdf.messages.reserve(indexes.size());
            // Each position belongs to exactly one month, so no record is moved twice.
            for (std::size_t i : indexes) pdf.messages.push_back(std::move(messages[i]));
            out.push_back(std::move(pdf));
        }
        return out;
    }
    const std::string& first = month_keys.front();
    const std::string& last = month_keys.back();
    PlannedPdf pdf;
    pdf.month_year = first + "|" + last;
    pdf.file_name = names.claim(stem, first == last ? month_short_part(first)
                                                    : month_short_part(first) + "_to_" + month_short_part(last));
    pdf.subtitle = subtitle;
    // The whole list goes over in read order; unlike plan_android_export, nothing is sorted by
    // time here.
    pdf.messages = std::move(messages);
    out.push_back(std::move(pdf));
    return out;
}

// Runs from 0 to 90, not 100: 250 of 1000 messages give 22.5. A total of zero returns early to
// avoid dividing by it.
double export_progress(std::int64_t messages_processed, std::int64_t total_messages) {
    if (total_messages <= 0) return 0.0;
    return static_cast<double>(messages_processed) / static_cast<double>(total_messages) * 90.0;
}

}  // namespace dur_id_ave
