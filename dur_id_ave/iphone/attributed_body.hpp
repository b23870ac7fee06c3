// Plain text recovered from a message's serialised attributed string (the `attributedBody`
// column of the messages database), without reading the archive as a whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dur_id_ave/core/records.hpp"

namespace dur_id_ave {

// The message text held in `blob`, or std::nullopt when none can be recovered. Never throws:
// the bytes come from backups made by anyone.
std::optional<std::string> extract_text_from_attributed_body(const Bytes& blob);

// How many bytes `char_count` UTF-8 characters take from `start`, judged by their lead bytes.
// The result may reach past the end of `blob` when its last character is cut short.
std::size_t _utf8_char_count_to_bytes(const Bytes& blob, std::size_t start, std::uint64_t char_count);

// `text` without any U+FFFC (object replacement character) and without white space at either
// end. `text` must be valid UTF-8.
std::string remove_object_replacement_and_strip(std::string_view text);

}  // namespace dur_id_ave
