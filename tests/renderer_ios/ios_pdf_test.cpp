// Whole iPhone-style conversation PDFs, read back with poppler-utils and qpdf: bubble colours and
// tails, pictures, link cards, group chats, long messages, Bates numbers and hostile names.
#include <gtest/gtest.h>

#include <algorithm>

#include "dur_id_ave/render/emoji.hpp"
#include "dur_id_ave/render/fonts.hpp"
#include "dur_id_ave/render/ios_pdf_generator.hpp"
#include "tests/fixtures/renderer_conversations.hpp"
#include "tests/renderer/pdf_inspect.hpp"
#include "tests/renderer_ios/ios_test_util.hpp"
#include "tests/support/test_util.hpp"

using namespace dur_id_ave;
using namespace renderer_test;
using ios_test::find_on_pages;
using ios_test::message;
using ios_test::scan_down_while;
using obrinth_fixtures::make_picture;
namespace fs = std::filesystem;

namespace {

// The frame's left edge: 0.75-inch margin plus the layout's 6-point frame padding.
constexpr double kLeft = 60;

struct Rendered {
    obrinth_test::TempDir dir;
    fs::path pdf;
};

iOSMessagePDFGenerator generator(const obrinth_test::TempDir& dir, MessagePDFGeneratorOptions o = {}) {
    o.output_dir = dir / "out";
    return iOSMessagePDFGenerator(o);
}

}  // namespace

// Sent iMessage bubbles are blue, sent SMS bubbles green, received ones grey whatever the
// service; sent bubbles stand against the column's right edge with the tail out to the right,
// received ones against the left edge with the tail out to the left.
TEST(iOSPdf, BubbleColoursSidesAndTails) {
    obrinth_test::TempDir dir;
    MessagePDFGeneratorOptions o;
    o.output_dir = dir / "out";
    iOSMessagePDFGenerator gen(o);
    std::vector<MessageRecord> m = {
        message(0, "Me", true, "Blueword"),
        message(1, "Me", true, "Greenword", "SMS"),
        message(2, "Alice", false, "Greyword", "iMessage"),
        message(3, "Alice", false, "Otherword", "SMS"),
        message(4, "Me", true, "Noservice", nullptr),
    };
    auto [path, range] = gen.create_pdf(m, "2024-03", "colours.pdf");
    EXPECT_FALSE(range);
    ASSERT_TRUE(qpdf_check(path));
    const auto words = pdf_words(path);
    ASSERT_EQ(words.size(), 1u);
    const Raster r = render_page(path, 1);
    struct Case {
        std::string word, colour;
        bool sent;
    };
    for (const Case& c : {Case{"Blueword", "#007AFF", true}, Case{"Greenword", "#34C759", true},
                          Case{"Greyword", "#E9E9EB", false}, Case{"Otherword", "#E9E9EB", false},
                          Case{"Noservice", "#34C759", true}}) {
        SCOPED_TRACE(c.word);
        const Word* w = find_word(words[0], c.word);
        ASSERT_TRUE(w);
        // The text starts 10 points inside the bubble: 129.6 into the column for a sent one.
        EXPECT_NEAR(w->x_min, kLeft + (c.sent ? 129.6 : 0) + 10, 1.0);
        const double mid_x = kLeft + (c.sent ? 129.6 : 0) + 200;
        const double mid_y = (w->y_min + w->y_max) / 2;
        ASSERT_EQ(r.at(mid_x, mid_y), c.colour);
        // Bubble edges: 302.4 wide.
        const double bx0 = kLeft + (c.sent ? 129.6 : 0);
        EXPECT_EQ(r.at(bx0 + 1.5, mid_y), c.colour);
        EXPECT_EQ(r.at(bx0 + 302.4 - 1.5, mid_y), c.colour);
        EXPECT_EQ(r.at(c.sent ? bx0 - 2 : bx0 + 302.4 + 2, mid_y), "#FFFFFF");
        // The bubble's bottom, then the tail: past the bubble's outer side near the bottom, with
        // white beyond its tip.
        const double bottom = scan_down_while(r, mid_x, mid_y, c.colour);
        EXPECT_NEAR(bottom - mid_y, 7 + 10, 2.5);
        const double side = c.sent ? kLeft + 432 : kLeft;
        const double out = c.sent ? 1 : -1;
        EXPECT_EQ(r.at(side + out * 1.2, bottom - 3.5), c.colour);
        EXPECT_EQ(r.at(side + out * 9, bottom - 8), "#FFFFFF");
        EXPECT_EQ(r.at(side + out * 2, bottom - 16), "#FFFFFF");
    }
    // Header of a sent message starts where its bubble starts; received headers at the frame's edge.
    const Word* me = find_word(words[0], "Me");
    ASSERT_TRUE(me);
    EXPECT_NEAR(me->x_min, kLeft + 129.6, 0.6);
    const Word* alice = find_word(words[0], "Alice");
    ASSERT_TRUE(alice);
    EXPECT_NEAR(alice->x_min, kLeft, 0.6);
    EXPECT_NE(page_text(words[0]).find("Me - Mar 05, 2024 at 2:07 PM"), std::string::npos) << page_text(words[0]);
    EXPECT_NE(page_text(words[0]).find("iMessage Conversation - March 2024"), std::string::npos);
}

