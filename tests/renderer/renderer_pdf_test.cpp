// Whole conversation PDFs written by the renderer and read back with poppler-utils and qpdf.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <vips/vips8>

#include "dur_id_ave/render/emoji.hpp"
#include "dur_id_ave/render/pdf_generator.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/renderer_conversations.hpp"
#include "tests/renderer/block_util.hpp"
#include "tests/renderer/pdf_inspect.hpp"
#include "tests/support/test_util.hpp"

using namespace dur_id_ave;
using namespace renderer_test;
namespace fs = std::filesystem;
using obrinth_fixtures::make_conversation;
using obrinth_fixtures::make_picture;
using obrinth_fixtures::message_time;
using obrinth_test::TempDir;
using renderer_test::block_elements;

namespace {

MessageRecord message(int i, const std::string& who, bool sent, const std::string& text) {
    MessageRecord m;
    m.timestamp = message_time(i);
    m.sender_name = who;
    m.is_sent = sent;
    m.text = text;
    return m;
}

MessagePDFGeneratorOptions options_in(const TempDir& dir) {
    MessagePDFGeneratorOptions o;
    o.output_dir = dir / "out";
    return o;
}

// Every stamp "PREFIX-digits" of a page, with its word.
std::vector<Word> stamps(const PageWords& words, const std::string& prefix) {
    std::vector<Word> out;
    for (const auto& w : words)
        if (w.text.rfind(prefix + "-", 0) == 0) out.push_back(w);
    return out;
}

using obrinth_test::files_in;

}  // namespace

TEST(RendererPdf, TitlesFromMonthKeys) {
    EXPECT_EQ(conversation_title("2024-03"), "Text Message Conversation - March 2024");
    EXPECT_EQ(conversation_title("2024-01|2024-03"), "Text Message Conversation - January 2024 to March 2024");
    EXPECT_EQ(conversation_title("2024-03|2024-03"), "Text Message Conversation - March 2024");
    EXPECT_EQ(conversation_title("2023-12|2024-1"), "Text Message Conversation - December 2023 to January 2024");
    for (const char* bad : {"2024-13", "2024/03", "24-03", "2024-", "", "2024-03|", "2024-01|2024-02|2024-03", "2024-0x",
                            "0000-01", "2024-01|0000-02"})
        EXPECT_THROW(conversation_title(bad), std::invalid_argument) << bad;
}

TEST(RendererPdf, BatesStampFormat) {
    EXPECT_EQ(format_bates_number("DOC", 1, 6), "DOC-000001");
    EXPECT_EQ(format_bates_number("DOC", 123, 2), "DOC-123");
    EXPECT_EQ(format_bates_number("DOC", 1234567, 6), "DOC-1234567");
    EXPECT_EQ(format_bates_number("X", -5, 6), "X--00005");
    EXPECT_EQ(format_bates_number("X", 7, 0), "X-7");
}

// What a caller could write into a renderer between PDFs. Each PDF is a call with its inputs, so
// none of it may be open to callers: not the Bates and media counters, not how a PDF is written,
// not the options or the styles.
template <class R>
concept sets_bates = requires(R& r) { r.bates_current = 1; };
template <class R>
concept sets_writing = requires(R& r) { r.durable_pdfs = false; };
template <class R>
concept sets_media_log = requires(R& r) { r.written_log = nullptr; };
template <class R>
concept sets_media_counters = requires(R& r) { r.image_counter = 1; } ||
                              requires(R& r, MessagePDFGenerator::MediaNumbers n) { r.set_media_counters(n); };
template <class R>
concept sets_options = requires(R& r) { r.output_dir = fs::path("elsewhere"); } ||
                       requires(R& r) { r.bates_prefix = "X"; } || requires(R& r) { r.export_date = LocalDateTime{}; };
template <class R>
concept sets_styles = requires(R& r) { r.style_left = pdf_layout::ParagraphStyle{}; };

