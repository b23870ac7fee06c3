// The layout elements of the iPhone-style conversation PDF: text bubbles with a tail, pictures
// with rounded corners and link-preview cards. Every element draws in its own box (origin at the
// lower-left corner, y upwards), claims the whole width of the message column it is given, and
// stands against the column's right edge for a sent message, its left edge for a received one.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dur_id_ave/core/records.hpp"
#include "pdf_layout/pdf_layout.hpp"

namespace dur_id_ave {

// The colours of the phone's message screen.
inline constexpr const char* IOS_IMESSAGE_BLUE = "#007AFF";
inline constexpr const char* IOS_SMS_GREEN = "#34C759";
inline constexpr const char* IOS_RECEIVED_GRAY = "#E9E9EB";
inline constexpr const char* IOS_SENT_TEXT = "#FFFFFF";
inline constexpr const char* IOS_RECEIVED_TEXT = "#000000";
inline constexpr const char* IOS_TIMESTAMP_GRAY = "#8E8E93";

// The text of one message in a bubble 70% of `width` wide with a small curved tail at its bottom
// outer corner: blue (sent by iMessage), green (sent otherwise) or grey (received).
//
// A bubble taller than the room left splits between lines into bubbles of the same look (the
// tail only on the last piece), so a message longer than a page flows on over the pages.
class iOSBubble : public pdf_layout::Element {
public:
    // `text` is paragraph markup, already escaped by the caller. Throws pdf_layout::MarkupError
    // for markup that cannot be read.
    iOSBubble(std::string text, double width, bool is_sent, bool is_imessage, pdf_layout::ParagraphStyle style);

    pdf_layout::Size wrap(double availWidth, double availHeight) override;
    void draw(pdf_layout::Canvas& canvas) override;
    std::vector<pdf_layout::ElementPtr> split(double availWidth, double availHeight) override;

    // The fill colour for this bubble's side and service.
    const char* bubble_color() const;
    void _draw_tail(pdf_layout::Canvas& canvas, const char* color, double x, double bubble_height) const;

    std::string text;
    double width;
    bool is_sent;
    bool is_imessage;
    pdf_layout::ParagraphStyle style;
    double padding = 10;
    double radius = 18;
    std::shared_ptr<pdf_layout::Paragraph> para;
    double bubble_width = 0;
    double para_height = 0;
    // False on every piece of a split bubble but the last.
    bool has_tail = true;

private:
    iOSBubble(std::shared_ptr<pdf_layout::Paragraph> part, const iOSBubble& whole, bool tail);
};

// A picture drawn `img_width` x `img_height` points, clipped to rounded corners of radius
// min(18, w/4, h/4); transparent parts let the page show through.
class iOSImageBubble : public pdf_layout::Element {
public:
    iOSImageBubble(pdf_layout::ImageReader img, double img_width, double img_height, double available_width,
                   bool is_sent);

    pdf_layout::Size wrap(double availWidth, double availHeight) override;
    void draw(pdf_layout::Canvas& canvas) override;
    // The corner radius used by draw().
    double corner_radius() const;

    pdf_layout::ImageReader img;
    double img_width;
    double img_height;
    double available_width;
    bool is_sent;
    double radius = 18;
};

// The site name a card shows for a URL without one: the URL's network location as written
// (user part and port included) with every "www." removed; empty when the URL has none or
// cannot be read.
std::string link_site_name_from_url(const std::string& url);

// A light-grey card with the preview picture across its top and the page's title and site name
// (in capitals) below it, 288 points wide at most. The URL itself is never written on it.
class LinkPreviewBubble : public pdf_layout::Element {
public:
    // Never fails for the picture or the URL: a picture that does not decode completely (or is
    // too large) leaves the card without a picture band.
    LinkPreviewBubble(LinkPreview link_preview, double width, bool is_sent, bool is_imessage,
                      pdf_layout::ParagraphStyle style);

    pdf_layout::Size wrap(double availWidth, double availHeight) override;
    void draw(pdf_layout::Canvas& canvas) override;

    // The title and site name as drawn: upper-cased (the site name), and cut with "..." to the
    // card's inner width as the fonts measure them, so that no letter leaves the card.
    std::string drawn_title() const;
    std::string drawn_site_name() const;

    LinkPreview link_preview;
    double width;
    bool is_sent;
    bool is_imessage;
    pdf_layout::ParagraphStyle style;
    double radius = 18;
    double text_padding = 8;
    double card_width = 0;
    double img_height = 0;
    double text_height = 0;
    std::optional<pdf_layout::ImageReader> img;  // the picture, resampled to its drawn size
    int img_pixel_width = 0;
    int img_pixel_height = 0;
    std::string title;
    std::string site_name;
    std::string url;
};

}  // namespace dur_id_ave
