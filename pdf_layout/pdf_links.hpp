#pragma once

// The final pass over a written PDF (internal). Kept to C++17: the libqpdf headers of this
// platform do not compile as C++20 with clang.

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace pdf_layout::detail {

struct LinkAnnotation {
    int page = 0;  // 0-based
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // PDF user space (points, y up)
    std::string target;
};

// Reads the PDF at `in` and writes it to `out` with a link annotation (URI action as written, no
// border) per entry, and with the resources of `tidy_pages` (0-based) written afresh.
//
// The cairo version in use writes link annotations that qpdf reports as damaged, so links are
// added here instead; it also lists an image twice in a page's resources when the page shows it
// twice, which the fresh resources drop. Only the objects that change are rewritten: the rest
// of the file is copied byte for byte, so the pass takes memory for the objects it changes, not
// for the length of the document. A file of a shape the copy does not expect (object streams,
// earlier revisions, damage) is rewritten whole instead. The output is one revision (no
// incremental update) and depends only on the input.
void add_links(const std::filesystem::path& in, std::FILE* out, const std::vector<LinkAnnotation>& links,
               const std::set<int>& tidy_pages);

}  // namespace pdf_layout::detail
