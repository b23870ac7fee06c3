// Attributed bodies come from backups made by anyone: any bytes must give a text or nothing.
#include <cstddef>
#include <cstdint>

#include "dur_id_ave/iphone/attributed_body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const dur_id_ave::Bytes blob(data, data + size);
    const auto text = dur_id_ave::extract_text_from_attributed_body(blob);
    if (text) {
        // Walk the text so that the sanitizers see every byte of it.
        volatile std::size_t sum = 0;
        for (char c : *text) sum = sum + static_cast<unsigned char>(c);
    }
    if (size > 0) (void)dur_id_ave::_utf8_char_count_to_bytes(blob, data[0], size);
    return 0;
}
