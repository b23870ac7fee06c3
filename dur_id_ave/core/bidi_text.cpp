#include "dur_id_ave/core/bidi_text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace dur_id_ave {

namespace {

constexpr const char* kFirstStrongIsolate = "\xE2\x81\xA8";  // U+2068
constexpr const char* kLeftToRightIsolate = "\xE2\x81\xA6";  // U+2066
constexpr const char* kPopIsolate = "\xE2\x81\xA9";          // U+2069

bool moves_text(UChar32 c) {
    switch (u_charDirection(c)) {
        case U_RIGHT_TO_LEFT:
        case U_RIGHT_TO_LEFT_ARABIC:
        case U_ARABIC_NUMBER:
        case U_LEFT_TO_RIGHT_EMBEDDING:
        case U_LEFT_TO_RIGHT_OVERRIDE:
        case U_RIGHT_TO_LEFT_EMBEDDING:
        case U_RIGHT_TO_LEFT_OVERRIDE:
        case U_POP_DIRECTIONAL_FORMAT:
        case U_LEFT_TO_RIGHT_ISOLATE:
        case U_RIGHT_TO_LEFT_ISOLATE:
        case U_FIRST_STRONG_ISOLATE:
        case U_POP_DIRECTIONAL_ISOLATE:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string isolate_bidi(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<std::int32_t>(text.size());
    bool needed = false;
    int open = 0;       // isolates opened inside the text and not yet closed
    int unmatched = 0;  // closers inside the text with no opener of their own
    for (std::int32_t i = 0; i < n;) {
        UChar32 c = 0;
        U8_NEXT(s, i, n, c);
        if (c < 0) continue;
        if (moves_text(c)) needed = true;
        const UCharDirection d = u_charDirection(c);
        if (d == U_LEFT_TO_RIGHT_ISOLATE || d == U_RIGHT_TO_LEFT_ISOLATE || d == U_FIRST_STRONG_ISOLATE) {
            ++open;
        } else if (d == U_POP_DIRECTIONAL_ISOLATE) {
            if (open > 0) --open;
            else ++unmatched;
        }
    }
    if (!needed) return std::string(text);
    std::string out = kFirstStrongIsolate;
    for (int k = 0; k < unmatched; ++k) out += kLeftToRightIsolate;
    out += text;
    for (int k = 0; k < open; ++k) out += kPopIsolate;
    out += kPopIsolate;
    return out;
}

}  // namespace dur_id_ave
