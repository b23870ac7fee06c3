/*
 * Draws the message column of the iPhone-style PDF: text bubbles, pictures and link cards. Text
 * bubbles and cards store measurements in wrap() that draw() reads, so wrap() has to run first; a
 * picture has its sizes from construction. A text bubble too tall for its room is divided by
 * split() into pieces that are wrapped and drawn as bubbles of their own. A card prepares its
 * picture and texts in its constructor, and only the height of its text block waits for wrap().
 */
#include "dur_id_ave/render/ios_elements.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "dur_id_ave/render/pdf_generator.hpp"
#include "dur_id_ave/render/render_util.hpp"

namespace dur_id_ave {

namespace pl = pdf_layout;

// ---- iOSBubble ----

iOSBubble::iOSBubble(std::string text_, double width_, bool is_sent_, bool is_imessage_, pl::ParagraphStyle style_)
    : text(std::move(text_)), width(width_), is_sent(is_sent_), is_imessage(is_imessage_), style(std::move(style_)),
      para(std::make_shared<pl::Paragraph>(text, style)) {}

// Makes one piece of a split bubble. Padding and radius are copied because they are public and may
// have been changed; `text` remains the whole message's markup, while `para` holds only this
// piece's lines. The measurements start at zero, so the piece needs a wrap() of its own.
iOSBubble::iOSBubble(std::shared_ptr<pl::Paragraph> part, const iOSBubble& whole, bool tail)
    : text(whole.text), width(whole.width), is_sent(whole.is_sent), is_imessage(whole.is_imessage), style(whole.style),
      padding(whole.padding), radius(whole.radius), para(std::move(part)), has_tail(tail) {}

pl::Size iOSBubble::wrap(double /*availWidth*/, double availHeight) {
    // Always 70% of the column, however short the text.
    bubble_width = width * 0.7;
    // With a width of 400 the bubble is 280 wide and the text gets 260; a paragraph 40 high then
    // makes a box of 400 x 60.
    para_height = para->wrap(bubble_width - 2 * padding, availHeight).height;
    return {width, para_height + 2 * padding};
}

// The service matters only for sent messages; received ones are grey either way.
const char* iOSBubble::bubble_color() const {
    if (!is_sent) return IOS_RECEIVED_GRAY;
    return is_imessage ? IOS_IMESSAGE_BLUE : IOS_SMS_GREEN;
}

void iOSBubble::draw(pl::Canvas& canvas) {
    const double bubble_height = para_height + 2 * padding;
    const char* color = bubble_color();
    // A sent bubble 280 wide in a column of 400 starts at 120 and ends at the right edge.
    const double x = is_sent ? width - bubble_width : 0;
    canvas.set_fill_color(color);
    canvas.set_stroke_color(color);
    canvas.round_rect(x, 0, bubble_width, bubble_height, radius, /*fill=*/true, /*stroke=*/false);
    if (has_tail) _draw_tail(canvas, color, x, bubble_height);
    para->draw_on(canvas, x + padding, padding);
}

// Fills a small horn over the rounded bottom corner. Its tip lies 6 points outside the bubble's
// edge and 8 above its bottom, so it also reaches 6 points beyond the column width that wrap()
// reports. The received side mirrors the sent one around `tx`.
void iOSBubble::_draw_tail(pl::Canvas& canvas, const char* color, double x, double /*bubble_height*/) const {
    const double r = radius;
    canvas.set_fill_color(color);
    pl::Path p = canvas.begin_path();
    if (is_sent) {
        const double tx = x + bubble_width;
        p.move_to(tx - r, 0);
        p.curve_to(tx - 4, 0, tx + 4, 2, tx + 6, 8);
        p.curve_to(tx + 2, 4, tx - 2, 2, tx - r, r);
    } else {
        const double tx = x;
        p.move_to(tx + r, 0);
        p.curve_to(tx + 4, 0, tx - 4, 2, tx - 6, 8);
        p.curve_to(tx - 2, 4, tx + 2, 2, tx + r, r);
    }
    p.close();
    canvas.draw_path(p, /*stroke=*/false, /*fill=*/true);
}

std::vector<pl::ElementPtr> iOSBubble::split(double /*availWidth*/, double availHeight) {
    // Only the last piece keeps the tail.
    const auto parts = render_detail::split_bubble_paragraph(*para, width * 0.7 - 2 * padding, availHeight, padding);
    // An empty list tells the layout that no division fits the room offered.
    if (!parts) return {};
    // Plain `new`, because the constructor is private and a make function could not reach it. The
    // second piece inherits `has_tail` rather than getting true, so dividing a tailless piece
    // again adds no tail in mid-message.
    return {pl::ElementPtr(new iOSBubble(parts->first, *this, false)),
            pl::ElementPtr(new iOSBubble(parts->second, *this, has_tail))};
}

// ---- iOSImageBubble ----

iOSImageBubble::iOSImageBubble(pl::ImageReader img_, double img_width_, double img_height_, double available_width_,
                               bool is_sent_)
    : img(std::move(img_)), img_width(img_width_), img_height(img_height_), available_width(available_width_),
      is_sent(is_sent_) {}

pl::Size iOSImageBubble::wrap(double, double) { return {available_width, img_height}; }

// Keeps the corners of small pictures in proportion: 40 x 100 gives min(18, 10, 25) = 10.
double iOSImageBubble::corner_radius() const { return std::min({radius, img_width / 4, img_height / 4}); }

void iOSImageBubble::draw(pl::Canvas& canvas) {
    const double x = is_sent ? available_width - img_width : 0;
    render_detail::draw_rounded_picture(canvas, img, x, img_width, img_height, corner_radius());
}

// ---- LinkPreviewBubble ----

namespace {

// The network location as a standard URL parser gives it: an optional scheme (a letter, then
// letters, digits, "+", "-" or "."), then "//" and everything up to "/", "?" or "#".
std::optional<std::string> url_netloc(std::string url) {
    // Leading control characters and blanks are ignored; tabs and line breaks anywhere are dropped.
    std::size_t lead = 0;
    while (lead < url.size() && static_cast<unsigned char>(url[lead]) <= 0x20) ++lead;
    url.erase(0, lead);
    url.erase(std::remove_if(url.begin(), url.end(), [](char c) { return c == '\t' || c == '\r' || c == '\n'; }),
              url.end());
    const std::size_t colon = url.find(':');
    // Only a leading letter can begin a scheme, so in "//host:80/x" the colon is left alone as
    // part of the location.
    if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0]))) {
        bool scheme = true;
        for (std::size_t i = 0; i < colon; ++i) {
            const unsigned char c = static_cast<unsigned char>(url[i]);
            if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) scheme = false;
        }
        if (scheme) url.erase(0, colon + 1);
    }
    // Tests the start of the string only. No "//" gives an empty location, not an error:
    // "example.com:8080/x" loses "example.com:" as its scheme and ends here.
    if (url.rfind("//", 0) != 0) return std::string();
    const std::size_t end = url.find_first_of("/?#", 2);
    std::string netloc = url.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    const bool open = netloc.find('[') != std::string::npos, close = netloc.find(']') != std::string::npos;
    if (open != close) return std::nullopt;  // an unbalanced IPv6 bracket is no URL
    return netloc;
}

