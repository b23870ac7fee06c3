/*
 * Dresses the shared conversation renderer in the iPhone look. The generator's constructor hands
 * its base class one look object, whose overrides supply the titles, times, bubbles, cards,
 * pictures and the wording of lines that stand in for media; after that it puts its own four text
 * styles in place. Whether emoji become pictures is settled once, in that constructor, and held by
 * both the look and the generator, so the two agree.
 */
#include "dur_id_ave/render/ios_pdf_generator.hpp"

#include <cstdio>
#include <stdexcept>

#include <vips/vips8>

#include "dur_id_ave/core/app_logger.hpp"
#include "dur_id_ave/core/image_library.hpp"
#include "dur_id_ave/render/apple_emoji.hpp"
#include "dur_id_ave/render/emoji.hpp"
#include "dur_id_ave/render/emoji_lookup.hpp"
#include "dur_id_ave/render/render_util.hpp"

namespace dur_id_ave {

namespace fs = std::filesystem;
namespace pl = pdf_layout;
using namespace render_detail;

namespace {

// The widest still frame of a video (points).
constexpr double kMaxStillFrameWidth = 4 * pl::inch;
// A still frame is never drawn taller than this, so that it always fits a page's frame.
constexpr double kMaxStillFrameHeight = 8 * pl::inch;

}  // namespace

pl::ImageReader read_still_frame(const fs::path& path) { return read_picture_file(path); }

std::string ios_message_time(const LocalDateTime& t) {
    // Hours 0 and 12 both leave 0 here and are shown as 12, told apart by AM and PM: 00:05 becomes
    // 12:05 AM, 12:05 becomes 12:05 PM, 15:07 becomes 3:07 PM.
    int hour = t.hour % 12;
    if (hour == 0) hour = 12;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %02d, %04d at %d:%02d %s", month_abbrev(t.month), t.day, t.year, hour, t.minute,
                  t.hour < 12 ? "AM" : "PM");
    // Twice the same clock reading when the clocks go back: only the offset tells them apart.
    if (in_repeated_hour(t)) return std::string(buf) + " " + utc_offset_text(*t.utc_offset_seconds);
    return buf;
}

// Lets conversation_title check and word the month key, then swaps the prefix by cutting off as
// many characters as kBase has. The cut goes by length alone, so kBase must stay equal to the
// prefix conversation_title writes; a different length would cut into the month or leave part of
// the old prefix.
std::string ios_conversation_title(const std::string& month_year) {
    static const std::string kBase = "Text Message Conversation - ";
    const std::string base = conversation_title(month_year);
    return "iMessage Conversation - " + base.substr(kBase.size());
}

// Both kinds of slash are refused whatever the platform. A zero character is refused too, because
// system calls end a path there and would create a file of another, shorter name.
void check_output_filename(const std::string& output_filename) {
    const bool separator = output_filename.find('/') != std::string::npos ||
                           output_filename.find('\\') != std::string::npos ||
                           output_filename.find('\0') != std::string::npos;
    if (output_filename.empty() || output_filename == "." || output_filename == ".." || separator)
        throw std::invalid_argument("Invalid PDF file name: \"" + output_filename +
                                    "\" (a file name inside the output folder is needed)");
}

void ios_pdf_style_setup_step(PdfGroupExports&) {
    start_image_library();
    (void)emoji_list("\xF0\x9F\x98\x80");
}

// ---- iOSMessagePDFGenerator ----

namespace {

// The look of the phone's own message screen: blue and green bubbles with tails, rounded pictures,
// link-preview cards, Apple-style emoji pictures, plain media lines.
class IPhoneStyleLook final : public ConversationLook {
public:
    explicit IPhoneStyleLook(bool apple_emoji) : apple_emoji_(apple_emoji) {}

    void check_file_name(const std::string& file_name) const override { check_output_filename(file_name); }
    std::string title(const std::string& month_year) const override { return ios_conversation_title(month_year); }
    // The title is escaped before the bold tags go round it, so that a & or < in it is not read as
    // markup.
    std::string title_markup(const std::string& title) const override { return "<b>" + pl::escape(title) + "</b>"; }
    std::string message_time(const LocalDateTime& timestamp) const override { return ios_message_time(timestamp); }
    bool drops_empty_messages() const override { return true; }

    bool draws_emoji() const override { return apple_emoji_; }
    std::optional<fs::path> emoji_image(const std::string& emoji) const override { return apple_emoji_image(emoji); }
    // The text is already markup and goes on unchanged: whoever builds it must have escaped the
    // message's own characters.
    pl::ElementPtr text_bubble(std::string markup, bool is_sent, bool is_imessage,
                               const pl::ParagraphStyle& style) const override {
        return std::make_shared<iOSBubble>(std::move(markup), kColumnWidth, is_sent, is_imessage, style);
    }
    bool shows_link_cards() const override { return true; }
    std::vector<pl::ElementPtr> link_card(const LinkPreview& link_preview, bool is_sent, bool is_imessage,
                                          const pl::ParagraphStyle& style) const override {
        return {std::make_shared<LinkPreviewBubble>(link_preview, kColumnWidth, is_sent, is_imessage, style)};
    }

