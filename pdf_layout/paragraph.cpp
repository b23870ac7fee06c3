#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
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

// One character of a paragraph laid out without pango (see make_fast_layout). Characters are
// not kept with the layout (a long message would need tens of bytes for each of its
// characters); a line's characters are decoded again from the text when it is drawn.
struct FastChar {
    int byte = 0;
    int len = 0;
    uint32_t glyph = 0;
    double x = 0;    // from the start of its line
    double adv = 0;
    short font = 0;  // index into ParagraphLayout::fonts
    const Color* color = nullptr;  // null: the style's colour
    bool image = false;
    bool separator = false;  // forced line break: not drawn
};

struct ParagraphLayout {
    PangoLayout* layout = nullptr;  // null when laid out by the fast path
    double width = -1;
    std::vector<std::shared_ptr<const FastFont>> fonts;  // kept alive past a font registration
    std::map<std::tuple<std::string, double, bool>, short> font_index;
    struct Line {
        int first_char = 0;  // fast path: character indices of the line
        int end_char = 0;
        int start = 0;       // byte index of the line's first character
        double x = 0;        // offset of the line inside the paragraph's width (alignment)
        double width = 0;
        double extra = 0;    // room added above the line for a tall inline image
        double height = 0;   // leading + extra
    };
    std::vector<Line> lines;
    std::vector<double> tops;  // tops[i]: the heights of lines 0 .. i-1 added up
    double max_width = 0;
    // The height of lines [from, to).
    double height_of(int from, int to) const {
        return tops[static_cast<size_t>(to)] - tops[static_cast<size_t>(from)];
    }
    void sum_heights() {
        tops.assign(lines.size() + 1, 0.0);
        double h = 0;
        for (size_t i = 0; i < lines.size(); ++i) {
            h += lines[i].height;
            tops[i + 1] = h;
        }
    }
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
    // Without a direction of its own the paragraph keeps the context's, left to right: pango then
    // does not mirror its alignment for a right-to-left first letter, and the order of the line
    // passes over isolated text (a name) to the program's own words.
    if (!st.auto_direction) pango_layout_set_auto_dir(layout, FALSE);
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
        // Without the breaks taken away below, for a text that cannot be laid out without them.
        PangoAttrList* all_breaks = nullptr;
        if (!st.break_after.empty()) {
            // Pango cannot be given extra break opportunities, so breaks are taken away instead:
            // inside each stretch between blanks and the characters that end a stretch, a line
            // may not break. A name longer than the line then breaks after one of those
            // characters, where the fast path breaks it too, not inside a word.
            all_breaks = pango_attr_list_copy(attrs);
            const std::string& t = pm.text;
            std::size_t from = 0;
            const auto allow_none = [&](std::size_t end) {
                if (end > from + 1) {
                    PangoAttribute* a = pango_attr_allow_breaks_new(FALSE);
                    a->start_index = static_cast<guint>(from);
                    a->end_index = static_cast<guint>(end);
                    pango_attr_list_insert(attrs, a);
                }
                from = end;
            };
            for (std::size_t k = 0; k < t.size(); ++k) {
                if (t[k] == ' ' || t[k] == '\n') {
                    allow_none(k);
                    from = k + 1;
                } else if (st.break_after.find(t[k]) != std::string::npos) {
                    allow_none(k + 1);
                }
            }
            allow_none(t.size());
        }
        detail::set_layout_text(layout, pm.text, attrs);
        if (all_breaks) {
            // A stretch wider than the line (a long name without separators, a text in a script
            // without blanks) breaks where pango breaks it rather than run past the margin.
            PangoRectangle logical;
            pango_layout_get_extents(layout, nullptr, &logical);
            if (logical.x + logical.width > pango_layout_get_width(layout))
                detail::set_layout_text(layout, pm.text, all_breaks);
            pango_attr_list_unref(all_breaks);
        }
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
    pl->sum_heights();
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
    // The same font for drawing in the page's y-up coordinates: its matrix turns the glyphs
    // upright, so that a line is drawn without a change of cairo's transformation.
    cairo_scaled_font_t* upright = nullptr;
    mutable std::unordered_map<uint32_t, std::pair<uint32_t, int>> glyphs;  // code point -> glyph, advance (pango units)
    ~FastFont() {
        if (upright) cairo_scaled_font_destroy(upright);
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
    if (ff->scaled) {
        // Glyphs drawn through the page's flip come out as pango's font draws them unflipped.
        cairo_matrix_t font_matrix, ctm, flip, turned, upright;
        cairo_scaled_font_get_font_matrix(ff->scaled, &font_matrix);
        cairo_scaled_font_get_ctm(ff->scaled, &ctm);
        cairo_matrix_init_scale(&flip, 1, -1);
        cairo_matrix_multiply(&turned, &font_matrix, &ctm);
        cairo_matrix_multiply(&upright, &turned, &flip);
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_scaled_font_get_font_options(ff->scaled, options);
        ff->upright = cairo_scaled_font_create(cairo_scaled_font_get_font_face(ff->scaled), &upright, &flip, options);
        cairo_font_options_destroy(options);
        if (cairo_scaled_font_status(ff->upright) != CAIRO_STATUS_SUCCESS) {
            cairo_scaled_font_destroy(ff->upright);
            ff->upright = nullptr;
        }
    }
    if (!ff->hb || !ff->scaled || !ff->upright) ff.reset();
    return cache.fonts.emplace(key, std::move(ff)).first->second;
}

bool simple_code_point(uint32_t c) {
    return (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0x17F && c != 0xAD) || (c >= 0x2010 && c <= 0x2027) ||
           (c >= 0x2030 && c <= 0x205E) || c == 0x20AC || c == 0x2122;
}

std::atomic<bool> quick_layout{true};

uint32_t code_point_at(const std::string& t, int byte, int& len) {
    const auto* p = reinterpret_cast<const unsigned char*>(t.data() + byte);
    uint32_t cp = p[0];
    len = 1;
    if (cp >= 0xF0) { cp = ((cp & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F); len = 4; }
    else if (cp >= 0xE0) { cp = ((cp & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F); len = 3; }
    else if (cp >= 0xC0) { cp = ((cp & 0x1F) << 6) | (p[1] & 0x3F); len = 2; }
    return cp;
}

// Reads the characters of a fast-path paragraph one by one from a byte offset on, with their
// glyphs, advances, fonts and colours (x is left to the caller).
class CharReader {
public:
    CharReader(const ParsedMarkup& pm, const ParagraphStyle& st, ParagraphLayout& pl, int from)
        : pm_(pm), st_(st), pl_(pl), at_(static_cast<size_t>(from)) {
        base_font_ = font_for(st.font_name, st.font_size, false);
        run_ = static_cast<size_t>(std::partition_point(pm.runs.begin(), pm.runs.end(),
                                                        [&](const detail::StyledRun& r) { return r.end <= from; }) -
                                   pm.runs.begin());
        img_ = static_cast<size_t>(std::partition_point(pm.images.begin(), pm.images.end(),
                                                        [&](const InlineImage& i) { return i.index < from; }) -
                                   pm.images.begin());
    }
    // False at the end of the text, or (with usable() false) at a character pango must lay out.
    bool next(FastChar& fc) {
        const std::string& t = pm_.text;
        if (base_font_ < 0 || at_ >= t.size()) {
            if (base_font_ < 0) usable_ = false;
            return false;
        }
        const int byte = static_cast<int>(at_);
        int len = 1;
        const uint32_t cp = code_point_at(t, byte, len);
        at_ += static_cast<size_t>(len);
        while (run_ < pm_.runs.size() && pm_.runs[run_].end <= byte) ++run_;
        const detail::StyledRun* r = run_ < pm_.runs.size() && pm_.runs[run_].start <= byte ? &pm_.runs[run_] : nullptr;
        fc = FastChar{};
        fc.byte = byte;
        fc.len = len;
        if (r && r->color) fc.color = &*r->color;
        const int f = r ? font_for(r->face.value_or(st_.font_name), r->size.value_or(st_.font_size), r->bold) : base_font_;
        if (f < 0) return fail();
        fc.font = static_cast<short>(f);
        if (cp == 0xFFFC && img_ < pm_.images.size() && pm_.images[img_].index == byte) {
            fc.image = true;
            fc.adv = static_cast<double>(static_cast<int>(pm_.images[img_].width * PANGO_SCALE)) / PANGO_SCALE;
            ++img_;
        } else if (cp == 0x2028) {
            fc.separator = true;
        } else if (!simple_code_point(cp) || !pl_.fonts[static_cast<size_t>(f)]->lookup(cp, fc.glyph, fc.adv)) {
            return fail();
        }
        return true;
    }
    bool usable() const { return usable_; }

private:
    bool fail() {
        usable_ = false;
        return false;
    }
    int font_for(const std::string& face, double size, bool bold) {
        auto key = std::make_tuple(face, size, bold);
        if (auto it = pl_.font_index.find(key); it != pl_.font_index.end()) return it->second;
        auto f = fast_font(face, size, bold);
        if (!f) return -1;
        pl_.fonts.push_back(std::move(f));
        return pl_.font_index[key] = static_cast<short>(pl_.fonts.size() - 1);
    }

    const ParsedMarkup& pm_;
    const ParagraphStyle& st_;
    ParagraphLayout& pl_;
    size_t at_;
    size_t run_ = 0;
    size_t img_ = 0;
    int base_font_ = -1;
    bool usable_ = true;
};

// The characters of one fast-path line, each with its x from the line's start.
void fast_line_chars(const ParsedMarkup& pm, const ParagraphStyle& st, ParagraphLayout& pl,
                     const ParagraphLayout::Line& li, std::vector<FastChar>& out) {
    out.clear();
    CharReader reader(pm, st, pl, li.start);
    double x = 0;
    FastChar fc;
    for (int k = li.first_char; k < li.end_char && reader.next(fc); ++k) {
        fc.x = x;
        x += fc.adv;
        out.push_back(fc);
    }
}

std::shared_ptr<ParagraphLayout> make_fast_layout(const ParsedMarkup& pm, const ParagraphStyle& st, double width) {
    if (st.alignment == Alignment::Justify || !quick_layout.load(std::memory_order_relaxed)) return nullptr;
    auto pl = std::make_shared<ParagraphLayout>();
    pl->width = width;
    const std::string& t = pm.text;

    auto is_space = [&](const FastChar& c) { return c.len == 1 && t[static_cast<size_t>(c.byte)] == ' '; };
    auto first_byte = [&](const FastChar& c) { return static_cast<unsigned char>(t[static_cast<size_t>(c.byte)]); };
    auto letter_or_digit = [&](const FastChar& c) {
        if (c.len == 1) return g_ascii_isalnum(static_cast<char>(first_byte(c))) != 0;
        if (c.len != 2) return false;
        int len = 0;
        const uint32_t cp = code_point_at(t, c.byte, len);
        return cp >= 0xC0 && cp <= 0x24F && cp != 0xD7 && cp != 0xF7;
    };
    // Break opportunities are pango's own (Unicode line breaking with its tailoring), so
    // lines break exactly where pango would break them.
    // Most texts are words, digits, blanks and the commonest punctuation, in which the rules
    // allow a break only after a run of blanks; those skip pango's analysis.
    auto simple_char = [&](const FastChar* prev, const FastChar& c, const FastChar* next) {
        if (c.image || c.separator) return false;
        if (letter_or_digit(c)) return true;
        if (c.len == 2 && first_byte(c) == 0xC2 && static_cast<unsigned char>(t[static_cast<size_t>(c.byte) + 1]) == 0xA0)
            return true;  // no-break space
        if (c.len != 1) return false;
        const char a = static_cast<char>(first_byte(c));
        const bool next_blank_or_end = next == nullptr || is_space(*next);
        const bool next_letter = next != nullptr && letter_or_digit(*next) && !g_ascii_isdigit(static_cast<char>(first_byte(*next)));
        switch (a) {
            case ' ': case '\'': case '"': return true;
            case '.': case ',': case ':': case ';': return next_blank_or_end || next_letter;
            case '!': case '?': case ')': return next_blank_or_end;
            case '(': return (prev == nullptr || letter_or_digit(*prev)) && !next_blank_or_end;
            default: return false;
        }
    };

    // First pass: whether the fast path can lay the text out at all, how many characters it
    // has and whether its breaks are the simple ones.
    int n = 0;
    bool simple = true;
    {
        CharReader reader(pm, st, *pl, 0);
        FastChar window[2];  // the previous and the current character; fc is the next
        bool have_prev = false, have_cur = false;
        FastChar fc;
        while (reader.next(fc)) {
            ++n;
            if (have_cur && simple && !st.wrap_anywhere)
                simple = simple_char(have_prev ? &window[0] : nullptr, window[1], &fc);
            window[0] = window[1];
            have_prev = have_cur;
            window[1] = fc;
            have_cur = true;
        }
        if (!reader.usable()) return nullptr;
        if (have_cur && simple && !st.wrap_anywhere) simple = simple_char(have_prev ? &window[0] : nullptr, window[1], nullptr);
    }
    simple = simple || st.wrap_anywhere;
    std::vector<PangoLogAttr> attrs;
    if (!simple && n > 0) {
        attrs.resize(static_cast<size_t>(n) + 1);
        pango_default_break(t.data(), static_cast<int>(t.size()), nullptr, attrs.data(), n + 1);
    }

    // Greedy line breaking over a window of decoded characters (from the current line's start).
    CharReader reader(pm, st, *pl, 0);
    std::deque<FastChar> win;
    int base = 0;  // character index of win.front()
    auto ch = [&](int k) -> FastChar& {
        while (k - base >= static_cast<int>(win.size())) {
            FastChar fc;
            reader.next(fc);  // cannot fail: the first pass read every character
            win.push_back(fc);
        }
        return win[static_cast<size_t>(k - base)];
    };
    // Whether a line may end after character k.
    auto break_after = [&](int k) {
        if (k + 1 >= n) return true;
        if (st.wrap_anywhere) return true;
        if (!st.break_after.empty() && ch(k).len == 1 &&
            st.break_after.find(t[static_cast<size_t>(ch(k).byte)]) != std::string::npos && !is_space(ch(k + 1)))
            return true;
        if (simple) return is_space(ch(k)) && !is_space(ch(k + 1));
        return attrs[static_cast<size_t>(k) + 1].is_line_break != 0;
    };
    const double limit = std::max(width, 1.0) + 1e-9;
    int i = 0;
    do {
        while (base < i) {
            win.pop_front();
            ++base;
        }
        ParagraphLayout::Line li;
        li.first_char = i;
        double x = 0;
        int last_break = -1;
        int j = i;
        while (j < n) {
            FastChar& c = ch(j);
            if (c.separator) {
                c.x = x;
                ++j;
                break;
            }
            if (!is_space(c) && x + c.adv > limit && j > i) {
                if (last_break >= i) j = last_break + 1;
                break;
            }
            c.x = x;
            x += c.adv;
            if (break_after(j)) last_break = j;
            ++j;
        }
        // The widths of the characters that stay on the line, and its tallest picture.
        double content = 0, tallest = 0;
        for (int k = i; k < j; ++k) {
            const FastChar& c = ch(k);
            if (!is_space(c) && !c.separator) content = c.x + c.adv;
            if (!c.image) continue;
            const auto im = std::lower_bound(pm.images.begin(), pm.images.end(), c.byte,
                                             [](const InlineImage& a, int b) { return a.index < b; });
            if (im != pm.images.end() && im->index == c.byte) tallest = std::max(tallest, im->height);
        }
        li.end_char = j;
        li.start = i < n ? ch(i).byte : static_cast<int>(t.size());
        li.width = content;
        switch (st.alignment) {
            case Alignment::Right: li.x = std::max(width, 0.0) - content; break;
            case Alignment::Center: li.x = (std::max(width, 0.0) - content) / 2; break;
            default: li.x = 0;
        }
        li.extra = std::max(0.0, tallest - st.leading);
        li.height = st.leading + li.extra;
        pl->lines.push_back(li);
        pl->max_width = std::max(pl->max_width, content);
        i = j;
    } while (i < n);
    pl->sum_heights();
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

// A part of a split paragraph shares the whole paragraph's layout while it is laid out at the
// same width (no work per page for long texts); offered another width, it takes its own text
// and is laid out afresh.
void Paragraph::ensure_layout(double width) {
    if (layout_ && std::fabs(layout_->width - width) < kFuzz) return;
    if (layout_ && (first_line_ > 0 || line_limit_ >= 0)) {
        parsed_ = std::make_shared<ParsedMarkup>(visible_markup());
        first_line_ = 0;
        line_limit_ = -1;
    }
    layout_ = make_layout(*parsed_, style_, width);
}

// The markup of the lines this part shows.
ParsedMarkup Paragraph::visible_markup() const {
    const auto& lines = layout_->lines;
    const int n = static_cast<int>(lines.size());
    const int from = first_line_ < n ? lines[static_cast<size_t>(first_line_)].start : static_cast<int>(parsed_->text.size());
    ParsedMarkup part = parsed_->tail(from);
    const int last = line_limit_ < 0 ? n : std::min(n, first_line_ + line_limit_);
    if (last < n) {
        const int to = lines[static_cast<size_t>(last)].start - from;
        part.text.resize(static_cast<size_t>(to));
        std::erase_if(part.images, [&](const InlineImage& i) { return i.index >= to; });
        std::erase_if(part.runs, [&](const detail::StyledRun& r) { return r.start >= to; });
        std::erase_if(part.links, [&](const detail::LinkRun& l) { return l.start >= to; });
        for (auto& r : part.runs) r.end = std::min(r.end, to);
        for (auto& l : part.links) l.end = std::min(l.end, to);
    }
    return part;
}

Size Paragraph::wrap(double avail_width, double /*avail_height*/) {
    ensure_layout(avail_width);
    const int n = static_cast<int>(layout_->lines.size());
    const int last = line_limit_ < 0 ? n : std::min(n, first_line_ + line_limit_);
    const double h = layout_->height_of(first_line_, last);
    width_ = avail_width;
    height_ = h;
    return {avail_width, h};
}

namespace {

// Draws the characters of one fast-path line, its baseline starting at (x, baseline) on the
// page (y up): one glyph run per font and colour. cairo's transformation and state are left as
// they are, so that its font stays set from line to line.
void show_fast_line(cairo_t* cr, const ParagraphLayout& pl, const std::vector<FastChar>& chars, const Color& base,
                    double x, double baseline) {
    auto same_color = [](const Color* a, const Color* b) { return a == b || (a && b && *a == *b); };
    std::vector<cairo_glyph_t> glyphs;
    const size_t count = chars.size();
    size_t k = 0;
    while (k < count) {
        const FastChar& first = chars[k];
        if (first.image || first.separator) {
            ++k;
            continue;
        }
        size_t e = k;
        glyphs.clear();
        while (e < count) {
            const FastChar& c = chars[e];
            if (c.image || c.separator || c.font != first.font || !same_color(c.color, first.color)) break;
            glyphs.push_back(cairo_glyph_t{c.glyph, x + c.x, baseline});
            ++e;
        }
        const Color& col = first.color ? *first.color : base;
        cairo_set_source_rgb(cr, col.r, col.g, col.b);
        cairo_set_scaled_font(cr, pl.fonts[static_cast<size_t>(first.font)]->upright);
        // Plain glyphs: the fonts' own character maps give the text back (a cluster-mapped
        // glyph run costs the PDF backend several times as much per glyph).
        cairo_show_glyphs(cr, glyphs.data(), static_cast<int>(glyphs.size()));
        k = e;
    }
}

}  // namespace

namespace detail {

void set_quick_layout(bool on) { quick_layout.store(on); }

namespace {
// One line of plain text laid out by the fast path, with its characters; false when it needs pango.
bool plain_line(const std::string& text, const std::string& face, double size,
                std::shared_ptr<ParagraphLayout>& pl, std::vector<FastChar>& chars) {
    ParsedMarkup pm;
    pm.text = text;
    ParagraphStyle st;
    st.font_name = face;
    st.font_size = size;
    pl = make_fast_layout(pm, st, 1e9);
    if (!pl || pl->lines.size() != 1) return false;
    fast_line_chars(pm, st, *pl, pl->lines.front(), chars);
    for (const auto& c : chars)
        if (c.separator || c.image) return false;
    return true;
}
}  // namespace

bool plain_line_width(const std::string& text, const std::string& face, double size, double& width) {
    std::shared_ptr<ParagraphLayout> pl;
    std::vector<FastChar> chars;
    if (!plain_line(text, face, size, pl, chars)) return false;
    // Unlike a wrapped line, a single line counts its trailing blanks.
    width = chars.empty() ? 0 : chars.back().x + chars.back().adv;
    return true;
}

bool draw_plain_line(cairo_t* cr, const std::string& text, const std::string& face, double size, double x, double y,
                     double shift, const Color& color) {
    std::shared_ptr<ParagraphLayout> pl;
    std::vector<FastChar> chars;
    if (!plain_line(text, face, size, pl, chars)) return false;
    const double width = chars.empty() ? 0 : chars.back().x + chars.back().adv;
    show_fast_line(cr, *pl, chars, color, x - width * shift, y);
    return true;
}

}  // namespace detail

namespace {

// A font of one glyph that draws nothing, one em wide. Shown with the text it stands for as its
// cluster, it puts that text into the PDF's text layer (found by search, kept on copy) without a
// mark on the page; being a face of its own, its glyph's text never mixes with a real font's.
cairo_status_t blank_font_init(cairo_scaled_font_t*, cairo_t*, cairo_font_extents_t* extents) {
    extents->ascent = 0.8;
    extents->descent = 0.2;
    extents->height = 1;
    extents->max_x_advance = 1;
    extents->max_y_advance = 0;
    return CAIRO_STATUS_SUCCESS;
}

cairo_status_t blank_font_glyph(cairo_scaled_font_t*, unsigned long, cairo_t*, cairo_text_extents_t* extents) {
    *extents = cairo_text_extents_t{0, -0.8, 1, 1, 1, 0};
    return CAIRO_STATUS_SUCCESS;
}

cairo_font_face_t* blank_font_face() {
    static cairo_font_face_t* const face = [] {
        cairo_font_face_t* f = cairo_user_font_face_create();
        cairo_user_font_face_set_init_func(f, blank_font_init);
        cairo_user_font_face_set_render_glyph_func(f, blank_font_glyph);
        return f;
    }();
    return face;
}

// `text` in the text layer as one unseen glyph `width` wide at (x, baseline) (y up), as tall as
// the line's text of `font_size` so that text extraction keeps it in its line, in its place.
void show_unseen_text(cairo_t* cr, const std::string& text, double x, double baseline, double width,
                      double font_size) {
    if (text.empty() || width <= 0 || font_size <= 0) return;
    cairo_save(cr);
    cairo_translate(cr, x, baseline);
    cairo_scale(cr, 1, -1);
    cairo_set_font_face(cr, blank_font_face());
    // Poppler's text extraction (which many review tools build on) measures a Type 3 font, as
    // this face is written, at twice the height its matrix gives: half the line's size makes the
    // glyph's box the line's own, so that it is read in its line and in its place.
    cairo_matrix_t m;
    cairo_matrix_init_scale(&m, width, font_size / 2);
    cairo_set_font_matrix(cr, &m);
    const cairo_glyph_t glyph{0, 0, 0};
    const cairo_text_cluster_t cluster{static_cast<int>(text.size()), 1};
    cairo_show_text_glyphs(cr, text.data(), static_cast<int>(text.size()), &glyph, 1, &cluster, 1,
                           static_cast<cairo_text_cluster_flags_t>(0));
    cairo_restore(cr);
}

}  // namespace

void Paragraph::draw(Canvas& canvas) {
    if (!layout_) wrap(width_, 0);
    cairo_t* cr = canvas.cairo();
    const double ox = canvas.origin_x(), oy = canvas.origin_y();
    ParagraphLayout& pl = *layout_;
    const auto& lines = pl.lines;
    std::vector<FastChar> chars;  // the fast path's characters of the line being drawn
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
            detail::show_line_upright(cr, line, ox + li.x, oy + baseline);
        } else {
            fast_line_chars(*parsed_, style_, pl, li, chars);
            show_fast_line(cr, pl, chars, c, ox + li.x, oy + baseline);
        }
        const int end = i + 1 < n ? lines[static_cast<size_t>(i) + 1].start : static_cast<int>(text.size());
        // x of the character at a byte index of this line, from the paragraph's left edge.
        auto x_of = [&](int index) {
            if (line) {
                int x_pango = 0;
                pango_layout_line_index_to_x(line, index, FALSE, &x_pango);
                return li.x + static_cast<double>(x_pango) / PANGO_SCALE;  // relative to the line's start
            }
            for (const FastChar& fc : chars)
                if (fc.byte == index) return li.x + fc.x;
            return li.x;
        };
        const auto& images = parsed_->images;
        for (auto it = std::lower_bound(images.begin(), images.end(), li.start,
                                        [](const InlineImage& a, int b) { return a.index < b; });
             it != images.end() && it->index < end; ++it) {
            const InlineImage& img = *it;
            double size = style_.font_size;
            for (const auto& r : parsed_->runs)
                if (r.start <= img.index && img.index < r.end && r.size) size = *r.size;
            const double bottom = image_v_range(img, size).first;
            const double x = x_of(img.index);
            show_unseen_text(cr, img.alt, ox + x, oy + baseline, img.width, size);
            detail::paint_image(cr, canvas.writer(), *img.image, ox + x, oy + baseline + bottom, img.width, img.height);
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
                for (const FastChar& fc : chars) {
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
    ParagraphStyle tail_style = style_;
    tail_style.space_before = 0;
    auto tail = std::shared_ptr<Paragraph>(new Paragraph(parsed_, tail_style, first_line_ + fit,
                                                         line_limit_ < 0 ? -1 : line_limit_ - fit, avail_width));
    tail->layout_ = layout_;
    return {ElementPtr(head), ElementPtr(tail)};
}

int Paragraph::line_count() const {
    if (!layout_) return 0;
    const int n = static_cast<int>(layout_->lines.size());
    return (line_limit_ < 0 ? n : std::min(n, first_line_ + line_limit_)) - first_line_;
}
double Paragraph::max_line_width() const { return layout_ ? layout_->max_width : 0; }
std::string Paragraph::plain_text() const {
    if (!layout_ || (first_line_ == 0 && line_limit_ < 0)) return parsed_->text;
    return visible_markup().text;
}

}  // namespace pdf_layout
