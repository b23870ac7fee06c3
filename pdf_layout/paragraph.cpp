#include <algorithm>
#include <cmath>

#include "pdf_layout/elements.hpp"
#include "pdf_layout/errors.hpp"
#include "pdf_layout/fonts.hpp"
#include "pdf_layout/internal.hpp"
#include "pdf_layout/markup.hpp"

namespace pdf_layout {

using detail::InlineImage;
using detail::ParsedMarkup;
using detail::VAlign;

struct ParagraphLayout {
    PangoLayout* layout = nullptr;
    double width = -1;
    struct Line {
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

std::shared_ptr<ParagraphLayout> make_layout(const ParsedMarkup& pm, const ParagraphStyle& st, double width) {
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

void Paragraph::draw(Canvas& canvas) {
    if (!layout_) wrap(width_, 0);
    cairo_t* cr = canvas.cairo();
    const auto& lines = layout_->lines;
    const int n = static_cast<int>(lines.size());
    const int last = line_limit_ < 0 ? n : std::min(n, first_line_ + line_limit_);
    const Color& c = style_.text_color;
    double top = height_;
    for (int i = first_line_; i < last; ++i) {
        const auto& li = lines[static_cast<size_t>(i)];
        const double baseline = top - li.extra - style_.font_size;
        cairo_set_source_rgb(cr, c.r, c.g, c.b);
        PangoLayoutLine* line = pango_layout_get_line_readonly(layout_->layout, i);
        detail::show_line_upright(cr, line, li.x, baseline);
        const int end = i + 1 < n ? lines[static_cast<size_t>(i) + 1].start : static_cast<int>(parsed_->text.size());
        for (const auto& img : parsed_->images) {
            if (img.index < li.start || img.index >= end) continue;
            int x_pango = 0;
            pango_layout_line_index_to_x(line, img.index, FALSE, &x_pango);
            double size = style_.font_size;
            for (const auto& r : parsed_->runs)
                if (r.start <= img.index && img.index < r.end && r.size) size = *r.size;
            const double bottom = image_v_range(img, size).first;
            // index_to_x is relative to the line's start; add the alignment offset.
            detail::paint_image(cr, canvas.writer(), *img.image, li.x + static_cast<double>(x_pango) / PANGO_SCALE, baseline + bottom,
                                img.width, img.height);
        }
        for (const auto& link : parsed_->links) {
            if (link.end <= li.start || link.start >= end) continue;
            int* ranges = nullptr;
            int n_ranges = 0;
            pango_layout_line_get_x_ranges(line, std::max(link.start, li.start), std::min(link.end, end), &ranges,
                                           &n_ranges);
            if (n_ranges > 0) {
                double x0 = 1e300, x1 = -1e300;
                for (int k = 0; k < n_ranges; ++k) {
                    x0 = std::min(x0, static_cast<double>(ranges[2 * k]) / PANGO_SCALE);
                    x1 = std::max(x1, static_cast<double>(ranges[2 * k + 1]) / PANGO_SCALE);
                }
                // Ranges that reach a line end run on to the layout's edge: keep to the text.
                x0 = std::max(x0, li.x);
                x1 = std::min(x1, li.x + li.width);
                if (x1 > x0) canvas.link_rect(link.href, x0, top - li.height, x1 - x0, li.height);
            }
            g_free(ranges);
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
