// Tests that picture bytes decode, with the image library, without keeping the picture.
#pragma once

#include <optional>
#include <string>

#include "dur_id_ave/core/records.hpp"

namespace dur_id_ave::xml_detail {

// std::nullopt when the bytes decode as a picture; else why they do not.
std::optional<std::string> check_picture(const Bytes& bytes);

// Whether the image library has a HEIF loader.
bool heif_loader_present();

// Lets tests see how a machine without the HEIF decoder behaves; nullopt restores detection.
void set_heic_support_for_testing(std::optional<bool> value);

}  // namespace dur_id_ave::xml_detail
