// Build-time generator for the emoji finder's table and the bundled emoji images.
//
//   emoji_gen table  <emoji-test.txt> <out.cpp>
//       writes the code-point sequences of every listed emoji (all qualification levels) as a
//       C++ source for the conversion library.
//   emoji_gen images <emoji-test.txt> <NotoColorEmoji.ttf> <out-folder> <stamp-file>
//       renders each distinct sequence with the colour font into a 72-pixel PNG named
//       "emoji_u<code points>.png" in <out-folder>, then touches <stamp-file>.
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
    std::u32string sequence;
    int rank;  // 0 fully-qualified, 1 component, 2 minimally-qualified, 3 unqualified
};

std::vector<Entry> read_emoji_test(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<Entry> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        auto semi = line.find(';');
        if (semi == std::string::npos) continue;
        std::istringstream points(line.substr(0, semi));
        std::u32string seq;
        std::string hex;
        while (points >> hex) seq.push_back(static_cast<char32_t>(std::stoul(hex, nullptr, 16)));
        std::string rest = line.substr(semi + 1);
        rest = rest.substr(0, rest.find('#'));
        int rank = -1;
        if (rest.find("fully-qualified") != std::string::npos) rank = 0;
        else if (rest.find("component") != std::string::npos) rank = 1;
        else if (rest.find("minimally-qualified") != std::string::npos) rank = 2;
        else if (rest.find("unqualified") != std::string::npos) rank = 3;
        if (seq.empty() || rank < 0) continue;
        // Plain digits, "#" and "*" are text, never emoji on their own.
        bool all_ascii = std::all_of(seq.begin(), seq.end(), [](char32_t c) { return c < 0x80; });
        if (all_ascii) continue;
        out.push_back({seq, rank});
    }
    if (out.empty()) throw std::runtime_error("no emoji in " + path);
    return out;
}

std::string codepoint_text(const std::u32string& seq) {
    std::string out;
    char buf[16];
    for (char32_t c : seq) {
        if (c == 0xFE0F) continue;
        std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(c));
        if (!out.empty()) out += '_';
        out += buf;
    }
    return out;
}

