/*
 * Lays out and draws the pieces of a chat conversation for a PDF, with sent messages flush right
 * and received ones flush left. Each element takes its size in wrap and then paints itself in draw
 * from its own origin. Bubbles, avatar headers and aligned images keep measurements from wrap in
 * their fields, so wrap must come before draw, and the parts returned by a bubble's split need a
 * wrap of their own. The box width comes from the constructor, except in the avatar header, which
 * fills the width it is offered.
 */
#include "dur_id_ave/render/chat_elements.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "dur_id_ave/core/bidi_text.hpp"
#include "dur_id_ave/render/render_util.hpp"

namespace dur_id_ave {

namespace pl = pdf_layout;

// ---- RoundedBubble ----

RoundedBubble::RoundedBubble(std::string text_, double width_, bool is_sent_, pl::ParagraphStyle style_)
    : text(std::move(text_)), width(width_), is_sent(is_sent_), style(std::move(style_)),
      para(std::make_shared<pl::Paragraph>(text, style)) {}

// The measurements start at zero again instead of being copied, as a part has its own height.
RoundedBubble::RoundedBubble(std::shared_ptr<pl::Paragraph> part, const RoundedBubble& whole)
    : width(whole.width), is_sent(whole.is_sent), style(whole.style), padding(whole.padding),
      radius(whole.radius), para(std::move(part)) {}

pl::Size RoundedBubble::wrap(double /*availWidth*/, double availHeight) {
    // A `width` of 400 gives a bubble of 280 and, less 10 points of padding on each side, 260 for
    // the text. The height adds the same padding above and below, so a 24-point paragraph claims
    // 44.
    bubble_width = width * 0.7;
    const double content_width = bubble_width - 2 * padding;
    const pl::Size s = para->wrap(content_width, availHeight);
    para_width = s.width;
    para_height = s.height;
    return {width, para_height + 2 * padding};
}

void RoundedBubble::draw(pl::Canvas& canvas) {
    const char* colour = is_sent ? "#D1E7FF" : "#F0F0F0";
    // The offset is the 30% that the bubble leaves free: 120 + 280 reaches the right edge of a box
    // 400 wide. It must change together with the 0.7 in wrap and split.
    const double x_offset = is_sent ? width * 0.3 : 0;
    canvas.set_fill_color(colour);
    canvas.set_stroke_color(colour);
    canvas.round_rect(x_offset, 0, bubble_width, para_height + 2 * padding, radius, /*fill=*/true, /*stroke=*/false);
    para->draw_on(canvas, x_offset + padding, padding);
}

std::vector<pl::ElementPtr> RoundedBubble::split(double /*availWidth*/, double availHeight) {
    // The text width has to equal the one in wrap, or lines would be divided for a different
    // bubble. It is worked out from `width`, so it does not depend on `bubble_width` being set.
    const auto parts = render_detail::split_bubble_paragraph(*para, width * 0.7 - 2 * padding, availHeight, padding);
    if (!parts) return {};
    // The constructor for parts is private, so the standard make functions could not call it.
    return {pl::ElementPtr(new RoundedBubble(parts->first, *this)),
            pl::ElementPtr(new RoundedBubble(parts->second, *this))};
}

// ---- RoundedImage ----

RoundedImage::RoundedImage(pl::ImageReader img_, double img_width_, double img_height_, double available_width_,
                           bool is_sent_)
    : img(std::move(img_)), img_width(img_width_), img_height(img_height_), available_width(available_width_),
      is_sent(is_sent_) {}

pl::Size RoundedImage::wrap(double, double) { return {available_width, img_height}; }

void RoundedImage::draw(pl::Canvas& canvas) {
    const double x = is_sent ? available_width - img_width : 0;
    // The radius is held to a quarter of the shorter side: a picture 20 points high gets 5 instead
    // of 12 and keeps a straight edge between its corners.
    render_detail::draw_rounded_picture(canvas, img, x, img_width, img_height,
                                        std::min({radius, img_width / 4, img_height / 4}));
}

// ---- RightAlignedHeader ----

namespace {

// A header reads left to right from where every header of its side starts, whatever the name it
// begins with.
pl::ParagraphStyle header_style(pl::ParagraphStyle style) {
    style.auto_direction = false;
    return style;
}

}  // namespace

RightAlignedHeader::RightAlignedHeader(std::string text_, double page_width_, double bubble_width_ratio_,
                                       pl::ParagraphStyle style_)
    : text(std::move(text_)), page_width(page_width_), bubble_width_ratio(bubble_width_ratio_),
      style(header_style(std::move(style_))), para(std::make_shared<pl::Paragraph>(text, style)) {}

pl::Size RightAlignedHeader::wrap(double /*availWidth*/, double availHeight) {
    const pl::Size s = para->wrap(page_width * bubble_width_ratio, availHeight);
    return {page_width, s.height};
}

void RightAlignedHeader::draw(pl::Canvas& canvas) {
    // With a ratio of 0.7 and a page width of 400 the text starts at 120, level with a sent
    // bubble; another ratio would not line up with it.
    para->draw_on(canvas, page_width * (1 - bubble_width_ratio), 0);
}

// ---- AvatarWithHeader ----

namespace {

// Characters that draw nothing in a circle: direction marks and other format characters, controls
// and blanks. A name that begins with one (often a right-to-left mark pasted in with the name)
// would otherwise leave its avatar empty.
bool draws_nothing(UChar32 c) {
    const auto type = static_cast<UCharCategory>(u_charType(c));
    return type == U_FORMAT_CHAR || type == U_CONTROL_CHAR || u_isUWhiteSpace(c);
}

}  // namespace

std::string avatar_initial(const std::string& sender_name) {
    const icu::UnicodeString name = icu::UnicodeString::fromUTF8(
        icu::StringPiece(sender_name.data(), static_cast<int32_t>(sender_name.size())));
    // Steps by whole code points, so a character stored as a surrogate pair is never cut in half.
    for (int32_t i = 0; i < name.length(); i = name.moveIndex32(i, 1)) {
        const UChar32 c = name.char32At(i);
        if (draws_nothing(c)) continue;
        icu::UnicodeString first(c);
        // The root locale keeps the result independent of the machine's language: "i" gives "I"
        // even under a Turkish default.
        first.toUpper(icu::Locale::getRoot());
        std::string out;
        first.toUTF8String(out);
        return out;
    }
    return "?";
}

// The initializers read the members, not the moved-from parameters, and so rely on `sender_name`,
// `time_str` and `is_unknown` being declared before the fields built from them.
AvatarWithHeader::AvatarWithHeader(std::string sender_name_, std::string time_str_,
                                   const std::optional<std::string>& avatar_color_, pl::ParagraphStyle style_,
                                   bool is_unknown_)
    : sender_name(std::move(sender_name_)), time_str(std::move(time_str_)), is_unknown(is_unknown_),
      avatar_color(is_unknown ? pl::hex_color(UNKNOWN_GREY) : pl::hex_color(avatar_color_.value_or(""))),
      style(header_style(std::move(style_))), initial(avatar_initial(sender_name)),
      para(std::make_shared<pl::Paragraph>("<b>" + pl::escape(isolate_bidi(sender_name)) + "</b> - " + time_str, style)) {}

pl::Size AvatarWithHeader::wrap(double availWidth, double availHeight) {
    const double text_width = availWidth - circle_size - spacing;
    para_height = para->wrap(text_width, availHeight).height;
    return {availWidth, std::max(circle_size, para_height)};
}

void AvatarWithHeader::draw(pl::Canvas& canvas) {
    const double total_height = std::max(circle_size, para_height);
    // Whichever of circle and text is lower in height is centred on the other: a 12-point
    // paragraph beside the 16-point circle is raised by 2, while a 28-point one raises the circle
    // by 6.
    const double circle_bottom = (total_height - circle_size) / 2;
    const double text_bottom = (total_height - para_height) / 2;
    const double cx = circle_size / 2;
    const double cy = circle_bottom + circle_size / 2;

    canvas.set_fill_color(avatar_color);
    canvas.circle(cx, cy, circle_size / 2, /*fill=*/true, /*stroke=*/false);
    canvas.set_fill_color("#FFFFFF");
    if (is_unknown) {
        // The head and the body ellipse scale with the circle. At size 16 the head spans 0 to 4.8
        // above the centre and the body 2 to 6 below it, both inside the radius of 8.
        canvas.circle(cx, cy + 0.15 * circle_size, 0.15 * circle_size, true, false);
        const double half_w = 0.45 * circle_size / 2;
        const double half_h = 0.25 * circle_size / 2;
        const double body_cy = cy - 0.25 * circle_size;
        canvas.ellipse(cx - half_w, body_cy - half_h, cx + half_w, body_cy + half_h, true, false);
    } else {
        canvas.set_font("Helvetica-Bold", 10);
        // Measured in the font and size it is drawn in, so an initial of two letters is centred
        // too. The size 10 and the drop of 3.5 are fixed and do not follow `circle_size`.
        const double w = canvas.string_width(initial, "Helvetica-Bold", 10);
        canvas.draw_string(cx - w / 2, cy - 3.5, initial);
    }
    para->draw_on(canvas, circle_size + spacing, text_bottom);
}

// ---- AlignedImage ----

AlignedImage::AlignedImage(pl::ElementPtr img_, bool is_sent_, double width_)
    : img(std::move(img_)), is_sent(is_sent_), page_width(width_) {}

pl::Size AlignedImage::wrap(double availWidth, double availHeight) {
    const pl::Size s = img->wrap(availWidth, availHeight);
    // Kept for draw, which needs the child's width to push a sent image to the right edge.
    img_width = s.width;
    img_height = s.height;
    return {page_width, img_height};
}

void AlignedImage::draw(pl::Canvas& canvas) {
    img->draw_on(canvas, is_sent ? page_width - img_width : 0, 0);
}

}  // namespace dur_id_ave
