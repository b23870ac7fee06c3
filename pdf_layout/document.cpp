#include "pdf_layout/document.hpp"

#include <cairo-pdf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <system_error>

#include "pdf_layout/errors.hpp"
#include "pdf_layout/internal.hpp"
#include "platform/processor_turns.hpp"
#include "platform/temp_files.hpp"

namespace fs = std::filesystem;

namespace pdf_layout {
namespace {

constexpr double kFuzz = 1e-6;

// The PDF in the making: a file without a name where the system allows it (see
// platform/temp_files.hpp), else a hidden file beside the target; either way it appears under the
// target's name only when complete, and nothing is left when the build fails or the process is
// stopped. It is created with the permissions a new file gets (0666 less the umask), as the
// finished PDF must have them: the owner's colleagues open exhibits from shared folders.
class TempFile {
public:
    explicit TempFile(const fs::path& target) : target_(target), pending_(make_pending(target)) {
        const int fd = ::fcntl(pending_->fd(), F_DUPFD_CLOEXEC, 0);
        if (fd >= 0) file_ = fdopen(fd, "wb");
        if (file_ == nullptr) {
            const int err = errno;
            if (fd >= 0) ::close(fd);
            throw LayoutError("cannot write " + target.string() + ": " + std::strerror(err));
        }
        sink_.file = file_;
    }
    ~TempFile() {
        if (file_) std::fclose(file_);
    }
    // cairo's stream: the file and the first write error met (cairo keeps only its own status).
    struct Sink {
        FILE* file = nullptr;
        int error = 0;
    };
    Sink* sink() { return &sink_; }
    FILE* file() { return file_; }
    // The reason of a write that failed: the first one met, else errno as it stands.
    [[noreturn]] void fail(const std::string& what, int err) const {
        if (sink_.error != 0) err = sink_.error;
        throw LayoutError(what + " " + target_.string() + (err != 0 ? std::string(": ") + std::strerror(err) : std::string()));
    }
    // `durable`: on disk before it is renamed into place (not needed for an intermediate file).
    void close(bool durable = true) {
        if (file_ == nullptr) return;
        int err = 0;
        bool bad = std::fflush(file_) != 0 || std::ferror(file_) != 0;
        if (bad) err = errno;
        if (!bad && durable && obrinth_platform::sync_to_disk(fileno(file_)) != 0) {
            bad = true;
            err = errno;
        }
        const bool closed = std::fclose(file_) == 0;
        if (!closed && err == 0) err = errno;
        file_ = nullptr;
        if (bad || !closed) fail("cannot write", err);
    }
    // Where this process can read the file back while it is open.
    fs::path path() const { return pending_->readable_path(); }
    // Gives the closed file the target's name.
    void publish() { pending_->publish(); }
    // The closed file, still without its name.
    UnpublishedFile unpublished() { return std::move(pending_); }

private:
    static UnpublishedFile make_pending(const fs::path& target) {
        try {
            return std::make_unique<obrinth_platform::PendingFile>(target, 0666);
        } catch (const std::system_error& e) {
            throw LayoutError("cannot create " + target.string() + ": " + e.code().message());
        }
    }
    fs::path target_;
    UnpublishedFile pending_;
    FILE* file_ = nullptr;
    Sink sink_;
};

cairo_status_t write_stream(void* closure, const unsigned char* data, unsigned int length) {
    auto* sink = static_cast<TempFile::Sink*>(closure);
    if (std::fwrite(data, 1, length, sink->file) == length) return CAIRO_STATUS_SUCCESS;
    if (sink->error == 0) sink->error = errno != 0 ? errno : EIO;
    return CAIRO_STATUS_WRITE_ERROR;
}

struct CairoDoc {
    cairo_surface_t* surface = nullptr;
    cairo_t* cr = nullptr;
    ~CairoDoc() {
        if (cr) cairo_destroy(cr);
        if (surface) cairo_surface_destroy(surface);
    }
};

// A write error is told as the file and its reason ("No space left on device"), not as cairo's
// own words for it.
void check(cairo_t* cr, const TempFile& file) {
    cairo_status_t st = cairo_status(cr);
    if (st == CAIRO_STATUS_WRITE_ERROR) file.fail("cannot write", 0);
    if (st != CAIRO_STATUS_SUCCESS) throw LayoutError(std::string("PDF drawing failed: ") + cairo_status_to_string(st));
}

}  // namespace

namespace detail {

// An element with its place on a page, as it is drawn.
struct Placement {
    ElementPtr element;
    double x = 0, y = 0;
    // A slice of an element taller than the frame: drawn clipped to the frame's height.
    bool sliced = false;
    double clip_bottom = 0, clip_top = 0;
};

// Where the layout puts its pages: drawn at once (build_from) or kept (lay_out_pages).
struct PageSink {
    std::function<void()> begin_page;
    std::function<void(Placement&&)> place;
    std::function<void()> end_page;
};

}  // namespace detail

LaidOutPages::LaidOutPages() = default;
LaidOutPages::~LaidOutPages() = default;
LaidOutPages::LaidOutPages(LaidOutPages&&) noexcept = default;
LaidOutPages& LaidOutPages::operator=(LaidOutPages&&) noexcept = default;

ElementSource elements_once(std::vector<ElementPtr> elements) {
    auto held = std::make_shared<std::vector<ElementPtr>>(std::move(elements));
    return [held](std::vector<ElementPtr>& out) {
        out = std::move(*held);
        held->clear();
        return false;
    };
}

DocTemplate::DocTemplate(fs::path path, DocOptions options) : path_(std::move(path)), options_(std::move(options)) {}

double DocTemplate::frame_width() const {
    return options_.page_size.width - options_.left_margin - options_.right_margin;
}
double DocTemplate::frame_height() const {
    return options_.page_size.height - options_.top_margin - options_.bottom_margin;
}

int DocTemplate::build(std::vector<ElementPtr> elements, PageCallback on_first_page, PageCallback on_later_pages) {
    return build_from(elements_once(std::move(elements)), std::move(on_first_page), std::move(on_later_pages));
}

namespace {

// Opens the PDF surface of a document streamed into `file`, with its metadata.
void open_pdf(CairoDoc& doc, TempFile& file, const DocOptions& options) {
    doc.surface =
        cairo_pdf_surface_create_for_stream(write_stream, file.sink(), options.page_size.width, options.page_size.height);
    if (!options.creation_date.empty()) {
        cairo_pdf_surface_set_metadata(doc.surface, CAIRO_PDF_METADATA_CREATE_DATE, options.creation_date.c_str());
        cairo_pdf_surface_set_metadata(doc.surface, CAIRO_PDF_METADATA_MOD_DATE, options.creation_date.c_str());
    }
    if (!options.title.empty()) cairo_pdf_surface_set_metadata(doc.surface, CAIRO_PDF_METADATA_TITLE, options.title.c_str());
    if (!options.author.empty()) cairo_pdf_surface_set_metadata(doc.surface, CAIRO_PDF_METADATA_AUTHOR, options.author.c_str());
    doc.cr = cairo_create(doc.surface);
    check(doc.cr, file);
}

void close_pdf(CairoDoc& doc, const TempFile& file) {
    cairo_surface_finish(doc.surface);
    cairo_status_t st = cairo_surface_status(doc.surface);
    if (st == CAIRO_STATUS_WRITE_ERROR) file.fail("cannot write", 0);
    if (st != CAIRO_STATUS_SUCCESS) throw LayoutError(std::string("PDF writing failed: ") + cairo_status_to_string(st));
}

// The written file given its links and tidied resources (a second file then), and its name, or
// kept without one.
void finish_file(TempFile& tmp, DocumentWriter& writer, const fs::path& path, const DocOptions& options,
                 UnpublishedFile& unpublished) {
    const bool final_pass = !writer.links().empty() || !writer.tidy_pages.empty();
    tmp.close(!final_pass && options.durable);

    if (final_pass) {
        TempFile final_tmp(path);
        try {
            detail::add_links(tmp.path(), final_tmp.file(), writer.links(), writer.tidy_pages);
        } catch (const std::exception& e) {
            throw LayoutError(std::string("cannot add links to the PDF: ") + e.what());
        }
        final_tmp.close(options.durable);
        if (options.publish) {
            final_tmp.publish();
        } else {
            unpublished = final_tmp.unpublished();
        }
    } else if (options.publish) {
        tmp.publish();
    } else {
        unpublished = tmp.unpublished();
    }
}

}  // namespace

void DocTemplate::run_callback(cairo_t* cr, DocumentWriter& writer, const PageCallback& on_first_page,
                               const PageCallback& on_later_pages) {
    const PageCallback& cb = page_number_ == 1 ? on_first_page : on_later_pages;
    if (!cb) return;
    Canvas canvas(cr, options_.page_size.width, options_.page_size.height, &writer);
    canvas.save_state();
    cb(canvas, *this);
    canvas.restore_state();
}

int DocTemplate::write_pdf(const std::function<void(detail::PageSink&)>& fill, const PageCallback& on_first_page,
                           const PageCallback& on_later_pages) {
    TempFile tmp(path_);
    DocumentWriter writer;
    {
        CairoDoc doc;
        open_pdf(doc, tmp, options_);
        const double pw = options_.page_size.width, ph = options_.page_size.height;
        std::unique_ptr<Canvas> canvas;
        detail::PageSink sink;
        sink.begin_page = [&] {
            writer.start_page(page_number_ - 1);
            if (!options_.callbacks_after_content) run_callback(doc.cr, writer, on_first_page, on_later_pages);
            canvas = std::make_unique<Canvas>(doc.cr, pw, ph, &writer);
        };
        sink.place = [&](detail::Placement&& p) {
            if (!p.sliced) {
                p.element->draw_on(*canvas, p.x, p.y);
                return;
            }
            canvas->save_state();
            Path clip;
            clip.rect(0, p.clip_bottom, pw, p.clip_top - p.clip_bottom);
            canvas->clip_path(clip);
            writer.clip_links = true;
            writer.clip_y0 = p.clip_bottom;
            writer.clip_y1 = p.clip_top;
            p.element->draw_on(*canvas, p.x, p.y);
            writer.clip_links = false;
            canvas->restore_state();
        };
        sink.end_page = [&] {
            canvas.reset();
            if (options_.callbacks_after_content) run_callback(doc.cr, writer, on_first_page, on_later_pages);
            cairo_show_page(doc.cr);
            check(doc.cr, tmp);
        };
        fill(sink);
        close_pdf(doc, tmp);
    }
    finish_file(tmp, writer, path_, options_, unpublished_);
    return page_number_;
}

int DocTemplate::build_from(ElementSource source, PageCallback on_first_page, PageCallback on_later_pages) {
    return write_pdf([&](detail::PageSink& sink) { lay_out(source, sink); }, on_first_page, on_later_pages);
}

LaidOutPages DocTemplate::lay_out_pages(ElementSource source) {
    LaidOutPages kept;
    detail::PageSink sink;
    sink.begin_page = [&] { kept.pages_.emplace_back(); };
    sink.place = [&](detail::Placement&& p) { kept.pages_.back().push_back(std::move(p)); };
    sink.end_page = [] {};
    lay_out(source, sink);
    return kept;
}

int DocTemplate::draw_pages(LaidOutPages pages, PageCallback on_first_page, PageCallback on_later_pages) {
    return write_pdf(
        [&](detail::PageSink& sink) {
            page_number_ = 0;
            for (auto& page : pages.pages_) {
                ++page_number_;
                sink.begin_page();
                for (auto& placed : page) sink.place(std::move(placed));
                sink.end_page();
                page.clear();  // what is drawn is let go
            }
        },
        on_first_page, on_later_pages);
}

void DocTemplate::lay_out(ElementSource& source, detail::PageSink& sink) {
    const double pad = options_.frame_padding;
    const double aw = avail_width(), full_h = avail_height();
    if (aw <= 0 || full_h <= 0) throw LayoutError("page margins leave no room for the frame");
    const double left = frame_x() + pad;
    const double bottom = frame_y() + pad;
    const double top = frame_y() + frame_height() - pad;

    const detail::DocumentImageScope image_files;
    std::deque<ElementPtr> queue;
    bool more = static_cast<bool>(source);
    std::vector<ElementPtr> batch;
    // Tops up the queue from the source; false when both are empty.
    auto have_next = [&]() {
        while (queue.empty() && more) {
            batch.clear();
            more = source(batch);
            for (auto& e : batch) queue.push_back(std::move(e));
            batch.clear();
        }
        return !queue.empty();
    };
    double y = top;
    bool at_top = true;
    page_number_ = 0;

    auto begin_page = [&]() {
        ++page_number_;
        sink.begin_page();
        y = top;
        at_top = true;
    };
    auto end_page = [&]() { sink.end_page(); };
    auto x_for = [&](const Element& e, double w) {
        switch (e.h_align()) {
            case HAlign::Center: return left + (aw - w) / 2;
            case HAlign::Right: return left + aw - w;
            case HAlign::Left: break;
        }
        return left;
    };

    begin_page();
    while (have_next()) {
        ElementPtr el = queue.front();
        if (!el) {
            queue.pop_front();
            continue;
        }
        if (dynamic_cast<PageBreak*>(el.get()) != nullptr) {
            queue.pop_front();
            if (!at_top) {
                end_page();
                begin_page();
            }
            continue;
        }
        if (auto* kt = dynamic_cast<KeepTogether*>(el.get())) {
            const double s = at_top ? 0 : kt->space_before();
            const double room = y - bottom - s;
            const double h = kt->wrap(aw, room).height;
            if (h > room + kFuzz && !at_top && h <= full_h + kFuzz) {
                end_page();
                begin_page();
                continue;
            }
            // It fits here, or it is taller than any frame and flows on from here.
            queue.pop_front();
            const auto& content = kt->elements();
            queue.insert(queue.begin(), content.begin(), content.end());
            continue;
        }
        const double s = at_top ? 0 : el->space_before();
        const double room = y - bottom - s;
        const Size size = el->wrap(aw, std::max(room, 0.0));
        if (size.height <= room + kFuzz) {
            queue.pop_front();
            y -= s + size.height;
            sink.place({el, x_for(*el, size.width), y});
            y -= el->space_after();
            at_top = false;
            continue;
        }
        std::vector<ElementPtr> parts = room > 0 ? el->split(aw, room) : std::vector<ElementPtr>{};
        // A split that gains nothing (its first part still does not fit) counts as none.
        if (!parts.empty() && (!parts.front() || parts.front()->wrap(aw, room).height > room + kFuzz)) parts.clear();
        if (!parts.empty()) {
            queue.pop_front();
            queue.insert(queue.begin(), parts.begin(), parts.end());
            continue;
        }
        if (!at_top) {
            end_page();
            begin_page();
            continue;
        }
        // Taller than a whole frame and not splittable: draw it in slices, one frame per page.
        queue.pop_front();
        const double h = el->wrap(aw, full_h).height;
        double shown = 0;
        for (;;) {
            sink.place({el, x_for(*el, size.width), top - h + shown, true, bottom, top});
            shown += top - bottom;
            if (shown >= h - kFuzz) break;
            end_page();
            begin_page();
        }
        y = top - (h - (shown - (top - bottom)));
        y -= el->space_after();
        at_top = false;
    }
    end_page();
}

}  // namespace pdf_layout
