#include "dur_id_ave/contacts.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <vector>

#include "dur_id_ave/phone_utils.hpp"

namespace dur_id_ave {

namespace {

bool is_backup_name_usable(const std::optional<std::string>& name) {
    if (!name || name->empty()) return false;
    if (*name == "null" || *name == "Unknown") return false;
    return name->rfind("(Unknown", 0) != 0;
}

std::string fold_case(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .foldCase()
        .toUTF8String(out);
    return out;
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
        if (c >= 0 && u_charType(c) == U_DECIMAL_DIGIT_NUMBER)
            digits.push_back(phone.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    std::size_t first = 0;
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
        std::string number = normalize_phone(key);
        if (!number.empty()) {
            by_number_.try_emplace(std::move(number), name);
        } else if (!key.empty()) {
            by_folded_text_.try_emplace(fold_case(key), name);
        }
    }
}

const std::string* PhoneNameIndex::find(std::string_view address) const {
    // An address without digits (an e-mail handle, a short name) matches only a key spelled the
    // same way; matching it by its empty number would hand it some unrelated contact's name.
    std::string number = normalize_phone(address);
    if (!number.empty()) {
        auto it = by_number_.find(number);
        return it == by_number_.end() ? nullptr : &it->second;
    }
    if (address.empty()) return nullptr;
    auto it = by_folded_text_.find(fold_case(address));
    return it == by_folded_text_.end() ? nullptr : &it->second;
}

std::string get_contact_name(const std::string& address, const std::optional<std::string>& contact_name_attr,
                             const PhoneNameIndex& index) {
    if (const std::string* name = index.find(address)) return *name;
    if (is_backup_name_usable(contact_name_attr)) return *contact_name_attr;
    return address;
}

std::string get_contact_name(const std::string& address, const std::optional<std::string>& contact_name_attr,
                             const PhoneMap* phone_map) {
    const PhoneMap& map = phone_map ? *phone_map : PHONE_MAP();
    std::string number = normalize_phone(address);
    std::string folded;
    if (number.empty() && !address.empty()) folded = fold_case(address);
    for (const auto& [key, name] : map) {
        std::string key_number = normalize_phone(key);
        if (!number.empty()) {
            if (key_number == number) return name;
        } else if (!folded.empty() && key_number.empty() && fold_case(key) == folded) {
            return name;
        }
    }
    if (is_backup_name_usable(contact_name_attr)) return *contact_name_attr;
    return address;
}

}  // namespace dur_id_ave
