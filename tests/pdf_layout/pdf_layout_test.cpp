// Markup, metrics, wrapping and splitting of the layout layer, without writing PDFs.

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <cstring>
#include <string>
#include <vector>

#include "pdf_layout/internal.hpp"
#include "pdf_layout/pdf_layout.hpp"
#include "tests/support/test_util.hpp"

using namespace pdf_layout;

namespace {

ParagraphStyle style(double size = 10, double leading = 14) {
    ParagraphStyle s;
    s.font_size = size;
    s.leading = leading;
    return s;
}

}  // namespace

TEST(Markup, EscapeTurnsMarkupCharactersIntoEntitiesAmpersandFirst) {
    EXPECT_EQ(escape("a & b < c > d &amp;"), "a &amp; b &lt; c &gt; d &amp;amp;");
    EXPECT_EQ(escape(""), "");
    // What escape makes reads back as the original text.
    const std::string outside = "<b>Tom & \"Jerry\"</b> &#65; <br/>";
    EXPECT_EQ(Paragraph(escape(outside), style()).plain_text(), outside);
}

TEST(Markup, EntitiesTagsAndBlanks) {
    EXPECT_EQ(Paragraph("&amp;&lt;&gt;&quot;&apos;", style()).plain_text(), "&<>\"'");
    EXPECT_EQ(Paragraph("a&nbsp;b &#8594; &#x41;", style()).plain_text(), "a\xC2\xA0" "b \xE2\x86\x92 A");
    EXPECT_EQ(Paragraph("<b>bold</b> <font color=\"#FF0000\" size=\"8\" face=\"Courier\">x</font>", style()).plain_text(),
              "bold x");
    // A line break is a line separator; line feeds, tabs and carriage returns are blanks.
    EXPECT_EQ(Paragraph("a<br/>b<br>c", style()).plain_text(), "a\xE2\x80\xA8" "b\xE2\x80\xA8" "c");
    EXPECT_EQ(Paragraph("a\r\n\tb", style()).plain_text(), "a   b");
    // Invalid UTF-8 does not reach the text engine.
    EXPECT_EQ(Paragraph("a\xFF" "b", style()).plain_text(), "a\xEF\xBF\xBD" "b");
    // Attribute values may hold a bare ampersand (unescaped file paths).
    EXPECT_NO_THROW(Paragraph("<a href=\"x&y.png\">x</a>", style()));
}

TEST(Markup, InvalidMarkupIsAnErrorWithItsReason) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<b>never closed", "unclosed tag <b>"},
        {"<b>x</font>", "does not match"},
        {"x</b>", "without an opening tag"},
        {"<i>x</i>", "unknown tag <i>"},
        {"a < b", "starts no tag"},
        {"Tom & Jerry", "unknown character entity"},
        {"&bogus;", "unknown entity &bogus;"},
        {"&#0;", "bad character reference"},
        {"&#xD800;", "bad character reference"},
        {"<font color=\"#12345\">x</font>", "bad colour"},
        {"<font face=\"Nope\">x</font>", "unknown font face"},
        {"<font size=\"big\">x</font>", "bad size"},
        {"<img width=\"3\"/>", "without src"},
        {"<a color=\"blue\">x</a>", "without href"},
        {"<b class=\"x\">x</b>", "unknown attribute class"},
        {"<font color=\"red\"", "unterminated tag"},
        {"<font color=\"red>x</font>", "unterminated attribute value"},
    };
    for (const auto& [markup, reason] : cases) {
        try {
            Paragraph p(markup, style());
            ADD_FAILURE() << "accepted: " << markup;
        } catch (const MarkupError& e) {
            EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << markup << " -> " << e.what();
            EXPECT_NE(std::string(e.what()).find("offset"), std::string::npos);
        }
    }
    // A missing image file is a layout error, not a crash.
    EXPECT_THROW(Paragraph("<img src=\"/nonexistent/e.png\" width=\"14\" height=\"14\"/>", style()), LayoutError);
}

