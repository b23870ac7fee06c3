#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <tuple>
#include <unordered_map>

#include "pdf_layout/elements.hpp"
#include "pdf_layout/errors.hpp"
#include "pdf_layout/fonts.hpp"
#include "pdf_layout/internal.hpp"
#include "pdf_layout/markup.hpp"

namespace pdf_layout {

using detail::InlineImage;
using detail::ParsedMarkup;
using detail::VAlign;

namespace {
struct FastFont;
}

// One character of a paragraph laid out without pango (see make_fast_layout).
struct FastChar {
    int byte = 0;
    int len = 0;
    uint32_t glyph = 0;
    double x = 0;    // from the start of its line
    double adv = 0;
    short font = 0;  // index into ParagraphLayout::fonts
    short color = -1;  // index into ParagraphLayout::colors, -1: the style's colour
    bool image = false;
    bool separator = false;  // forced line break: not drawn
};

struct ParagraphLayout {
    PangoLayout* layout = nullptr;  // null when laid out by the fast path
    double width = -1;
    std::vector<FastChar> chars;
    std::vector<std::shared_ptr<const FastFont>> fonts;  // kept alive past a font registration
    std::vector<Color> colors;
    struct Line {
        int first_char = 0;  // fast path: range of `chars`
        int end_char = 0;
        int start = 0;       // byte index of the line's first character
        double x = 0;        // offset of the line inside the paragraph's width (alignment)
        double width = 0;
        double extra = 0;    // room added above the line for a tall inline image
        double height = 0;   // leading + extra
    };
    std::vector<Line> lines;
    double max_width = 0;
    ~ParagraphLayout() {
        if (layout) g_object_unref(layout);
    }
};

namespace {

constexpr double kFuzz = 1e-6;

// Bottom and top of an inline image relative to the baseline.
std::pair<double, double> image_v_range(const InlineImage& img, double font_size) {
    double bottom = 0;
    switch (img.valign) {
        case VAlign::Baseline: bottom = 0; break;
        case VAlign::Middle: bottom = font_size - (1.2 * font_size + img.height) * 0.5; break;
        case VAlign::Top: bottom = font_size - img.height; break;
        case VAlign::Bottom: bottom = font_size - 1.2 * font_size; break;
    }
    return {bottom, bottom + img.height};
}

guint16 channel(double v) { return static_cast<guint16>(std::lround(std::clamp(v, 0.0, 1.0) * 65535)); }

std::shared_ptr<ParagraphLayout> make_pango_layout(const ParsedMarkup& pm, const ParagraphStyle& st, double width) {
    auto pl = std::make_shared<ParagraphLayout>();
    pl->width = width;
    PangoLayout* layout = pango_layout_new(detail::text_context());
    pl->layout = layout;
    PangoFontDescription* base = detail::font_description(st.font_name, st.font_size);
    pango_layout_set_font_description(layout, base);
    pango_layout_set_width(layout, static_cast<int>(std::floor(std::max(width, 1.0) * PANGO_SCALE)));
    pango_layout_set_wrap(layout, st.wrap_anywhere ? PANGO_WRAP_CHAR : PANGO_WRAP_WORD_CHAR);
    switch (st.alignment) {
        case Alignment::Left: pango_layout_set_alignment(layout, PANGO_ALIGN_LEFT); break;
        case Alignment::Center: pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER); break;
        case Alignment::Right: pango_layout_set_alignment(layout, PANGO_ALIGN_RIGHT); break;
        case Alignment::Justify:
            pango_layout_set_alignment(layout, PANGO_ALIGN_LEFT);
            pango_layout_set_justify(layout, TRUE);
            break;
    }
    {
        PangoAttrList* attrs = pango_attr_list_new();
        for (const auto& r : pm.runs) {
            if (r.bold || r.face || r.size) {
                PangoFontDescription* d = detail::font_description(r.face.value_or(st.font_name),
                                                                   r.size.value_or(st.font_size), r.bold);
                PangoAttribute* a = pango_attr_font_desc_new(d);
                pango_font_description_free(d);
                a->start_index = static_cast<guint>(r.start);
                a->end_index = static_cast<guint>(r.end);
                pango_attr_list_insert(attrs, a);
            }
            if (r.color) {
                PangoAttribute* a = pango_attr_foreground_new(channel(r.color->r), channel(r.color->g), channel(r.color->b));
                a->start_index = static_cast<guint>(r.start);
                a->end_index = static_cast<guint>(r.end);
                pango_attr_list_insert(attrs, a);
            }
        }
        for (const auto& img : pm.images) {
            double size = st.font_size;
            for (const auto& r : pm.runs)
                if (r.start <= img.index && img.index < r.end && r.size) size = *r.size;
            auto [bottom, top] = image_v_range(img, size);
            PangoRectangle rect{0, static_cast<int>(-top * PANGO_SCALE), static_cast<int>(img.width * PANGO_SCALE),
                                static_cast<int>((top - bottom) * PANGO_SCALE)};
            PangoAttribute* a = pango_attr_shape_new(&rect, &rect);
            a->start_index = static_cast<guint>(img.index);
            a->end_index = static_cast<guint>(img.index + 3);
            pango_attr_list_insert(attrs, a);
        }
        detail::set_layout_text(layout, pm.text, attrs);
        pango_attr_list_unref(attrs);
    }
    pango_font_description_free(base);