// A picture with an alpha channel keeps it (a soft mask in the PDF, the page showing through),
// shrunk into the 4-inch box; the saved original is linked below it.
TEST(iOSPdf, PicturesWithAlphaAndLinks) {
    obrinth_test::TempDir dir;
    auto gen = generator(dir);
    MessageRecord with_alpha = message(0, "Alice", false, "");
    with_alpha.images = std::vector<ImageEntry>{ImageEntry{Blob(make_picture(600, 300, "png-rgba")), "image/png", {}, {}}};
    MessageRecord sent = message(1, "Me", true, "Look");
    sent.images = std::vector<ImageEntry>{ImageEntry{Blob(make_picture(4032, 3024, "jpeg")), "image/jpeg", {}, {}}};
    auto [path, range] = gen.create_pdf({with_alpha, sent}, "2024-03", "pictures.pdf");
    ASSERT_TRUE(qpdf_check(path));
    const auto images = pdf_images(path);
    std::vector<std::pair<int, int>> sizes;
    int masks = 0;
    for (const auto& i : images) {
        if (i.type == "smask") ++masks;
        else sizes.emplace_back(i.width, i.height);
    }
    EXPECT_EQ(masks, 1);
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{288, 144}, {288, 216}}));
    const std::string text = page_text(pdf_words(path)[0]);
    EXPECT_NE(text.find("View full size: image_20240305_140709_001.png"), std::string::npos) << text;
    EXPECT_NE(text.find("View full size: image_20240305_140809_002.jpg"), std::string::npos) << text;
    const auto links = pdf_links(path);
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0].uri, "images/image_20240305_140709_001.png");
    // The sent picture ends flush with the column's right edge.
    const Raster r = render_page(path, 1);
    const auto found = find_on_pages(path, "Look");
    ASSERT_EQ(found.page, 1);
    const double below = found.word.y_max + 10 + 7.2 + 100;
    EXPECT_NE(r.at(kLeft + 432 - 3, below), "#FFFFFF");
    EXPECT_EQ(r.at(kLeft + 432 + 2, below), "#FFFFFF");
    EXPECT_EQ(r.at(kLeft + 432 - 288 - 2, below), "#FFFFFF");
}

