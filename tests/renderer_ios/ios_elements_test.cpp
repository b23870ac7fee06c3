// The iPhone-style elements on their own: sizes, colours, corner radii, link cards, the texts the
// renderer makes (times, titles), and file-name checks.
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "dur_id_ave/render/emoji.hpp"
#include "dur_id_ave/render/ios_pdf_generator.hpp"
#include "tests/fixtures/renderer_conversations.hpp"
#include "tests/fixtures/time_zone_scope.hpp"
#include "tests/renderer/block_util.hpp"
#include "tests/renderer_ios/ios_test_util.hpp"
#include "tests/support/test_util.hpp"

using namespace dur_id_ave;
namespace pl = pdf_layout;
using obrinth_fixtures::make_picture;

namespace {

// Gives one line of text 14 points of height. With 10 points of padding above and below, a
// one-line bubble is therefore 34 points tall, the figure the size tests rest on.
pl::ParagraphStyle message_style() {
    pl::ParagraphStyle s;
    s.font_size = 10;
    s.leading = 14;
    return s;
}

// Arguments left out stay nullopt rather than becoming empty strings, so a card can tell a missing
// title or site name from one that was given. The picture bytes are left for the caller to set.
LinkPreview preview(std::optional<std::string> url, std::optional<std::string> title = std::nullopt,
                    std::optional<std::string> site = std::nullopt) {
    LinkPreview p;
    p.url = std::move(url);
    p.title = std::move(title);
    p.site_name = std::move(site);
    return p;
}

}  // namespace

TEST(iOSElements, TextBubbleSizeAndColour) {
    iOSBubble one("Hi", 432, true, true, message_style());
    // The bubble ignores the space it is offered: wrap reports the full 432-point column each
    // time, while the coloured part is 70 percent of it, 0.7 * 432 = 302.4.
    for (auto [w, h] : {std::pair{432.0, 600.0}, {100.0, 600.0}, {900.0, 50.0}}) {
        const pl::Size s = one.wrap(w, h);
        EXPECT_DOUBLE_EQ(s.width, 432);
        EXPECT_DOUBLE_EQ(s.height, 34);
        EXPECT_DOUBLE_EQ(one.bubble_width, 302.4);
    }
    struct Case {
        bool sent, imessage;
        std::string colour;
    };
    // The service only matters for sent messages. Both received cases expect the same grey, so the
    // last two rows differ in nothing but the imessage flag.
    for (const Case& c : {Case{true, true, "#007AFF"}, Case{true, false, "#34C759"}, Case{false, true, "#E9E9EB"},
                          Case{false, false, "#E9E9EB"}}) {
        EXPECT_EQ(iOSBubble("x", 432, c.sent, c.imessage, message_style()).bubble_color(), c.colour);
    }
    // A long text wraps at 282.4 points: a second line makes the bubble 14 points taller.
    iOSBubble two(obrinth_fixtures::words(60), 432, false, false, message_style());
    // Only a lower bound, 34 + 14 = 48 less a little slack for rounding, so the test does not
    // depend on how many lines the generated words fill.
    EXPECT_GT(two.wrap(432, 600).height, 34 + 14 - 0.01);
    // The constructor parses the text as markup, so an unclosed tag throws before anything is
    // wrapped. Plain message text has to be escaped before it gets here.
    EXPECT_THROW(iOSBubble("<b>open", 432, true, true, message_style()), pl::MarkupError);
}

