// Draws the window icon (a white speech bubble with lines of text on the program's blue) and writes
// it as an .ico file holding 16, 32, 48 and 256 pixel pictures, each stored as PNG.
#include <cairo.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
    auto* out = static_cast<std::vector<unsigned char>*>(closure);
    out->insert(out->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
}

void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

// The icon at `size` pixels, drawn on a 256-unit square.
std::vector<unsigned char> icon_png(int size) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, size / 256.0, size / 256.0);

    rounded_rect(cr, 8, 8, 240, 240, 48);
    cairo_set_source_rgb(cr, 0x00 / 255.0, 0x78 / 255.0, 0xD4 / 255.0);
    cairo_fill(cr);

    // The bubble, its tail at the lower left (filled apart: overlapping parts of one path drawn
    // the other way round would cancel out).
    cairo_set_source_rgb(cr, 1, 1, 1);
    rounded_rect(cr, 40, 48, 176, 128, 32);
    cairo_fill(cr);
    cairo_move_to(cr, 64, 160);
    cairo_line_to(cr, 52, 212);
    cairo_line_to(cr, 108, 168);
    cairo_close_path(cr);
    cairo_fill(cr);

    // Three lines of text.
    cairo_set_source_rgb(cr, 0x00 / 255.0, 0x78 / 255.0, 0xD4 / 255.0);
    const double widths[] = {128, 112, 72};
    for (int i = 0; i < 3; ++i) {
        rounded_rect(cr, 64, 76 + i * 28, widths[i], 14, 7);
        cairo_fill(cr);
    }

    cairo_destroy(cr);
    std::vector<unsigned char> png;
    const cairo_status_t status = cairo_surface_write_to_png_stream(surface, append_bytes, &png);
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) throw std::runtime_error("cannot make a PNG picture");
    return png;
}

void put16(std::vector<unsigned char>& out, unsigned value) {
    out.push_back(static_cast<unsigned char>(value & 0xFF));
    out.push_back(static_cast<unsigned char>((value >> 8) & 0xFF));
}

void put32(std::vector<unsigned char>& out, std::uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: icon_gen <out.ico>\n";
        return 2;
    }
    try {
        const int sizes[] = {16, 32, 48, 256};
        std::vector<std::vector<unsigned char>> pictures;
        for (int size : sizes) pictures.push_back(icon_png(size));

        // The directory: a header, then one entry per picture, then the pictures.
        std::vector<unsigned char> ico;
        put16(ico, 0);  // reserved
        put16(ico, 1);  // an icon
        put16(ico, static_cast<unsigned>(pictures.size()));
        std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * pictures.size());
        for (std::size_t i = 0; i < pictures.size(); ++i) {
            const unsigned side = sizes[i] >= 256 ? 0 : static_cast<unsigned>(sizes[i]);  // 0 stands for 256
            ico.push_back(static_cast<unsigned char>(side));
            ico.push_back(static_cast<unsigned char>(side));
            ico.push_back(0);  // no palette
            ico.push_back(0);  // reserved
            put16(ico, 1);     // colour planes
            put16(ico, 32);    // bits per pixel
            put32(ico, static_cast<std::uint32_t>(pictures[i].size()));
            put32(ico, offset);
            offset += static_cast<std::uint32_t>(pictures[i].size());
        }
        for (const auto& picture : pictures) ico.insert(ico.end(), picture.begin(), picture.end());

        std::ofstream out(argv[1], std::ios::binary);
        out.write(reinterpret_cast<const char*>(ico.data()), static_cast<std::streamsize>(ico.size()));
        if (!out.flush()) throw std::runtime_error(std::string("cannot write ") + argv[1]);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "icon_gen: " << e.what() << "\n";
        return 1;
    }
}