using render_detail::replace_all;
using render_detail::fit_to_width;

// Uses Unicode's full mapping, which can lengthen the text ("ß" becomes "SS"). The root locale
// keeps the result independent of the system's language, so "i" never becomes a dotted capital.
std::string upper_full(const std::string& text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toUpper(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace

std::string link_site_name_from_url(const std::string& url) {
    if (url.empty()) return "";
    const auto netloc = url_netloc(url);
    if (!netloc) return "";
    return replace_all(*netloc, "www.", "");
}

LinkPreviewBubble::LinkPreviewBubble(LinkPreview link_preview_, double width_, bool is_sent_, bool is_imessage_,
                                     pl::ParagraphStyle style_)
    : link_preview(std::move(link_preview_)), width(width_), is_sent(is_sent_), is_imessage(is_imessage_),
      style(std::move(style_)), card_width(std::min(width * 0.7, 4 * pl::inch)) {
    // The target width is the card's less 2 points. For a card of 288, a picture of 1144 x 572 is
    // scaled by 0.25 to 286 x 143. One of 286 x 360 would exceed the limit of 180, so its ratio
    // drops to 0.5 and it becomes 143 x 180. The callback also leaves the unrounded height in
    // `band`.
    if (link_preview.image_data && !link_preview.image_data->empty()) {
        try {
            const double target_width = card_width - 2;
            double band = 0;
            ShrunkPicture picture = resample_picture(
                link_preview.image_data->read(), [&](int w, int h) -> std::optional<std::pair<int, int>> {
                    double ratio = target_width / w;
                    band = h * ratio;
                    if (band > 2.5 * pl::inch) {
                        band = 2.5 * pl::inch;
                        ratio = band / h;
                    }
                    return std::make_pair(static_cast<int>(w * ratio), static_cast<int>(h * ratio));
                });
            // Both sizes are read before the picture is moved from.
            img_pixel_width = picture.width;
            img_pixel_height = picture.height;
            img = std::move(picture).image();
            // Set last, after everything that can throw. wrap() goes by `img_height` and draw() by
            // `img`, so the two must agree; the handler resets both.
            img_height = band;
        } catch (const std::exception&) {
            // A picture that cannot be shown leaves the card with its texts alone.
            img.reset();
            img_height = 0;
        }
    }
    title = link_preview.title.value_or("");
    site_name = link_preview.site_name.value_or("");
    url = link_preview.url.value_or("");
    if (site_name.empty() && !url.empty()) site_name = link_site_name_from_url(url);
}

pl::Size LinkPreviewBubble::wrap(double, double) {
    // Title and site name together give 16 + 12 + 16 = 44, a title alone 32, no text at all 16.
    text_height = (title.empty() ? 0 : 16) + (site_name.empty() ? 0 : 12) + 2 * text_padding;
    return {width, img_height + text_height};
}

namespace {
// Shared by the measuring and the drawing code; a face or size changed in only one of them would
// make the cut miss the card's edge.
constexpr const char* kCardTitleFace = "Helvetica-Bold";
constexpr double kCardTitleSize = 11;
constexpr const char* kCardSiteFace = "Helvetica";
constexpr double kCardSiteSize = 9;
}  // namespace

std::string LinkPreviewBubble::drawn_title() const {
    return fit_to_width(title, kCardTitleFace, kCardTitleSize, card_width - 2 * text_padding);
}

std::string LinkPreviewBubble::drawn_site_name() const {
    // Capitals are usually wider and can be more numerous, so the text is upper-cased before it is
    // measured.
    return fit_to_width(upper_full(site_name), kCardSiteFace, kCardSiteSize, card_width - 2 * text_padding);
}

void LinkPreviewBubble::draw(pl::Canvas& canvas) {
    const double total_height = img_height + text_height;
    const double x0 = is_sent ? width - card_width : 0;

    canvas.set_fill_color("#F2F2F7");
    canvas.set_stroke_color("#E5E5EA");
    canvas.set_line_width(0.5);
    canvas.round_rect(x0, 0, card_width, total_height, radius, /*fill=*/true, /*stroke=*/true);

    if (img) {
        // The clip below would also cut off the texts, which lie under the picture band; restoring
        // the state lifts it.
        canvas.save_state();
        const double y0 = text_height, y1 = text_height + img_height;
        const double r = radius;
        // Square at the bottom, where the band meets the text block, and rounded at the top to
        // follow the card's outline.
        pl::Path p = canvas.begin_path();
        p.move_to(x0, y0);
        p.line_to(x0 + card_width, y0);
        p.line_to(x0 + card_width, y1 - r);
        p.arc_to(x0 + card_width - 2 * r, y1 - 2 * r, x0 + card_width, y1, 0, 90);
        p.line_to(x0 + r, y1);
        p.arc_to(x0, y1 - 2 * r, x0 + 2 * r, y1, 90, 90);
        p.line_to(x0, y0);
        p.close();
        canvas.clip_path(p, /*stroke=*/false, /*fill=*/false);
        // Keeping the aspect ratio matters for a picture limited in height: 143 x 180 is not
        // stretched across a card of 288.
        canvas.draw_image(*img, x0, y0, card_width, img_height, /*preserve_aspect_ratio=*/true);
        canvas.restore_state();
    }

    // Works downwards from the top of the text block. With both texts `y` starts at 36, putting
    // the title's baseline at 24 and the site name's at 10; a site name alone starts from 20 and
    // lands at 6.
    double y = text_height - text_padding;
    if (!title.empty()) {
        canvas.set_font(kCardTitleFace, kCardTitleSize);
        canvas.set_fill_color("#000000");
        y -= 12;
        canvas.draw_string(x0 + text_padding, y, drawn_title());
    }
    if (!site_name.empty()) {
        canvas.set_font(kCardSiteFace, kCardSiteSize);
        canvas.set_fill_color(IOS_TIMESTAMP_GRAY);
        y -= 14;
        canvas.draw_string(x0 + text_padding, y, drawn_site_name());
    }
}

}  // namespace dur_id_ave
