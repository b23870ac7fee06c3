#include "dur_id_ave/render/ios_pdf_generator.hpp"

#include <cstdio>
#include <stdexcept>

#include <vips/vips8>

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

pl::ImageReader read_still_frame(const fs::path& path) {
    std::string bytes = read_file_bytes(path);
    start_image_library();
    vips_error_clear();
    vips::VImage image = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "",
                                                       vips::VImage::option()->set("fail_on", VIPS_FAIL_ON_ERROR));
    const std::int64_t w = image.width(), h = image.height();
    if (w <= 0 || h <= 0 || w * h > MAX_PICTURE_PIXELS) throw std::runtime_error("picture size out of range");
    (void)image.copy_memory();
    return pl::ImageReader::from_bytes(std::move(bytes));
}

std::string ios_message_time(const LocalDateTime& t) {
    int hour = t.hour % 12;
    if (hour == 0) hour = 12;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %02d, %04d at %d:%02d %s", month_abbrev(t.month), t.day, t.year, hour, t.minute,
                  t.hour < 12 ? "AM" : "PM");
    return buf;
}

std::string ios_conversation_title(const std::string& month_year) {
    static const std::string kBase = "Text Message Conversation - ";
    const std::string base = conversation_title(month_year);
    return "iMessage Conversation - " + base.substr(kBase.size());
}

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

iOSMessagePDFGenerator::iOSMessagePDFGenerator(const MessagePDFGeneratorOptions& options, bool use_apple_emoji_)
    : MessagePDFGenerator(options), use_apple_emoji(use_apple_emoji_ && EMOJI_SUPPORT) {
    _setup_ios_styles();
}

iOSMessagePDFGenerator::iOSMessagePDFGenerator(const fs::path& dir, MessagePDFGeneratorOptions options,
                                               bool use_apple_emoji_)
    : MessagePDFGenerator(dir, std::move(options)), use_apple_emoji(use_apple_emoji_ && EMOJI_SUPPORT) {
    _setup_ios_styles();
}

void iOSMessagePDFGenerator::_setup_ios_styles() {
    style_left = message_text_style("iOSMessageLeft", IOS_RECEIVED_TEXT);
    style_right = message_text_style("iOSMessageRight", IOS_SENT_TEXT);
    style_timestamp = small_line_style("iOSTimestamp", IOS_TIMESTAMP_GRAY, pl::Alignment::Left);
    style_timestamp_right = small_line_style("iOSTimestampRight", IOS_TIMESTAMP_GRAY, pl::Alignment::Right);
}

std::vector<pl::ElementPtr> iOSMessagePDFGenerator::_create_link_preview_card(const LinkPreview& link_preview,
                                                                               bool is_sent, bool is_imessage) {
    return {std::make_shared<LinkPreviewBubble>(link_preview, kColumnWidth, is_sent, is_imessage,
                                                is_sent ? style_right : style_left)};
}

std::vector<pl::ElementPtr> iOSMessagePDFGenerator::create_message_bubble(const MessageBubbleArgs& m) {
    const auto& [text, sender_name, timestamp, is_sent, images, videos, audios, avatar_color, service, link_preview,
                 other_attachments] = m;
    const bool has_text = text && has_visible_character(*text);
    const bool has_images = images && !images->empty();
    const bool has_videos = videos && !videos->empty();
    const bool has_audios = audios && !audios->empty();
    const bool has_link = link_preview && link_preview->url && !link_preview->url->empty();
    const bool has_others = other_attachments && !other_attachments->empty();
    if (!has_text && !has_images && !has_videos && !has_audios && !has_link && !has_others) return {};

    std::vector<pl::ElementPtr> elements;
    _add_message_header(elements, sender_name, ios_message_time(timestamp), avatar_color, is_sent);

    const bool is_imessage = service && *service == "iMessage";

    if (has_text) {
        const std::string markup = bubble_markup(*text, kEmojiSize, use_apple_emoji ? EmojiImage(apple_emoji_image) : EmojiImage());
        elements.push_back(
            std::make_shared<iOSBubble>(markup, kColumnWidth, is_sent, is_imessage, is_sent ? style_right : style_left));
    }

    if (has_link) {
        elements.push_back(spacer(0.1 * pl::inch));
        for (auto& e : _create_link_preview_card(*link_preview, is_sent, is_imessage)) elements.push_back(std::move(e));
    }

    const pl::ParagraphStyle& line_style = is_sent ? style_timestamp_right : style_timestamp;
    const auto line = [&](const std::string& markup) {
        elements.push_back(std::make_shared<pl::Paragraph>(markup, line_style));
    };

    if (has_images) {
        for (const ImageEntry& image : *images) {
            if (!image.data) {
                std::string placeholder = "[Image attachment - " + pl::escape(image.type.empty() ? "unknown" : image.type);
                if (image.error) placeholder += " - " + pl::escape(*image.error);
                line(placeholder + "]");
                continue;
            }
            PictureLook look;
            look.element = [&](pl::ImageReader picture, double w, double h) -> pl::ElementPtr {
                return std::make_shared<iOSImageBubble>(std::move(picture), w, h, kColumnWidth, is_sent);
            };
            look.undrawable_line = [](const std::exception&) {
                return std::string("[Image attachment - could not be displayed]");
            };
            look.escape_saved_name = true;
            _add_picture(elements, image, image.type.empty() ? "image/jpeg" : image.type, timestamp, line_style, look);
        }
    }

    // A still frame is as wide as kMaxStillFrameWidth at most and never taller than
    // kMaxStillFrameHeight.
    if (has_videos) {
        static const MediaWording kVideo{"Video: ", "Video: ", "unknown", true, false};
        _add_video_lines(elements, *videos, timestamp, line_style, kVideo, [&](const fs::path& path) -> pl::ElementPtr {
            pl::ImageReader frame = read_still_frame(path);
            const double w = frame.pixel_width(), h = frame.pixel_height();
            double ratio = w > kMaxStillFrameWidth ? kMaxStillFrameWidth / w : 1.0;
            if (h * ratio > kMaxStillFrameHeight) ratio = kMaxStillFrameHeight / h;
            return std::make_shared<iOSImageBubble>(frame, w * ratio, h * ratio, kColumnWidth, is_sent);
        });
    }

    if (has_audios) {
        static const MediaWording kVoice{"Voice message: ", "Voice message: ", "unknown", true, false};
        _add_voice_lines(elements, *audios, timestamp, line_style, kVoice);
    }

    if (has_others) _add_other_attachment_lines(elements, *other_attachments, line_style);

    elements.push_back(spacer(0.2 * pl::inch));
    return {std::make_shared<pl::KeepTogether>(std::move(elements))};
}

std::pair<fs::path, BatesRange> iOSMessagePDFGenerator::create_pdf(const std::vector<MessageRecord>& messages,
                                                                     const std::string& month_year,
                                                                     const std::string& output_filename,
                                                                     const std::optional<std::string>& subtitle) {
    check_output_filename(output_filename);
    const fs::path output_path = output_dir / output_filename;
    const std::string title = ios_conversation_title(month_year);
    const BatesRange range = _write_conversation(
        output_path, title, "<b>" + pl::escape(title) + "</b>", subtitle, messages,
        [this](const MessageRecord& m, const std::optional<std::string>& avatar_color) {
            return create_message_bubble(MessageBubbleArgs::of(m, avatar_color));
        });
    return {output_path, range};
}

}  // namespace dur_id_ave
