// The text helpers of the iPhone readers take whatever bytes a backup's database holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dur_id_ave/iphone/iphone_strings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string cleaned = dur_id_ave::strip_white_space(dur_id_ave::remove_object_replacement(text));
    if (cleaned.size() > text.size()) std::abort();
    const std::size_t count = dur_id_ave::code_point_count(text);
    if (count > text.size()) std::abort();
    // Cutting to every length yields a prefix, and cutting to the full count gives the text back.
    if (dur_id_ave::first_code_points(text, count) != text) std::abort();
    const std::string prefix = dur_id_ave::first_code_points(text, count / 2);
    if (text.compare(0, prefix.size(), prefix) != 0) std::abort();
    if (dur_id_ave::strip_white_space(cleaned) != cleaned) std::abort();
    return 0;
}
