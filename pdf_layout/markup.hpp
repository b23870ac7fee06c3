#pragma once

// Paragraph markup parsed into plain text with styled runs, inline images and links
// (internal to the layer).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pdf_layout/color.hpp"
#include "pdf_layout/internal.hpp"

namespace pdf_layout::detail {

struct StyledRun {
    int start = 0;  // byte offsets into ParsedMarkup::text
    int end = 0;
    bool bold = false;
    std::optional<Color> color;
    std::optional<std::string> face;
    std::optional<double> size;
};

enum class VAlign { Baseline, Middle, Top, Bottom };

struct InlineImage {
    int index = 0;  // byte offset of its U+FFFC placeholder
    std::shared_ptr<const DecodedImage> image;
    double width = 0;
    double height = 0;
    VAlign valign = VAlign::Baseline;
    // The text the image stands for (an emoji's characters): put into the page's text layer under
    // the image, unseen, so that search and copy find it. Empty: none.
    std::string alt;
};

struct LinkRun {
    int start = 0;
    int end = 0;
    std::string href;
};

struct ParsedMarkup {
    std::string text;                 // valid UTF-8; U+FFFC where an image stands
    std::vector<StyledRun> runs;      // only runs that differ from the paragraph style
    std::vector<InlineImage> images;  // in text order
    std::vector<LinkRun> links;

    // The part of the markup from byte `from` on, offsets shifted.
    ParsedMarkup tail(int from) const;
};

// Throws MarkupError (with the byte offset) for markup that cannot be read, LayoutError
// for an image that cannot be loaded.
ParsedMarkup parse_markup(std::string_view markup);

// Text made safe for one line of drawing: invalid UTF-8 replaced, control characters blanked.
std::string clean_text(std::string_view text);

}  // namespace pdf_layout::detail