TEST(RendererPdf, StateIsTheRenderersOwn) {
    EXPECT_FALSE(sets_bates<MessagePDFGenerator>);
    EXPECT_FALSE(sets_writing<MessagePDFGenerator>);
    EXPECT_FALSE(sets_media_log<MessagePDFGenerator>);
    EXPECT_FALSE(sets_media_counters<MessagePDFGenerator>);
    EXPECT_FALSE(sets_options<MessagePDFGenerator>);
    EXPECT_FALSE(sets_styles<MessagePDFGenerator>);
}

TEST(RendererPdf, ConstructorFoldersAndFields) {
    TempDir dir;
    {
        // Defaults: "output_pdfs" under the working folder with images and audio, no videos.
        const fs::path old = fs::current_path();
        fs::current_path(dir.path());
        MessagePDFGenerator gen;
        fs::current_path(old);
        EXPECT_EQ(gen.options().output_dir, fs::path("output_pdfs"));
        EXPECT_EQ(files_in(dir / "output_pdfs"), (std::vector<std::string>{"audio", "images"}));
        EXPECT_EQ(gen.next_bates_number(), 0);
        EXPECT_EQ(gen.options().bates_digits, 6);
        EXPECT_FALSE(gen.options().show_footer);
        // The four styles, as the message block uses them: received text and its header, sent
        // text and a sent message's media line.
        const auto received = block_elements(gen.create_message_bubble(std::string("x"), "Al", message_time(0), false));
        const auto sent = block_elements(gen.create_message_bubble(
            std::string("x"), "Me", message_time(0), true,
            std::vector<ImageEntry>{ImageEntry{std::nullopt, "image/png", std::nullopt, std::nullopt}}));
        ASSERT_EQ(received.size(), 4u);
        ASSERT_EQ(sent.size(), 5u);
        EXPECT_EQ(std::dynamic_pointer_cast<RoundedBubble>(received[2])->style.leading, 14);
        EXPECT_EQ(std::dynamic_pointer_cast<pdf_layout::Paragraph>(received[0])->style().leading, 12);
        EXPECT_EQ(std::dynamic_pointer_cast<pdf_layout::Paragraph>(sent[3])->style().alignment,
                  pdf_layout::Alignment::Right);
        EXPECT_EQ(std::dynamic_pointer_cast<RoundedBubble>(sent[2])->style.alignment, pdf_layout::Alignment::Left);
    }
    {
        MessagePDFGeneratorOptions o = options_in(dir);
        o.output_dir = dir / "none";
        o.extract_images = o.extract_audio = o.extract_videos = false;
        o.bates_start = 41;
        MessagePDFGenerator gen(o);
        EXPECT_TRUE(files_in(dir / "none").empty());
        EXPECT_EQ(gen.next_bates_number(), 41);
        MessagePDFGenerator again(o);  // an existing folder is no error
    }
    // Only the last component is created.
    EXPECT_THROW(MessagePDFGenerator(dir / "a" / "b", {}), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(dir / "a"));
    {
        const bool saved = EMOJI_SUPPORT;
        EMOJI_SUPPORT = false;
        MessagePDFGenerator gen(dir / "noemoji", {});
        EMOJI_SUPPORT = saved;
        EXPECT_FALSE(gen.options().use_emoji_images);
    }
}

