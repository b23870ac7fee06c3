// The layout elements that give a conversation PDF its chat look: rounded text bubbles,
// rounded pictures, the headers of sent messages and the avatar headers of group chats.
// Every element draws in its own box, origin at the lower-left corner, y upwards.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pdf_layout/pdf_layout.hpp"

namespace dur_id_ave {

// Avatar colours of the received senders of a group chat, handed out in this order.
inline const std::vector<std::string> AVATAR_COLORS = {
    "#F9A825", "#4CAF50", "#2196F3", "#9C27B0", "#FF5722",
    "#00BCD4", "#E91E63", "#795548", "#607D8B", "#3F51B5",
};

// The text of one message in a rounded bubble, 70% of `width` wide: flush right in its box
// for a sent message, flush left for a received one. The box always claims `width`.
//
// A bubble taller than the room left splits between lines into two bubbles of the same look,
// so a message longer than a page flows on over as many pages as it needs. The parts share the
// whole bubble's laid-out paragraph, each showing a range of its lines; a part keeps no copy of
// the markup (its `text` is empty), so a message of megabytes splits in time linear in its length.
class RoundedBubble : public pdf_layout::Element {
public:
    // `text` is paragraph markup, already escaped by the caller. Throws pdf_layout::MarkupError
    // for markup that cannot be read.
    RoundedBubble(std::string text, double width, bool is_sent, pdf_layout::ParagraphStyle style);

    pdf_layout::Size wrap(double availWidth, double availHeight) override;
    void draw(pdf_layout::Canvas& canvas) override;
    std::vector<pdf_layout::ElementPtr> split(double availWidth, double availHeight) override;

    std::string text;
    double width;
    bool is_sent;
    pdf_layout::ParagraphStyle style;
    double padding = 10;
    double radius = 15;
    std::shared_ptr<pdf_layout::Paragraph> para;
    double para_width = 0;
    double para_height = 0;
    double bubble_width = 0;

private:
    // One part of a split bubble, showing the lines of the whole that `part` holds.
    RoundedBubble(std::shared_ptr<pdf_layout::Paragraph> part, const RoundedBubble& whole);
};

// A picture clipped to a rectangle with rounded corners, drawn `img_width` x `img_height`
// points: flush right in a box `available_width` wide for a sent message, else flush left.
class RoundedImage : public pdf_layout::Element {
public:
    RoundedImage(pdf_layout::ImageReader img, double img_width, double img_height, double available_width,
                 bool is_sent);

    pdf_layout::Size wrap(double availWidth, double availHeight) override;
    void draw(pdf_layout::Canvas& canvas) override;

    pdf_layout::ImageReader img;
    double img_width;
    double img_height;
    double available_width;
    bool is_sent;
    double radius = 12;
};

// The header line of a sent message, wrapped in the width of a sent bubble and starting at
// that bubble's left edge.
class RightAlignedHeader : public pdf_layout::Element {
public:
    // `text` is paragraph markup, used as it is.
    RightAlignedHeader(std::string text, double page_width, double bubble_width_ratio, pdf_layout::ParagraphStyle style);

    pdf_layout::Size wrap(double availWidth, double availHeight) override;
    void draw(pdf_layout::Canvas& canvas) override;

    std::string text;
    double page_width;
    double bubble_width_ratio;
    pdf_layout::ParagraphStyle style;
    std::shared_ptr<pdf_layout::Paragraph> para;
};

// The header line of a received message in a group chat, after a coloured circle holding the
// sender's initial, or a person glyph on grey for a sender without a name.
class AvatarWithHeader : public pdf_layout::Element {
public:
    static constexpr const char* UNKNOWN_GREY = "#9E9E9E";

    // `sender_name` is plain text (escaped here); `avatar_color` is not looked at when
    // `is_unknown` is true.
    AvatarWithHeader(std::string sender_name, std::string time_str, const std::optional<std::string>& avatar_color,
                     pdf_layout::ParagraphStyle style, bool is_unknown = false);

    pdf_layout::Size wrap(double availWidth, double availHeight) override;
    void draw(pdf_layout::Canvas& canvas) override;

    std::string sender_name;
    std::string time_str;
    bool is_unknown;
    pdf_layout::Color avatar_color;
    pdf_layout::ParagraphStyle style;
    double circle_size = 16;
    double spacing = 6;
    std::string initial;
    std::shared_ptr<pdf_layout::Paragraph> para;
    double para_height = 0;
};

// Places any element flush right (sent) or flush left (received) in a box `width` wide.
class AlignedImage : public pdf_layout::Element {
public:
    AlignedImage(pdf_layout::ElementPtr img, bool is_sent, double width);

    pdf_layout::Size wrap(double availWidth, double availHeight) override;
    void draw(pdf_layout::Canvas& canvas) override;

    pdf_layout::ElementPtr img;
    bool is_sent;
    double page_width;
    double img_width = 0;
    double img_height = 0;
};

// The initial shown in an avatar: the first character of the name that draws something (direction
// marks, other format characters, controls and blanks are passed over), upper-cased by the full
// Unicode mapping (so it may be two letters), or "?" for a name without one.
std::string avatar_initial(const std::string& sender_name);

}  // namespace dur_id_ave