// Link cards: with a picture band, without one, with a title over its budget; the URL itself is
// never written and the site name comes from the host in capitals.
TEST(iOSPdf, LinkPreviewCards) {
    obrinth_test::TempDir dir;
    auto gen = generator(dir);
    MessageRecord a = message(0, "Me", true, "first");
    a.link_preview = LinkPreview{};
    a.link_preview->url = "https://www.example.com/article?id=1";
    a.link_preview->title = "A title that is far too long to fit on the card at all";
    a.link_preview->image_data = Blob(make_picture(1200, 630, "jpeg"));
    MessageRecord b = message(1, "Alice", false, "");
    b.link_preview = LinkPreview{};
    b.link_preview->url = "https://news.example.org/x";
    b.link_preview->title = "Short";
    b.link_preview->site_name = "Example News";
    MessageRecord none = message(2, "Alice", false, "");
    none.link_preview = LinkPreview{};
    none.link_preview->url = "";
    none.link_preview->title = "Never shown";
    auto [path, range] = gen.create_pdf({a, b, none}, "2024-03", "cards.pdf");
    ASSERT_TRUE(qpdf_check(path));
    const auto words = pdf_words(path)[0];
    const std::string text = page_text(words);
    // The title fits the card as the font measures it: whole, inside the card's right edge.
    EXPECT_NE(text.find("A title that is far too long to fit on the card at all EXAMPLE.COM"), std::string::npos) << text;
    const Word* title_end = find_word(words, "all");
    ASSERT_TRUE(title_end);
    EXPECT_LE(title_end->x_max, kLeft + 144 + 288 - 8);
    EXPECT_NE(text.find("EXAMPLE.COM"), std::string::npos) << text;
    EXPECT_NE(text.find("Short EXAMPLE NEWS"), std::string::npos) << text;
    EXPECT_EQ(text.find("article"), std::string::npos);
    EXPECT_EQ(text.find("Never"), std::string::npos);
    const auto images = pdf_images(path);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].width, 286);
    EXPECT_EQ(images[0].height, 150);
    // The sent card stands 144 points into the column, the received one at its left edge.
    const Word* site = find_word(words, "EXAMPLE.COM");
    ASSERT_TRUE(site);
    EXPECT_NEAR(site->x_min, kLeft + 144 + 8, 0.6);
    const Word* shorter = find_word(words, "Short");
    ASSERT_TRUE(shorter);
    EXPECT_NEAR(shorter->x_min, kLeft + 8, 0.6);
    const Raster r = render_page(path, 1);
    EXPECT_EQ(r.at(kLeft + 200, shorter->y_min - 4), "#F2F2F7");
}

// Received messages from two or more people: avatars in AVATAR_COLORS order of the sorted names;
// an unknown sender gets the grey avatar.
TEST(iOSPdf, GroupChatAvatarColours) {
    obrinth_test::TempDir dir;
    auto gen = generator(dir);
    std::vector<MessageRecord> m = {
        message(0, "bob", false, "from bob"),
        message(1, "Alice", false, "from Alice"),
        message(2, "Me", true, "from me"),
        message(3, "(Unknown: 5551234567)", false, "from nobody"),
    };
    auto [path, range] = gen.create_pdf(m, "2024-03", "group.pdf");
    const auto words = pdf_words(path)[0];
    const Raster r = render_page(path, 1);
    struct Case {
        std::string name, colour;
    };
    // Sorted by code point: "(Unknown: ...)" < "Alice" < "bob"; the unknown sender's colour is
    // drawn grey all the same.
    for (const Case& c : {Case{"Alice", "#4CAF50"}, Case{"bob", "#2196F3"}, Case{"(Unknown:", "#9E9E9E"}}) {
        const Word* w = find_word(words, c.name);
        ASSERT_TRUE(w) << c.name;
        EXPECT_NEAR(w->x_min, kLeft + 22, 0.6);
        // Left of the initial, still inside the circle.
        EXPECT_EQ(r.at(kLeft + 3, (w->y_min + w->y_max) / 2), c.colour) << c.name;
    }
    const Word* me = find_word(words, "Me");
    ASSERT_TRUE(me);
    EXPECT_NEAR(me->x_min, kLeft + 129.6, 0.6);

    // Only bob and Alice: Alice gets the first colour.
    auto [two, r1] = gen.create_pdf({m[0], m[1], m[2]}, "2024-03", "two.pdf");
    const auto two_words = pdf_words(two);
    const Word* first = find_word(two_words[0], "Alice");
    ASSERT_TRUE(first);
    const Raster pixels = render_page(two, 1);
    ASSERT_GT(pixels.width, 0);
    EXPECT_EQ(pixels.at(kLeft + 3, (first->y_min + first->y_max) / 2), "#F9A825");

    // One other person: no avatars.
    auto [plain, r2] = gen.create_pdf({m[0], m[2]}, "2024-03", "pair.pdf");
    const auto plain_words = pdf_words(plain);
    const Word* bob = find_word(plain_words[0], "bob");
    ASSERT_TRUE(bob);
    EXPECT_NEAR(bob->x_min, kLeft, 0.6);
}