    // Builds a line such as "[Image attachment - image/png - photo.png - reason]". The name and
    // the reason are left out with their dashes when there are none. Type and reason are escaped
    // here because the line is markup; the name comes from source_name_markup and is not escaped
    // again.
    std::string picture_placeholder(const ImageEntry& image) const override {
        std::string line = "[Image attachment - " + pl::escape(image.type.empty() ? "unknown" : image.type);
        if (const std::string name = source_name_markup(image.filename); !name.empty()) line += " - " + name;
        if (image.error) line += " - " + pl::escape(*image.error);
        return line + "]";
    }
    std::string picture_save_type(const ImageEntry& image) const override {
        return image.type.empty() ? "image/jpeg" : image.type;
    }
    pl::ElementPtr picture(pl::ImageReader picture, double width, double height, bool is_sent) const override {
        return std::make_shared<iOSImageBubble>(std::move(picture), width, height, kColumnWidth, is_sent);
    }
    // Only a PictureRefused is logged here; for other exceptions the returned line is the sole
    // trace this method leaves.
    std::string undrawable_picture(const ImageEntry& image, const std::exception& why) const override {
        // A picture too large to decode is no fault of the renderer's, yet the user is told why
        // it is missing.
        if (dynamic_cast<const PictureRefused*>(&why)) get_logger()->warn("Could not render image: {}", why.what());
        const std::string name = source_name_markup(image.filename);
        return "[Image attachment - " + (name.empty() ? std::string() : name + " - ") + "could not be displayed]";
    }
    pl::ImageReader read_still(const fs::path& path) const override { return read_still_frame(path); }
    // As wide as kMaxStillFrameWidth at most and never taller than kMaxStillFrameHeight.
    pl::ElementPtr still_frame(pl::ImageReader frame, bool is_sent) const override {
        // Pixels are taken as points one for one, so a small frame keeps its size and is never
        // enlarged.
        const double w = frame.pixel_width(), h = frame.pixel_height();
        double ratio = w > kMaxStillFrameWidth ? kMaxStillFrameWidth / w : 1.0;
        // The height limit replaces the ratio only when the width limit was not enough, and then
        // the ratio gets smaller, so the width still fits. With 72 points to the inch the limits
        // are 288 and 576: a 1080 by 1920 frame becomes 288 by 512, while 1080 by 2400 would be
        // 640 tall and is drawn 259.2 by 576 instead.
        if (h * ratio > kMaxStillFrameHeight) ratio = kMaxStillFrameHeight / h;
        return std::make_shared<iOSImageBubble>(frame, w * ratio, h * ratio, kColumnWidth, is_sent);
    }

    const MediaWording& video_wording() const override {
        // Static because the method returns a reference, which must stay valid after the call.
        static const MediaWording kVideo{"Video: ", "Video: ", "unknown", false};
        return kVideo;
    }
    const MediaWording& voice_wording() const override {
        static const MediaWording kVoice{"Voice message: ", "Voice message: ", "unknown", false};
        return kVoice;
    }
    bool escapes_saved_names() const override { return true; }

private:
    bool apple_emoji_;
};

}  // namespace

// The emoji condition is written out twice because use_apple_emoji_ does not exist yet while the
// base class is being built, and the look is needed there. The styles are set in the body, once
// the base members they are assigned to have been constructed.
iOSMessagePDFGenerator::iOSMessagePDFGenerator(const MessagePDFGeneratorOptions& options, bool use_apple_emoji)
    : MessagePDFGenerator(options, std::make_unique<IPhoneStyleLook>(use_apple_emoji && EMOJI_SUPPORT)),
      use_apple_emoji_(use_apple_emoji && EMOJI_SUPPORT) {
    _setup_ios_styles();
}

// The folder is put into the options inside a lambda because a delegating constructor can run no
// statement before the constructor it calls. The options are a copy, so the caller's own are not
// changed.
iOSMessagePDFGenerator::iOSMessagePDFGenerator(const fs::path& dir, MessagePDFGeneratorOptions options,
                                               bool use_apple_emoji)
    : iOSMessagePDFGenerator(
          [&]() {
              options.output_dir = dir;
              return options;
          }(),
          use_apple_emoji) {}

// Left is the received side and right the sent side. The two timestamp styles differ in name and
// alignment only.
void iOSMessagePDFGenerator::_setup_ios_styles() {
    style_left = message_text_style("iOSMessageLeft", IOS_RECEIVED_TEXT);
    style_right = message_text_style("iOSMessageRight", IOS_SENT_TEXT);
    style_timestamp = small_line_style("iOSTimestamp", IOS_TIMESTAMP_GRAY, pl::Alignment::Left);
    style_timestamp_right = small_line_style("iOSTimestampRight", IOS_TIMESTAMP_GRAY, pl::Alignment::Right);
}

std::vector<pl::ElementPtr> iOSMessagePDFGenerator::_create_link_preview_card(const LinkPreview& link_preview,
                                                                               bool is_sent, bool is_imessage) const {
    // The block asks the look for the same card: there is one card, whichever way it is asked for.
    return look_->link_card(link_preview, is_sent, is_imessage, is_sent ? style_right : style_left);
}

}  // namespace dur_id_ave
