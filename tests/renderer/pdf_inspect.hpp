// Reading back the PDFs the renderer writes, through the command-line tools of poppler-utils and
// qpdf: words with their boxes, page count, images, link annotations and rendered pixels.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace renderer_test {

// A word as pdftotext -bbox gives it: box in points, y measured down from the top of the page.
struct Word {
    std::string text;
    double x_min = 0, y_min = 0, x_max = 0, y_max = 0;
};
using PageWords = std::vector<Word>;

std::vector<PageWords> pdf_words(const std::filesystem::path& pdf);
// The words of a page joined with single blanks.
std::string page_text(const PageWords& words);
// The first word equal to `text` at or after word `from`; nullptr when none.
const Word* find_word(const PageWords& words, const std::string& text, std::size_t from = 0);
// The words of the line that begins with word `first` (same y_max, left to right), joined.
std::string line_from(const PageWords& words, const Word& first);

int pdf_page_count(const std::filesystem::path& pdf);

struct PdfImage {
    int page = 0;
    std::string type;  // "image" or "smask"
    int width = 0, height = 0;
    std::string color;     // "rgb", "gray", ...
    std::string encoding;  // "jpeg" (the file itself), "image" (compressed pixels), ...
};
std::vector<PdfImage> pdf_images(const std::filesystem::path& pdf);

struct PdfLink {
    int page = 0;  // 1-based
    std::string uri;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // PDF coordinates, y up
};
std::vector<PdfLink> pdf_links(const std::filesystem::path& pdf);

// `qpdf --check` passes.
bool qpdf_check(const std::filesystem::path& pdf);

// One page rendered at 72 dpi (one pixel per point), RGB.
struct Raster {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    // The colour at (x, y) in points, y measured down from the top, as "#RRGGBB".
    std::string at(double x, double y_from_top) const;
};
Raster render_page(const std::filesystem::path& pdf, int page);

}  // namespace renderer_test
