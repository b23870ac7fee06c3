#include "pdf_layout/canvas.hpp"

#include <cmath>

#include "pdf_layout/errors.hpp"
#include "pdf_layout/fonts.hpp"
#include "pdf_layout/internal.hpp"
#include "pdf_layout/markup.hpp"

namespace pdf_layout {
namespace {
constexpr double kPi = 3.14159265358979323846;
double rad(double deg) { return deg * kPi / 180.0; }
}  // namespace

Path& Path::move_to(double x, double y) { ops_.push_back({Op::Move, {x, y}}); return *this; }
Path& Path::line_to(double x, double y) { ops_.push_back({Op::Line, {x, y}}); return *this; }
Path& Path::curve_to(double x1, double y1, double x2, double y2, double x3, double y3) {
    ops_.push_back({Op::Curve, {x1, y1, x2, y2, x3, y3}});
    return *this;
}
Path& Path::arc_to(double x1, double y1, double x2, double y2, double s, double e) {
    ops_.push_back({Op::ArcTo, {x1, y1, x2, y2, s, e}});
    return *this;
}
Path& Path::arc(double x1, double y1, double x2, double y2, double s, double e) {
    ops_.push_back({Op::Arc, {x1, y1, x2, y2, s, e}});
    return *this;
}
Path& Path::rect(double x, double y, double w, double h) { ops_.push_back({Op::Rect, {x, y, w, h}}); return *this; }
Path& Path::close() { ops_.push_back({Op::Close, {}}); return *this; }

// cairo's transformation stays the page's while elements are drawn: the origin is kept here and
// added to every coordinate. Each change of cairo's transformation, and each save and restore of
// its state, drops or releases the font it has set, which takes a lock of cairo's shared by every
// thread drawing; with several PDFs drawn at once that lock, taken for every element, was where
// the threads queued.
Canvas::Canvas(cairo_t* cr, double page_width, double page_height, DocumentWriter* writer)
    : cr_(cr), page_width_(page_width), page_height_(page_height), writer_(writer) {
    cairo_save(cr_);
    cairo_translate(cr_, 0, page_height);
    cairo_scale(cr_, 1, -1);
    cairo_set_line_width(cr_, 1);
}

Canvas::~Canvas() {
    while (!saved_.empty()) {
        if (state_.clipped) cairo_restore(cr_);
        state_ = saved_.back();
        saved_.pop_back();
    }
    cairo_restore(cr_);
}

void Canvas::save_state() {
    saved_.push_back(state_);
    state_.clipped = false;
}

void Canvas::restore_state() {
    if (saved_.empty()) throw LayoutError("canvas restore_state without save_state");
    if (state_.clipped) cairo_restore(cr_);
    state_ = saved_.back();
    saved_.pop_back();
}

void Canvas::translate(double dx, double dy) {
    state_.ox += dx;
    state_.oy += dy;
}
void Canvas::set_fill_color(const Color& c) { state_.fill = c; }
void Canvas::set_stroke_color(const Color& c) { state_.stroke = c; }
void Canvas::set_line_width(double w) { state_.line_width = w; }

void Canvas::set_font(const std::string& face_name, double size) {
    if (!is_known_face(face_name)) throw LayoutError("unknown font face: " + face_name);
    state_.font_name = face_name;
    state_.font_size = size;
}
const std::string& Canvas::font_name() const { return state_.font_name; }
double Canvas::font_size() const { return state_.font_size; }

void Canvas::paint(bool fill, bool stroke) {
    if (fill) {
        cairo_set_source_rgb(cr_, state_.fill.r, state_.fill.g, state_.fill.b);
        if (stroke) cairo_fill_preserve(cr_);
        else cairo_fill(cr_);
    }
    if (stroke) {
        cairo_set_source_rgb(cr_, state_.stroke.r, state_.stroke.g, state_.stroke.b);
        cairo_set_line_width(cr_, state_.line_width);
        cairo_stroke(cr_);
    }
    cairo_new_path(cr_);
}

void Canvas::rect(double x, double y, double w, double h, bool fill, bool stroke) {
    cairo_new_path(cr_);
    cairo_rectangle(cr_, px(x), py(y), w, h);
    paint(fill, stroke);
}

void Canvas::round_rect(double x, double y, double w, double h, double r, bool fill, bool stroke) {
    if (w < 0) { x += w; w = -w; }
    if (h < 0) { y += h; h = -h; }
    r = std::max(0.0, std::min({r, w / 2, h / 2}));
    x = px(x);
    y = py(y);
    cairo_new_path(cr_);
    cairo_new_sub_path(cr_);
    cairo_arc(cr_, x + w - r, y + r, r, rad(-90), rad(0));
    cairo_arc(cr_, x + w - r, y + h - r, r, rad(0), rad(90));
    cairo_arc(cr_, x + r, y + h - r, r, rad(90), rad(180));
    cairo_arc(cr_, x + r, y + r, r, rad(180), rad(270));
    cairo_close_path(cr_);
    paint(fill, stroke);
}

void Canvas::circle(double cx, double cy, double r, bool fill, bool stroke) {
    cairo_new_path(cr_);
    cairo_new_sub_path(cr_);
    cairo_arc(cr_, px(cx), py(cy), r, 0, 2 * kPi);
    cairo_close_path(cr_);
    paint(fill, stroke);
}

void Canvas::ellipse(double x1, double y1, double x2, double y2, bool fill, bool stroke) {
    Path p;
    p.arc(x1, y1, x2, y2, 0, 360).close();
    draw_path(p, stroke, fill);
}

void Canvas::line(double x1, double y1, double x2, double y2) {
    cairo_new_path(cr_);
    cairo_move_to(cr_, px(x1), py(y1));
    cairo_line_to(cr_, px(x2), py(y2));
    paint(false, true);
}

void Canvas::apply_path(const Path& path) {
    cairo_new_path(cr_);
    for (const auto& op : path.ops()) {
        const double* v = op.v;
        switch (op.kind) {
            case Path::Op::Move: cairo_move_to(cr_, px(v[0]), py(v[1])); break;
            case Path::Op::Line: cairo_line_to(cr_, px(v[0]), py(v[1])); break;
            case Path::Op::Curve:
                cairo_curve_to(cr_, px(v[0]), py(v[1]), px(v[2]), py(v[3]), px(v[4]), py(v[5]));
                break;
            case Path::Op::Rect: cairo_rectangle(cr_, px(v[0]), py(v[1]), v[2], v[3]); break;
            case Path::Op::Close: cairo_close_path(cr_); break;
            case Path::Op::ArcTo:
            case Path::Op::Arc: {
                const double cx = px((v[0] + v[2]) / 2), cy = py((v[1] + v[3]) / 2);
                const double rx = std::fabs(v[2] - v[0]) / 2, ry = std::fabs(v[3] - v[1]) / 2;
                if (op.kind == Path::Op::Arc) cairo_new_sub_path(cr_);
                if (rx <= 0 || ry <= 0) {
                    cairo_line_to(cr_, cx, cy);
                    break;
                }
                const double a0 = rad(v[4]), a1 = rad(v[4] + v[5]);
                const auto arc = v[5] >= 0 ? cairo_arc : cairo_arc_negative;
                if (rx == ry) {  // a circle's arc (the common case) needs no change of cairo's state
                    arc(cr_, cx, cy, rx, a0, a1);
                    break;
                }
                cairo_save(cr_);
                cairo_translate(cr_, cx, cy);
                cairo_scale(cr_, rx, ry);
                arc(cr_, 0, 0, 1, a0, a1);
                cairo_restore(cr_);
                break;
            }
        }
    }
}

void Canvas::draw_path(const Path& path, bool stroke, bool fill) {
    apply_path(path);
    paint(fill, stroke);
}

void Canvas::clip_path(const Path& path, bool stroke, bool fill) {
    // The clip is undone by restoring cairo's state, saved for it at this level only.
    if (!saved_.empty() && !state_.clipped) {
        cairo_save(cr_);
        state_.clipped = true;
    }
    apply_path(path);
    if (fill) {
        cairo_set_source_rgb(cr_, state_.fill.r, state_.fill.g, state_.fill.b);
        cairo_fill_preserve(cr_);
    }
    if (stroke) {
        cairo_set_source_rgb(cr_, state_.stroke.r, state_.stroke.g, state_.stroke.b);
        cairo_set_line_width(cr_, state_.line_width);
        cairo_stroke_preserve(cr_);
    }
    cairo_clip(cr_);
}

void Canvas::draw_image(const ImageReader& image, double x, double y, double w, double h, bool preserve) {
    const DecodedImage& img = *image.decoded();
    if (img.width <= 0 || img.height <= 0 || w == 0 || h == 0) return;
    if (preserve) {
        const double scale = std::min(w / img.width, h / img.height);
        const double dw = img.width * scale, dh = img.height * scale;
        x += (w - dw) / 2;
        y += (h - dh) / 2;
        w = dw;
        h = dh;
    }
    detail::paint_image(cr_, writer_, img, px(x), py(y), w, h);
}

void detail::paint_image(cairo_t* cr, DocumentWriter* writer, const DecodedImage& img, double x, double y, double w,
                         double h) {
    if (img.width <= 0 || img.height <= 0 || w == 0 || h == 0) return;
    if (writer) writer->note_image(img.surface);
    cairo_save(cr);
    // The image's first row is its top: flip inside the box.
    cairo_translate(cr, x, y + h);
    cairo_scale(cr, w / img.width, -h / img.height);
    cairo_set_source_surface(cr, img.surface, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_new_path(cr);
    cairo_rectangle(cr, 0, 0, img.width, img.height);
    cairo_fill(cr);
    cairo_restore(cr);
}

void Canvas::text_at(double x, double y, const std::string& text, double shift) {
    const std::string clean = detail::clean_text(text);
    x = px(x);
    y = py(y);
    if (detail::draw_plain_line(cr_, clean, state_.font_name, state_.font_size, x, y, shift, state_.fill)) return;
    PangoFontDescription* d = detail::font_description(state_.font_name, state_.font_size);
    PangoLayout* layout = pango_layout_new(detail::text_context());
    pango_layout_set_font_description(layout, d);
    detail::set_layout_text(layout, clean);
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    const double width = static_cast<double>(logical.width) / PANGO_SCALE;
    cairo_set_source_rgb(cr_, state_.fill.r, state_.fill.g, state_.fill.b);
    detail::show_line_upright(cr_, pango_layout_get_line_readonly(layout, 0), x - width * shift, y);
    g_object_unref(layout);
    pango_font_description_free(d);
}

void Canvas::draw_string(double x, double y, const std::string& text) { text_at(x, y, text, 0); }
void Canvas::draw_right_string(double x, double y, const std::string& text) { text_at(x, y, text, 1); }
void Canvas::draw_centred_string(double x, double y, const std::string& text) { text_at(x, y, text, 0.5); }

double Canvas::string_width(const std::string& text, const std::string& face_name, double size) const {
    return pdf_layout::string_width(text, face_name, size);
}

void Canvas::link_rect(const std::string& target, double x, double y, double w, double h) {
    if (writer_ == nullptr || target.empty()) return;
    x = px(x);
    y = py(y);
    double xs[4] = {x, x + w, x, x + w}, ys[4] = {y, y, y + h, y + h};
    double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
    for (int i = 0; i < 4; ++i) {
        double dx = xs[i], dy = ys[i];
        cairo_user_to_device(cr_, &dx, &dy);
        dy = page_height_ - dy;  // device space runs down from the top
        x0 = std::min(x0, dx); x1 = std::max(x1, dx);
        y0 = std::min(y0, dy); y1 = std::max(y1, dy);
    }
    writer_->add_link(detail::LinkAnnotation{writer_->current_page, x0, y0, x1, y1, target});
}

}  // namespace pdf_layout
