// Text helpers of the iPhone readers. They accept any bytes: text from a backup's databases is
// not guaranteed to be valid UTF-8, and bytes that are not are kept as they are.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dur_id_ave {

// `text` without any U+FFFC (object replacement character).
std::string remove_object_replacement(std::string_view text);
// `text` without white space (Unicode White_Space characters) at either end.
std::string strip_white_space(std::string_view text);
// Number of code points; each byte of an invalid sequence counts as one.
std::size_t code_point_count(std::string_view text);
// The first `count` code points of `text`.
std::string first_code_points(std::string_view text, std::size_t count);

}  // namespace dur_id_ave
