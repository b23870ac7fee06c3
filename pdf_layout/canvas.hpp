#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pdf_layout/color.hpp"
#include "pdf_layout/image.hpp"

typedef struct _cairo cairo_t;

namespace pdf_layout {

class DocumentWriter;  // internal: collects link annotations of the pages

// A path built first and then drawn or clipped to (all coordinates in points, y upwards).
class Path {
public:
    Path& move_to(double x, double y);
    Path& line_to(double x, double y);
    // Cubic Bézier curve from the current point through two control points to (x3, y3).
    Path& curve_to(double x1, double y1, double x2, double y2, double x3, double y3);
    // A straight line from the current point to the start of the arc, then the arc of the
    // ellipse inscribed in the box (x1, y1)-(x2, y2), from start_deg over extent_deg degrees
    // (0 along +x, positive counter-clockwise).
    Path& arc_to(double x1, double y1, double x2, double y2, double start_deg, double extent_deg);
    // As arc_to without the leading line: the arc starts a new sub-path.
    Path& arc(double x1, double y1, double x2, double y2, double start_deg, double extent_deg);
    Path& rect(double x, double y, double width, double height);
    Path& close();

    struct Op {
        enum Kind { Move, Line, Curve, ArcTo, Arc, Rect, Close } kind;
        double v[6];
    };
    const std::vector<Op>& ops() const { return ops_; }

private:
    std::vector<Op> ops_;
};

// The drawing surface handed to page callbacks and to Element::draw. Coordinates are points
// with y upwards; the origin is the page's lower-left corner in page callbacks and the
// element's own lower-left corner in Element::draw. Fill colour is used for filled shapes
// and text, stroke colour for outlines. Initial state: black fill and stroke, line width 1,
// font Helvetica 12.
class Canvas {
public:
    Canvas(cairo_t* cr, double page_width, double page_height, DocumentWriter* writer);
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;
    ~Canvas();

    double page_width() const { return page_width_; }
    double page_height() const { return page_height_; }

    // Graphics state (colours, line width, font, clip, origin) is saved and restored as a stack.
    void save_state();
    void restore_state();
    void translate(double dx, double dy);

    void set_fill_color(const Color& c);
    void set_fill_color(std::string_view hex) { set_fill_color(hex_color(hex)); }
    void set_stroke_color(const Color& c);
    void set_stroke_color(std::string_view hex) { set_stroke_color(hex_color(hex)); }
    void set_line_width(double width);
    void set_font(const std::string& face_name, double size);  // throws LayoutError for an unknown face
    const std::string& font_name() const;
    double font_size() const;

    // Shapes; fill and stroke switch painting with the fill and stroke colours.
    void rect(double x, double y, double width, double height, bool fill = false, bool stroke = true);
    void round_rect(double x, double y, double width, double height, double radius,
                    bool fill = false, bool stroke = true);
    void circle(double cx, double cy, double r, bool fill = false, bool stroke = true);
    // Ellipse inscribed in the box (x1, y1)-(x2, y2).
    void ellipse(double x1, double y1, double x2, double y2, bool fill = false, bool stroke = true);
    void line(double x1, double y1, double x2, double y2);

    Path begin_path() const { return Path(); }
    void draw_path(const Path& path, bool stroke = true, bool fill = false);
    // Intersects the clip with the path (non-zero winding); may paint it as well.
    void clip_path(const Path& path, bool stroke = false, bool fill = false);

    // Draws the image into the box at (x, y) of the given size. With preserve_aspect_ratio
    // the image is fitted inside the box, proportions kept, centred. Transparency of PNG
    // images with an alpha channel is kept.
    void draw_image(const ImageReader& image, double x, double y, double width, double height,
                    bool preserve_aspect_ratio = false);

    // One line of plain text (no markup) in the current font and fill colour, its baseline
    // starting at (x, y); draw_right_string ends the text at x; draw_centred_string centres it.
    void draw_string(double x, double y, const std::string& text);
    void draw_right_string(double x, double y, const std::string& text);
    void draw_centred_string(double x, double y, const std::string& text);
    // Width of a line of plain text in a face and size (pdf_layout::string_width).
    double string_width(const std::string& text, const std::string& face_name, double size) const;

    // A clickable rectangle (x, y, width, height in the current coordinates) opening `target`:
    // a URI ("https://...") or a path relative to the PDF's folder.
    void link_rect(const std::string& target, double x, double y, double width, double height);

    cairo_t* cairo() const { return cr_; }  // for this library's elements
    DocumentWriter* writer() const { return writer_; }
    // Where the current origin is on the page: what an element drawing on cairo() directly adds
    // to its own coordinates (cairo's transformation stays the page's, y up).
    double origin_x() const { return state_.ox; }
    double origin_y() const { return state_.oy; }

private:
    struct State {
        Color fill;
        Color stroke;
        double line_width = 1;
        std::string font_name = "Helvetica";
        double font_size = 12;
        double ox = 0, oy = 0;  // the origin, in page points
        bool clipped = false;   // cairo's state was saved at this level to be clipped
    };
    double px(double x) const { return x + state_.ox; }
    double py(double y) const { return y + state_.oy; }
    void paint(bool fill, bool stroke);
    void apply_path(const Path& path);
    void text_at(double x, double y, const std::string& text, double shift);

    cairo_t* cr_;
    double page_width_;
    double page_height_;
    DocumentWriter* writer_;
    State state_;
    std::vector<State> saved_;
};

}  // namespace pdf_layout