// A one-to-one conversation over several pages: Bates stamps on every page in Courier-Bold at
// the right margin, the returned range, the counter carried on to the next PDF, the footer.
TEST(RendererPdf, BatesAcrossTwoPdfsAndFooter) {
    TempDir dir;
    MessagePDFGeneratorOptions o = options_in(dir);
    o.bates_prefix = "DOC";
    o.bates_start = 10;
    o.show_footer = true;
    o.device_name = "Pixel 7";
    o.device_serial = "SN123";
    o.db_modified_date = LocalDateTime{2024, 3, 31, 9, 0, 0, 0};
    o.export_date = LocalDateTime{2024, 4, 2, 10, 0, 0, 0};
    MessagePDFGenerator gen(o);

    obrinth_fixtures::ConversationSpec spec;
    spec.messages = 40;
    const auto messages = make_conversation(spec);
    auto [path, range] = gen.create_pdf(messages, "2024-03", "first.pdf", "Alice (555-010-2233)");
    EXPECT_EQ(path, o.output_dir / "first.pdf");
    const int pages = pdf_page_count(path);
    ASSERT_GE(pages, 3);
    ASSERT_TRUE(range);
    EXPECT_EQ(range->first, 10);
    EXPECT_EQ(range->second, 10 + pages - 1);
    EXPECT_EQ(gen.next_bates_number(), 10 + pages);
    EXPECT_TRUE(qpdf_check(path));

    const auto words = pdf_words(path);
    ASSERT_EQ(static_cast<int>(words.size()), pages);
    for (int p = 0; p < pages; ++p) {
        const auto s = stamps(words[p], "DOC");
        ASSERT_EQ(s.size(), 1u) << "page " << p + 1;
        EXPECT_EQ(s[0].text, format_bates_number("DOC", 10 + p, 6));
        EXPECT_NEAR(s[0].x_max, 558, 0.6);  // right-aligned at the page width less 0.75 inch
        EXPECT_GT(s[0].y_max, 792 - 36);   // baseline 0.5 inch above the bottom edge
        EXPECT_LT(s[0].y_min, 792 - 36);
        const Word* device = find_word(words[p], "Device:");
        ASSERT_NE(device, nullptr);
        EXPECT_NEAR(device->x_min, 36, 0.6);
        EXPECT_EQ(line_from(words[p], *device),
                  "Device: Pixel 7 | S/N: SN123 | Exported: Apr 02, 2024 | DB Modified: Mar 31, 2024 | Obrinth by Harwend");
        EXPECT_GT(device->y_max, 792 - 25.2);
    }
    // The fonts of the stamp and the footer.
    const auto fonts = obrinth_test::run_command({"pdffonts", path.string()});
    EXPECT_NE(fonts.out.find("Mono"), std::string::npos) << fonts.out;

    // The next PDF of the same renderer goes on where the first stopped.
    auto [path2, range2] = gen.create_pdf({message(0, "Alice", false, "hello")}, "2024-04", "second.pdf");
    ASSERT_TRUE(range2);
    EXPECT_EQ(range2->first, 10 + pages);
    EXPECT_EQ(range2->second, 10 + pages);
    EXPECT_EQ(stamps(pdf_words(path2)[0], "DOC")[0].text, format_bates_number("DOC", 10 + pages, 6));

    // An empty conversation is one page with its title and still takes a number.
    auto [path3, range3] = gen.create_pdf({}, "2024-05", "empty.pdf");
    EXPECT_EQ(pdf_page_count(path3), 1);
    EXPECT_EQ(range3->first, 11 + pages);
    EXPECT_EQ(range3->second, 11 + pages);
}

TEST(RendererPdf, NoPrefixNoStampAndTwoItemFooter) {
    TempDir dir;
    MessagePDFGeneratorOptions o = options_in(dir);
    o.bates_digits = 2;
    o.show_footer = true;
    MessagePDFGenerator gen(o);
    auto [path, range] = gen.create_pdf({message(0, "Alice", false, "hi")}, "2024-03", "a.pdf");
    EXPECT_FALSE(range);
    EXPECT_EQ(gen.next_bates_number(), 0);
    const auto words = pdf_words(path);
    const Word* exported = find_word(words[0], "Exported:");
    ASSERT_NE(exported, nullptr);
    EXPECT_NEAR(exported->x_min, 36, 0.6);
    const std::string footer = line_from(words[0], *exported);
    EXPECT_EQ(footer.size(), std::string("Exported: Mar 05, 2024 | Obrinth by Harwend").size()) << footer;
    EXPECT_EQ(footer.substr(footer.size() - 21), " | Obrinth by Harwend") << footer;
    EXPECT_EQ(page_text(words[0]).find("-00"), std::string::npos);
}

