// The emoji finder on arbitrary bytes: matches in order, never overlapping, each the text it names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dur_id_ave/render/emoji.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t last_byte = 0;
    std::size_t last_cp = 0;
    for (const auto& m : dur_id_ave::emoji_list(text)) {
        if (m.start >= m.end || m.start < last_cp) std::abort();
        if (m.byte_start >= m.byte_end || m.byte_start < last_byte || m.byte_end > size) std::abort();
        if (text.substr(m.byte_start, m.byte_end - m.byte_start) != m.emoji) std::abort();
        if (dur_id_ave::EmojiHandler::_emoji_to_codepoints(m.emoji).empty()) std::abort();
        last_byte = m.byte_end;
        last_cp = m.end;
    }
    return 0;
}