TEST(Fonts, StandardFacesHaveTheStandardMetrics) {
    // Helvetica: H 722, e 556, l 222, o 556; bold: H 722, e 556, l 278, o 611; Courier 600 each.
    EXPECT_NEAR(string_width("Hello", "Helvetica", 10), 22.78, 0.01);
    EXPECT_NEAR(string_width("Hello", "Helvetica-Bold", 10), 24.45, 0.01);
    EXPECT_NEAR(string_width("Hello", "Courier", 10), 30.0, 0.01);
    EXPECT_NEAR(string_width("Hello", "Courier-Bold", 10), 30.0, 0.01);
    // No kerning: "AV" is the sum of its letters (667 + 667).
    EXPECT_NEAR(string_width("AV", "Helvetica", 10), 13.34, 0.01);
    EXPECT_THROW(string_width("x", "NoSuchFace", 10), LayoutError);
    EXPECT_TRUE(is_known_face("Helvetica-Bold"));
    EXPECT_FALSE(is_known_face("Times-Roman"));
}

TEST(Fonts, RegisteredFacesAndBrokenFiles) {
    const std::filesystem::path roboto = "/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF/Roboto-Regular.ttf";
    ASSERT_TRUE(std::filesystem::exists(roboto));
    register_font("Roboto", roboto);
    EXPECT_TRUE(is_known_face("Roboto"));
    EXPECT_GT(string_width("Hello", "Roboto", 10), 20.0);
    EXPECT_NE(string_width("Hello", "Roboto", 10), string_width("Hello", "Helvetica", 10));
    EXPECT_THROW(register_font("Broken", "/nonexistent/font.ttf"), LayoutError);
    obrinth_test::TempDir dir;
    obrinth_test::write_file(dir / "bad.ttf", "not a font at all");
    EXPECT_THROW(register_font("Broken", dir / "bad.ttf"), LayoutError);
    EXPECT_FALSE(is_known_face("Broken"));
}

TEST(Paragraph, WrapsToTheWidthOnTheLeading) {
    Paragraph one("Hello", style(10, 14));
    Size s = one.wrap(282.4, 1000);
    EXPECT_DOUBLE_EQ(s.width, 282.4);
    EXPECT_DOUBLE_EQ(s.height, 14);
    EXPECT_EQ(one.line_count(), 1);
    EXPECT_NEAR(one.max_line_width(), 22.78, 0.01);

    std::string words;
    for (int i = 0; i < 60; ++i) words += "word ";
    Paragraph many(words, style(10, 14));
    s = many.wrap(100, 1000);
    EXPECT_GT(many.line_count(), 10);
    EXPECT_DOUBLE_EQ(s.height, 14.0 * many.line_count());
    EXPECT_LE(many.max_line_width(), 100.0 + 1e-6);

    Paragraph breaks("a<br/>b<br/>c", style(8, 12));
    EXPECT_DOUBLE_EQ(breaks.wrap(400, 1000).height, 36);
}

TEST(Paragraph, LongUnbrokenTextsWrapInsideTheWidth) {
    const std::string digest(64, 'a');
    // Breaking only between words, anywhere, or also after separators (laid out by the quick path
    // and, with a letter only pango lays out, by pango): a name with none still fits the width.
    for (int mode = 0; mode < 4; ++mode) {
        SCOPED_TRACE(mode);
        ParagraphStyle st = style(10, 12);
        st.wrap_anywhere = mode == 1;
        if (mode >= 2) st.break_after = "/-_";
        Paragraph p(mode == 3 ? "\xD0\x96" + digest : digest, st);
        p.wrap(100, 1000);
        EXPECT_GT(p.line_count(), 1);
        EXPECT_LE(p.max_line_width(), 100.0 + 1e-6);
    }
    // wrap_anywhere breaks inside words even where a blank would do.
    ParagraphStyle st = style(10, 12);
    st.wrap_anywhere = true;
    Paragraph path("C:/Users/someone/Documents/backup file.xml", st);
    path.wrap(60, 1000);
    EXPECT_GE(path.line_count(), 3);
}