// The title and subtitle open the first page; with header_on_all_pages later pages repeat
// them at the top left, and the frame starts 1.1 inch below the top edge on every page.
TEST(RendererPdf, HeaderOnAllPages) {
    TempDir dir;
    MessagePDFGeneratorOptions o = options_in(dir);
    o.header_on_all_pages = true;
    MessagePDFGenerator gen(o);
    obrinth_fixtures::ConversationSpec spec;
    spec.messages = 40;
    auto [path, range] = gen.create_pdf(make_conversation(spec), "2024-01|2024-03", "h.pdf", "Alice & <Bob>");
    const auto words = pdf_words(path);
    ASSERT_GE(words.size(), 3u);
    // Page 1: the story's title in the frame (60 points from the left, below 1.1 inch), no repeat.
    const Word* title = find_word(words[0], "Text");
    ASSERT_NE(title, nullptr);
    EXPECT_NEAR(title->x_min, 60, 0.6);
    EXPECT_GT(title->y_min, 79.2 + 6);
    EXPECT_EQ(line_from(words[0], *title), "Text Message Conversation - January 2024 to March 2024");
    const Word* sub = find_word(words[0], "Alice");
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(line_from(words[0], *sub), "Alice & <Bob>");
    const auto conversation_words = std::count_if(words[0].begin(), words[0].end(), [](const Word& w) { return w.text == "Conversation"; });
    EXPECT_EQ(conversation_words, 1);
    for (std::size_t p = 1; p < words.size(); ++p) {
        ASSERT_FALSE(words[p].empty());
        const Word& first = words[p][0];
        EXPECT_EQ(first.text, "Text") << "page " << p + 1;
        EXPECT_NEAR(first.x_min, 54, 0.6);
        EXPECT_LT(first.y_min, 792 - 756);  // baseline 0.5 inch below the top edge
        EXPECT_GT(first.y_max, 792 - 756);
        EXPECT_EQ(line_from(words[p], first), "Text Message Conversation - January 2024 to March 2024");
        const Word* rsub = find_word(words[p], "Alice");
        ASSERT_NE(rsub, nullptr);
        EXPECT_NEAR(rsub->x_min, 54, 0.6);
        EXPECT_GT(rsub->y_max, 792 - 738);
        EXPECT_LT(rsub->y_min, 792 - 738);
        EXPECT_EQ(line_from(words[p], *rsub), "Alice & <Bob>");
        // Below the repeated header, the story starts inside the frame (1.1-inch margin, 6 padding).
        for (const auto& w : words[p]) {
            if (w.y_max < 792 - 738 + 4) continue;
            EXPECT_GT(w.y_min, 79.2 + 6 - 0.5) << w.text;
        }
    }

    // Without the switch, later pages carry no header, and a one-page PDF with it has none.
    MessagePDFGenerator plain(dir / "plain", {});
    auto [p2, r2] = plain.create_pdf(make_conversation(spec), "2024-03", "p.pdf", "Alice");
    const auto w2 = pdf_words(p2);
    ASSERT_GE(w2.size(), 2u);
    EXPECT_EQ(find_word(w2[1], "Conversation"), nullptr);
    auto [p3, r3] = gen.create_pdf({message(0, "Alice", false, "hi")}, "2024-03", "one.pdf", "Alice");
    const auto w3 = pdf_words(p3);
    ASSERT_EQ(w3.size(), 1u);
    EXPECT_GT(w3[0][0].y_min, 79.2 + 6);
}

