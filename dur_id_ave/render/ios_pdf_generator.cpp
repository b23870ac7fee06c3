#include "dur_id_ave/render/ios_pdf_generator.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include <vips/vips8>

#include "dur_id_ave/core/image_library.hpp"
#include "dur_id_ave/render/apple_emoji.hpp"
#include "dur_id_ave/render/emoji.hpp"

namespace dur_id_ave {

namespace fs = std::filesystem;
namespace pl = pdf_layout;

namespace {

// The message column every custom element stands in, and the picture boxes (points).
constexpr double kColumnWidth = 6 * pl::inch;
constexpr double kHeaderRatio = 0.7;
constexpr double kPictureBox = 4 * pl::inch;
constexpr double kMaxStillFrameWidth = 4 * pl::inch;
// A still frame is never drawn taller than this, so that it always fits a page's frame.
constexpr double kMaxStillFrameHeight = 8 * pl::inch;
constexpr int kEmojiSize = 14;

pl::ElementPtr spacer(double height) { return std::make_shared<pl::Spacer>(1, height); }

// White space as the phone's own text tools count it: the White_Space property plus the four
// information separators.
bool has_visible_character(const std::string& text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t n = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < n) {
        UChar32 c = 0;
        U8_NEXT(s, i, n, c);
        if (c < 0) return true;
        if (u_isUWhiteSpace(c) || (c >= 0x1C && c <= 0x1F)) continue;
        return true;
    }
    return false;
}

std::string replace_all(std::string s, const std::string& what, const std::string& with) {
    for (std::size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size()))
        s.replace(pos, what.size(), with);
    return s;
}

std::string read_file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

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
    pl::ParagraphStyle message;
    message.font_name = "Helvetica";
    message.font_size = 10;
    message.leading = 14;
    message.alignment = pl::Alignment::Left;
    message.space_before = 0;
    message.space_after = 0;

    style_left = message;
    style_left.name = "iOSMessageLeft";
    style_left.text_color = pl::hex_color(IOS_RECEIVED_TEXT);

    style_right = message;
    style_right.name = "iOSMessageRight";
    style_right.text_color = pl::hex_color(IOS_SENT_TEXT);

    style_timestamp = pl::ParagraphStyle{};
    style_timestamp.name = "iOSTimestamp";
    style_timestamp.font_name = "Helvetica";
    style_timestamp.font_size = 8;
    style_timestamp.text_color = pl::hex_color(IOS_TIMESTAMP_GRAY);
    style_timestamp.alignment = pl::Alignment::Left;
    style_timestamp.space_before = 1;
    style_timestamp.space_after = 1;

    style_timestamp_right = style_timestamp;
    style_timestamp_right.name = "iOSTimestampRight";
    style_timestamp_right.alignment = pl::Alignment::Right;
}

std::vector<pl::ElementPtr> iOSMessagePDFGenerator::_create_link_preview_card(const LinkPreview& link_preview,
                                                                               bool is_sent, bool is_imessage) {
    return {std::make_shared<LinkPreviewBubble>(link_preview, kColumnWidth, is_sent, is_imessage,
                                                is_sent ? style_right : style_left)};
}

std::vector<pl::ElementPtr> iOSMessagePDFGenerator::create_message_bubble(
    const std::optional<std::string>& text, const std::string& sender_name, const LocalDateTime& timestamp,
    bool is_sent, const std::optional<std::vector<ImageEntry>>& images,
    const std::optional<std::vector<MediaEntry>>& videos, const std::optional<std::vector<MediaEntry>>& audios,
    const std::optional<std::string>& avatar_color) {
    return create_message_bubble(text, sender_name, timestamp, is_sent, images, videos, audios, avatar_color,
                                 std::string("iMessage"), std::nullopt);
}

