// The chat layout elements drawn on their own: sizes, placement and colours, read back from an
// image surface (one pixel per point, y down in the surface, y up in the elements).
#include <gtest/gtest.h>

#include <cairo.h>

#include <cmath>

#include "dur_id_ave/render/chat_elements.hpp"
#include "tests/fixtures/renderer_conversations.hpp"

using namespace dur_id_ave;
namespace pl = pdf_layout;

namespace {

pl::ParagraphStyle message_style() {
    pl::ParagraphStyle s;
    s.font_size = 10;
    s.leading = 14;
    return s;
}

pl::ParagraphStyle timestamp_style() {
    pl::ParagraphStyle s;
    s.font_size = 8;
    s.text_color = pl::hex_color("#666666");
    return s;
}

// Draws an element, wrapped in `avail` points, on a white surface of its size.
class Drawn {
public:
    Drawn(pl::Element& e, double avail_w, double avail_h) {
        size = e.wrap(avail_w, avail_h);
        w_ = static_cast<int>(std::ceil(size.width)) + 2;
        h_ = static_cast<int>(std::ceil(size.height));
        surface_ = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w_, h_);
        cairo_t* cr = cairo_create(surface_);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
        cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
        {
            pl::Canvas canvas(cr, w_, h_, nullptr);
            e.draw(canvas);
        }
        cairo_destroy(cr);
        cairo_surface_flush(surface_);
    }
    ~Drawn() { cairo_surface_destroy(surface_); }
    // The colour at (x, y) in the element's own coordinates (y up).
    std::string at(double x, double y) const {
        const int px = static_cast<int>(x), py = h_ - 1 - static_cast<int>(y);
        if (px < 0 || py < 0 || px >= w_ || py >= h_) return "";
        const unsigned char* row = cairo_image_surface_get_data(surface_) + py * cairo_image_surface_get_stride(surface_);
        const uint32_t v = reinterpret_cast<const uint32_t*>(row)[px];
        char buf[8];
        std::snprintf(buf, sizeof buf, "#%02X%02X%02X", (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
        return buf;
    }
    pl::Size size;

private:
    int w_ = 0, h_ = 0;
    cairo_surface_t* surface_ = nullptr;
};

}  // namespace

TEST(ChatElements, AvatarColoursInOrder) {
    EXPECT_EQ(AVATAR_COLORS, (std::vector<std::string>{"#F9A825", "#4CAF50", "#2196F3", "#9C27B0", "#FF5722", "#00BCD4",
                                                       "#E91E63", "#795548", "#607D8B", "#3F51B5"}));
}

TEST(ChatElements, BubbleGeometry) {
    RoundedBubble sent("one line", 432, true, message_style());
    Drawn s(sent, 492, 600);
    EXPECT_DOUBLE_EQ(s.size.width, 432);
    EXPECT_DOUBLE_EQ(s.size.height, 34);
    EXPECT_DOUBLE_EQ(sent.bubble_width, 302.4);
    EXPECT_EQ(s.at(129.6 + 4, 17), "#D1E7FF");
    EXPECT_EQ(s.at(431 - 4, 17), "#D1E7FF");
    EXPECT_EQ(s.at(129.6 - 2, 17), "#FFFFFF");
    EXPECT_EQ(s.at(129.6 + 1, 1), "#FFFFFF");  // rounded corner

    RoundedBubble received("one line", 432, false, message_style());
    Drawn r(received, 492, 600);
    EXPECT_EQ(r.at(4, 17), "#F0F0F0");
    EXPECT_EQ(r.at(302.4 - 4, 17), "#F0F0F0");
    EXPECT_EQ(r.at(302.4 + 2, 17), "#FFFFFF");

    // The text is wrapped in 282.4 points whatever its length.
    RoundedBubble longer(obrinth_fixtures::words(60), 432, false, message_style());
    Drawn l(longer, 492, 600);
    EXPECT_LE(longer.para->max_line_width(), 282.4);
    EXPECT_GT(longer.para->line_count(), 2);
    EXPECT_DOUBLE_EQ(l.size.height, 14.0 * longer.para->line_count() + 20);
}

TEST(ChatElements, BubbleSplitsBetweenLines) {
    std::string text;
    for (int i = 0; i < 10; ++i) text += "line " + std::to_string(i) + "<br/>";
    RoundedBubble b(text, 432, true, message_style());
    EXPECT_DOUBLE_EQ(b.wrap(492, 1000).height, 10 * 14 + 20);
    auto parts = b.split(492, 4 * 14 + 20 + 1);
    ASSERT_EQ(parts.size(), 2u);
    auto head = std::dynamic_pointer_cast<RoundedBubble>(parts[0]);
    auto tail = std::dynamic_pointer_cast<RoundedBubble>(parts[1]);
    ASSERT_TRUE(head && tail);
    EXPECT_DOUBLE_EQ(head->wrap(492, 1000).height, 4 * 14 + 20);
    EXPECT_DOUBLE_EQ(tail->wrap(492, 1000).height, 6 * 14 + 20);
    EXPECT_TRUE(head->is_sent && tail->is_sent);
    // No room for two lines: no split.
    EXPECT_TRUE(b.split(492, 14 + 20 + 1).empty());
}

// A message many pages long splits page after page; each part shows only its own lines of the
// one laid-out paragraph and keeps no copy of the whole text (copies made the split of a long
// message grow with the square of its length).
TEST(ChatElements, LongBubbleSplitsIntoPartsThatShareOneLayout) {
    for (const std::string& text : {std::string(40000, 'a'), obrinth_fixtures::words(6000)}) {
        RoundedBubble whole(text, 432, false, message_style());
        whole.wrap(492, 1e9);
        const int total_lines = whole.para->line_count();
        ASSERT_GT(total_lines, 200);
        pl::ElementPtr rest = std::make_shared<RoundedBubble>(text, 432, false, message_style());
        const double page = 46 * 14 + 20;
        int lines = 0, parts = 0;
        std::string shown;
        for (;;) {
            auto split = rest->split(492, page);
            if (split.empty()) break;
            auto head = std::dynamic_pointer_cast<RoundedBubble>(split[0]);
            ASSERT_TRUE(head);
            EXPECT_TRUE(head->text.empty());
            EXPECT_DOUBLE_EQ(head->wrap(492, page).height, 46 * 14 + 20);
            lines += head->para->line_count();
            shown += head->para->plain_text();
            ++parts;
            rest = split[1];
        }
        auto last = std::dynamic_pointer_cast<RoundedBubble>(rest);
        ASSERT_TRUE(last);
        EXPECT_LE(last->wrap(492, page).height, page);
        lines += last->para->line_count();
        shown += last->para->plain_text();
        EXPECT_EQ(parts, (total_lines - 1) / 46);
        EXPECT_EQ(lines, total_lines);
        EXPECT_EQ(shown, whole.para->plain_text());
    }
}

TEST(ChatElements, RoundedImagePlacementAndCorners) {
    const auto bytes = obrinth_fixtures::make_picture(288, 200, "png");
    pl::ImageReader img = pl::ImageReader::from_bytes(std::string(bytes.begin(), bytes.end()));
    RoundedImage sent(img, 288, 200, 432, true);
    Drawn s(sent, 492, 600);
    EXPECT_DOUBLE_EQ(s.size.width, 432);
    EXPECT_DOUBLE_EQ(s.size.height, 200);
    EXPECT_EQ(s.at(144 - 2, 100), "#FFFFFF");
    EXPECT_NE(s.at(144 + 2, 100), "#FFFFFF");
    EXPECT_EQ(s.at(144 + 1, 1), "#FFFFFF");  // corner cut by the radius of 12
    EXPECT_NE(s.at(144 + 12, 1), "#FFFFFF");
    RoundedImage received(img, 288, 200, 432, false);
    Drawn r(received, 492, 600);
    EXPECT_NE(r.at(2, 100), "#FFFFFF");
    EXPECT_EQ(r.at(288 + 2, 100), "#FFFFFF");
}

TEST(ChatElements, HeadersAndAlignedImage) {
    RightAlignedHeader header("<b>Me</b> - Mar 05, 2024 02:07:09 PM", 432, 0.7, timestamp_style());
    Drawn h(header, 492, 600);
    EXPECT_DOUBLE_EQ(h.size.width, 432);
    EXPECT_DOUBLE_EQ(h.size.height, 12);

    AvatarWithHeader one("alice", "Mar 05", "#2196F3", timestamp_style());
    Drawn a(one, 492, 600);
    EXPECT_DOUBLE_EQ(a.size.width, 492);
    EXPECT_DOUBLE_EQ(a.size.height, 16);
    EXPECT_EQ(one.initial, "A");
    EXPECT_EQ(a.at(1.5, 8), "#2196F3");
    EXPECT_EQ(a.at(17, 8), "#FFFFFF");

    AvatarWithHeader unknown("(Unknown: 555)", "Mar 05", std::nullopt, timestamp_style(), /*is_unknown=*/true);
    Drawn u(unknown, 492, 600);
    EXPECT_EQ(u.at(1.5, 8), "#9E9E9E");
    EXPECT_EQ(u.at(8, 8 + 2.4), "#FFFFFF");  // the head of the person glyph
    EXPECT_EQ(u.at(8, 8 - 4), "#FFFFFF");    // its body

    // A two-line header: 24 points tall, the circle centred on it.
    AvatarWithHeader tall(std::string(30, 'W'), "Mar 05", "#F9A825", timestamp_style());
    Drawn t(tall, 200, 600);
    EXPECT_DOUBLE_EQ(t.size.height, 24);
    EXPECT_EQ(t.at(1.5, 12), "#F9A825");
    EXPECT_EQ(t.at(8, 2), "#FFFFFF");

    for (const auto& [name, initial] : std::vector<std::pair<std::string, std::string>>{
             {"alice", "A"}, {"+15550100", "+"}, {"", "?"}, {"\xC3\x9F" "en", "SS"}, {"\xC3\xA9mile", "\xC3\x89"},
             // Direction marks and other characters that draw nothing are passed over.
             {"\u202E" "alice", "A"}, {"\u200F\u0645\u062D\u0645\u062F", "\u0645"}, {"\u2068 bob\u2069", "B"},
             {"\u200E\u200F", "?"}})
        EXPECT_EQ(avatar_initial(name), initial) << name;

    auto inner = std::make_shared<pl::Spacer>(100, 20);
    AlignedImage right(inner, true, 432);
    EXPECT_DOUBLE_EQ(right.wrap(492, 600).width, 432);
    EXPECT_DOUBLE_EQ(right.img_width, 100);
}