// A group chat: avatar circles in the colours of the sorted received senders, an unknown
// sender in grey, the sent bubble at the right of the message column, pictures, emoji, media.
// A JPEG drawn at its own size goes into the PDF as the file itself, grey or colour; one that is
// shrunk, and other formats, as compressed pixels. Either way the page looks as it does with a
// PNG of the JPEG's decoded pixels in its place: same place, same size, same pixels.
TEST(RendererPdf, JpegShownAtItsSizeIsEmbeddedAsItIs) {
    const struct {
        const char* format;
        int w, h;
        const char* encoding;
        const char* color;
        int drawn_w, drawn_h;
    } cases[] = {
        {"jpeg", 200, 150, "jpeg", "rgb", 200, 150},
        {"jpeg-grey", 200, 150, "jpeg", "gray", 200, 150},
        {"jpeg", 1000, 500, "image", "rgb", 288, 144},
        {"png", 200, 150, "image", "rgb", 200, 150},
    };
    TempDir dir;
    MessagePDFGeneratorOptions o = options_in(dir);
    o.extract_images = false;
    MessagePDFGenerator gen(o);
    int n = 0;
    const auto pdf_of = [&](const Bytes& picture, const std::string& type) {
        MessageRecord m = message(0, "Me", true, "");
        m.images = std::vector<ImageEntry>{ImageEntry{Blob(picture), type, {}, {}}};
        return gen.create_pdf({m}, "2024-03", "p" + std::to_string(n++) + ".pdf", "Pictures").first;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
        const Bytes picture = make_picture(c.w, c.h, c.format);
        const bool png = std::string(c.format) == "png";
        const fs::path path = pdf_of(picture, png ? "image/png" : "image/jpeg");
        EXPECT_TRUE(qpdf_check(path));
        const auto images = pdf_images(path);
        ASSERT_EQ(images.size(), 1u);
        EXPECT_EQ(images[0].encoding, c.encoding);
        EXPECT_EQ(images[0].color, c.color);
        EXPECT_EQ(images[0].width, c.drawn_w);
        EXPECT_EQ(images[0].height, c.drawn_h);
        if (png) continue;

        void* buf = nullptr;
        size_t len = 0;
        vips::VImage::new_from_buffer(picture.data(), picture.size(), "").write_to_buffer(".png", &buf, &len);
        const Bytes decoded(static_cast<unsigned char*>(buf), static_cast<unsigned char*>(buf) + len);
        g_free(buf);
        const Raster a = render_page(path, 1);
        const Raster b = render_page(pdf_of(decoded, "image/png"), 1);
        ASSERT_EQ(a.rgb.size(), b.rgb.size());
        int differing = 0;
        for (size_t i = 0; i + 2 < a.rgb.size(); i += 3) {
            for (size_t k = i; k < i + 3; ++k) {
                if (std::abs(int{a.rgb[k]} - int{b.rgb[k]}) > 24) {
                    ++differing;
                    break;
                }
            }
        }
        EXPECT_LT(differing, c.drawn_w * c.drawn_h / 100);
    }
}

