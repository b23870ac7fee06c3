#pragma once

// Shared internals of the layer (not part of its API).

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pdf_layout/color.hpp"
#include "pdf_layout/pdf_links.hpp"

namespace pdf_layout {

struct DecodedImage {
    cairo_surface_t* surface = nullptr;  // ARGB32 (PNG) or RGB24 with JPEG data attached
    int width = 0;
    int height = 0;
    bool alpha = false;
    ~DecodedImage();
};

namespace detail {

struct DocumentFiles;
// While one lives, the image files used on this thread are kept for the document being built:
// every use of a file in it draws the same decoded copy, so the PDF stores the image once.
class DocumentImageScope {
public:
    DocumentImageScope();
    ~DocumentImageScope();
    DocumentImageScope(const DocumentImageScope&) = delete;
    DocumentImageScope& operator=(const DocumentImageScope&) = delete;

private:
    DocumentFiles* files_;
    DocumentFiles* previous_;
};

// The calling thread's pango context (72 dpi, no hinting, no glyph-position rounding)
// over the private font configuration. Valid until the thread ends.
PangoContext* text_context();

// Changes whenever a font registration changes the configuration.
unsigned long font_generation();

// Font description of a face name at a size (bold asks for the face's bold weight).
// Throws LayoutError for an unknown face. The caller owns the result.
PangoFontDescription* font_description(const std::string& face_name, double size, bool bold = false);

// Sets text on a layout with the fixed shaping features of the layer: no kerning and no
// optional ligatures, so widths are the fonts' plain advance widths as in the standard metrics.
void set_layout_text(PangoLayout* layout, const std::string& text, PangoAttrList* attrs = nullptr);

// Draws one line of a layout with its baseline origin at the current point of a y-up
// context (flips locally so the glyphs stand upright).
void show_line_upright(cairo_t* cr, PangoLayoutLine* line, double x, double y);

}  // namespace detail
class DocumentWriter;
namespace detail {

// Switches the quick path for plain Latin text on and off (tests compare it with pango).
void set_quick_layout(bool on);

// One line of plain text through the layer's quick path (see paragraph.cpp): its width, or
// false when the text needs pango. draw_plain_line draws it with its baseline starting at
// (x, y) of a y-up context, in the context's current source colour.
bool plain_line_width(const std::string& text, const std::string& face, double size, double& width);
bool draw_plain_line(cairo_t* cr, const std::string& text, const std::string& face, double size, double x, double y,
                     double shift, const Color& color);

// Paints an image into the box (x, y, w, h) of a y-up context.
void paint_image(cairo_t* cr, DocumentWriter* writer, const DecodedImage& img, double x, double y, double w, double h);

// One decoded image per file path, shared process-wide.
std::shared_ptr<const DecodedImage> image_from_file_cached(const std::string& path);

}  // namespace detail

class DocumentWriter {
public:
    void add_link(detail::LinkAnnotation link) {
        if (clip_links) {  // an element drawn across pages: keep the visible part only
            link.y0 = std::max(link.y0, clip_y0);
            link.y1 = std::min(link.y1, clip_y1);
            if (link.y1 <= link.y0) return;
        }
        links_.push_back(std::move(link));
    }
    // The PDF backend lists an image twice in a page's resources when the page shows it
    // twice; such pages get fresh resources in the final pass that adds the links.
    void note_image(const void* surface) {
        if (!images_on_page_.insert(surface).second) tidy_pages.insert(current_page);
    }
    void start_page(int page) {
        current_page = page;
        images_on_page_.clear();
    }
    std::set<int> tidy_pages;  // 0-based
    int current_page = 0;  // 0-based
    bool clip_links = false;
    double clip_y0 = 0, clip_y1 = 0;
    std::vector<detail::LinkAnnotation>& links() { return links_; }

private:
    std::vector<detail::LinkAnnotation> links_;
    std::set<const void*> images_on_page_;
};

}  // namespace pdf_layout
