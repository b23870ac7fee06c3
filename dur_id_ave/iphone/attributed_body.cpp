#include "dur_id_ave/iphone/attributed_body.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>

#include "dur_id_ave/iphone/plist_util.hpp"

namespace dur_id_ave {
namespace {

// The NSString record of the archive, as the two class-reference spellings write it, up to the
// '+' that opens the string's length.
constexpr std::array<std::array<std::uint8_t, 13>, 2> nsstring_markers = {{
    {0x4E, 0x53, 0x53, 0x74, 0x72, 0x69, 0x6E, 0x67, 0x01, 0x95, 0x84, 0x01, 0x2B},
    {0x4E, 0x53, 0x53, 0x74, 0x72, 0x69, 0x6E, 0x67, 0x01, 0x94, 0x84, 0x01, 0x2B},
}};
constexpr std::array<std::uint8_t, 8> nsstring_letters = {0x4E, 0x53, 0x53, 0x74, 0x72, 0x69, 0x6E, 0x67};
constexpr std::size_t fallback_plus_window = 20;

enum class LengthRead {
    ok,
    // A general form whose length bytes run past the end of the blob.
    general_cut_short,
    // A 0x81 or 0x82 form whose length bytes run past the end: the blob is torn, give up on it.
    give_up,
};

struct LengthForm {
    std::size_t text_start = 0;
    std::uint64_t byte_length = 0;
};

// Reads the length form that opens at `pos` (which lies inside the blob).
//
// 0x81 and 0x82 carry a 16-bit and a 32-bit little-endian byte length with no type byte after
// them: a reading of 0x81 as one length byte and a type byte would cut every text of 256 bytes
// or more short.
LengthRead read_length_form(const Bytes& blob, std::size_t pos, LengthForm& form) {
    const std::size_t size = blob.size();
    const std::size_t after = size - pos - 1;  // bytes after the length byte
    const std::uint8_t length_byte = blob[pos];
    if (length_byte == 0x81) {
        if (after < 2) return LengthRead::give_up;
        form.byte_length = std::uint64_t{blob[pos + 1]} | (std::uint64_t{blob[pos + 2]} << 8);
        form.text_start = pos + 3;
        return LengthRead::ok;
    }
    if (length_byte == 0x82) {
        if (after < 4) return LengthRead::give_up;
        form.byte_length = std::uint64_t{blob[pos + 1]} | (std::uint64_t{blob[pos + 2]} << 8) |
                           (std::uint64_t{blob[pos + 3]} << 16) | (std::uint64_t{blob[pos + 4]} << 24);
        form.text_start = pos + 5;
        return LengthRead::ok;
    }
    if (length_byte & 0x80) {
        const std::size_t extra_bytes = length_byte & 0x7F;
        if (extra_bytes > after) return LengthRead::general_cut_short;
        // Big-endian; a value past 64 bits can never fit in the blob, so it saturates.
        std::uint64_t stored_length = 0;
        for (std::size_t i = 0; i < extra_bytes; ++i) {
            if (stored_length > (std::numeric_limits<std::uint64_t>::max() >> 8)) {
                stored_length = std::numeric_limits<std::uint64_t>::max();
            } else {
                stored_length = (stored_length << 8) | blob[pos + 1 + i];
            }
        }
        std::size_t text_start = pos + 1 + extra_bytes;
        std::optional<std::uint8_t> type_byte;
        if (text_start < size && blob[text_start] <= 1) {
            type_byte = blob[text_start];
            ++text_start;
        }
        form.text_start = text_start;
        form.byte_length = type_byte == std::uint8_t{1} ? _utf8_char_count_to_bytes(blob, text_start, stored_length)
                                                        : stored_length;
        return LengthRead::ok;
    }
    form.byte_length = length_byte;
    form.text_start = pos + 1;
    return LengthRead::ok;
}

bool fits(const Bytes& blob, const LengthForm& form) {
    return form.text_start <= blob.size() && form.byte_length <= blob.size() - form.text_start;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(const std::uint8_t* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size) {
        const std::uint8_t lead = data[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint8_t low = 0x80;
        std::uint8_t high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (size - i < length) return false;
        if (data[i + 1] < low || data[i + 1] > high) return false;
        for (std::size_t k = 2; k < length; ++k) {
            if (data[i + k] < 0x80 || data[i + k] > 0xBF) return false;
        }
        i += length;
    }
    return true;
}

// Decodes one code point at `i`; on a byte that opens no valid sequence, takes that byte alone.
char32_t decode_at(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    const std::uint8_t lead = byte(i);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 0;
    if (length == 0 || text.size() - i < length ||
        !is_valid_utf8(reinterpret_cast<const std::uint8_t*>(text.data()) + i, length)) {
        ++i;
        return 0xFFFD;
    }
    char32_t cp = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
    i += length;
    return cp;
}

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// The cleaned text of the form's bytes; std::nullopt when they are no valid UTF-8 or nothing is
// left after cleaning.
std::optional<std::string> decode_text(const Bytes& blob, const LengthForm& form) {
    const std::uint8_t* start = blob.data() + form.text_start;
    const auto length = static_cast<std::size_t>(form.byte_length);
    if (!is_valid_utf8(start, length)) return std::nullopt;
    std::string text = remove_object_replacement_and_strip(
        std::string_view(reinterpret_cast<const char*>(start), length));
    if (text.empty()) return std::nullopt;
    return text;
}

template <std::size_t N>
std::optional<std::size_t> find_bytes(const Bytes& blob, const std::array<std::uint8_t, N>& needle) {
    const auto it = std::search(blob.begin(), blob.end(), needle.begin(), needle.end());
    if (it == blob.end()) return std::nullopt;
    return static_cast<std::size_t>(it - blob.begin());
}

std::optional<std::string> from_property_list(const Bytes& blob) {
    auto parsed = plist_util::parse(blob.data(), blob.size());
    if (!parsed) return std::nullopt;
    plist_t root = parsed->root.get();
    if (plist_util::is_dict(root)) {
        for (const char* key : {"NSString", "NS.string", "string"}) {
            plist_t value = plist_util::dict_item(root, key);
            // Only a text is message text; a value of another kind under the key gives nothing.
            if (value != nullptr) return plist_util::string_value(value);
        }
        return std::nullopt;
    }
    return plist_util::string_value(root);
}

std::optional<std::string> extract(const Bytes& blob) {
    if (blob.empty()) return std::nullopt;

    for (const auto& marker : nsstring_markers) {
        const auto found = find_bytes(blob, marker);
        if (!found) continue;
        const std::size_t text_start = *found + marker.size();
        if (text_start >= blob.size()) continue;
        LengthForm form;
        const LengthRead read = read_length_form(blob, text_start, form);
        if (read == LengthRead::give_up) return std::nullopt;
        if (read == LengthRead::general_cut_short) continue;
        if (!fits(blob, form)) continue;
        if (auto text = decode_text(blob, form)) return text;
    }

    if (const auto letters = find_bytes(blob, nsstring_letters)) {
        const std::size_t window_start = *letters + nsstring_letters.size();
        const std::size_t window_end = std::min(blob.size(), window_start + fallback_plus_window);
        const auto window_begin = blob.begin() + static_cast<std::ptrdiff_t>(window_start);
        const auto plus = std::find(window_begin, blob.begin() + static_cast<std::ptrdiff_t>(window_end), 0x2B);
        const std::size_t text_start = static_cast<std::size_t>(plus - blob.begin()) + 1;
        if (static_cast<std::size_t>(plus - blob.begin()) < window_end && text_start < blob.size()) {
            LengthForm form;
            const LengthRead read = read_length_form(blob, text_start, form);
            if (read == LengthRead::give_up) return std::nullopt;
            if (read == LengthRead::general_cut_short) form.byte_length = 0;
            if (form.byte_length > 0 && fits(blob, form)) {
                if (auto text = decode_text(blob, form)) return text;
            }
        }
    }

    return from_property_list(blob);
}

}  // namespace

std::size_t _utf8_char_count_to_bytes(const Bytes& blob, std::size_t start, std::uint64_t char_count) {
    if (start >= blob.size()) return 0;
    std::size_t offset = start;
    std::uint64_t counted = 0;
    while (counted < char_count && offset < blob.size()) {
        const std::uint8_t lead = blob[offset];
        offset += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        ++counted;
    }
    return offset - start;
}

std::string remove_object_replacement_and_strip(std::string_view text) {
    static constexpr std::string_view object_replacement = "\xEF\xBF\xBC";
    std::string kept;
    kept.reserve(text.size());
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t at = text.find(object_replacement, from);
        if (at == std::string_view::npos) {
            kept.append(text.substr(from));
            break;
        }
        kept.append(text.substr(from, at - from));
        from = at + object_replacement.size();
    }

    const std::string_view view(kept);
    std::size_t first = view.size();  // start of the first character that is no white space
    std::size_t last = 0;             // end of the last such character
    for (std::size_t i = 0; i < view.size();) {
        const std::size_t at = i;
        if (!is_white_space(decode_at(view, i))) {
            if (first == view.size()) first = at;
            last = i;
        }
    }
    if (first >= last) return std::string();
    return std::string(view.substr(first, last - first));
}

std::optional<std::string> extract_text_from_attributed_body(const Bytes& blob) {
    try {
        return extract(blob);
    } catch (...) {
        // Whatever the blob holds, a message without recoverable text is shown without it.
        return std::nullopt;
    }
}

}  // namespace dur_id_ave