TEST(iOSElements, TallTextBubbleSplitsBetweenLinesWithTheTailLast) {
    iOSBubble bubble(obrinth_fixtures::words(2000), 432, true, true, message_style());
    const double full = bubble.wrap(432, 1e6).height;
    // At most 20 lines fit in 300 points: 20 * 14 + 20 of padding = 300.
    auto parts = bubble.split(432, 300);
    ASSERT_EQ(parts.size(), 2u);
    auto* head = dynamic_cast<iOSBubble*>(parts[0].get());
    auto* tail = dynamic_cast<iOSBubble*>(parts[1].get());
    // A failed cast gives null, so this has to stop the test before either pointer is used.
    ASSERT_TRUE(head && tail);
    EXPECT_FALSE(head->has_tail);
    EXPECT_TRUE(tail->has_tail);
    EXPECT_LE(head->wrap(432, 300).height, 300);
    // Each part carries its own 20 points of padding. With n lines the whole is 14n + 20 and the
    // two parts together 14n + 40, so the sum is exactly 20 more when no line is lost or drawn
    // twice.
    EXPECT_NEAR(head->wrap(432, 1e6).height + tail->wrap(432, 1e6).height, full + 20, 0.01);
    // An empty result means the bubble cannot be split here: 10 points do not hold even one padded
    // line.
    EXPECT_TRUE(iOSBubble("short", 432, true, true, message_style()).split(432, 10).empty());
}

TEST(iOSElements, PictureBubbleCornersAndBox) {
    // The temporaries from both calls live until the end of the full expression, so the string has
    // copied the bytes before they are freed. Data and size come from separate calls, which works
    // only while the same arguments give the same bytes.
    const pl::ImageReader img = pl::ImageReader::from_bytes(std::string(
        reinterpret_cast<const char*>(make_picture(4, 4, "png").data()), make_picture(4, 4, "png").size()));
    struct Case {
        double w, h, radius;
    };
    // The radius is 18 points, held to a quarter of the shorter side: 200 / 4 = 50 is capped at
    // 18, 40 / 4 gives 10 and 30 / 4 gives 7.5.
    for (const Case& c : {Case{288, 200, 18}, Case{40, 40, 10}, Case{280, 30, 7.5}}) {
        iOSImageBubble b(img, c.w, c.h, 432, true);
        EXPECT_DOUBLE_EQ(b.corner_radius(), c.radius) << c.w << "x" << c.h;
        // An offer smaller than the picture does not shrink it; the size given to the constructor
        // stands.
        const pl::Size s = b.wrap(10, 10);
        EXPECT_DOUBLE_EQ(s.width, 432);
        EXPECT_DOUBLE_EQ(s.height, c.h);
    }
}

TEST(iOSElements, SiteNameFromUrl) {
    struct Case {
        std::string url, site;
    };
    for (const Case& c : std::vector<Case>{
             {"https://www.example.com/a/b", "example.com"},
             {"https://WWW.example.com/", "WWW.example.com"},
             {"https://news.www.example.com:8443/x?y#z", "news.example.com:8443"},
             {"https://user@www.example.org", "user@example.org"},
             {"http://example.net?q=1", "example.net"},
             {"//www.example.com/path", "example.com"},
             {"example.com/path", ""},
             {"mailto:someone@example.com", ""},
             {"https://[::1/", ""},
             {"", ""},
         }) {
        EXPECT_EQ(link_site_name_from_url(c.url), c.site) << c.url;
    }
}