TEST(Paragraph, SplitsBetweenLinesKeepingEveryCharacter) {
    std::string text;
    for (int i = 0; i < 30; ++i) text += "line" + std::to_string(i) + "<br/>";
    Paragraph p(text, style(10, 14));
    p.wrap(400, 1000);
    ASSERT_EQ(p.line_count(), 30);
    auto parts = p.split(400, 14 * 10 + 3);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_DOUBLE_EQ(parts[0]->wrap(400, 1000).height, 140);
    auto* tail = dynamic_cast<Paragraph*>(parts[1].get());
    ASSERT_NE(tail, nullptr);
    EXPECT_EQ(tail->plain_text().rfind("line10", 0), 0u);
    EXPECT_DOUBLE_EQ(tail->wrap(400, 1000).height, 14.0 * 20);
    // The tail offered another width takes its own text and wraps anew.
    std::string long_text;
    for (int i = 0; i < 40; ++i) long_text += "word" + std::to_string(i) + " ";
    Paragraph words(long_text, style(10, 14));
    words.wrap(300, 1000);
    auto halves = words.split(300, 14 * 3 + 1);
    ASSERT_EQ(halves.size(), 2u);
    auto* second = dynamic_cast<Paragraph*>(halves[1].get());
    const std::string second_text = second->plain_text();
    const int lines_at_300 = second->line_count();
    second->wrap(120, 1000);
    EXPECT_GT(second->line_count(), lines_at_300);
    EXPECT_EQ(second->plain_text(), second_text);
    EXPECT_EQ(second_text.rfind("word", 0), 0u);
    EXPECT_NE(long_text.find(second_text), std::string::npos);
    // Room for one line only: no lone first line at the foot of a page.
    EXPECT_TRUE(p.split(400, 20).empty());
    EXPECT_TRUE(p.split(400, 5).empty());
}

TEST(Table, RowsTakeTheirTallestCellAndSplitBetweenRows) {
    ParagraphStyle wrap_style = style(10, 12);
    wrap_style.wrap_anywhere = true;
    std::vector<std::vector<TableCell>> rows;
    rows.push_back({std::string("Filename:"), std::string("a.xml")});
    rows.push_back({std::string("Full Path:"), ElementPtr(std::make_shared<Paragraph>(std::string(120, 'p'), wrap_style))});
    rows.push_back({std::string("Two\nlines"), std::string("")});
    std::vector<TableStyleCommand> cmds;
    cmds.push_back({TableStyleCommand::VAlign, 0, 0, -1, -1, "TOP"});
    cmds.push_back({TableStyleCommand::BottomPadding, 0, 0, -1, -1, "", 6});
    Table t(rows, {72, 396}, cmds);
    Size s = t.wrap(492, 1000);
    EXPECT_DOUBLE_EQ(s.width, 468);
    // Row 0: 12 + 3 + 6; row 2: two 12-point lines + 9.
    const double row0 = 21, row2 = 33;
    EXPECT_GT(s.height, row0 + row2 + 12 + 9);
    EXPECT_EQ(t.h_align(), HAlign::Center);
    auto parts = t.split(492, row0 + 1);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_DOUBLE_EQ(parts[0]->wrap(492, 1000).height, row0);
    EXPECT_DOUBLE_EQ(parts[1]->wrap(492, 1000).height, s.height - row0);
    EXPECT_TRUE(t.split(492, 10).empty());
    EXPECT_THROW(Table({{std::string("one")}}, {10, 20}), LayoutError);
}

TEST(Color, HexTextsAndNames) {
    EXPECT_EQ(hex_color("#FF8000"), (Color{1.0, 128 / 255.0, 0}));
    EXPECT_EQ(hex_color("#d1e7ff"), hex_color("#D1E7FF"));
    EXPECT_EQ(hex_color("blue"), (Color{0, 0, 1}));
    for (const char* bad : {"", "#FFF", "#GGGGGG", "FF8000", "bleu", "#FF80001"}) {
        EXPECT_THROW(hex_color(bad), std::invalid_argument) << bad;
    }
}

