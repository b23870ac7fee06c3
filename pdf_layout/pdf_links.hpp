#pragma once

// The final rewrite of a PDF with libqpdf (internal). Kept to C++17: the libqpdf headers of
// this platform do not compile as C++20 with clang.

#include <filesystem>
#include <string>
#include <vector>

namespace pdf_layout::detail {

struct LinkAnnotation {
    int page = 0;  // 0-based
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // PDF user space (points, y up)
    std::string target;
};

// Reads `in`, adds a link annotation (URI action, no border) per entry and writes `out`.
// The cairo version in use writes link annotations that qpdf reports as damaged, so links are
// added here instead; the rewrite also drops the duplicated resource entries cairo writes for
// an image shown twice on one page. The file ID is derived from the content.
void add_links(const std::filesystem::path& in, const std::filesystem::path& out,
               const std::vector<LinkAnnotation>& links);

}  // namespace pdf_layout::detail
