#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pdf_layout/canvas.hpp"
#include "pdf_layout/color.hpp"
#include "pdf_layout/image.hpp"

namespace pdf_layout {

struct Size {
    double width = 0;
    double height = 0;
};

class Element;
using ElementPtr = std::shared_ptr<Element>;

enum class HAlign { Left, Center, Right };

// A layout element of the flowing document. The document calls wrap() (perhaps more than
// once, with the room left in the frame) and then draw() with the canvas translated so that
// the element's own lower-left corner is the origin, y upwards. Elements are placed against
// the frame's left edge (h_align() may centre or right-align one narrower than the frame).
class Element {
public:
    virtual ~Element() = default;

    // The size the element takes when offered this room. May store values draw() reads.
    virtual Size wrap(double avail_width, double avail_height) = 0;
    // Paints the element in its own box (origin lower-left, y up) as sized by the last wrap.
    virtual void draw(Canvas& canvas) = 0;

    // Splits the element so that the first part fits in avail_height; empty when it
    // cannot be split there (the document then moves it to the next page).
    virtual std::vector<ElementPtr> split(double avail_width, double avail_height);

    // Vertical space before (dropped at the top of a frame) and after the element.
    virtual double space_before() const { return 0; }
    virtual double space_after() const { return 0; }
    virtual HAlign h_align() const { return HAlign::Left; }

    // Draws the element with its lower-left corner at (x, y) of the canvas's current
    // coordinates (saves and restores the canvas state around draw()).
    void draw_on(Canvas& canvas, double x, double y);
};

enum class Alignment { Left, Center, Right, Justify };

// Paragraph style. Defaults are those of a fresh style: Helvetica 10 on a 12-point line,
// black, left, no space before or after, breaking only between words (a word longer than
// the line is broken where it must).
struct ParagraphStyle {
    std::string name = "Normal";
    std::string font_name = "Helvetica";
    double font_size = 10;
    double leading = 12;  // distance between baselines
    Color text_color{0, 0, 0};
    Alignment alignment = Alignment::Left;
    double space_before = 0;
    double space_after = 0;
    // Break lines between any two characters (long digests, paths, file names).
    bool wrap_anywhere = false;
    // Off: the paragraph stays where its alignment puts it and reads left to right whatever letter
    // it begins with, right-to-left text inside it being isolated (U+2068 ... U+2069). For lines
    // worded by the program around outside text: a header that begins with a right-to-left name
    // must not move to the other side of the page.
    bool auto_direction = true;
    // ASCII characters after which a line may also break, besides the breaks between words:
    // with "/-_" a path or a long file name wraps at its separators, not inside its words (one
    // part longer than the whole line is still broken where it must be).
    std::string break_after;
};

// The layout library's base styles that other styles start from (copy and change fields):
// body text (Helvetica 10/12, 6 before), first-level heading (Helvetica-Bold 18/22, 6 after),
// second-level heading (Helvetica-Bold 14/18, 12 before, 6 after).
ParagraphStyle body_text_style();
ParagraphStyle heading1_style();
ParagraphStyle heading2_style();

// Escapes outside text for paragraph markup: "&" -> "&amp;", then "<" -> "&lt;", ">" -> "&gt;".
std::string escape(std::string_view text);

namespace detail {
struct ParsedMarkup;  // internal
}
struct ParagraphLayout;  // internal

// A paragraph of text with markup, wrapped to the width it is offered and split between
// lines across pages. Markup (attribute values in double or single quotes):
//   <b>..</b>                          bold (the face's bold weight)
//   <br/>                              line break
//   <font color="#RRGGBB|name" face="Courier" size="8">..</font>   any subset of attributes
//   <img src="path.png" width="14" height="14" valign="middle" alt="text"/>   a PNG/JPEG in the
//        text flow; valign: baseline (default), middle, top, bottom; alt: the text it stands for,
//        kept unseen in the page's text layer under the image
//   <a href="target" color="blue">..</a>   the run is a link to a URI or a relative path
//   &amp; &lt; &gt; &quot; &apos; &nbsp; &#NNN; &#xHH;
// Line feeds, tabs and carriage returns in the text count as blanks.
// Throws MarkupError (constructor) for markup that cannot be read.
class Paragraph : public Element {
public:
    Paragraph(std::string markup, ParagraphStyle style);
    ~Paragraph() override;

    Size wrap(double avail_width, double avail_height) override;
    void draw(Canvas& canvas) override;
    std::vector<ElementPtr> split(double avail_width, double avail_height) override;
    double space_before() const override { return style_.space_before; }
    double space_after() const override { return style_.space_after; }

    const ParagraphStyle& style() const { return style_; }
    // Number of lines and the width of the widest line after the last wrap.
    int line_count() const;
    double max_line_width() const;
    // The plain text after markup (for tests and diagnostics).
    std::string plain_text() const;

private:
    Paragraph(std::shared_ptr<const detail::ParsedMarkup> parsed, ParagraphStyle style, int first_line,
              int line_limit, double fixed_width);
    void ensure_layout(double width);
    detail::ParsedMarkup visible_markup() const;

