// Pages per second and PDF size per page of the layout layer.
//  1. A 500-page document of paragraphs in rounded boxes, a few with inline images.
//  2. The chat yardstick: N messages laid out as header + bubble groups kept together, a page
//     stamp per page (the same story as the Python yardstick, for a like-for-like figure).
// Usage: bench_pdf_layout [messages=10000] [output folder=/tmp]

#include <cairo.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pdf_layout/pdf_layout.hpp"

using namespace pdf_layout;
namespace fs = std::filesystem;

namespace {

class Bubble : public Element {
public:
    Bubble(const std::string& text, bool sent, const ParagraphStyle& style)
        : para_(std::make_shared<Paragraph>(text, style)), sent_(sent) {}
    Size wrap(double, double avail_height) override {
        h_ = para_->wrap(302.4 - 20, avail_height).height + 16;
        return {432, h_};
    }
    void draw(Canvas& c) override {
        const double x = sent_ ? 129.6 : 0;
        c.set_fill_color(sent_ ? "#DCF8C6" : "#FFFFFF");
        c.set_stroke_color("#CCCCCC");
        c.round_rect(x, 0, 302.4, h_, 10, true, true);
        para_->draw_on(c, x + 10, 8);
    }

private:
    std::shared_ptr<Paragraph> para_;
    bool sent_;
    double h_ = 0;
};

struct Rng {
    unsigned long long s = 1;
    unsigned next(unsigned n) {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<unsigned>((s >> 33) % n);
    }
};

std::string words(Rng& rng, int lo, int hi) {
    static const char* w[] = {"the", "quick", "brown", "fox", "jumps", "over", "the", "lazy", "dog", "and", "then",
                              "calls", "back", "later", "about", "the", "meeting"};
    std::string out;
    const int n = lo + static_cast<int>(rng.next(static_cast<unsigned>(hi - lo + 1)));
    for (int i = 0; i < n; ++i) {
        if (i) out += ' ';
        out += w[rng.next(17)];
    }
    return out;
}

std::string png(int size) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgba(cr, 1, 0.8, 0, 1);
    cairo_arc(cr, size / 2.0, size / 2.0, size / 2.0, 0, 6.2832);
    cairo_fill(cr);
    cairo_destroy(cr);
    std::string out;
    cairo_surface_write_to_png_stream(
        s,
        [](void* c, const unsigned char* d, unsigned int n) {
            static_cast<std::string*>(c)->append(reinterpret_cast<const char*>(d), n);
            return CAIRO_STATUS_SUCCESS;
        },
        &out);
    cairo_surface_destroy(s);
    return out;
}

DocOptions letter_54() {
    DocOptions o;
    o.left_margin = o.right_margin = o.top_margin = o.bottom_margin = 54;
    o.creation_date = "2024-03-05T14:07:09Z";
    return o;
}

long peak_rss_kb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

void report(const char* name, int pages, double seconds, const fs::path& pdf, long items) {
    const auto size = fs::file_size(pdf);
    std::printf("%s: pages=%d items=%ld seconds=%.2f pages_per_s=%.1f items_per_s=%.0f bytes_per_page=%.0f peak_rss_mb=%.1f\n",
                name, pages, items, seconds, pages / seconds, items / seconds, static_cast<double>(size) / pages,
                peak_rss_kb() / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    const long messages = argc > 1 ? std::stol(argv[1]) : 10000;
    const fs::path out_dir = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
    const fs::path emoji = out_dir / "bench_pdf_layout_emoji.png";
    {
        std::ofstream f(emoji, std::ios::binary);
        f << png(72);
    }
    string_width("warm", "Helvetica", 10);  // font set-up is not part of the figures

    ParagraphStyle text;
    text.font_size = 10;
    text.leading = 14;
    ParagraphStyle header;
    header.font_name = "Helvetica-Bold";
    header.font_size = 8;
    header.leading = 12;
    const std::string img = "<img src=\"" + emoji.string() + "\" width=\"14\" height=\"14\" valign=\"middle\"/>";

    // 1. Paragraphs in rounded boxes until the document has 500 pages.
    {
        Rng rng;
        std::vector<ElementPtr> story;
        long items = 0;
        for (int i = 0; i < 4230; ++i) {
            std::string t = escape(words(rng, 4, 60));
            if (i % 10 == 0) t += " " + img + " and " + img;
            story.push_back(std::make_shared<KeepTogether>(std::vector<ElementPtr>{
                std::make_shared<Bubble>(t, i % 3 == 0, text), std::make_shared<Spacer>(1, 14.4)}));
            ++items;
        }
        const fs::path pdf = out_dir / "bench_pdf_layout_500.pdf";
        const auto t0 = std::chrono::steady_clock::now();
        DocTemplate doc(pdf, letter_54());
        const int pages = doc.build(std::move(story));
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        report("boxes", pages, s, pdf, items);
    }

    // 2. The chat yardstick.
    {
        Rng rng;
        std::vector<ElementPtr> story;
        const auto t0 = std::chrono::steady_clock::now();
        for (long i = 0; i < messages; ++i) {
            const bool sent = i % 3 == 0;
            story.push_back(std::make_shared<KeepTogether>(std::vector<ElementPtr>{
                std::make_shared<Paragraph>(std::string("<b>") + (sent ? "Me" : "Alice") + "</b> Mar 05, 2024 02:07:09 PM", header),
                std::make_shared<Spacer>(1, 3.6), std::make_shared<Bubble>(words(rng, 4, 60), sent, text),
                std::make_shared<Spacer>(1, 14.4)}));
        }
        const fs::path pdf = out_dir / "bench_pdf_layout_chat.pdf";
        int stamped = 0;
        auto stamp = [&](Canvas& c, const DocTemplate&) {
            ++stamped;
            char buf[32];
            std::snprintf(buf, sizeof buf, "DOC-%06d", stamped);
            c.set_font("Courier-Bold", 10);
            c.draw_right_string(558, 36, buf);
        };
        DocTemplate doc(pdf, letter_54());
        const int pages = doc.build(std::move(story), stamp, stamp);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        report("chat", pages, s, pdf, messages);
    }
    fs::remove(emoji);
    return 0;
}