// A card's title and site name are cut by the width the fonts give them, not by a count of
// characters: wide letters are cut sooner, narrow ones kept whole, and a cut never splits what a
// reader sees as one character (an emoji sequence, a letter with its accent).
TEST(iOSElements, CardTextsAreCutToTheCardsWidth) {
    // The text width left on a 288-point card after 8 points of padding on either side: 272.
    const double inner = 288 - 2 * 8;
    std::string families, accented;
    for (int i = 0; i < 40; ++i) families += "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    for (int i = 0; i < 60; ++i) accented += "e\u0301";
    struct Case {
        std::string title;
        bool whole;
    };
    // At 11 points a bold W is about 10.4 wide, so 45 of them need some 467 points and are cut,
    // while 60 letters i need only about 183 and stay whole.
    for (const Case& c : std::vector<Case>{{std::string(45, 'W'), false},
                                           {std::string(60, 'i'), true},
                                           {"Short", true},
                                           {families, false},
                                           {accented, false}}) {
        SCOPED_TRACE(c.title.substr(0, 12));
        LinkPreview p;
        p.url = "https://example.com";
        p.title = c.title;
        p.site_name = c.title;
        LinkPreviewBubble card(p, 432, false, true, message_style());
        ASSERT_DOUBLE_EQ(card.card_width, 288);
        for (const auto& [drawn, face, size] :
             {std::tuple{card.drawn_title(), "Helvetica-Bold", 11.0}, std::tuple{card.drawn_site_name(), "Helvetica", 9.0}}) {
            EXPECT_LE(pl::string_width(drawn, face, size), inner) << drawn;
            if (c.whole) {
                // Only the title can be compared with its source, because the site name is drawn
                // in capitals.
                if (std::string(face) == "Helvetica-Bold") {
                    EXPECT_EQ(drawn, c.title);
                }
                continue;
            }
            // Guards the subtraction below: size() is unsigned, so a shorter text would wrap round
            // to a huge position.
            ASSERT_GE(drawn.size(), 3u);
            EXPECT_EQ(drawn.substr(drawn.size() - 3), "...");
            const std::string kept = drawn.substr(0, drawn.size() - 3);
            EXPECT_FALSE(kept.empty());
            // Nothing cut in the middle of a sequence: no joiner or accent left hanging.
            EXPECT_NE(kept.substr(kept.size() >= 3 ? kept.size() - 3 : 0), "\u200D");
            // In the accented title each e is followed by its combining accent, so a kept text
            // ending in a bare e was cut between the two.
            EXPECT_NE(kept.substr(kept.size() >= 1 ? kept.size() - 1 : 0), "e");
        }
    }
}

TEST(iOSElements, LinkCardTextsAndHeights) {
    struct Case {
        LinkPreview p;
        double text_height;
        std::string title, site;
    };
    // A bold T is 6.72 points wide at size 11. With 9.17 for the dots, 39 of them take 271.3 of
    // the 272 points and a 40th would not fit.
    const std::string long_title(46, 'T');
    // The cut is measured after capitalising: 55 small s would fit in about 248 points, but 55
    // capitals need 330. 44 capitals and the dots take 271.6.
    const std::string long_site = std::string(55, 's');
    // The heights add up from 16 points of padding, 16 for a title and 12 for a site name: 44 with
    // both, 32 or 28 with one, 16 with neither. The sharp s grows to two letters in capitals, and
    // its literal is split so that the e after it is not read as part of the hex escape.
    for (const Case& c : std::vector<Case>{
             {preview("https://www.example.com/x", "A page"), 44, "A page", "EXAMPLE.COM"},
             {preview("https://example.com", long_title, long_site), 44, std::string(39, 'T') + "...",
              std::string(44, 'S') + "..."},
             {preview("https://example.com", "Only title", std::string(40, 's')), 44, "Only title", std::string(40, 'S')},
             {preview("no-netloc", "Title"), 32, "Title", ""},
             {preview("https://stra\xC3\x9F" "e.de"), 28, "", "STRASSE.DE"},
             {preview("plain"), 16, "", ""},
         }) {
        LinkPreviewBubble card(c.p, 432, false, true, message_style());
        EXPECT_DOUBLE_EQ(card.card_width, 288);
        const pl::Size s = card.wrap(100, 100);
        EXPECT_DOUBLE_EQ(s.width, 432);
        EXPECT_DOUBLE_EQ(s.height, c.text_height) << c.p.url.value_or("");
        EXPECT_EQ(card.drawn_title(), c.title);
        EXPECT_EQ(card.drawn_site_name(), c.site);
    }
}

