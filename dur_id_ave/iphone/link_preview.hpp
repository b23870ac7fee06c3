// The link preview of an iPhone message, read from its `payload_data` keyed archive.
#pragma once

#include <optional>

#include "dur_id_ave/core/records.hpp"

namespace dur_id_ave {

// The preview's address, title, summary, site name and the positions of its picture and icon
// among the message's payload attachments (`image_data` and `image_type` are left empty for the
// caller). std::nullopt when the payload is no readable link preview; never throws, and a
// payload that cannot be read is noted in the application log.
std::optional<LinkPreview> parse_rich_link_metadata(const Bytes& payload_data);

}  // namespace dur_id_ave