TEST(Paragraph, PlainLatinTextBreaksAsTheFullTextEngineBreaksIt) {
    // Plain Latin text takes the layer's own quick path; with it switched off the same text
    // goes through pango. The two must break lines at the same places.
    const std::vector<std::string> texts = {
        "the quick brown fox jumps over the lazy dog and then calls back later about the meeting",
        "well-known co-operation re-entry 2024-03-05 and a very-long-hyphenated-compound-word here",
        "<b>Me</b> - Mar 05, 2024 at 3:07 PM <font color=\"#FF0000\">red words</font> and <b>bold words in a row</b>",
        "averyveryverylongwordwithoutanyblanksthatmustbebrokensomewhereinside and after",
        "lines<br/>with two blanks<br/><br/>and an empty one",
        "Café naïve façade – “quoted” … €5 ß Ü ø",
    };
    for (const auto& text : texts) {
        for (double width : {60.0, 100.0, 150.0, 282.4, 492.0}) {
            Paragraph a(text, style(10, 14)), b(text, style(10, 14));
            a.wrap(width, 1000);
            detail::set_quick_layout(false);
            b.wrap(width, 1000);
            detail::set_quick_layout(true);
            ASSERT_EQ(a.line_count(), b.line_count()) << text << " @" << width;
            for (int keep = 2; keep < a.line_count(); ++keep) {
                auto pa = a.split(width, 14.0 * keep + 1);
                detail::set_quick_layout(false);
                auto pb = b.split(width, 14.0 * keep + 1);
                detail::set_quick_layout(true);
                ASSERT_EQ(pa.size(), 2u);
                ASSERT_EQ(pb.size(), 2u);
                EXPECT_EQ(dynamic_cast<Paragraph&>(*pa[1]).plain_text(), dynamic_cast<Paragraph&>(*pb[1]).plain_text())
                    << text << " @" << width << " after " << keep << " lines";
            }
        }
    }
}

TEST(Paragraph, QuickPathAgreesWithPangoOnMixedPunctuation) {
    // Random texts from words, digits and the punctuation of everyday messages; fixed seed.
    const std::vector<std::string> pieces = {
        "hello", "world", "a", "of", "https://example.com/path/to/file.html", "images/image_000001.jpg", "e.g.",
        "1,000.50", "(see", "this)", "\"quoted\"", "'single'", "what?!", "50%", "$20", "#tag", "@name", "a/b", "x-y",
        "-5", "3:07", "PM", "12/31/2024", "[note]", "{x}", "a;b", "c:d", "...", "–", "—", "“curly”", "it’s", "€5",
        "naïve", "…", "«fr»", "¿qué?", "¡sí!", "a&amp;b", "&lt;tag&gt;", "O'Neil", "co-op", "2024-03-05", "+1",
        "*bold*", "_u_", "~", "|", "\\", "^", "=", "<b>bold</b>", "x&nbsp;y", "•", "†", "%20"};
    // Everyday words and punctuation only (no dashes, slashes or symbols).
    const std::vector<std::string> plain = {"Hello,", "world.", "it's", "\"quoted\"", "(see)", "f(x)", "end!", "why?",
                                            "a.b", "1,000", "3.5", "Mr.Smith", "x:y", "a;b", "naïve", "ÉCOLE", "1st",
                                            "the", "meeting", "at", "noon", "x&nbsp;y", "ok.", "(a", "b)"};
    unsigned long long seed = 42;
    auto next = [&](size_t n) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<size_t>((seed >> 33) % n);
    };
    for (int round = 0; round < 300; ++round) {
        const auto& from = round % 2 ? plain : pieces;
        std::string text;
        const size_t words = 3 + next(25);
        for (size_t i = 0; i < words; ++i) {
            // Single blanks: where several blanks meet a line end, pango gives the extra ones a
            // line of their own, while the quick path lets them all hang at the line's end.
            if (i) text += " ";
            text += from[next(from.size())];
        }
        const double width = 40.0 + static_cast<double>(next(400));
        Paragraph a(text, style(10, 14)), b(text, style(10, 14));
        a.wrap(width, 1000);
        detail::set_quick_layout(false);
        b.wrap(width, 1000);
        detail::set_quick_layout(true);
        ASSERT_EQ(a.line_count(), b.line_count()) << text << " @" << width;
        for (int keep = 2; keep < a.line_count(); ++keep) {
            auto pa = a.split(width, 14.0 * keep + 1);
            detail::set_quick_layout(false);
            auto pb = b.split(width, 14.0 * keep + 1);
            detail::set_quick_layout(true);
            ASSERT_EQ(pa.size(), pb.size());
            if (pa.size() != 2) continue;
            ASSERT_EQ(dynamic_cast<Paragraph&>(*pa[1]).plain_text(), dynamic_cast<Paragraph&>(*pb[1]).plain_text())
                << text << " @" << width << " after " << keep << " lines";
        }
    }
}

