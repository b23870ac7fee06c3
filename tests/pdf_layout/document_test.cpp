// Whole documents built with the layout layer and read back with poppler-utils and qpdf.

#include <cairo.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <cstdio>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "pdf_layout/pdf_layout.hpp"
#include "pdf_layout/pdf_links.hpp"
#include "tests/pdf_layout/pdf_inspect.hpp"
#include "tests/support/test_util.hpp"

using namespace pdf_layout;
namespace fs = std::filesystem;

namespace {

constexpr double kPageH = 792;

DocOptions chat_page() {
    DocOptions o;
    o.left_margin = o.right_margin = o.top_margin = o.bottom_margin = 54;
    o.creation_date = "2024-03-05T14:07:09Z";
    return o;
}

ParagraphStyle style(double size = 10, double leading = 14) {
    ParagraphStyle s;
    s.font_size = size;
    s.leading = leading;
    return s;
}

// A fixed-size element that cannot be split; writes its name at its top left.
class Block : public Element {
public:
    Block(std::string name, double height) : name_(std::move(name)), height_(height) {}
    Size wrap(double, double) override { return {200, height_}; }
    void draw(Canvas& c) override {
        c.set_font("Helvetica", 10);
        c.draw_string(0, height_ - 10, name_);
    }

private:
    std::string name_;
    double height_;
};

ElementPtr block(const std::string& name, double height) { return std::make_shared<Block>(name, height); }

int page_of(const std::vector<pdf_inspect::Word>& words, const std::string& text) {
    auto found = pdf_inspect::find(words, text);
    if (found.size() != 1) return -static_cast<int>(found.size());
    return found.front().page;
}

// A small PNG with a transparent half.
std::string png_bytes(int w, int h) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgba(cr, 0.9, 0.1, 0.1, 1);
    cairo_rectangle(cr, 0, 0, w, h / 2.0);
    cairo_fill(cr);
    cairo_destroy(cr);
    std::string out;
    cairo_surface_write_to_png_stream(
        s,
        [](void* closure, const unsigned char* data, unsigned int len) {
            static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), len);
            return CAIRO_STATUS_SUCCESS;
        },
        &out);
    cairo_surface_destroy(s);
    return out;
}

std::string bates_text(int n) {
    const std::string digits = std::to_string(n);
    return "DOC-" + std::string(6 - digits.size(), '0') + digits;
}

void expect_clean(const fs::path& pdf) {
    std::string report;
    EXPECT_TRUE(pdf_inspect::qpdf_clean(pdf, &report)) << report;
}

}  // namespace

TEST(Document, KeepTogetherGroupsMoveWholeOrFlowWhenTallerThanAFrame) {
    obrinth_test::TempDir dir;
    const fs::path pdf = dir / "keep.pdf";
    // Elements get 792 - 2 * 54 - 12 = 672 points of height on every page.
    std::vector<ElementPtr> story = {
        block("B0", 400),
        std::make_shared<KeepTogether>(std::vector<ElementPtr>{block("G1", 150), block("G2", 150)}),  // 300 > 272: page 2
        std::make_shared<KeepTogether>(std::vector<ElementPtr>{block("S1", 100), block("S2", 100)}),  // fits below G
        std::make_shared<KeepTogether>(std::vector<ElementPtr>{block("H1", 500), block("H2", 500)}),  // taller than a frame
        block("E0", 10),
        std::make_shared<PageBreak>(),
        block("F0", 10),
        std::make_shared<PageBreak>(),  // at the top of a page already: no empty page
        std::make_shared<PageBreak>(),
        block("F1", 10),
    };
    DocTemplate doc(pdf, chat_page());
    const int pages = doc.build(story);
    const auto words = pdf_inspect::words(pdf);
    EXPECT_EQ(page_of(words, "B0"), 1);
    EXPECT_EQ(page_of(words, "G1"), 2);
    EXPECT_EQ(page_of(words, "G2"), 2);
    EXPECT_EQ(page_of(words, "S1"), 2);
    EXPECT_EQ(page_of(words, "S2"), 2);
    EXPECT_EQ(page_of(words, "H1"), 3);
    EXPECT_EQ(page_of(words, "H2"), 4);
    EXPECT_EQ(page_of(words, "E0"), 4);
    EXPECT_EQ(page_of(words, "F0"), 5);
    EXPECT_EQ(page_of(words, "F1"), 6);
    EXPECT_EQ(pages, 6);
    EXPECT_EQ(pdf_inspect::page_count(pdf), 6);
    // The frame starts 6 points inside the margins: the first element's top is 60 points down.
    const auto b0 = pdf_inspect::find(words, "B0").at(0);
    EXPECT_NEAR(b0.x_min, 60.0, 0.01);
    expect_clean(pdf);
}