TEST(iOSElements, LinkCardPictureBand) {
    struct Case {
        int w, h;
        std::string format;
        int pw, ph;
        double band;
    };
    // A picture is scaled to 286 points wide, even if that enlarges it, unless the band would pass
    // 180 points. 1200x630 gives 286 * 630 / 1200 = 150.15, stored as 150 pixels; 600x1200 would
    // be 572 tall, so it is held to 180 and narrows to 90.
    for (const Case& c : std::vector<Case>{{1200, 630, "jpeg", 286, 150, 150.15},
                                           {600, 1200, "png", 90, 180, 180},
                                           {100, 50, "png-rgba", 286, 143, 143},
                                           {286, 100, "png", 286, 100, 100}}) {
        LinkPreview p = preview("https://example.com", "T");
        p.image_data = Blob(make_picture(c.w, c.h, c.format));
        LinkPreviewBubble card(p, 432, true, true, message_style());
        ASSERT_TRUE(card.img) << c.w << "x" << c.h;
        EXPECT_EQ(card.img_pixel_width, c.pw);
        EXPECT_EQ(card.img_pixel_height, c.ph);
        EXPECT_NEAR(card.img_height, c.band, 1e-9);
        EXPECT_NEAR(card.wrap(0, 0).height, c.band + 44, 1e-9);  // title and the host as site name
    }
    // No band for bytes that are no picture, a cut-off picture, or none at all.
    Bytes jpeg = make_picture(1200, 630, "jpeg");
    // Half a JPEG still starts like a proper one, so looking at its first bytes would not be
    // enough to turn it down.
    jpeg.resize(jpeg.size() / 2);
    for (const Bytes& bad : {jpeg, Bytes{'n', 'o', 'p', 'e'}, Bytes{}}) {
        LinkPreview p = preview("https://example.com", "T", "S");
        p.image_data = Blob(bad);
        LinkPreviewBubble card(p, 432, false, false, message_style());
        EXPECT_FALSE(card.img);
        EXPECT_DOUBLE_EQ(card.img_height, 0);
        EXPECT_DOUBLE_EQ(card.wrap(0, 0).height, 44);
    }
}

TEST(iOSRenderer, TimeTextAndTitles) {
    struct Case {
        int h, m;
        std::string text;
    };
    // Midnight and noon are the edges of the 12-hour clock: hour 0 reads 12 AM and hour 12 reads
    // 12 PM. Hours have no leading zero, days and minutes do.
    for (const Case& c : {Case{15, 7, "Mar 05, 2024 at 3:07 PM"}, Case{0, 30, "Mar 05, 2024 at 12:30 AM"},
                          Case{12, 5, "Mar 05, 2024 at 12:05 PM"}, Case{9, 0, "Mar 05, 2024 at 9:00 AM"},
                          Case{23, 59, "Mar 05, 2024 at 11:59 PM"}}) {
        EXPECT_EQ(ios_message_time(LocalDateTime{2024, 3, 5, c.h, c.m, 0, 0}), c.text);
    }
    {
        // 05:30 and 06:30 UTC on 2023-11-05 both read 1:30 in New York, the clocks having gone back.
        ASSERT_TRUE(obrinth_test::TimeZoneScope::available("America/New_York"));
        obrinth_test::TimeZoneScope zone("America/New_York");
        EXPECT_EQ(ios_message_time(*local_from_unix_micros(1699162200LL * 1'000'000)),
                  "Nov 05, 2023 at 1:30 AM UTC-04:00");
        EXPECT_EQ(ios_message_time(*local_from_unix_micros(1699165800LL * 1'000'000)),
                  "Nov 05, 2023 at 1:30 AM UTC-05:00");
        // 07:00 UTC is 2:00 after the change, an hour that occurs once that day, so no offset is
        // added.
        EXPECT_EQ(ios_message_time(*local_from_unix_micros(1699167600LL * 1'000'000)), "Nov 05, 2023 at 2:00 AM");
    }
    EXPECT_EQ(ios_conversation_title("2024-03"), "iMessage Conversation - March 2024");
    EXPECT_EQ(ios_conversation_title("2024-01|2024-03"), "iMessage Conversation - January 2024 to March 2024");
    // A range whose ends are the same month collapses to the single-month title.
    EXPECT_EQ(ios_conversation_title("2024-03|2024-03"), "iMessage Conversation - March 2024");
    for (const char* bad : {"2024-13", "2024-01|2024-02|2024-03", "", "2024"})
        EXPECT_THROW(ios_conversation_title(bad), std::invalid_argument) << bad;
}

