#include "pdf_layout/color.hpp"

#include <array>
#include <stdexcept>
#include <utility>

namespace pdf_layout {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

Color hex_color(std::string_view text) {
    if (text.size() == 7 && text[0] == '#') {
        std::array<int, 3> v{};
        for (int i = 0; i < 3; ++i) {
            int hi = hex_digit(text[1 + 2 * i]);
            int lo = hex_digit(text[2 + 2 * i]);
            if (hi < 0 || lo < 0) throw std::invalid_argument("invalid colour: " + std::string(text));
            v[i] = hi * 16 + lo;
        }
        return Color{v[0] / 255.0, v[1] / 255.0, v[2] / 255.0};
    }
    static const std::pair<const char*, const char*> names[] = {
        {"black", "#000000"}, {"white", "#FFFFFF"}, {"red", "#FF0000"},   {"green", "#008000"},
        {"blue", "#0000FF"},  {"gray", "#808080"},  {"grey", "#808080"},  {"yellow", "#FFFF00"},
        {"orange", "#FFA500"}, {"purple", "#800080"}, {"navy", "#000080"}, {"darkblue", "#00008B"},
        {"silver", "#C0C0C0"}, {"maroon", "#800000"}, {"teal", "#008080"}, {"lime", "#00FF00"},
        {"aqua", "#00FFFF"},  {"fuchsia", "#FF00FF"}, {"olive", "#808000"},
    };
    const std::string key = lower(text);
    for (const auto& [name, hex] : names) {
        if (key == name) return hex_color(hex);
    }
    throw std::invalid_argument("invalid colour: " + std::string(text));
}

}  // namespace pdf_layout