// A long document is pulled from its source as the pages fill, not all at once.
TEST(Document, ElementsArePulledAsTheLayoutReachesThem) {
    obrinth_test::TempDir dir;
    const fs::path pdf = dir / "pulled.pdf";
    DocTemplate doc(pdf, chat_page());
    std::vector<int> page_at_pull;
    int made = 0;
    const int pages = doc.build_from([&](std::vector<ElementPtr>& out) {
        page_at_pull.push_back(doc.page_number());
        if (made == 8) {  // the last batch comes with the end
            out.push_back(block("L" + std::to_string(made++), 300));
            out.push_back(block("L" + std::to_string(made++), 300));
            return false;
        }
        out.push_back(block("B" + std::to_string(made++), 300));  // two to a page
        return true;
    });
    EXPECT_EQ(pages, 5);
    ASSERT_EQ(page_at_pull.size(), 9u);
    EXPECT_EQ(page_at_pull.front(), 1);
    EXPECT_EQ(page_at_pull.back(), 4);  // asked for once page 4 is full of what came before
    EXPECT_TRUE(std::is_sorted(page_at_pull.begin(), page_at_pull.end()));
    const auto words = pdf_inspect::words(pdf);
    EXPECT_EQ(page_of(words, "B0"), 1);
    EXPECT_EQ(page_of(words, "B7"), 4);
    EXPECT_EQ(page_of(words, "L9"), 5);
    // An empty source still gives one page.
    EXPECT_EQ(DocTemplate(dir / "none.pdf").build_from([](std::vector<ElementPtr>&) { return false; }), 1);
    EXPECT_EQ(DocTemplate(dir / "null.pdf").build_from(nullptr), 1);
}