TEST(iOSRenderer, OutputFileNames) {
    // Dots are refused only when they make up the whole name, so ".." inside a longer name is
    // fine.
    for (const char* ok : {"chat.pdf", "Alice_2024_03_March.pdf", "..chat.pdf", "a..b.pdf"})
        EXPECT_NO_THROW(check_output_filename(ok)) << ok;
    // Both kinds of slash are refused, whatever separator the platform itself uses.
    for (const char* bad : {"", ".", "..", "../x.pdf", "sub/x.pdf", "/tmp/x.pdf", "a\\b.pdf", "..\\x.pdf"})
        EXPECT_THROW(check_output_filename(bad), std::invalid_argument) << bad;
    // The explicit length of 7 keeps the NUL and what follows it; built from the bare literal, the
    // string would end at "a" and pass.
    EXPECT_THROW(check_output_filename(std::string("a\0b.pdf", 7)), std::invalid_argument);
}

TEST(iOSRenderer, ConstructionStylesAndEmojiSwitch) {
    obrinth_test::TempDir dir;
    iOSMessagePDFGenerator gen(dir / "out", {});
    // The styles as the message block uses them: received text and its header, sent text and a
    // sent message's media line.
    const auto received = renderer_test::block_elements(
        gen.create_message_bubble({.text = "x", .sender_name = "Al", .timestamp = obrinth_fixtures::message_time(0)}));
    // The image entry has no data, so the block gets a line of text in place of a picture: that is
    // element 3, read below for the right-aligned style.
    const auto sent = renderer_test::block_elements(gen.create_message_bubble(
        {.text = "x",
         .sender_name = "Me",
         .timestamp = obrinth_fixtures::message_time(0),
         .is_sent = true,
         .images = std::vector<ImageEntry>{ImageEntry{std::nullopt, "image/png", std::nullopt, std::nullopt}}}));
    // The counts are asserted first because the fixed positions below would otherwise index past
    // the end.
    ASSERT_EQ(received.size(), 4u);
    ASSERT_EQ(sent.size(), 5u);
    // The pointer made by the cast dies with this statement; the reference stays good because the
    // vector still holds the element.
    const pl::ParagraphStyle& left = std::dynamic_pointer_cast<iOSBubble>(received[2])->style;
    const pl::ParagraphStyle& right = std::dynamic_pointer_cast<iOSBubble>(sent[2])->style;
    const pl::ParagraphStyle& timestamp = std::dynamic_pointer_cast<pl::Paragraph>(received[0])->style();
    const pl::ParagraphStyle& timestamp_right = std::dynamic_pointer_cast<pl::Paragraph>(sent[3])->style();
    EXPECT_EQ(left.name, "iOSMessageLeft");
    EXPECT_EQ(left.text_color, pl::hex_color("#000000"));
    EXPECT_EQ(right.name, "iOSMessageRight");
    EXPECT_EQ(right.text_color, pl::hex_color("#FFFFFF"));
    EXPECT_EQ(right.alignment, pl::Alignment::Left);
    EXPECT_EQ(right.leading, 14);
    EXPECT_EQ(timestamp.name, "iOSTimestamp");
    EXPECT_EQ(timestamp.text_color, pl::hex_color("#8E8E93"));
    EXPECT_EQ(timestamp.leading, 12);
    EXPECT_EQ(timestamp.space_before, 1);
    EXPECT_EQ(timestamp_right.name, "iOSTimestampRight");
    EXPECT_EQ(timestamp_right.alignment, pl::Alignment::Right);
    EXPECT_TRUE(gen.options().bates_prefix.empty());
    EXPECT_EQ(gen.use_apple_emoji(), EMOJI_SUPPORT);
    EXPECT_FALSE(iOSMessagePDFGenerator(dir / "out", {}, false).use_apple_emoji());
    // The switch is a global shared with other tests, so it is off only while one generator is
    // built. That generator still reports false after the switch is back on, which shows the
    // choice is made at construction and that passing true cannot override it.
    const bool saved = EMOJI_SUPPORT;
    EMOJI_SUPPORT = false;
    iOSMessagePDFGenerator without(dir / "out", {}, true);
    EMOJI_SUPPORT = saved;
    EXPECT_FALSE(without.use_apple_emoji());
    // The output folder's parent must already exist; a missing one makes the constructor throw.
    EXPECT_THROW(iOSMessagePDFGenerator(dir / "no" / "such", {}), std::filesystem::filesystem_error);
}
