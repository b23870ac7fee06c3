// Contact names and conversation naming.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "dur_id_ave/core/records.hpp"

namespace dur_id_ave {

// Phone-number text -> contact name, matched by normalized number; entry order matters.
using PhoneMap = OrderedMap<std::string, std::string>;

// The process-wide phone map: empty, and the default of get_contact_name.
const PhoneMap& PHONE_MAP();

std::string format_phone_display(std::string_view phone);
std::string get_contact_name(const std::string& address,
                             const std::optional<std::string>& contact_name_attr = std::nullopt,
                             const PhoneMap* phone_map = nullptr);

// The look-up of get_contact_name prepared once, for callers that name many senders with one
// map: the earliest entry of the map still wins among keys of the same number.
class PhoneNameIndex {
public:
    explicit PhoneNameIndex(const PhoneMap& map);
    // The name of the first entry matching `address`, or nullptr.
    const std::string* find(std::string_view address) const;

private:
    std::unordered_map<std::string, std::string> by_key_;  // contact_key -> name
};
std::string get_contact_name(const std::string& address, const std::optional<std::string>& contact_name_attr,
                             const PhoneNameIndex& index);

// Conversation naming. A conversation key is a contact key (a normalized number, the folded text
// of an e-mail address or sender name), several joined by "|" for a group, or "unknown". A part names the map's
// entry whose key has that contact key. Only the map passed in is searched (PHONE_MAP never is).

// The conversation's name for lists and progress lines.
std::string get_conversation_display_name(const std::string& conv_key, const PhoneMap* phone_map = nullptr);

struct ConversationSubtitleOptions {
    // The owner's number, as entered: left out of the participants.
    std::optional<std::string> exclude_phone = std::nullopt;
    // The owner's display text, put first.
    std::optional<std::string> owner_display = std::nullopt;
};
// The participants line under a conversation PDF's title; empty when nobody is left to list.
std::string get_conversation_subtitle(const std::string& conv_key, const PhoneMap* phone_map = nullptr,
                                      const ConversationSubtitleOptions& options = {});

// A file-name stem made of the display name's letters, numbers, "_" and "-"; at most 50 code points.
std::string get_conversation_filename_prefix(const std::string& conv_key, const PhoneMap* phone_map = nullptr);

}  // namespace dur_id_ave