TEST(RendererPdf, GroupChatWithPicturesEmojiAndMedia) {
    TempDir dir;
    MessagePDFGeneratorOptions o = options_in(dir);
    o.extract_videos = false;
    MessagePDFGenerator gen(o);
    std::vector<MessageRecord> m;
    m.push_back(message(0, "Zoe", false, "first from zoe"));
    m.push_back(message(1, "Adam", false, "adam says hi \xF0\x9F\x98\x80"));
    m.push_back(message(2, "Me", true, "owner reply"));
    MessageRecord pic = message(3, "Me", true, "");
    pic.images = std::vector<ImageEntry>{ImageEntry{Blob(make_picture(1000, 500, "jpeg")), "image/jpeg", {}, {}}};
    m.push_back(pic);
    MessageRecord bad = message(4, "(Unknown: 5550142)", false, "who");
    bad.images = std::vector<ImageEntry>{ImageEntry{Blob(Bytes{'n', 'o', 't'}), "image/png", {}, {}},
                                         ImageEntry{std::nullopt, "image/heic", std::string("HEIC not supported"), {}}};
    bad.audios = std::vector<MediaEntry>{MediaEntry{"memo.amr", "audio/amr", std::string("memo.amr"), Blob(Bytes(100, 7))}};
    bad.videos = std::vector<MediaEntry>{MediaEntry{"clip.mp4", "video/mp4", std::string("clip.mp4"), Blob(Bytes(100, 7))}};
    m.push_back(bad);

    obrinth_test::LogCapture log;
    auto [path, range] = gen.create_pdf(m, "2024-03", "g.pdf", "Group");
    EXPECT_TRUE(qpdf_check(path));
    ASSERT_EQ(pdf_page_count(path), 1);
    const auto words = pdf_words(path)[0];
    const Raster page = render_page(path, 1);

    // Avatars: circle centred 8 points into the column, on the header line.
    const auto avatar_at = [&](const std::string& name) {
        const Word* w = find_word(words, name);
        EXPECT_NE(w, nullptr) << name;
        if (!w) return std::string();
        EXPECT_NEAR(w->x_min, 60 + 22, 0.6) << name;
        return page.at(60 + 2, (w->y_min + w->y_max) / 2);  // inside the circle, left of its glyph
    };
    // Sorted: "(Unknown: 5550142)", "Adam", "Zoe"; the unknown sender is grey whatever its colour.
    EXPECT_EQ(avatar_at("Adam"), "#4CAF50");
    EXPECT_EQ(avatar_at("Zoe"), "#2196F3");
    EXPECT_EQ(avatar_at("(Unknown:"), "#9E9E9E");

    // The sent bubble spans the right 70% of the column (x 189.6 to 492).
    const Word* reply = find_word(words, "owner");
    ASSERT_NE(reply, nullptr);
    EXPECT_NEAR(reply->x_min, 60 + 129.6 + 10, 0.6);
    const double ry = (reply->y_min + reply->y_max) / 2;
    EXPECT_EQ(page.at(60 + 129.6 + 3, ry), "#D1E7FF");
    EXPECT_EQ(page.at(60 + 432 - 3, ry), "#D1E7FF");
    EXPECT_EQ(page.at(60 + 432 + 3, ry), "#FFFFFF");
    EXPECT_EQ(page.at(60 + 129.6 - 3, ry), "#FFFFFF");
    const Word* zoe_text = find_word(words, "first");
    ASSERT_NE(zoe_text, nullptr);
    EXPECT_NEAR(zoe_text->x_min, 60 + 10, 0.6);
    EXPECT_EQ(page.at(60 + 302.4 - 3, (zoe_text->y_min + zoe_text->y_max) / 2), "#F0F0F0");

    // The sent picture, shrunk to 288 x 144, ends at the column's right edge.
    const auto images = pdf_images(path);
    const auto count_images = [&](int w, int h) {
        return std::count_if(images.begin(), images.end(),
                             [&](const PdfImage& i) { return i.type == "image" && i.width == w && i.height == h; });
    };
    EXPECT_EQ(count_images(288, 144), 1);
    // The emoji is drawn as an image, its character kept (unseen) in the text layer.
    EXPECT_EQ(count_images(72, 72), 1);
    const std::string text = page_text(words);
    EXPECT_NE(text.find("\xF0\x9F\x98\x80"), std::string::npos);

    // The failed picture's placeholder and its link, the HEIC note, the media lines.
    EXPECT_NE(text.find("[Image attachment - image/png - could not be displayed]"), std::string::npos) << text;
    EXPECT_NE(text.find("View image: image_20240305_141109_002.png"), std::string::npos) << text;
    EXPECT_NE(text.find("[Image attachment - image/heic - install"), std::string::npos) << text;
    // The symbols in front are drawn as text and come back out as themselves.
    EXPECT_NE(text.find("\xF0\x9F\x8E\xAC Video: clip.mp4 (video/mp4)"), std::string::npos) << text;
    EXPECT_NE(text.find("\xF0\x9F\x8E\xA4 Voice message: memo.amr - voice_20240305_141109_001.amr (click to play)"), std::string::npos)
        << text;
    EXPECT_EQ(log.find("warning", "Could not render image: ").size(), 1u);

    // Links point at the saved files, relative to the output folder.
    std::vector<std::string> uris;
    for (const auto& l : pdf_links(path)) uris.push_back(l.uri);
    std::sort(uris.begin(), uris.end());
    EXPECT_EQ(uris, (std::vector<std::string>{"audio/voice_20240305_141109_001.amr", "images/image_20240305_141009_001.jpg",
                                              "images/image_20240305_141109_002.png"}));
    EXPECT_TRUE(fs::exists(o.output_dir / "images" / "image_20240305_141009_001.jpg"));
    // The sent picture's link line ends at the frame's right edge.
    for (const auto& l : pdf_links(path)) {
        if (l.uri.find("141009") != std::string::npos) {
            EXPECT_NEAR(l.x1, 60 + 492, 0.6);
        }
    }

    // A second PDF of the same renderer numbers its pictures on.
    MessageRecord more = message(20, "Me", true, "");
    more.images = std::vector<ImageEntry>{ImageEntry{Blob(make_picture(40, 20, "png")), "image/png", {}, {}}};
    gen.create_pdf({more}, "2024-03", "g2.pdf");
    EXPECT_TRUE(fs::exists(o.output_dir / "images" / "image_20240305_142709_003.png"));
}

