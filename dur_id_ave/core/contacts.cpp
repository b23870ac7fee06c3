/*
 * Turns phone numbers, e-mail addresses and conversation keys into the names and labels shown for
 * them. Everything is matched through contact_key, so differently written forms of one number can
 * meet the same map entry. Message senders are named by get_contact_name, either by scanning the
 * map or through a prepared PhoneNameIndex. Conversations are split into parts by key_parts,
 * looked up by find_entry and joined by join_phrase; the file-name stem is then cut from the
 * finished display name. No state is kept beyond two empty static maps.
 */
#include "dur_id_ave/core/contacts.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <vector>

#include "dur_id_ave/core/bidi_text.hpp"
#include "dur_id_ave/core/phone_utils.hpp"

namespace dur_id_ave {

namespace {

// Rejects the fillers that stand for a missing name, so get_contact_name falls through to the bare
// address. The rfind with position 0 is a prefix test.
bool is_backup_name_usable(const std::optional<std::string>& name) {
    if (!name || name->empty()) return false;
    if (*name == "null" || *name == "Unknown") return false;
    return name->rfind("(Unknown", 0) != 0;
}

}  // namespace

const PhoneMap& PHONE_MAP() {
    static const PhoneMap empty;
    return empty;
}

std::string format_phone_display(std::string_view phone) {
    // Decimal digits only (general category Nd): superscripts and circled digits do not count here.
    std::vector<std::string_view> digits;
    const char* s = phone.data();
    const auto length = static_cast<int32_t>(phone.size());
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        // U8_NEXT moves i past the character and gives a negative c for malformed UTF-8, which
        // must be ruled out before u_charType. The stored view covers all bytes of the digit, so
        // non-ASCII digits keep their own script.
        if (c >= 0 && u_charType(c) == U_DECIMAL_DIGIT_NUMBER)
            digits.push_back(phone.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    std::size_t first = 0;
    // Eleven digits starting with an ASCII 1 lose that country code: "+1 (555) 123-4567" becomes
    // "555-123-4567". Any other count than ten comes back exactly as given, punctuation included.
    if (digits.size() == 11 && digits[0] == "1") first = 1;
    if (digits.size() - first != 10) return std::string(phone);
    std::string out;
    for (std::size_t k = 0; k < 10; ++k) {
        if (k == 3 || k == 6) out += '-';
        out += digits[first + k];
    }
    return out;
}

PhoneNameIndex::PhoneNameIndex(const PhoneMap& map) {
    for (const auto& [key, name] : map) {
        std::string k = contact_key(key);
        // try_emplace leaves an existing key alone, which is what makes the earliest entry win.
        // Names are copied, so the index does not depend on the map afterwards.
        if (!k.empty()) by_key_.try_emplace(std::move(k), name);
    }
}

const std::string* PhoneNameIndex::find(std::string_view address) const {
    // An address without digits (an e-mail handle, a short name) matches only a key spelled the
    // same way; matching it by its empty number would hand it some unrelated contact's name.
    const std::string key = contact_key(address);
    if (key.empty()) return nullptr;
    auto it = by_key_.find(key);
    // The pointer refers into the index and must not outlive it.
    return it == by_key_.end() ? nullptr : &it->second;
}

std::string get_contact_name(const std::string& address, const std::optional<std::string>& contact_name_attr,
                             const PhoneNameIndex& index) {
    // A match wins over the backup's own name whatever its text, even if it is empty or a
    // placeholder.
    if (const std::string* name = index.find(address)) return *name;
    if (is_backup_name_usable(contact_name_attr)) return *contact_name_attr;
    return address;
}

// Gives the same answer as the index overload but computes contact_key for entries until one
// matches, on every call; prefer the index when naming many senders.
std::string get_contact_name(const std::string& address, const std::optional<std::string>& contact_name_attr,
                             const PhoneMap* phone_map) {
    const PhoneMap& map = phone_map ? *phone_map : PHONE_MAP();
    const std::string wanted = contact_key(address);
    if (!wanted.empty()) {
        for (const auto& [key, name] : map) {
            if (contact_key(key) == wanted) return name;
        }
    }
    if (is_backup_name_usable(contact_name_attr)) return *contact_name_attr;
    return address;
}

namespace {

std::vector<std::string> key_parts(const std::string& conv_key) {
    std::vector<std::string> parts;
    if (conv_key.find('|') == std::string::npos) {
        parts.push_back(conv_key);
        return parts;
    }
    std::size_t start = 0;
    for (;;) {
        std::size_t bar = conv_key.find('|', start);
        // Empty parts are kept: "a||b" gives "a", "" and "b".
        parts.push_back(conv_key.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    return parts;
}

// "A", "A and B", "A, B, and C".
std::string join_phrase(const std::vector<std::string>& entries) {
    if (entries.empty()) return {};
    if (entries.size() == 1) return entries[0];
    if (entries.size() == 2) return entries[0] + " and " + entries[1];
    std::string out;
    for (std::size_t i = 0; i + 1 < entries.size(); ++i) out += entries[i] + ", ";
    return out + "and " + entries.back();
}

// Lets "(Unknown: ...)" placeholders through, unlike is_usable_name, because the subtitle prints
// them as they are.
bool is_accepted_name(const std::string& name) { return !name.empty() && name != "null" && name != "Unknown"; }

bool is_usable_name(const std::string& name) { return is_accepted_name(name) && name.rfind("(Unknown", 0) != 0; }

// The first entry of `map` whose contact key equals `part` and whose name passes `accept`. An
// empty part is no address and matches nothing.
template <class Accept>
const std::pair<std::string, std::string>* find_entry(const PhoneMap& map, const std::string& part, Accept accept) {
    // `part` is compared as it stands, so it must already be a contact key. Entries whose name
    // fails `accept` are passed over, so a later entry for the same number can still supply the
    // name. The result points into `map`.
    if (part.empty()) return nullptr;
    for (const auto& entry : map) {
        if (accept(entry.second) && contact_key(entry.first) == part) return &entry;
    }
    return nullptr;
}

// A number as a subtitle shows it; an e-mail address stays as it is, whatever digits it holds.
std::string shown_address(const std::string& address) {
    return address.find('@') == std::string::npos ? format_phone_display(address) : address;
}

const PhoneMap& map_in_use(const PhoneMap* phone_map) {
    static const PhoneMap empty;
    return phone_map ? *phone_map : empty;
}

}  // namespace

std::string get_conversation_display_name(const std::string& conv_key, const PhoneMap* phone_map) {
    const PhoneMap& map = map_in_use(phone_map);
    if (conv_key.find('|') != std::string::npos) {
        std::vector<std::string> names;
        for (const auto& part : key_parts(conv_key)) {
            const auto* entry = find_entry(map, part, is_usable_name);
            // A part without a usable name stands for itself, so a group never loses a member.
            names.push_back(entry ? entry->second : part);
        }
        return join_phrase(names);
    }
    if (const auto* entry = find_entry(map, conv_key, is_usable_name)) return entry->second;
    return conv_key == "unknown" ? "Unknown" : conv_key;
}

std::string get_conversation_subtitle(const std::string& conv_key, const PhoneMap* phone_map,
                                      const ConversationSubtitleOptions& options) {
    const PhoneMap& map = map_in_use(phone_map);
    std::string excluded;
    // If the owner's number normalizes to empty text, nobody is excluded.
    if (options.exclude_phone && !options.exclude_phone->empty()) excluded = normalize_phone(*options.exclude_phone);
    std::vector<std::string> entries;
    if (options.owner_display && !options.owner_display->empty()) entries.push_back(*options.owner_display);
    for (const auto& part : key_parts(conv_key)) {
        if (!excluded.empty() && contact_key(part) == excluded) continue;
        const auto* entry = find_entry(map, part, is_accepted_name);
        if (!entry) {
            entries.push_back(shown_address(part));
        } else if (entry->second.rfind("(Unknown", 0) == 0) {
            entries.push_back(entry->second);  // a placeholder already holds the number
        } else {
            // A name from a backup never reorders the number after it.
            entries.push_back(isolate_bidi(entry->second) + " (" + shown_address(entry->first) + ")");
        }
    }
    return join_phrase(entries);
}

std::string get_conversation_filename_prefix(const std::string& conv_key, const PhoneMap* phone_map) {
    const std::string name = get_conversation_display_name(conv_key, phone_map);
    constexpr std::size_t kMaxCodePoints = 50;
    std::string out;
    std::size_t kept = 0;
    const char* s = name.data();
    const auto length = static_cast<int32_t>(name.size());
    int32_t i = 0;
    while (i < length && kept < kMaxCodePoints) {
        const int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        // Malformed bytes are dropped without counting towards the limit, as are the characters
        // rejected below.
        if (c < 0) continue;
        if (c == ' ') {
            out += '_';
        } else if (c == '_' || c == '-' || (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0) {
            out.append(s + start, static_cast<std::size_t>(i - start));
        } else {
            continue;  // "," and every other character go
        }
        ++kept;
    }
    // "Ann, Bob, and Cy" gives "Ann_Bob_and_Cy". The stem is empty when no character qualifies,
    // and 50 code points can take up to 200 bytes in UTF-8.
    return out;
}

}  // namespace dur_id_ave