// Decoded pixels handed over as they are give the very surface the same pixels stored in a PNG
// give: grey, RGB, and RGBA with every kind of alpha (none, one step, half, nearly and fully
// opaque), so pictures look the same whichever way they come in.
TEST(ImageReader, PixelsDrawAsTheSamePixelsInAPng) {
    ASSERT_EQ(VIPS_INIT("pdf_layout_test"), 0);
    const int w = 7, h = 3;
    for (int bands : {1, 3, 4}) {
        SCOPED_TRACE("bands " + std::to_string(bands));
        std::string pixels(static_cast<size_t>(w * h * bands), '\0');
        const unsigned char alphas[] = {0, 1, 2, 127, 128, 200, 254, 255};
        for (size_t i = 0; i < pixels.size(); ++i) {
            const size_t band = i % static_cast<size_t>(bands), pixel = i / static_cast<size_t>(bands);
            pixels[i] = static_cast<char>(bands == 4 && band == 3 ? alphas[pixel % 8] : (pixel * 37 + band * 91) % 256);
        }
        VipsImage* image = vips_image_new_from_memory(pixels.data(), pixels.size(), w, h, bands, VIPS_FORMAT_UCHAR);
        ASSERT_NE(image, nullptr);
        void* png = nullptr;
        size_t png_len = 0;
        ASSERT_EQ(vips_pngsave_buffer(image, &png, &png_len, nullptr), 0);
        g_object_unref(image);
        const ImageReader from_png = ImageReader::from_bytes(std::string(static_cast<const char*>(png), png_len));
        g_free(png);
        const ImageReader direct = ImageReader::from_pixels(w, h, bands, pixels);

        EXPECT_EQ(direct.has_alpha(), from_png.has_alpha());
        cairo_surface_t* a = direct.decoded()->surface;
        cairo_surface_t* b = from_png.decoded()->surface;
        ASSERT_EQ(cairo_image_surface_get_format(a), cairo_image_surface_get_format(b));
        ASSERT_EQ(cairo_image_surface_get_width(a), w);
        ASSERT_EQ(cairo_image_surface_get_height(a), h);
        ASSERT_EQ(cairo_image_surface_get_height(b), h);
        for (int y = 0; y < h; ++y) {
            EXPECT_EQ(std::memcmp(cairo_image_surface_get_data(a) + y * cairo_image_surface_get_stride(a),
                                  cairo_image_surface_get_data(b) + y * cairo_image_surface_get_stride(b),
                                  static_cast<size_t>(w) * 4),
                      0)
                << "row " << y;
        }
    }
    // Pixels that do not fill their size are refused.
    EXPECT_THROW(ImageReader::from_pixels(2, 2, 3, std::string(11, '\0')), LayoutError);
    EXPECT_THROW(ImageReader::from_pixels(2, 2, 2, std::string(8, '\0')), LayoutError);
}