// A message longer than a page flows on over pages in bubbles of the same look.
TEST(iOSPdf, BubbleLongerThanAPage) {
    obrinth_test::TempDir dir;
    auto gen = generator(dir);
    const std::string text = "STARTWORD " + obrinth_fixtures::words(3000) + " ENDWORD";
    auto [path, range] = gen.create_pdf({message(0, "Alice", false, "hello"), message(1, "Me", true, text)}, "2024-03",
                                        "long.pdf");
    ASSERT_TRUE(qpdf_check(path));
    const int pages = pdf_page_count(path);
    ASSERT_GE(pages, 3);
    const auto start = find_on_pages(path, "STARTWORD");
    const auto end = find_on_pages(path, "ENDWORD");
    EXPECT_EQ(start.page, 1);
    EXPECT_EQ(end.page, pages);
    std::size_t total = 0;
    for (const auto& page : pdf_words(path)) total += page.size();
    EXPECT_GT(total, 3000u);
    // The middle page is blue from the frame's top to its bottom in the bubble's column.
    const Raster r = render_page(path, 2);
    EXPECT_EQ(r.at(kLeft + 129.6 + 3, 70), "#007AFF");
    EXPECT_EQ(r.at(kLeft + 129.6 + 3, 792 - 90), "#007AFF");
}

// Bates numbers run on from one PDF to the next; the range of an empty conversation is one page.
TEST(iOSPdf, BatesAcrossTwoPdfs) {
    obrinth_test::TempDir dir;
    MessagePDFGeneratorOptions o;
    o.bates_prefix = "IPH";
    o.bates_start = 7;
    o.bates_digits = 4;
    o.header_on_all_pages = true;
    auto gen = generator(dir, o);
    obrinth_fixtures::ConversationSpec spec;
    spec.messages = 60;
    auto conversation = obrinth_fixtures::make_conversation(spec);
    auto [first, r1] = gen.create_pdf(conversation, "2024-01|2024-03", "first.pdf", "Alice (555-010-2233), Me");
    const int pages = pdf_page_count(first);
    ASSERT_GE(pages, 2);
    ASSERT_TRUE(r1);
    EXPECT_EQ(*r1, std::make_pair(std::int64_t{7}, std::int64_t{7 + pages - 1}));
    const auto words = pdf_words(first);
    for (int p = 0; p < pages; ++p) {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "IPH-%04d", 7 + p);
        EXPECT_TRUE(find_word(words[static_cast<std::size_t>(p)], stamp)) << stamp;
    }
    // The repeated header on later pages; top margin 1.1 inch on every page.
    EXPECT_NE(page_text(words[1]).find("iMessage Conversation - January 2024 to March 2024 Alice (555-010-2233), Me"),
              std::string::npos);
    auto [second, r2] = gen.create_pdf({}, "2024-04", "second.pdf");
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->first, r1->second + 1);
    EXPECT_EQ(r2->second, r2->first);
    EXPECT_EQ(gen.next_bates_number(), r2->first + 1);
    EXPECT_EQ(pdf_page_count(second), 1);
    EXPECT_TRUE(qpdf_check(second));
    const auto second_words = pdf_words(second);
    const Word* title = find_word(second_words[0], "iMessage");
    ASSERT_TRUE(title);
    EXPECT_GT(title->y_min, 79.2 + 6 - 0.5);
}