// Nothing from a backup or the contact store is read as markup: names, texts, types, file names
// and the subtitle show as written and add no link or picture.
TEST(RendererPdf, OutsideTextCannotInjectMarkup) {
    TempDir dir;
    MessagePDFGenerator gen(options_in(dir));
    const std::string evil_link = "<a href=\"https://evil.example/\">click</a>";
    const std::string evil_img = "<img src=\"/usr/share/pixmaps/debian-logo.png\" width=\"50\" height=\"50\"/>";
    std::vector<MessageRecord> m;
    m.push_back(message(0, "Eve <b>&amp;</b>", false, evil_link + " & " + evil_img + " </b>"));
    m.push_back(message(1, "Mallory\"><a href=\"x\">", false, "second"));  // group chat: avatar header
    MessageRecord media = message(2, "Me </a>", true, "x");
    media.images = std::vector<ImageEntry>{ImageEntry{std::nullopt, "image/<b>x</b>", {}, {}}};
    media.videos = std::vector<MediaEntry>{MediaEntry{"v<a href=\"y\">.mp4", "video/&lt;", std::string(""), std::nullopt}};
    media.audios = std::vector<MediaEntry>{MediaEntry{"a&b.amr", "audio/<amr>", std::string(""), std::nullopt}};
    m.push_back(media);
    auto [path, range] = gen.create_pdf(m, "2024-03", "evil.pdf", "Eve <b>&amp;</b> " + evil_img);
    EXPECT_TRUE(pdf_links(path).empty());
    EXPECT_TRUE(pdf_images(path).empty());
    const std::string text = page_text(pdf_words(path)[0]);
    for (const std::string& shown :
         {std::string("Eve <b>&amp;</b> <img"), std::string("click</a> &"), std::string("Mallory\"><a href=\"x\">"),
          std::string("Me </a>"), std::string("[Image attachment - image/<b>x</b>]"),
          std::string("Video: v<a href=\"y\">.mp4 (video/&lt;)"), std::string("Voice message: a&b.amr (audio/<amr>)")})
        EXPECT_NE(text.find(shown), std::string::npos) << shown << "\n" << text;
}

// A message longer than a page flows on over several pages in bubbles of the same look.
TEST(RendererPdf, LongMessageSplitsIntoBubbles) {
    TempDir dir;
    MessagePDFGeneratorOptions o = options_in(dir);
    o.header_on_all_pages = true;
    MessagePDFGenerator gen(o);
    std::string text;
    for (int i = 0; i < 150; ++i) text += "line" + std::to_string(i) + " " + obrinth_fixtures::words(3, static_cast<std::uint32_t>(i)) + "\n";
    std::vector<MessageRecord> m{message(0, "Alice", false, "short"), message(1, "Me", true, text),
                                 message(2, "Alice", false, "after")};
    auto [path, range] = gen.create_pdf(m, "2024-03", "long.pdf");
    const auto pages = pdf_words(path);
    ASSERT_GE(pages.size(), 4u);
    // Every line is there once, in order, and each page's lines sit inside a sent bubble.
    int next = 0;
    for (std::size_t p = 0; p < pages.size(); ++p) {
        const Raster r = render_page(path, static_cast<int>(p) + 1);
        for (const auto& w : pages[p]) {
            if (w.text != "line" + std::to_string(next)) continue;
            EXPECT_NEAR(w.x_min, 60 + 129.6 + 10, 0.6);
            EXPECT_EQ(r.at(60 + 129.6 + 3, (w.y_min + w.y_max) / 2), "#D1E7FF") << w.text;
            ++next;
        }
    }
    EXPECT_EQ(next, 150);
    EXPECT_NE(page_text(pages.back()).find("after"), std::string::npos);
}