std::vector<pl::ElementPtr> iOSMessagePDFGenerator::create_message_bubble(
    const std::optional<std::string>& text, const std::string& sender_name, const LocalDateTime& timestamp,
    bool is_sent, const std::optional<std::vector<ImageEntry>>& images,
    const std::optional<std::vector<MediaEntry>>& videos, const std::optional<std::vector<MediaEntry>>& audios,
    const std::optional<std::string>& avatar_color, const std::optional<std::string>& service,
    const std::optional<LinkPreview>& link_preview) {
    const bool has_text = text && has_visible_character(*text);
    const bool has_images = images && !images->empty();
    const bool has_videos = videos && !videos->empty();
    const bool has_audios = audios && !audios->empty();
    const bool has_link = link_preview && link_preview->url && !link_preview->url->empty();
    if (!has_text && !has_images && !has_videos && !has_audios && !has_link) return {};

    std::vector<pl::ElementPtr> elements;
    const std::string time_str = ios_message_time(timestamp);
    // Names come from backups and contact stores: shown exactly as written, never read as markup.
    const std::string header = "<b>" + pl::escape(sender_name) + "</b> - " + time_str;
    if (is_sent) {
        elements.push_back(std::make_shared<RightAlignedHeader>(header, kColumnWidth, kHeaderRatio, style_timestamp));
    } else if (avatar_color && !avatar_color->empty()) {
        const bool is_unknown = sender_name.rfind("(Unknown", 0) == 0;
        elements.push_back(
            std::make_shared<AvatarWithHeader>(sender_name, time_str, avatar_color, style_timestamp, is_unknown));
    } else {
        elements.push_back(std::make_shared<pl::Paragraph>(header, style_timestamp));
    }
    elements.push_back(spacer(0.05 * pl::inch));

    const bool is_imessage = service && *service == "iMessage";

    if (has_text) {
        std::string markup = pl::escape(*text);
        if (use_apple_emoji) markup = replace_apple_emoji(markup, kEmojiSize);
        markup = _sanitize_text(markup);
        markup = replace_all(std::move(markup), "\n", "<br/>");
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
            std::optional<fs::path> saved;
            if (extract_images) saved = _save_image(image.data, image.type.empty() ? "image/jpeg" : image.type, timestamp);
            try {
                ShrunkPicture picture = shrink_picture(image.data->read(), kPictureBox);
                pl::ImageReader reader = pl::ImageReader::from_bytes(std::move(picture.png));
                auto bubble = std::make_shared<iOSImageBubble>(reader, picture.width, picture.height, kColumnWidth, is_sent);
                elements.push_back(spacer(0.1 * pl::inch));
                elements.push_back(bubble);
                if (saved)
                    line(_format_media_link(*saved, "View full size: " + pl::escape(saved->filename().string()), output_dir));
            } catch (const std::exception&) {
                line("[Image attachment - could not be displayed]");
                if (saved) line(_format_media_link(*saved, "View image: " + pl::escape(saved->filename().string()), output_dir));
            }
        }
    }

    if (has_videos) {
        for (const MediaEntry& video : *videos) {
            elements.push_back(spacer(0.1 * pl::inch));
            const std::string name = pl::escape(video.filename.value_or("unknown"));
            std::string text_line;
            if (extract_videos && video.data && !video.data->empty()) {
                auto [video_path, frame_path] = _save_video(video, timestamp);
                if (video_path) {
                    std::error_code ec;
                    if (frame_path && fs::exists(*frame_path, ec)) {
                        try {
                            pl::ImageReader frame = read_still_frame(*frame_path);
                            const double w = frame.pixel_width(), h = frame.pixel_height();
                            double ratio = w > kMaxStillFrameWidth ? kMaxStillFrameWidth / w : 1.0;
                            if (h * ratio > kMaxStillFrameHeight) ratio = kMaxStillFrameHeight / h;
                            elements.push_back(std::make_shared<iOSImageBubble>(frame, w * ratio, h * ratio, kColumnWidth, is_sent));
                            elements.push_back(spacer(0.05 * pl::inch));
                        } catch (const std::exception&) {
                            // A still frame that cannot be read leaves the entry with its link alone.
                        }
                    }
                    text_line = _format_media_link(
                        *video_path, "Video: " + pl::escape(video_path->filename().string()) + " (click to play)", output_dir);
                } else {
                    text_line = "Video: " + name + " (extraction failed)";
                }
            } else {
                text_line = "Video: " + name;
            }
            line(text_line);
        }
    }

    if (has_audios) {
        for (const MediaEntry& audio : *audios) {
            elements.push_back(spacer(0.1 * pl::inch));
            const std::string name = pl::escape(audio.filename.value_or("unknown"));
            std::string text_line;
            if (extract_audio && audio.data && !audio.data->empty()) {
                auto path = _save_audio(audio, timestamp);
                if (path) {
                    text_line = _format_media_link(
                        *path, "Voice message: " + pl::escape(path->filename().string()) + " (click to play)", output_dir);
                } else {
                    text_line = "Voice message: " + name + " (extraction failed)";
                }
            } else {
                text_line = "Voice message: " + name;
            }
            line(text_line);
        }
    }

    elements.push_back(spacer(0.2 * pl::inch));
    return {std::make_shared<pl::KeepTogether>(std::move(elements))};
}

std::pair<fs::path, BatesRange> iOSMessagePDFGenerator::create_pdf(const std::vector<MessageRecord>& messages,
                                                                     const std::string& month_year,
                                                                     const std::string& output_filename,
                                                                     const std::optional<std::string>& subtitle) {
    check_output_filename(output_filename);
    const fs::path output_path = output_dir / output_filename;
    const double top_margin = header_on_all_pages ? 1.1 * pl::inch : 0.75 * pl::inch;

    pl::ParagraphStyle title_style;
    title_style.name = "Title";
    title_style.font_name = "Helvetica";
    title_style.font_size = 16;
    title_style.leading = 20;
    title_style.alignment = pl::Alignment::Left;
    title_style.space_after = 0.1 * pl::inch;
    title_style.text_color = pl::hex_color("#000000");

    const std::string title = ios_conversation_title(month_year);
    _current_title = title;
    _current_subtitle = subtitle;

    std::vector<pl::ElementPtr> head;
    head.push_back(std::make_shared<pl::Paragraph>("<b>" + pl::escape(title) + "</b>", title_style));
    // Participant names are shown exactly as written, never read as markup.
    if (subtitle && !subtitle->empty()) head.push_back(std::make_shared<pl::Paragraph>(pl::escape(*subtitle), style_timestamp));
    head.push_back(spacer(0.15 * pl::inch));

    const auto colours = avatar_colours(messages);
    const std::map<std::string, std::string> colour_of(colours.begin(), colours.end());
    const bool group_chat = !colours.empty();

    // Each message's block (and its decoded pictures) is made only when the layout reaches it and
    // released once its page is written, so memory does not grow with the conversation's length.
    std::size_t next = 0;
    bool head_given = false;
    auto story = [&](std::vector<pl::ElementPtr>& out) {
        if (!head_given) {
            head_given = true;
            out = std::move(head);
            return !messages.empty();
        }
        if (next >= messages.size()) return false;
        const MessageRecord& m = messages[next++];
        std::optional<std::string> avatar_color;
        if (group_chat && !m.is_sent) avatar_color = colour_of.at(m.sender_name);
        out = create_message_bubble(m.text, m.sender_name, m.timestamp, m.is_sent, m.images, m.videos, m.audios,
                                    avatar_color, m.service, m.link_preview);
        return next < messages.size();
    };
    const BatesRange range = _build_document(output_path, top_margin, pl::ElementSource(story));
    return {output_path, range};
}

}  // namespace dur_id_ave