    std::shared_ptr<const detail::ParsedMarkup> parsed_;
    ParagraphStyle style_;
    std::shared_ptr<ParagraphLayout> layout_;
    int first_line_ = 0;   // a split-off tail shows the lines from here
    int line_limit_ = -1;  // a split-off head shows this many lines (-1: all)
    double width_ = 0;
    double height_ = 0;
};

// Empty room of a fixed size.
class Spacer : public Element {
public:
    Spacer(double width, double height) : width_(width), height_(height) {}
    Size wrap(double, double) override { return {width_, height_}; }
    void draw(Canvas&) override {}

private:
    double width_;
    double height_;
};

// A group placed whole on this page when it fits in the room left, else started on a fresh
// page; a group taller than a whole frame flows on, split between (and inside) its elements.
class KeepTogether : public Element {
public:
    explicit KeepTogether(std::vector<ElementPtr> elements) : elements_(std::move(elements)) {}
    Size wrap(double avail_width, double avail_height) override;
    void draw(Canvas& canvas) override;
    std::vector<ElementPtr> split(double avail_width, double avail_height) override;
    double space_before() const override;
    double space_after() const override;
    const std::vector<ElementPtr>& elements() const { return elements_; }

private:
    std::vector<ElementPtr> elements_;
    std::vector<Size> sizes_;
};

// A picture as an element of its own, drawn at the given size (centred in the frame).
class Image : public Element {
public:
    Image(ImageReader image, double width, double height) : image_(std::move(image)), width_(width), height_(height) {}
    Size wrap(double, double) override { return {width_, height_}; }
    void draw(Canvas& canvas) override { canvas.draw_image(image_, 0, 0, width_, height_); }
    HAlign h_align() const override { return HAlign::Center; }

private:
    ImageReader image_;
    double width_;
    double height_;
};

// Starts a new page (nothing when already at the top of a page).
class PageBreak : public Element {
public:
    Size wrap(double, double) override { return {0, 0}; }
    void draw(Canvas&) override {}
};

// One command of a table style, applied to the cells from (col0, row0) to (col1, row1)
// inclusive; negative indices count from the end (-1 is the last column or row).
struct TableStyleCommand {
    enum Kind {
        Font,           // text = face name, number = size (0 keeps the size)
        FontSize,       // number
        Leading,        // number
        TextColor,      // color
        Align,          // text = "LEFT" | "CENTER" | "RIGHT" (plain-text cells)
        VAlign,         // text = "TOP" | "MIDDLE" | "BOTTOM"
        LeftPadding, RightPadding, TopPadding, BottomPadding,  // number
        Background,     // color
        Grid, Box, InnerGrid, LineBelow, LineAbove,  // number = line width, color
    } kind;
    int col0 = 0, row0 = 0, col1 = -1, row1 = -1;
    std::string text;
    double number = 0;
    Color color{0, 0, 0};
};

// A cell holds plain text (drawn line by line at "\n", in the cell's font, not wrapped)
// or an element (typically a Paragraph, wrapped to the column's width less the paddings).
using TableCell = std::variant<std::string, ElementPtr>;

// A table with fixed column widths. Cell defaults: Helvetica 10 (leading 1.2 x size),
// black, left, bottom-aligned, padding 6 left and right, 3 top and bottom, no lines.
// Rows are sized to their tallest cell; a table that reaches the foot of the frame is split
// between rows. Centred in the frame unless told otherwise.
class Table : public Element {
public:
    Table(std::vector<std::vector<TableCell>> rows, std::vector<double> col_widths,
          std::vector<TableStyleCommand> style = {}, HAlign h_align = HAlign::Center);
    Size wrap(double avail_width, double avail_height) override;
    void draw(Canvas& canvas) override;
    std::vector<ElementPtr> split(double avail_width, double avail_height) override;
    HAlign h_align() const override { return h_align_; }

    struct CellStyle {
        std::string font_name = "Helvetica";
        double font_size = 10;
        std::optional<double> leading;
        Color text_color{0, 0, 0};
        HAlign align = HAlign::Left;
        enum { Top, Middle, Bottom } valign = Bottom;
        double left_padding = 6, right_padding = 6, top_padding = 3, bottom_padding = 3;
        std::optional<Color> background;
    };

private:
    Table(std::vector<std::vector<TableCell>> rows, std::vector<double> col_widths,
          std::vector<std::vector<CellStyle>> styles, std::vector<TableStyleCommand> lines, HAlign h_align);
    void compute_rows(double avail_height);

    std::vector<std::vector<TableCell>> rows_;
    std::vector<double> col_widths_;
    std::vector<std::vector<CellStyle>> styles_;
    std::vector<TableStyleCommand> lines_;  // Grid, Box, InnerGrid, LineBelow, LineAbove
    HAlign h_align_;
    std::vector<double> row_heights_;
};

}  // namespace pdf_layout