// Names, subtitles, MIME types, error texts and file names from a backup are shown as written:
// none of them can add a link, a picture or a font.
TEST(iOSPdf, HostileNamesShowAsText) {
    obrinth_test::TempDir dir;
    auto gen = generator(dir);
    const std::string evil = "<b>Eve</b> & <a href=\"x\">co</a>";
    MessageRecord a = message(0, evil, false, "hi <img src=\"/etc/passwd\"/> & bye");
    a.images = std::vector<ImageEntry>{ImageEntry{std::nullopt, "image/<x>&", std::string("<font size=\"90\">boom"), {}}};
    a.videos = std::vector<MediaEntry>{MediaEntry{"<b>clip</b>.mov", "video/quicktime", {}, std::nullopt}};
    MessageRecord b = message(1, "Zed & <i>", false, "second");
    auto [path, range] = gen.create_pdf({a, b}, "2024-03", "evil.pdf", "Tom & Jerry <script>");
    ASSERT_TRUE(qpdf_check(path));
    const std::string text = page_text(pdf_words(path)[0]);
    for (const std::string& want : {std::string("<b>Eve</b> & <a href=\"x\">co</a> - Mar"),
                                    std::string("hi <img src=\"/etc/passwd\"/> & bye"),
                                    std::string("[Image attachment - image/<x>& - <font size=\"90\">boom]"),
                                    std::string("Video: <b>clip</b>.mov"), std::string("Tom & Jerry <script>"),
                                    std::string("Zed & <i>")}) {
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    }
    EXPECT_TRUE(pdf_links(path).empty());
    EXPECT_TRUE(pdf_images(path).empty());
}

TEST(iOSPdf, RefusesFileNamesOutsideTheOutputFolder) {
    obrinth_test::TempDir dir;
    auto gen = generator(dir);
    for (const char* bad : {"../escape.pdf", "sub/x.pdf", "..", ""})
        EXPECT_THROW(gen.create_pdf({message(0, "A", false, "x")}, "2024-03", bad), std::invalid_argument) << bad;
    EXPECT_FALSE(fs::exists(dir / "escape.pdf"));
    EXPECT_THROW(gen.create_pdf({}, "2024-13", "bad-month.pdf"), std::invalid_argument);
    EXPECT_FALSE(fs::exists(dir / "out" / "bad-month.pdf"));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir / "out")) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"audio", "images"}));
}

// An emoji without an Apple-style image (none ships, and the download host is unreachable here)
// stays as characters drawn by a fallback face, not as an empty box.
TEST(iOSPdf, EmojiWithoutImageIsDrawnByAFallbackFont) {
    obrinth_test::TempDir dir;
    auto gen = generator(dir);
    // No Apple-style picture (offline) and no bundled one either (an empty resources folder).
    obrinth_test::TempDir resources;
    ResourcePlaces places;
    places.build_resources_dir = resources.path();
    set_resource_places(places);
    struct Restore {
        ~Restore() { set_resource_places(std::nullopt); }
    } restore;
    ASSERT_EQ(gen.use_apple_emoji(), EMOJI_SUPPORT);
    auto [path, range] = gen.create_pdf({message(0, "Alice", false, "lift-off \xF0\x9F\x9A\x80 now")}, "2024-03",
                                        "emoji.pdf");
    ASSERT_TRUE(qpdf_check(path));
    EXPECT_TRUE(pdf_images(path).empty());
    const auto fonts = obrinth_test::run_command({"pdffonts", path.string()});
    ASSERT_EQ(fonts.exit_code, 0);
    EXPECT_TRUE(fonts.out.find("Symbola") != std::string::npos || fonts.out.find("Noto") != std::string::npos)
        << fonts.out;
    // The glyph is there: the pixels right of "lift-off" are not all white.
    const auto words = pdf_words(path);
    const Word* w = find_word(words[0], "lift-off");
    ASSERT_TRUE(w);
    const Raster r = render_page(path, 1);
    int dark = 0;
    for (double x = w->x_max + 3; x < w->x_max + 14; x += 1)
        for (double y = w->y_min; y < w->y_max; y += 1)
            if (r.at(x, y) != "#E9E9EB") ++dark;
    EXPECT_GT(dark, 5);
}
