/*
 * Edits and measures text by code point while tolerating bytes that are not UTF-8. Each function
 * walks the text with one shared decoder, which reports a code point and how many bytes to
 * advance. A byte that cannot be decoded advances the walk by one, so the loops always end and
 * such bytes are copied or counted like other text.
 */
#include "dur_id_ave/iphone/iphone_strings.hpp"

namespace dur_id_ave {

namespace {

constexpr char32_t kInvalid = 0x110000;  // stands for a byte that starts no valid sequence

// Decodes the sequence at `i` and sets `len` to its byte length (1 for an invalid byte).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    const auto b = static_cast<unsigned char>(s[i]);
    len = 1;
    std::size_t extra = 0;
    if (b < 0x80) return b;
    if ((b >> 5) == 0x06) {
        extra = 1;
    } else if ((b >> 4) == 0x0E) {
        extra = 2;
    } else if ((b >> 3) == 0x1E) {
        extra = 3;
    } else {
        return kInvalid;
    }
    // A sequence cut off by the end of the text is invalid; only its first byte is consumed, and
    // the rest are decoded afresh.
    if (i + extra >= s.size()) return kInvalid;
    // Keeps the payload bits of the lead byte: 5, 4 or 3 of them for 1, 2 or 3 extra bytes.
    // Example: EF BF BC starts as 0xF, becomes 0x3FF, then 0xFFFC.
    char32_t cp = b & (0x3F >> extra);
    for (std::size_t k = 1; k <= extra; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return kInvalid;
        cp = (cp << 6) | (c & 0x3F);
    }
    len = extra + 1;
    return cp;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

std::string remove_object_replacement(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 1;
        if (decode_at(text, i, len) != 0xFFFC) out.append(text.substr(i, len));
        i += len;
    }
    return out;
}

std::string strip_white_space(std::string_view text) {
    // These starting values mean that nothing was found, so blank or empty text gives an empty
    // result. For two spaces, "a b" and one space, begin becomes 2 and end 5; the inner space
    // stays.
    std::size_t begin = text.size(), end = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 1;
        if (!is_white_space(decode_at(text, i, len))) {
            if (begin == text.size()) begin = i;
            end = i + len;
        }
        i += len;
    }
    return begin < end ? std::string(text.substr(begin, end - begin)) : std::string();
}

std::size_t code_point_count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++n) {
        std::size_t len = 1;
        decode_at(text, i, len);
        i += len;
    }
    return n;
}

std::string first_code_points(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < text.size(); ++n) {
        std::size_t len = 1;
        decode_at(text, i, len);
        i += len;
    }
    // The cut falls on a sequence boundary, so no decoded character is split. A count beyond the
    // end gives the whole text.
    return std::string(text.substr(0, i));
}

}  // namespace dur_id_ave