std::string utf8(const std::u32string& s) {
    std::string out;
    for (char32_t c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

int write_table(const std::string& test_file, const std::string& out_file) {
    std::set<std::u32string> unique;
    for (const auto& e : read_emoji_test(test_file)) unique.insert(e.sequence);
    std::ostringstream os;
    os << "// Generated from " << test_file << " at build time; do not edit.\n"
       << "#include <cstddef>\n\nnamespace dur_id_ave::emoji_data {\n\n"
       << "// Every sequence, each ended by a 0.\nextern const char32_t kSequences[];\n"
       << "const char32_t kSequences[] = {\n";
    for (const auto& seq : unique) {
        os << "   ";
        for (char32_t c : seq) os << " 0x" << std::hex << static_cast<unsigned>(c) << std::dec << ",";
        os << " 0,\n";
    }
    os << "};\nextern const std::size_t kSequenceCount;\nconst std::size_t kSequenceCount = " << unique.size()
       << ";\n\n}  // namespace dur_id_ave::emoji_data\n";
    std::string tmp = out_file + ".tmp";
    {
        std::ofstream out(tmp);
        out << os.str();
        if (!out) throw std::runtime_error("cannot write " + out_file);
    }
    fs::rename(tmp, out_file);
    return 0;
}

// Counts the drawn glyphs of a layout; negative when any glyph is missing from the font.
int drawn_glyphs(PangoLayout* layout) {
    int count = 0;
    PangoLayoutIter* iter = pango_layout_get_iter(layout);
    do {
        PangoLayoutRun* run = pango_layout_iter_get_run_readonly(iter);
        if (!run) continue;
        for (int i = 0; i < run->glyphs->num_glyphs; ++i) {
            PangoGlyph g = run->glyphs->glyphs[i].glyph;
            if (g == PANGO_GLYPH_EMPTY) continue;
            if (g & PANGO_GLYPH_UNKNOWN_FLAG) {
                count = -1000;
                continue;
            }
            ++count;
        }
    } while (pango_layout_iter_next_run(iter));
    pango_layout_iter_free(iter);
    return count;
}

int write_images(const std::string& test_file, const std::string& font_file, const std::string& out_dir,
                 const std::string& stamp) {
    auto start = std::chrono::steady_clock::now();
    // One sequence per file name: the best-qualified form of each.
    std::map<std::string, Entry> by_name;
    for (const auto& e : read_emoji_test(test_file)) {
        std::string name = codepoint_text(e.sequence);
        auto it = by_name.find(name);
        if (it == by_name.end() || e.rank < it->second.rank) by_name[name] = e;
    }

    // The font is the only one the renderer can see, so nothing falls back to another font.
    FcConfig* config = FcConfigCreate();
    if (!FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(font_file.c_str()))) {
        throw std::runtime_error("cannot load " + font_file);
    }
    PangoFontMap* fontmap = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(fontmap), config);
    FcConfigDestroy(config);
    PangoContext* context = pango_font_map_create_context(fontmap);
    PangoFontDescription* desc = pango_font_description_from_string("Noto Color Emoji");
    pango_font_description_set_absolute_size(desc, 109 * PANGO_SCALE);  // the font's bitmap size

    const int canvas = 256;
    const int target = 72;
    fs::create_directories(out_dir);
    int written = 0;
    std::vector<std::string> skipped;
    for (const auto& [name, entry] : by_name) {
        cairo_surface_t* big = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, canvas, canvas);
        cairo_t* cr = cairo_create(big);
        pango_cairo_update_context(cr, context);
        PangoLayout* layout = pango_layout_new(context);
        pango_layout_set_font_description(layout, desc);
        std::string text = utf8(entry.sequence);
        pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
        PangoRectangle ink, logical;
        pango_layout_get_pixel_extents(layout, &ink, &logical);
        bool ok = drawn_glyphs(layout) == 1 && ink.width > 0 && ink.height > 0 && ink.width <= canvas &&
                  ink.height <= canvas;
        if (ok) {
            cairo_move_to(cr, -ink.x, -ink.y);
            pango_cairo_show_layout(cr, layout);
            cairo_surface_flush(big);

            cairo_surface_t* small = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, target, target);
            cairo_t* sc = cairo_create(small);
            double scale = std::min(static_cast<double>(target) / ink.width, static_cast<double>(target) / ink.height);
            cairo_translate(sc, (target - ink.width * scale) / 2.0, (target - ink.height * scale) / 2.0);
            cairo_scale(sc, scale, scale);
            cairo_set_source_surface(sc, big, 0, 0);
            cairo_pattern_set_filter(cairo_get_source(sc), CAIRO_FILTER_GOOD);
            cairo_rectangle(sc, 0, 0, ink.width, ink.height);
            cairo_fill(sc);
            cairo_destroy(sc);
            fs::path file = fs::path(out_dir) / ("emoji_u" + name + ".png");
            if (cairo_surface_write_to_png(small, file.c_str()) != CAIRO_STATUS_SUCCESS) {
                throw std::runtime_error("cannot write " + file.string());
            }
            cairo_surface_destroy(small);
            ++written;
        } else {
            skipped.push_back(name);
        }
        g_object_unref(layout);
        cairo_destroy(cr);
        cairo_surface_destroy(big);
    }
    pango_font_description_free(desc);
    g_object_unref(context);
    g_object_unref(fontmap);

    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::cout << "emoji images: " << written << " written, " << skipped.size()
              << " not in the font, " << ms << " ms\n";
    for (const auto& s : skipped) std::cout << "  not in the font: " << s << "\n";
    std::ofstream(stamp) << written << " images\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "table" && argc == 4) return write_table(argv[2], argv[3]);
        if (mode == "images" && argc == 6) return write_images(argv[2], argv[3], argv[4], argv[5]);
        std::cerr << "usage: emoji_gen table <emoji-test.txt> <out.cpp>\n"
                     "       emoji_gen images <emoji-test.txt> <font.ttf> <out-folder> <stamp>\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "emoji_gen: " << e.what() << "\n";
        return 1;
    }
}