namespace {

// Draws nothing until its page, then fails, as a broken disk or font would mid-build.
class FailingElement : public pdf_layout::Element {
public:
    pdf_layout::Size wrap(double w, double) override { return {w, 10}; }
    void draw(pdf_layout::Canvas&) override { throw std::runtime_error("drawing failed"); }
};

class FailingRenderer : public MessagePDFGenerator {
public:
    using MessagePDFGenerator::MessagePDFGenerator;
    int fail_at = -1;
    bool fail_in_block = false;
    int calls = 0;
    std::vector<pdf_layout::ElementPtr> create_message_bubble(const MessageBubbleArgs& message) override {
        if (calls++ == fail_at) {
            if (fail_in_block) throw std::runtime_error("bad message");
            return {std::make_shared<FailingElement>()};
        }
        return MessagePDFGenerator::create_message_bubble(message);
    }
};

}  // namespace

// A build that fails leaves no file (not even a temporary one) and an older file of that name in
// place; numbers stamped on its pages are not given back. Messages are made as the layout reaches
// them, so a message that cannot be made fails the build in the same way.
TEST(RendererPdf, FailedBuildLeavesNoFile) {
    TempDir dir;
    MessagePDFGeneratorOptions o = options_in(dir);
    o.bates_prefix = "B";
    o.bates_start = 1;
    o.extract_images = o.extract_audio = false;
    FailingRenderer gen(o);
    obrinth_fixtures::ConversationSpec spec;
    spec.messages = 40;
    const auto messages = make_conversation(spec);
    obrinth_test::write_file(o.output_dir / "x.pdf", "old");

    gen.fail_at = 30;  // on a later page
    EXPECT_THROW(gen.create_pdf(messages, "2024-03", "x.pdf"), std::runtime_error);
    EXPECT_EQ(files_in(o.output_dir), std::vector<std::string>{"x.pdf"});
    EXPECT_EQ(obrinth_test::read_file(o.output_dir / "x.pdf"), "old");
    const std::int64_t after_failure = gen.next_bates_number();
    EXPECT_GT(after_failure, 2);

    gen.calls = 0;
    gen.fail_in_block = true;
    EXPECT_THROW(gen.create_pdf(messages, "2024-03", "x.pdf"), std::runtime_error);
    const std::int64_t after_second_failure = gen.next_bates_number();
    EXPECT_EQ(after_second_failure - after_failure, after_failure - 1);  // the same pages as before
    EXPECT_EQ(files_in(o.output_dir), std::vector<std::string>{"x.pdf"});
    EXPECT_EQ(obrinth_test::read_file(o.output_dir / "x.pdf"), "old");

    // A bad month key fails before anything: title, counter and folder unchanged.
    const auto title = gen.current_title();
    EXPECT_THROW(gen.create_pdf(messages, "March", "y.pdf"), std::invalid_argument);
    EXPECT_EQ(gen.current_title(), title);
    EXPECT_EQ(gen.next_bates_number(), after_second_failure);

    gen.fail_at = -1;
    auto [path, range] = gen.create_pdf(messages, "2024-03", "x.pdf");
    EXPECT_EQ(range->first, after_second_failure);
    EXPECT_NE(obrinth_test::read_file(path), "old");
}