    PangoLayoutIter* it = pango_layout_get_iter(layout);
    do {
        PangoLayoutLine* line = pango_layout_iter_get_line_readonly(it);
        PangoRectangle logical;
        pango_layout_iter_get_line_extents(it, nullptr, &logical);
        ParagraphLayout::Line li;
        li.start = line->start_index;
        li.x = static_cast<double>(logical.x) / PANGO_SCALE;
        li.width = static_cast<double>(logical.width) / PANGO_SCALE;
        pl->lines.push_back(li);
        pl->max_width = std::max(pl->max_width, li.width);
    } while (pango_layout_iter_next_line(it));
    pango_layout_iter_free(it);

    for (size_t i = 0; i < pl->lines.size(); ++i) {
        const int start = pl->lines[i].start;
        const int end = i + 1 < pl->lines.size() ? pl->lines[i + 1].start : static_cast<int>(pm.text.size());
        double tallest = 0;
        for (const auto& img : pm.images)
            if (img.index >= start && img.index < end) tallest = std::max(tallest, img.height);
        pl->lines[i].extra = std::max(0.0, tallest - st.leading);
        pl->lines[i].height = st.leading + pl->lines[i].extra;
    }
    return pl;
}

// Plain text in the scripts the standard faces cover (Latin, with the usual punctuation) is
// laid out here without pango: with kerning and ligatures off, its glyphs are the fonts'
// nominal glyphs at their advance widths, exactly what pango would shape, and the break
// opportunities come from pango's own analysis. Everything else (other scripts, fallback
// fonts, justified text) goes to pango.
struct FastFont {
    PangoFont* font = nullptr;
    hb_font_t* hb = nullptr;
    cairo_scaled_font_t* scaled = nullptr;
    mutable std::unordered_map<uint32_t, std::pair<uint32_t, int>> glyphs;  // code point -> glyph, advance (pango units)
    ~FastFont() {
        if (font) g_object_unref(font);
    }
    bool lookup(uint32_t cp, uint32_t& glyph, double& adv) const {
        auto it = glyphs.find(cp);
        if (it == glyphs.end()) {
            hb_codepoint_t g = 0;
            int a = 0;
            if (hb_font_get_nominal_glyph(hb, cp, &g)) a = hb_font_get_glyph_h_advance(hb, g);
            else g = 0;
            it = glyphs.emplace(cp, std::make_pair(static_cast<uint32_t>(g), a)).first;
        }
        if (it->second.first == 0) return false;
        glyph = it->second.first;
        adv = static_cast<double>(it->second.second) / PANGO_SCALE;
        return true;
    }
};

std::shared_ptr<const FastFont> fast_font(const std::string& face, double size, bool bold) {
    struct Cache {
        unsigned long generation = ~0UL;
        PangoContext* context = nullptr;
        std::map<std::tuple<std::string, double, bool>, std::shared_ptr<const FastFont>> fonts;
    };
    thread_local Cache cache;
    PangoContext* ctx = detail::text_context();
    const unsigned long gen = detail::font_generation();
    if (cache.generation != gen || cache.context != ctx) {
        cache.fonts.clear();
        cache.generation = gen;
        cache.context = ctx;
    }
    auto key = std::make_tuple(face, size, bold);
    auto it = cache.fonts.find(key);
    if (it != cache.fonts.end()) return it->second;
    auto ff = std::make_shared<FastFont>();
    PangoFontDescription* d = detail::font_description(face, size, bold);
    ff->font = pango_context_load_font(ctx, d);
    pango_font_description_free(d);
    if (ff->font && PANGO_IS_CAIRO_FONT(ff->font)) {
        ff->hb = pango_font_get_hb_font(ff->font);
        ff->scaled = pango_cairo_font_get_scaled_font(PANGO_CAIRO_FONT(ff->font));
    }
    if (!ff->hb || !ff->scaled) ff.reset();
    return cache.fonts.emplace(key, std::move(ff)).first->second;
}

bool simple_code_point(uint32_t c) {
    return (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0x17F && c != 0xAD) || (c >= 0x2010 && c <= 0x2027) ||
           (c >= 0x2030 && c <= 0x205E) || c == 0x20AC || c == 0x2122;
}

std::atomic<bool> quick_layout{true};

std::shared_ptr<ParagraphLayout> make_fast_layout(const ParsedMarkup& pm, const ParagraphStyle& st, double width) {
    if (st.alignment == Alignment::Justify || !quick_layout.load(std::memory_order_relaxed)) return nullptr;
    auto pl = std::make_shared<ParagraphLayout>();
    pl->width = width;
    std::map<std::tuple<std::string, double, bool>, short> font_index;
    auto font_for = [&](const std::string& face, double size, bool bold) -> int {
        auto key = std::make_tuple(face, size, bold);
        if (auto it = font_index.find(key); it != font_index.end()) return it->second;
        auto f = fast_font(face, size, bold);
        if (!f) return -1;
        pl->fonts.push_back(std::move(f));
        return font_index[key] = static_cast<short>(pl->fonts.size() - 1);
    };
    const int base_font = font_for(st.font_name, st.font_size, false);
    if (base_font < 0) return nullptr;

    const std::string& t = pm.text;
    size_t run = 0, img = 0;
    pl->chars.reserve(t.size());
    for (size_t i = 0; i < t.size();) {
        const auto* p = reinterpret_cast<const unsigned char*>(t.data() + i);
        uint32_t cp = p[0];
        int len = 1;
        if (cp >= 0xF0) { cp = ((cp & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F); len = 4; }
        else if (cp >= 0xE0) { cp = ((cp & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F); len = 3; }
        else if (cp >= 0xC0) { cp = ((cp & 0x1F) << 6) | (p[1] & 0x3F); len = 2; }
        const int byte = static_cast<int>(i);
        i += static_cast<size_t>(len);
        while (run < pm.runs.size() && pm.runs[run].end <= byte) ++run;
        const detail::StyledRun* r = run < pm.runs.size() && pm.runs[run].start <= byte ? &pm.runs[run] : nullptr;
        FastChar fc;
        fc.byte = byte;
        fc.len = len;
        if (r && r->color) {
            pl->colors.push_back(*r->color);
            fc.color = static_cast<short>(pl->colors.size() - 1);
            if (pl->colors.size() > 1 && pl->colors[pl->colors.size() - 2] == *r->color) {
                pl->colors.pop_back();
                fc.color = static_cast<short>(pl->colors.size() - 1);
            }
        }
        const int f = r ? font_for(r->face.value_or(st.font_name), r->size.value_or(st.font_size), r->bold) : base_font;
        if (f < 0) return nullptr;
        fc.font = static_cast<short>(f);
        if (cp == 0xFFFC && img < pm.images.size() && pm.images[img].index == byte) {
            fc.image = true;
            fc.adv = static_cast<double>(static_cast<int>(pm.images[img].width * PANGO_SCALE)) / PANGO_SCALE;
            ++img;
        } else if (cp == 0x2028) {
            fc.separator = true;
        } else if (!simple_code_point(cp) || !pl->fonts[static_cast<size_t>(f)]->lookup(cp, fc.glyph, fc.adv)) {
            return nullptr;
        }
        pl->chars.push_back(fc);
    }

    // Greedy line breaking.
    auto& ch = pl->chars;
    const int n = static_cast<int>(ch.size());
    auto code = [&](int k) { return static_cast<unsigned char>(t[static_cast<size_t>(ch[static_cast<size_t>(k)].byte)]); };
    auto is_space = [&](int k) { return ch[static_cast<size_t>(k)].len == 1 && code(k) == ' '; };
    // Break opportunities are pango's own (Unicode line breaking with its tailoring), so
    // lines break exactly where pango would break them.
    // Most texts are words, digits, blanks and the commonest punctuation, in which the rules
    // allow a break only after a run of blanks; those skip pango's analysis.
    auto letter_or_digit = [&](int k) {
        const auto& c = ch[static_cast<size_t>(k)];
        if (c.len == 1) return g_ascii_isalnum(static_cast<char>(code(k))) != 0;
        if (c.len != 2) return false;
        const auto* p = reinterpret_cast<const unsigned char*>(t.data() + c.byte);
        const uint32_t cp = ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
        return cp >= 0xC0 && cp <= 0x24F && cp != 0xD7 && cp != 0xF7;
    };
    auto simple_breaks = [&]() {
        for (int k = 0; k < n; ++k) {
            const auto& c = ch[static_cast<size_t>(k)];
            if (c.image || c.separator) return false;
            if (letter_or_digit(k)) continue;
            if (c.len == 2 && code(k) == 0xC2 && static_cast<unsigned char>(t[static_cast<size_t>(c.byte) + 1]) == 0xA0)
                continue;  // no-break space
            if (c.len != 1) return false;
            const char a = static_cast<char>(code(k));
            const bool next_blank_or_end = k + 1 >= n || is_space(k + 1);
            const bool next_letter = k + 1 < n && letter_or_digit(k + 1) && !g_ascii_isdigit(static_cast<char>(code(k + 1)));
            switch (a) {
                case ' ': case '\'': case '"': continue;
                case '.': case ',': case ':': case ';':
                    if (next_blank_or_end || next_letter) continue;
                    return false;
                case '!': case '?': case ')':
                    if (next_blank_or_end) continue;
                    return false;
                case '(':
                    if ((k == 0 || letter_or_digit(k - 1)) && !next_blank_or_end) continue;
                    return false;
                default: return false;
            }
        }
        return true;
    };
    std::vector<PangoLogAttr> attrs;
    const bool simple = st.wrap_anywhere || simple_breaks();
    if (!simple && n > 0) {
        attrs.resize(static_cast<size_t>(n) + 1);
        pango_default_break(t.data(), static_cast<int>(t.size()), nullptr, attrs.data(), n + 1);
    }
    // Whether a line may end after character k.
    auto break_after = [&](int k) {
        if (k + 1 >= n) return true;
        if (st.wrap_anywhere) return true;
        if (simple) return is_space(k) && !is_space(k + 1);
        return attrs[static_cast<size_t>(k) + 1].is_line_break != 0;
    };
    const double limit = std::max(width, 1.0) + 1e-9;
    int i = 0;
    do {
        ParagraphLayout::Line li;
        li.first_char = i;
        double x = 0, content = 0;
        int last_break = -1;
        int j = i;
        while (j < n) {
            FastChar& c = ch[static_cast<size_t>(j)];
            if (c.separator) {
                c.x = x;
                ++j;
                break;
            }
            if (!is_space(j) && x + c.adv > limit && j > i) {
                if (last_break >= i) j = last_break + 1;
                break;
            }
            c.x = x;
            x += c.adv;
            if (!is_space(j)) content = x;
            if (break_after(j)) last_break = j;
            ++j;
        }
        // The widths of the characters that stay on the line.
        content = 0;
        for (int k = i; k < j; ++k) {
            if (!is_space(k) && !ch[static_cast<size_t>(k)].separator) content = ch[static_cast<size_t>(k)].x + ch[static_cast<size_t>(k)].adv;
        }
        li.end_char = j;
        li.start = i < n ? ch[static_cast<size_t>(i)].byte : static_cast<int>(t.size());
        li.width = content;
        switch (st.alignment) {
            case Alignment::Right: li.x = std::max(width, 0.0) - content; break;
            case Alignment::Center: li.x = (std::max(width, 0.0) - content) / 2; break;
            default: li.x = 0;
        }
        pl->lines.push_back(li);
        pl->max_width = std::max(pl->max_width, content);
        i = j;
    } while (i < n);

    for (auto& li : pl->lines) {
        double tallest = 0;
        for (int k = li.first_char; k < li.end_char; ++k) {
            if (!ch[static_cast<size_t>(k)].image) continue;
            for (const auto& im : pm.images)
                if (im.index == ch[static_cast<size_t>(k)].byte) tallest = std::max(tallest, im.height);
        }
        li.extra = std::max(0.0, tallest - st.leading);
        li.height = st.leading + li.extra;
    }
    return pl;
}

std::shared_ptr<ParagraphLayout> make_layout(const ParsedMarkup& pm, const ParagraphStyle& st, double width) {
    if (auto fast = make_fast_layout(pm, st, width)) return fast;
    return make_pango_layout(pm, st, width);
}

}  // namespace

Paragraph::Paragraph(std::string markup, ParagraphStyle style)
    : parsed_(std::make_shared<ParsedMarkup>(detail::parse_markup(markup))), style_(std::move(style)) {
    if (!is_known_face(style_.font_name)) throw LayoutError("unknown font face: " + style_.font_name);
}

Paragraph::Paragraph(std::shared_ptr<const ParsedMarkup> parsed, ParagraphStyle style, int first_line,
                     int line_limit, double fixed_width)
    : parsed_(std::move(parsed)), style_(std::move(style)), first_line_(first_line), line_limit_(line_limit),
      width_(fixed_width) {}

Paragraph::~Paragraph() = default;

void Paragraph::ensure_layout(double width) {
    if (layout_ && std::fabs(layout_->width - width) < kFuzz) return;
    layout_ = make_layout(*parsed_, style_, width);
}

Size Paragraph::wrap(double avail_width, double /*avail_height*/) {
    ensure_layout(avail_width);
    const int n = static_cast<int>(layout_->lines.size());
    const int last = line_limit_ < 0 ? n : std::min(n, first_line_ + line_limit_);
    double h = 0;
    for (int i = first_line_; i < last; ++i) h += layout_->lines[static_cast<size_t>(i)].height;
    width_ = avail_width;
    height_ = h;
    return {avail_width, h};
}

namespace {

// Draws the characters of one fast-path line: one glyph run per font and colour.
void show_fast_line(cairo_t* cr, const ParagraphLayout& pl, const ParagraphLayout::Line& li, const Color& base,
                    double x, double baseline) {
    cairo_save(cr);
    cairo_translate(cr, x, baseline);
    cairo_scale(cr, 1, -1);
    std::vector<cairo_glyph_t> glyphs;
    int k = li.first_char;
    while (k < li.end_char) {
        const FastChar& first = pl.chars[static_cast<size_t>(k)];
        if (first.image || first.separator) {
            ++k;
            continue;
        }
        int e = k;
        glyphs.clear();
        while (e < li.end_char) {
            const FastChar& c = pl.chars[static_cast<size_t>(e)];
            if (c.image || c.separator || c.font != first.font || c.color != first.color) break;
            glyphs.push_back(cairo_glyph_t{c.glyph, c.x, 0});
            ++e;
        }
        const Color& col = first.color >= 0 ? pl.colors[static_cast<size_t>(first.color)] : base;
        cairo_set_source_rgb(cr, col.r, col.g, col.b);
        cairo_set_scaled_font(cr, pl.fonts[static_cast<size_t>(first.font)]->scaled);
        // Plain glyphs: the fonts' own character maps give the text back (a cluster-mapped
        // glyph run costs the PDF backend several times as much per glyph).
        cairo_show_glyphs(cr, glyphs.data(), static_cast<int>(glyphs.size()));
        k = e;
    }
    cairo_restore(cr);
}

}  // namespace

namespace detail {

void set_quick_layout(bool on) { quick_layout.store(on); }

namespace {
std::shared_ptr<ParagraphLayout> plain_line_layout(const std::string& text, const std::string& face, double size) {
    ParsedMarkup pm;
    pm.text = text;
    ParagraphStyle st;
    st.font_name = face;
    st.font_size = size;
    auto pl = make_fast_layout(pm, st, 1e9);
    if (!pl || pl->lines.size() != 1) return nullptr;
    for (const auto& c : pl->chars)
        if (c.separator || c.image) return nullptr;
    return pl;
}
}  // namespace

bool plain_line_width(const std::string& text, const std::string& face, double size, double& width) {
    auto pl = plain_line_layout(text, face, size);
    if (!pl) return false;
    // Unlike a wrapped line, a single line counts its trailing blanks.
    width = pl->chars.empty() ? 0 : pl->chars.back().x + pl->chars.back().adv;
    return true;
}

bool draw_plain_line(cairo_t* cr, const std::string& text, const std::string& face, double size, double x, double y,
                     double shift, const Color& color) {
    auto pl = plain_line_layout(text, face, size);
    if (!pl) return false;
    const double width = pl->chars.empty() ? 0 : pl->chars.back().x + pl->chars.back().adv;
    show_fast_line(cr, *pl, pl->lines.front(), color, x - width * shift, y);
    return true;
}

}  // namespace detail

void Paragraph::draw(Canvas& canvas) {
    if (!layout_) wrap(width_, 0);
    cairo_t* cr = canvas.cairo();
    const ParagraphLayout& pl = *layout_;
    const auto& lines = pl.lines;
    const int n = static_cast<int>(lines.size());
    const int last = line_limit_ < 0 ? n : std::min(n, first_line_ + line_limit_);
    const Color& c = style_.text_color;
    const std::string& text = parsed_->text;
    double top = height_;
    for (int i = first_line_; i < last; ++i) {
        const auto& li = lines[static_cast<size_t>(i)];
        const double baseline = top - li.extra - style_.font_size;
        PangoLayoutLine* line = nullptr;
        if (pl.layout) {
            cairo_set_source_rgb(cr, c.r, c.g, c.b);
            line = pango_layout_get_line_readonly(pl.layout, i);
            detail::show_line_upright(cr, line, li.x, baseline);
        } else {
            show_fast_line(cr, pl, li, c, li.x, baseline);
        }
        const int end = i + 1 < n ? lines[static_cast<size_t>(i) + 1].start : static_cast<int>(text.size());
        // x of the character at a byte index of this line, from the paragraph's left edge.
        auto x_of = [&](int index) {
            if (line) {
                int x_pango = 0;
                pango_layout_line_index_to_x(line, index, FALSE, &x_pango);
                return li.x + static_cast<double>(x_pango) / PANGO_SCALE;  // relative to the line's start
            }
            for (int k = li.first_char; k < li.end_char; ++k)
                if (pl.chars[static_cast<size_t>(k)].byte == index) return li.x + pl.chars[static_cast<size_t>(k)].x;
            return li.x;
        };
        for (const auto& img : parsed_->images) {
            if (img.index < li.start || img.index >= end) continue;
            double size = style_.font_size;
            for (const auto& r : parsed_->runs)
                if (r.start <= img.index && img.index < r.end && r.size) size = *r.size;
            const double bottom = image_v_range(img, size).first;
            detail::paint_image(cr, canvas.writer(), *img.image, x_of(img.index), baseline + bottom, img.width, img.height);
        }
        for (const auto& link : parsed_->links) {
            if (link.end <= li.start || link.start >= end) continue;
            const int from = std::max(link.start, li.start), to = std::min(link.end, end);
            double x0 = 1e300, x1 = -1e300;
            if (line) {
                int* ranges = nullptr;
                int n_ranges = 0;
                pango_layout_line_get_x_ranges(line, from, to, &ranges, &n_ranges);
                for (int k = 0; k < n_ranges; ++k) {
                    x0 = std::min(x0, static_cast<double>(ranges[2 * k]) / PANGO_SCALE);
                    x1 = std::max(x1, static_cast<double>(ranges[2 * k + 1]) / PANGO_SCALE);
                }
                g_free(ranges);
            } else {
                for (int k = li.first_char; k < li.end_char; ++k) {
                    const FastChar& fc = pl.chars[static_cast<size_t>(k)];
                    if (fc.byte < from || fc.byte >= to || fc.separator) continue;
                    x0 = std::min(x0, li.x + fc.x);
                    x1 = std::max(x1, li.x + fc.x + fc.adv);
                }
            }
            // Ranges that reach a line end run on to the layout's edge: keep to the text.
            x0 = std::max(x0, li.x);
            x1 = std::min(x1, li.x + li.width);
            if (x1 > x0) canvas.link_rect(link.href, x0, top - li.height, x1 - x0, li.height);
        }
        top -= li.height;
    }
}

std::vector<ElementPtr> Paragraph::split(double avail_width, double avail_height) {
    ensure_layout(avail_width);
    const int n = static_cast<int>(layout_->lines.size());
    const int last = line_limit_ < 0 ? n : std::min(n, first_line_ + line_limit_);
    const int count = last - first_line_;
    double h = 0;
    int fit = 0;
    for (int i = first_line_; i < last; ++i) {
        h += layout_->lines[static_cast<size_t>(i)].height;
        if (h > avail_height + kFuzz) break;
        ++fit;
    }
    // Leave no single first line behind at the foot of a page.
    if (fit == 0 || fit >= count || (fit == 1 && count > 2)) return {};
    ParagraphStyle head_style = style_;
    head_style.space_after = 0;
    auto head = std::shared_ptr<Paragraph>(new Paragraph(parsed_, head_style, first_line_, fit, avail_width));
    head->layout_ = layout_;
    // The rest is laid out afresh from where the next line starts, so it can take any width.
    const int from = layout_->lines[static_cast<size_t>(first_line_ + fit)].start;
    auto rest = std::make_shared<ParsedMarkup>(parsed_->tail(from));
    if (line_limit_ >= 0 && last < n) {
        // A head of a head: keep only what this part shows.
        const int to = layout_->lines[static_cast<size_t>(last)].start - from;
        rest->text.resize(static_cast<size_t>(to));
        std::erase_if(rest->images, [&](const InlineImage& i) { return i.index >= to; });
        std::erase_if(rest->runs, [&](const detail::StyledRun& r) { return r.start >= to; });
        std::erase_if(rest->links, [&](const detail::LinkRun& l) { return l.start >= to; });
        for (auto& r : rest->runs) r.end = std::min(r.end, to);
        for (auto& l : rest->links) l.end = std::min(l.end, to);
    }
    ParagraphStyle tail_style = style_;
    tail_style.space_before = 0;
    auto tail = std::shared_ptr<Paragraph>(new Paragraph(rest, tail_style, 0, -1, avail_width));
    return {ElementPtr(head), ElementPtr(tail)};
}

int Paragraph::line_count() const { return layout_ ? static_cast<int>(layout_->lines.size()) - first_line_ : 0; }
double Paragraph::max_line_width() const { return layout_ ? layout_->max_width : 0; }
std::string Paragraph::plain_text() const { return parsed_->text; }

}  // namespace pdf_layout