// The finished PDF has the permissions any new file gets (0666 less the umask), with and without
// the final pass that adds links.
TEST(Document, FinishedFileTakesTheUsualPermissions) {
    obrinth_test::TempDir dir;
    const mode_t old_mask = ::umask(027);
    DocTemplate(dir / "plain.pdf", chat_page()).build({block("x", 10)});
    DocTemplate(dir / "linked.pdf", chat_page())
        .build({std::make_shared<Paragraph>("<a href=\"a.jpg\">a</a>", style())});
    ::umask(old_mask);
    for (const char* name : {"plain.pdf", "linked.pdf"}) {
        EXPECT_EQ(fs::status(dir / name).permissions(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
            << name;
    }
}

// Links go onto the right pages, with targets kept byte for byte (file names from a phone are
// often not ASCII); pages showing an image twice get tidied resources. A file that is not of the
// shape the writer produces (here: object streams) is rewritten whole and still gets its links.
TEST(Document, LinksOnLaterPagesAndFilesOfAnotherShape) {
    obrinth_test::TempDir dir;
    const fs::path png = dir / "e.png";
    obrinth_test::write_file(png, png_bytes(20, 20));
    const std::string img = "<img src=\"" + png.string() + "\" width=\"14\" height=\"14\"/>";
    const std::string target = "images/\xD0\xA4\xD0\xBE\xD1\x82\xD0\xBE \xF0\x9F\x98\x80.jpg";  // "Фото 😀.jpg"
    std::vector<ElementPtr> story = {
        std::make_shared<Paragraph>(img + img + " twice, no link", style()),
        block("filler", 650),
        std::make_shared<Paragraph>("<a href=\"" + target + "\">photo</a> " + img + img, style()),
        block("filler2", 650),
        std::make_shared<Paragraph>("<a href=\"https://example.com/\">site</a>", style()),
    };
    const fs::path pdf = dir / "later.pdf";
    EXPECT_EQ(DocTemplate(pdf, chat_page()).build(story), 3);
    expect_clean(pdf);
    auto check_links = [&](const fs::path& file) {
        const auto links = pdf_inspect::links(file);
        ASSERT_EQ(links.size(), 2u) << file;
        EXPECT_EQ(links[0].page, 2);
        EXPECT_EQ(links[1].page, 3);
        EXPECT_EQ(links[1].uri, "https://example.com/");
        // The non-ASCII target as it is stored: a literal or a hex string of the same bytes.
        std::string hex = "<";
        for (unsigned char c : target) {
            char b[3];
            std::snprintf(b, sizeof b, "%02x", c);
            hex += b;
        }
        const std::string bytes = obrinth_test::read_file(file);
        EXPECT_TRUE(bytes.find("(" + target + ")") != std::string::npos || bytes.find(hex + ">") != std::string::npos)
            << file;
    };
    check_links(pdf);
    EXPECT_EQ(pdf_inspect::images(pdf).size(), 8u);  // four uses of one picture and its mask...
    EXPECT_EQ(pdf_inspect::images(pdf)[6].object, pdf_inspect::images(pdf)[0].object);  // ...stored once

    // Object streams: the copy does not apply, the whole rewrite does.
    const fs::path plain = dir / "plain.pdf", packed = dir / "packed.pdf", relinked = dir / "relinked.pdf";
    DocTemplate(plain, chat_page()).build({story[0], story[1], std::make_shared<Paragraph>("photo", style()), story[3],
                                           std::make_shared<Paragraph>("site", style())});
    ASSERT_EQ(obrinth_test::run_command({"qpdf", "--object-streams=generate", plain.string(), packed.string()}).exit_code, 0);
    std::FILE* out = std::fopen(relinked.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    detail::add_links(packed, out,
                      {{1, 60, 100, 120, 112, target}, {2, 60, 100, 120, 112, "https://example.com/"}}, {0});
    std::fclose(out);
    expect_clean(relinked);
    check_links(relinked);
}

TEST(Document, PageCallbacksRunOncePerPageAndRightAlignedTextEndsAtItsPoint) {
    for (bool after : {false, true}) {
        obrinth_test::TempDir dir;
        const fs::path pdf = dir / "bates.pdf";
        std::vector<ElementPtr> story;
        for (int i = 0; i < 150; ++i) story.push_back(std::make_shared<Paragraph>("Message " + std::to_string(i), style()));
        int first_calls = 0, later_calls = 0, bates = 7;
        std::vector<int> pages_seen;
        auto stamp = [&](Canvas& c, const DocTemplate& d) {
            pages_seen.push_back(d.page_number());
            c.set_font("Courier-Bold", 10);
            c.draw_right_string(558, 36, bates_text(bates));
            ++bates;
        };
        DocOptions opts = chat_page();
        opts.callbacks_after_content = after;
        DocTemplate doc(pdf, opts);
        const int pages = doc.build(
            story, [&](Canvas& c, const DocTemplate& d) { ++first_calls; stamp(c, d); },
            [&](Canvas& c, const DocTemplate& d) { ++later_calls; stamp(c, d); });
        ASSERT_EQ(pages, 4);  // 48 lines of 14 points on a page
        EXPECT_EQ(first_calls, 1);
        EXPECT_EQ(later_calls, pages - 1);
        EXPECT_EQ(pages_seen, (std::vector<int>{1, 2, 3, 4}));
        EXPECT_EQ(bates, 7 + pages);
        const auto words = pdf_inspect::words(pdf);
        for (int p = 1; p <= pages; ++p) {
            auto w = pdf_inspect::find(words, bates_text(6 + p));
            ASSERT_EQ(w.size(), 1u) << p;
            EXPECT_EQ(w[0].page, p);
            EXPECT_NEAR(w[0].x_max, 558.0, 0.05);
            EXPECT_NEAR(w[0].x_max - w[0].x_min, 60.0, 0.05);  // ten Courier letters
        }
        EXPECT_EQ(page_of(words, "149"), 4);
        expect_clean(pdf);
    }
}

TEST(Document, ElementsTallerThanAFrameAreSpreadOverPages) {
    obrinth_test::TempDir dir;
    const fs::path pdf = dir / "long.pdf";
    std::string text;
    for (int i = 0; i < 120; ++i) text += "row" + std::to_string(i) + "<br/>";
    std::vector<ElementPtr> story = {
        std::make_shared<Paragraph>("<b>Title</b>", style(16, 20)),
        std::make_shared<KeepTogether>(std::vector<ElementPtr>{std::make_shared<Paragraph>(text, style()),
                                                              std::make_shared<Spacer>(1, 14.4)}),
        block("BIG", 1500),  // not splittable
        std::make_shared<Paragraph>("after", style()),
    };
    DocTemplate doc(pdf, chat_page());
    const int pages = doc.build(story);
    const auto words = pdf_inspect::words(pdf);
    int last_page = 1;
    for (int i = 0; i < 120; ++i) {
        const int p = page_of(words, "row" + std::to_string(i));
        ASSERT_GT(p, 0) << i;
        EXPECT_GE(p, last_page);
        last_page = p;
    }
    EXPECT_EQ(last_page, 3);  // 120 lines of 14 points after a title
    // The big block starts on a fresh page and takes three (672 + 672 + 156 points).
    EXPECT_EQ(pages, 6);
    const auto after = pdf_inspect::find(words, "after");
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].page, 6);
    EXPECT_NEAR(after[0].y_max, 60 + 156 + 14 - 4 + 2.1, 2.5);  // its line starts 156 points below the frame's top
    expect_clean(pdf);
}

TEST(Document, InlineImageSitsInItsWrappedLineAndIsStoredOnce) {
    obrinth_test::TempDir dir;
    const fs::path png = dir / "emoji_u1f600.png";
    obrinth_test::write_file(png, png_bytes(72, 72));
    const std::string img = "<img src=\"" + png.string() + "\" width=\"14\" height=\"14\" valign=\"middle\"/>";
    std::string text;
    for (int i = 0; i < 20; ++i) text += "word" + std::to_string(i) + " ";
    text += "before" + img + "after " + img;
    const fs::path pdf = dir / "img.pdf";
    DocTemplate doc(pdf, chat_page());
    doc.build({std::make_shared<Paragraph>(text, style())});
    const auto images = pdf_inspect::images(pdf);
    ASSERT_EQ(images.size(), 4u);  // two uses of the picture with its alpha mask
    EXPECT_EQ(images[0].type, "image");
    EXPECT_EQ(images[0].width, 72);
    EXPECT_EQ(images[1].type, "smask");
    EXPECT_EQ(images[2].object, images[0].object);  // stored once
    EXPECT_EQ(images[3].object, images[1].object);
    const auto words = pdf_inspect::words(pdf);
    const auto before = pdf_inspect::find(words, "before"), after = pdf_inspect::find(words, "after"),
               first = pdf_inspect::find(words, "word0");
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NEAR(after[0].x_min - before[0].x_max, 14.0, 0.05);
    EXPECT_NEAR(after[0].y_min, before[0].y_min, 0.01);
    EXPECT_GT(before[0].y_min, first[0].y_min + 10);  // on a wrapped line below the first
    expect_clean(pdf);
}

// An image file decoded again within one document (it left the shared cache meanwhile, as other
// documents on other threads can make it do) is still stored once.
TEST(Document, ImageFileDecodedAgainIsStoredOnce) {
    obrinth_test::TempDir dir;
    const fs::path png = dir / "emoji_u1f601.png";
    obrinth_test::write_file(png, png_bytes(72, 72));
    const std::string img = "<img src=\"" + png.string() + "\" width=\"14\" height=\"14\" valign=\"middle\"/>";
    const fs::path pdf = dir / "again.pdf";
    int given = 0;
    DocTemplate doc(pdf, chat_page());
    doc.build_from(ElementSource([&](std::vector<ElementPtr>& out) {
        if (given == 1) {
            // More other files than the cache keeps push the first one out.
            for (int i = 0; i < 600; ++i) {
                const fs::path other = dir / ("other" + std::to_string(i) + ".png");
                obrinth_test::write_file(other, png_bytes(2, 2));
                (void)ImageReader::from_file(other);
            }
        }
        out = {std::make_shared<Paragraph>("use " + std::to_string(given) + " " + img, style())};
        return ++given < 2;
    }));
    const auto images = pdf_inspect::images(pdf);
    ASSERT_EQ(images.size(), 4u);
    EXPECT_EQ(images[2].object, images[0].object);
    EXPECT_EQ(images[3].object, images[1].object);
    expect_clean(pdf);
}

TEST(Document, LinkRectanglesCoverTheirText) {
    obrinth_test::TempDir dir;
    const fs::path pdf = dir / "links.pdf";
    ParagraphStyle right = style(8, 12);
    right.alignment = Alignment::Right;
    std::string long_label;
    for (int i = 0; i < 40; ++i) long_label += "part" + std::to_string(i) + " ";
    std::vector<ElementPtr> story = {
        std::make_shared<Paragraph>("<a href=\"images/image_000001.jpg\" color=\"blue\">View full size: image_000001.jpg</a>", right),
        std::make_shared<Paragraph>("See <a href=\"https://example.com/a?b=1&amp;c=2\">example</a> here", style()),
        std::make_shared<Paragraph>("<a href=\"audio/voice.m4a\">" + long_label + "</a>", style()),
    };
    DocTemplate doc(pdf, chat_page());
    doc.build(story);
    expect_clean(pdf);
    const auto links = pdf_inspect::links(pdf);
    ASSERT_GE(links.size(), 4u);  // the long label wraps onto several lines, one rectangle each
    const auto words = pdf_inspect::words(pdf);
    auto covers = [&](const pdf_inspect::Link& l, const std::string& first, const std::string& last, bool whole = true) {
        const auto a = pdf_inspect::find(words, first).at(0), b = pdf_inspect::find(words, last).at(0);
        EXPECT_LE(l.x0, a.x_min + 0.05) << first;
        EXPECT_GE(l.x1, b.x_max - 0.05) << last;
        EXPECT_LE(l.y0, kPageH - a.y_max + 0.05);
        EXPECT_GE(l.y1, kPageH - a.y_min - 0.05);
        if (whole) {
            EXPECT_LT(l.x1 - l.x0, b.x_max - a.x_min + 6);  // no wider than the run (plus a blank)
        }
    };
    EXPECT_EQ(links[0].uri, "images/image_000001.jpg");
    covers(links[0], "View", "image_000001.jpg");
    EXPECT_NEAR(links[0].x1, 552.0, 0.05);  // right-aligned to the frame
    EXPECT_EQ(links[1].uri, "https://example.com/a?b=1&c=2");
    covers(links[1], "example", "example");
    EXPECT_EQ(links[2].uri, "audio/voice.m4a");
    for (size_t i = 3; i < links.size(); ++i) EXPECT_EQ(links[i].uri, "audio/voice.m4a");
    covers(links[2], "part0", "part0", false);
    EXPECT_LE(links[2].x1, 552.05);
    EXPECT_GT(links[2].y0, links[3].y0);
}

TEST(Document, SameInputGivesTheSameBytes) {
    obrinth_test::TempDir dir;
    const fs::path png = dir / "p.png";
    obrinth_test::write_file(png, png_bytes(30, 20));
    auto build = [&](const fs::path& pdf) {
        std::vector<ElementPtr> story = {
            std::make_shared<Paragraph>("<b>Bold</b> مرحبا שלום Привет 你好 こんにちは 안녕하세요 नमस्ते <img src=\"" +
                                            png.string() + "\" width=\"14\" height=\"14\"/>",
                                        style()),
            std::make_shared<Paragraph>("<a href=\"images/x.png\" color=\"blue\">link</a>", style()),
            std::make_shared<Image>(ImageReader::from_bytes(png_bytes(40, 40)), 40, 40),
        };
        DocTemplate doc(pdf, chat_page());
        doc.build(story, [](Canvas& c, const DocTemplate&) {
            c.set_font("Courier-Bold", 10);
            c.draw_right_string(558, 36, "DOC-000001");
        });
    };
    build(dir / "a.pdf");
    build(dir / "b.pdf");
    const std::string a = obrinth_test::read_file(dir / "a.pdf");
    EXPECT_EQ(a, obrinth_test::read_file(dir / "b.pdf"));
    EXPECT_NE(pdf_inspect::pdfinfo(dir / "a.pdf").find("2024"), std::string::npos);
    // Every script came from the bundled configuration, embedded.
    const std::string fonts = pdf_inspect::fonts(dir / "a.pdf");
    for (const char* face : {"NimbusSans-Regular", "NimbusSans-Bold", "NimbusMonoPS", "NotoSansArabic", "NotoSansHebrew",
                             "NotoSansCJK", "NotoSansDevanagari"}) {
        EXPECT_NE(fonts.find(face), std::string::npos) << face << "\n" << fonts;
    }
    EXPECT_EQ(fonts.find(" no "), std::string::npos) << fonts;  // all embedded
    expect_clean(dir / "a.pdf");
}

// A picture made only when its page is drawn: pages laid out long before hold none of its
// pixels, the file is the one a build with the picture made at once writes, and a picture that
// cannot be made fails the drawing and leaves no file.
TEST(Document, DeferredImageIsMadeWhenItsPageIsDrawn) {
    obrinth_test::TempDir dir;
    int made = 0;
    const auto story = [&](int kind) {  // 0: made at once, 1: deferred, 2: deferred and failing
        ImageReader image = ImageReader::from_bytes(png_bytes(40, 30));
        if (kind > 0) {
            image = ImageReader::deferred(40, 30, [&made, kind]() -> ImageReader {
                ++made;
                if (kind == 2) throw std::runtime_error("picture gone");
                return ImageReader::from_bytes(png_bytes(40, 30));
            });
        }
        std::vector<ElementPtr> s;
        for (int i = 0; i < 60; ++i) s.push_back(std::make_shared<Paragraph>("Line " + std::to_string(i), style()));
        s.push_back(std::make_shared<Image>(image, 40, 30));
        return s;
    };
    const fs::path direct = dir / "direct.pdf", later = dir / "later.pdf", failing = dir / "failing.pdf";
    const int pages = DocTemplate(direct, chat_page()).build(story(0));
    ASSERT_GT(pages, 1);

    DocTemplate doc(later, chat_page());
    LaidOutPages laid_out = doc.lay_out_pages(elements_once(story(1)));
    EXPECT_EQ(made, 0);
    EXPECT_EQ(doc.draw_pages(std::move(laid_out)), pages);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(obrinth_test::read_file(later), obrinth_test::read_file(direct));

    DocTemplate bad(failing, chat_page());
    LaidOutPages bad_pages = bad.lay_out_pages(elements_once(story(2)));
    EXPECT_THROW(bad.draw_pages(std::move(bad_pages)), std::runtime_error);
    EXPECT_FALSE(fs::exists(failing));
}

TEST(Document, AFailedBuildLeavesNoFile) {
    obrinth_test::TempDir dir;
    const fs::path pdf = dir / "fail.pdf";
    std::vector<ElementPtr> story;
    for (int i = 0; i < 100; ++i) story.push_back(std::make_shared<Paragraph>("line", style()));
    DocTemplate doc(pdf, chat_page());
    EXPECT_THROW(doc.build(story, {}, [](Canvas&, const DocTemplate&) { throw std::runtime_error("stop"); }),
                 std::runtime_error);
    EXPECT_TRUE(fs::is_empty(dir.path()));
    // An earlier file of the same name is left as it was.
    obrinth_test::write_file(pdf, "old");
    EXPECT_THROW(doc.build(story, {}, [](Canvas&, const DocTemplate&) { throw std::runtime_error("stop"); }),
                 std::runtime_error);
    EXPECT_EQ(obrinth_test::read_file(pdf), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    // A folder that does not exist.
    EXPECT_THROW(DocTemplate(dir / "missing" / "x.pdf").build(story), LayoutError);
    // An empty story still gives one page.
    EXPECT_EQ(DocTemplate(dir / "empty.pdf").build({}), 1);
    expect_clean(dir / "empty.pdf");
}

// A failed write is told as the file and the reason the system gives, whether it is met while the
// pages are written or when the file is created; a document left unpublished is on disk only
// once published.
TEST(Document, WriteErrorsNameTheFileAndTheReason) {
    obrinth_test::TempDir dir;
    std::vector<ElementPtr> story;
    for (int i = 0; i < 3000; ++i) story.push_back(std::make_shared<Paragraph>("line " + std::to_string(i), style()));
    {
        // A file size limit fails the writes the way a full disk does, for any user.
        struct FileSizeLimit {
            rlimit old{};
            void (*old_handler)(int) = nullptr;
            FileSizeLimit() {
                getrlimit(RLIMIT_FSIZE, &old);
                old_handler = std::signal(SIGXFSZ, SIG_IGN);
                rlimit small = old;
                small.rlim_cur = 20000;
                setrlimit(RLIMIT_FSIZE, &small);
            }
            ~FileSizeLimit() {
                setrlimit(RLIMIT_FSIZE, &old);
                std::signal(SIGXFSZ, old_handler);
            }
        } limit;
        try {
            DocTemplate(dir / "big.pdf").build(story);
            ADD_FAILURE() << "no error";
        } catch (const LayoutError& e) {
            EXPECT_EQ(std::string(e.what()), "cannot write " + (dir / "big.pdf").string() + ": File too large");
        }
    }
    try {
        DocTemplate(dir / "missing" / "x.pdf").build(story);
        ADD_FAILURE() << "no error";
    } catch (const LayoutError& e) {
        EXPECT_EQ(std::string(e.what()), "cannot create " + (dir / "missing" / "x.pdf").string() + ": No such file or directory");
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));

    DocOptions held = chat_page();
    held.publish = false;
    DocTemplate doc(dir / "held.pdf", held);
    doc.build(story);
    UnpublishedFile file = doc.take_unpublished();
    ASSERT_TRUE(file);
    EXPECT_TRUE(fs::is_empty(dir.path()) || !file->unnamed());
    file->publish();
    expect_clean(dir / "held.pdf");
}

TEST(Document, CanvasShapesImagesAndTablesAcrossPages) {
    obrinth_test::TempDir dir;
    const fs::path pdf = dir / "canvas.pdf";
    class Shapes : public Element {
    public:
        Size wrap(double, double) override { return {432, 120}; }
        void draw(Canvas& c) override {
            c.set_fill_color("#D1E7FF");
            c.set_stroke_color("#E5E5EA");
            c.set_line_width(0.5);
            c.round_rect(129.6, 0, 302.4, 40, 15, true, true);
            Path tail = c.begin_path();
            tail.move_to(414, 0).curve_to(428, 0, 436, 2, 438, 8).curve_to(434, 4, 430, 2, 414, 18).close();
            c.draw_path(tail, false, true);
            c.set_fill_color("#F9A825");
            c.circle(8, 60, 8, true, false);
            c.set_fill_color("#FFFFFF");
            c.ellipse(4.4, 54, 11.6, 58, true, false);
            c.save_state();
            Path clip = c.begin_path();
            const double r = 12, x = 0, y = 70, w = 60, h = 40;
            clip.move_to(x + r, y).line_to(x + w - r, y).arc_to(x + w - 2 * r, y, x + w, y + 2 * r, -90, 90);
            clip.line_to(x + w, y + h - r).arc_to(x + w - 2 * r, y + h - 2 * r, x + w, y + h, 0, 90);
            clip.line_to(x + r, y + h).arc_to(x, y + h - 2 * r, x + 2 * r, y + h, 90, 90);
            clip.line_to(x, y + r).arc_to(x, y, x + 2 * r, y + 2 * r, 180, 90).close();
            c.clip_path(clip);
            c.draw_image(image, x, y, w, h, true);
            c.restore_state();
            c.set_font("Helvetica-Bold", 10);
            c.draw_centred_string(200, 100, "centred");
        }
        ImageReader image = ImageReader::from_bytes(png_bytes(90, 45));
    };
    std::vector<std::vector<TableCell>> rows;
    for (int i = 0; i < 80; ++i) rows.push_back({std::string("Row " + std::to_string(i) + ":"), std::string("value" + std::to_string(i))});
    std::vector<ElementPtr> story = {
        std::make_shared<Shapes>(),
        std::make_shared<Table>(rows, std::vector<double>{144, 324},
                                std::vector<TableStyleCommand>{{TableStyleCommand::Font, 0, 0, 0, -1, "Helvetica-Bold", 10},
                                                               {TableStyleCommand::VAlign, 0, 0, -1, -1, "TOP"},
                                                               {TableStyleCommand::Grid, 0, 0, -1, -1, "", 0.25}}),
    };
    DocTemplate doc(pdf, chat_page());
    EXPECT_EQ(doc.build(story), 3);
    const auto words = pdf_inspect::words(pdf);
    for (int i = 0; i < 80; ++i) ASSERT_GT(page_of(words, "value" + std::to_string(i)), 0) << i;
    EXPECT_EQ(page_of(words, "value0"), 1);
    EXPECT_EQ(page_of(words, "value79"), 3);
    // The table is centred in the frame: (492 - 468) / 2 in from its left edge.
    const auto row = pdf_inspect::find(words, "Row").at(0);
    EXPECT_NEAR(row.x_min, 60 + 12 + 6, 0.05);
    EXPECT_EQ(pdf_inspect::images(pdf).size(), 2u);
    expect_clean(pdf);
}

TEST(Document, TextComesBackOutOfThePdf) {
    obrinth_test::TempDir dir;
    const fs::path pdf = dir / "text.pdf";
    const std::string latin = "Café naïve façade – “quoted” … €5 ß Ü ø Ł ő 1/2 #tag @me";
    const std::string other = "Ωμέγα Привет مرحبا שלום 你好";
    ParagraphStyle st = style();
    std::vector<ElementPtr> story = {std::make_shared<Paragraph>(escape(latin), st),
                                     std::make_shared<Paragraph>("<b>" + escape(latin) + "</b>", st),
                                     std::make_shared<Paragraph>(other, st)};
    DocTemplate(pdf, chat_page()).build(story);
    const std::string text = obrinth_test::run_command({"pdftotext", "-raw", pdf.string(), "-"}).out;
    EXPECT_NE(text.find(latin + "\n" + latin + "\n"), std::string::npos) << text;
    for (const char* word : {"Ωμέγα", "Привет", "你好"}) EXPECT_NE(text.find(word), std::string::npos) << word << "\n" << text;
}

// Pages laid out first and written later, once what their callbacks stamp is known, come out as a
// build writes them at once: the same pages, words in the same places, links, pictures stored
// once, an emoji's text under its picture, and a file qpdf finds clean.
TEST(Document, PagesLaidOutFirstAreWrittenAsABuildWritesThem) {
    obrinth_test::TempDir dir;
    const fs::path png = dir / "emoji_u1f600.png";
    obrinth_test::write_file(png, png_bytes(72, 72));
    const std::string img = "<img src=\"" + png.string() + "\" width=\"14\" height=\"14\" alt=\"\xF0\x9F\x98\x80\"/>";
    const auto story = [&] {
        std::vector<ElementPtr> s;
        for (int i = 0; i < 90; ++i) s.push_back(std::make_shared<Paragraph>("Message " + std::to_string(i) + " " + img, style()));
        s.push_back(std::make_shared<Paragraph>("<a href=\"images/photo 1.jpg\">photo</a> and more", style()));
        s.push_back(block("tall", 1500));  // spread over pages, clipped to each frame
        s.push_back(std::make_shared<Paragraph>("<a href=\"https://example.com/\">site</a>", style()));
        return s;
    };
    for (bool after : {false, true}) {
        SCOPED_TRACE(after);
        DocOptions opts = chat_page();
        opts.callbacks_after_content = after;
        const auto stamps = [](int& bates) {
            return [&bates](Canvas& c, const DocTemplate& d) {
                c.set_font("Courier-Bold", 10);
                c.draw_right_string(558, 36, bates_text(bates++));
                c.set_font("Helvetica", 7);
                c.draw_string(36, 24, "page " + std::to_string(d.page_number()));
            };
        };
        const std::string name = after ? "after" : "before";
        const fs::path direct = dir / (name + "_direct.pdf"), later = dir / (name + "_later.pdf");
        int bates_direct = 7, bates_later = 7;
        const int pages = DocTemplate(direct, opts).build(story(), stamps(bates_direct), stamps(bates_direct));

        DocTemplate doc(later, opts);
        LaidOutPages laid_out = doc.lay_out_pages(elements_once(story()));
        ASSERT_EQ(laid_out.count(), pages);
        EXPECT_FALSE(fs::exists(later));  // nothing written yet
        EXPECT_EQ(bates_later, 7);
        EXPECT_EQ(doc.draw_pages(std::move(laid_out), stamps(bates_later), stamps(bates_later)), pages);
        EXPECT_EQ(bates_later, bates_direct);

        EXPECT_EQ(pdf_inspect::page_count(later), pages);
        expect_clean(later);
        const auto want = pdf_inspect::words(direct), got = pdf_inspect::words(later);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got[i].text, want[i].text);
            EXPECT_EQ(got[i].page, want[i].page) << want[i].text;
            EXPECT_NEAR(got[i].x_min, want[i].x_min, 0.05) << want[i].text;
            EXPECT_NEAR(got[i].y_max, want[i].y_max, 0.05) << want[i].text;
        }
        const auto text = [](const fs::path& pdf) {
            return obrinth_test::run_command({"pdftotext", "-raw", pdf.string(), "-"}).out;
        };
        EXPECT_EQ(text(later), text(direct));
        EXPECT_NE(text(later).find("Message 3 \xF0\x9F\x98\x80"), std::string::npos) << text(later);
        const auto want_links = pdf_inspect::links(direct), got_links = pdf_inspect::links(later);
        ASSERT_EQ(got_links.size(), 2u);
        for (std::size_t i = 0; i < want_links.size(); ++i) {
            EXPECT_EQ(got_links[i].page, want_links[i].page);
            EXPECT_EQ(got_links[i].uri, want_links[i].uri);
            EXPECT_NEAR(got_links[i].y0, want_links[i].y0, 0.05);
        }
        // Ninety uses of one picture: stored once.
        const auto stored = [](const fs::path& pdf) {
            std::set<int> objects;
            for (const auto& image : pdf_inspect::images(pdf)) objects.insert(image.object);
            return objects.size();
        };
        EXPECT_EQ(pdf_inspect::images(later).size(), pdf_inspect::images(direct).size());
        EXPECT_EQ(stored(later), 1u);
        EXPECT_EQ(stored(direct), 1u);
    }
}
