#pragma once

#include <string>
#include <string_view>

namespace pdf_layout {

// An opaque RGB colour, each channel 0..1.
struct Color {
    double r = 0, g = 0, b = 0;
    bool operator==(const Color&) const = default;
};

// "#RRGGBB" (letter case ignored), or one of the CSS colour names the markup allows
// ("black", "white", "red", "green", "blue", "gray"/"grey", ...).
// Throws std::invalid_argument on anything else.
Color hex_color(std::string_view text);

}  // namespace pdf_layout
