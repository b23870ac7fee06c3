#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pdf_layout/canvas.hpp"
#include "pdf_layout/elements.hpp"
#include "platform/temp_files.hpp"

namespace pdf_layout {

inline constexpr double inch = 72.0;
inline constexpr Size letter{612.0, 792.0};

class DocTemplate;

// Supplies a document's elements a few at a time, as the layout needs them: appends the next
// ones to `out` and returns false once there are no more (what it appended then still counts).
// Lets a long document be laid out without ever holding all of its elements.
using ElementSource = std::function<bool(std::vector<ElementPtr>& out)>;

// A source that hands out these elements in one go.
ElementSource elements_once(std::vector<ElementPtr> elements);

// Called once per page with that page's canvas (origin at the page's lower-left corner,
// y up, state saved and restored around the call) and the document.
using PageCallback = std::function<void(Canvas& canvas, const DocTemplate& doc)>;

struct DocOptions {
    Size page_size = letter;
    double left_margin = inch;
    double right_margin = inch;
    double top_margin = inch;
    double bottom_margin = inch;
    // Inner padding of the frame inside the margins on each edge; elements get the frame's
    // width less twice this.
    double frame_padding = 6;
    // When the page callbacks run: before the page's content (drawn under it) or after it.
    bool callbacks_after_content = false;
    // Fixed creation date ("YYYY-MM-DDTHH:MM:SS", optionally with a zone such as "Z"), so that
    // the same input gives byte-identical PDFs; empty: the current time.
    std::string creation_date;
    std::string title;
    std::string author;
    // Written to disk before it takes its name; off for a file that is read and removed at once.
    bool durable = true;
    // Off: the finished file is left without its name (see DocTemplate::take_unpublished), for a
    // caller that names its files in an order of its own.
    bool publish = true;
};

// A finished file that has not taken its name yet: publish() gives it the name, and dropping it
// unpublished leaves nothing on disk (where the system allows it, not even after a kill).
using UnpublishedFile = std::unique_ptr<obrinth_platform::PendingFile>;

namespace detail {
struct Placement;
struct PageSink;
}  // namespace detail

// The pages of a document laid out and not drawn yet (DocTemplate::lay_out_pages): each page's
// elements with their places. The elements keep the layout they were given, so drawing them
// later draws exactly these pages; their text is laid out with the fonts of the thread that laid
// them out, which is the thread that is to draw them.
class LaidOutPages {
public:
    LaidOutPages();
    ~LaidOutPages();
    LaidOutPages(LaidOutPages&&) noexcept;
    LaidOutPages& operator=(LaidOutPages&&) noexcept;
    int count() const { return static_cast<int>(pages_.size()); }

private:
    friend class DocTemplate;
    std::vector<std::vector<detail::Placement>> pages_;
};

// A single-frame page template over a PDF file. build() lays the elements out in one pass,
// writing each page as it is finished, into a temporary file in the same folder that is
// renamed into place once complete (a failure leaves no file and the error propagates).
// The written PDF passes `qpdf --check`.
class DocTemplate {
public:
    DocTemplate(std::filesystem::path path, DocOptions options = {});

    // on_first_page runs for page 1, on_later_pages for every other page; either may be empty.
    // Returns the number of pages written. Throws LayoutError (or what a callback or an
    // element throws) and leaves no file behind.
    int build(std::vector<ElementPtr> elements, PageCallback on_first_page = {},
              PageCallback on_later_pages = {});
    // The same, with the elements pulled from `source` only when the layout reaches them, so
    // that the elements of finished pages are released as the pages are written.
    int build_from(ElementSource source, PageCallback on_first_page = {}, PageCallback on_later_pages = {});
    // The layout of build_from without the page callbacks and without a file: the pages
    // build_from would write, kept to be drawn by draw_pages (whose page count is known before).
    // Throws as build_from does.
    LaidOutPages lay_out_pages(ElementSource source);
    // Writes pages lay_out_pages laid out, with the page callbacks, as build_from would have
    // written them. Returns the number of pages written; throws and leaves no file as build_from.
    int draw_pages(LaidOutPages pages, PageCallback on_first_page = {}, PageCallback on_later_pages = {});

    const std::filesystem::path& path() const { return path_; }
    // With options().publish off: the file the last build finished (null before, and after the
    // first call).
    UnpublishedFile take_unpublished() { return std::move(unpublished_); }
    const DocOptions& options() const { return options_; }
    // The page being laid out (1-based) while build() runs.
    int page_number() const { return page_number_; }
    // Frame geometry inside the margins (x, y of the lower-left corner, width, height).
    double frame_x() const { return options_.left_margin; }
    double frame_y() const { return options_.bottom_margin; }
    double frame_width() const;
    double frame_height() const;
    // Room elements get: frame size less the padding.
    double avail_width() const { return frame_width() - 2 * options_.frame_padding; }
    double avail_height() const { return frame_height() - 2 * options_.frame_padding; }

private:
    // The layout loop: each page begun, its elements placed and the page ended through `sink`.
    void lay_out(ElementSource& source, detail::PageSink& sink);
    // A PDF written page by page through `fill` (given a sink that draws), then named or kept.
    int write_pdf(const std::function<void(detail::PageSink&)>& fill, const PageCallback& on_first_page,
                  const PageCallback& on_later_pages);
    void run_callback(cairo_t* cr, DocumentWriter& writer, const PageCallback& on_first_page,
                      const PageCallback& on_later_pages);

    std::filesystem::path path_;
    DocOptions options_;
    int page_number_ = 0;
    UnpublishedFile unpublished_;
};

}  // namespace pdf_layout
