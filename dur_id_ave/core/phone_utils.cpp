#include "dur_id_ave/core/phone_utils.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstring>

namespace dur_id_ave {

namespace {

// Calls `fn(code_point, bytes)` for every digit character (Numeric_Type Decimal or Digit) of
// `text`, where `bytes` is the character's UTF-8 spelling. Ill-formed bytes are no digit.
template <class Fn>
void for_each_digit(std::string_view text, Fn&& fn) {
    const char* s = text.data();
    const auto length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        if (c < 0) continue;
        if (c < 0x80) {
            if (c >= '0' && c <= '9') fn(c, text.substr(start, 1));
            continue;
        }
        const auto type = u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE);
        if (type == U_NT_DECIMAL || type == U_NT_DIGIT)
            fn(c, text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
}

}  // namespace

std::string normalize_phone(std::string_view phone) {
    std::string digits;
    std::size_t count = 0;
    UChar32 first = 0;
    std::size_t first_bytes = 0;
    for_each_digit(phone, [&](UChar32 c, std::string_view bytes) {
        if (count == 0) {
            first = c;
            first_bytes = bytes.size();
        }
        ++count;
        digits.append(bytes);
    });
    // Only the US country code goes, and only in front of exactly eleven digits.
    if (count == 11 && first == '1') digits.erase(0, first_bytes);
    return digits;
}

namespace {

// Digits and the punctuation phone numbers are written with, and at least one digit: a short
// code such as "72273" or "(123) 45".
bool is_short_number(std::string_view text) {
    bool digit = false;
    const char* s = text.data();
    const auto length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
        if (c < 0x80 && std::strchr(" +-().", static_cast<char>(c)) != nullptr && c != 0) continue;
        const auto type = u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE);
        if (type != U_NT_DECIMAL && type != U_NT_DIGIT) return false;
        digit = true;
    }
    return digit;
}

}  // namespace

std::string contact_key(std::string_view address) {
    const auto first = address.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    address = address.substr(first, address.find_last_not_of(" \t\r\n") - first + 1);
    // A phone number or a short code is its digits; anything else (an e-mail address, a sender
    // name such as "AMAZON" or "Bank24") is its own text, whose few digits would otherwise give
    // unrelated senders one key ("anna1@example.org" and the short code "1").
    if (is_valid_phone_number(std::string(address)) || is_short_number(address)) return normalize_phone(address);
    std::string folded;
    icu::UnicodeString::fromUTF8(icu::StringPiece(address.data(), static_cast<int32_t>(address.size())))
        .foldCase()
        .toUTF8String(folded);
    return folded;
}

bool is_valid_phone_number(const std::optional<std::string>& address) {
    if (!address || address->empty()) return false;
    if (address->find('@') != std::string::npos) return false;
    std::size_t count = 0;
    for_each_digit(*address, [&](UChar32, std::string_view) { ++count; });
    return count >= 7;
}

}  // namespace dur_id_ave
