/*
 * Turns phone message conversations into letter-size PDFs with a footer and running page numbers.
 * create_pdf, called directly or through render_pdf, hands over to _write_conversation, which
 * feeds a title block and then one block per message to _build_document. A ConversationLook
 * decides wording, bubbles and pictures, while the MediaSaver base saves attachments that the
 * pages link to. The Bates number and media counters live in the generator and advance as work is
 * done, so the order of calls on one object matters. render_pdf can also lay pages out in one call
 * and draw them in a later one.
 */
#include "dur_id_ave/render/pdf_generator.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "dur_id_ave/core/app_logger.hpp"
#include "dur_id_ave/core/bidi_text.hpp"
#include "dur_id_ave/core/image_library.hpp"
#include "dur_id_ave/core/media_types.hpp"
#include "dur_id_ave/render/emoji.hpp"
#include "dur_id_ave/render/emoji_lookup.hpp"
#include "dur_id_ave/render/fonts.hpp"
#include "dur_id_ave/render/render_util.hpp"
#include "platform/run_folder.hpp"

namespace dur_id_ave {

namespace fs = std::filesystem;
namespace pl = pdf_layout;
using namespace render_detail;

namespace {

// The sent header's share of the column, the picture box and the widest video thumbnail (points).
constexpr double kHeaderRatio = 0.7;
constexpr double kPictureBox = 4 * pl::inch;
constexpr double kMaxThumbnailWidth = 4 * pl::inch;

// "%b %d, %Y" in English.
std::string short_date(const LocalDateTime& dt) {
    // Day and year are zero-padded, so 5 March 2024 becomes "Mar 05, 2024"; snprintf bounds the
    // write to the buffer.
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s %02d, %04d", month_abbrev(dt.month), dt.day, dt.year);
    return buf;
}

// One "%Y-%m" month key; the parse is strict about the shape, as a date parser would be.
std::pair<int, int> parse_month_key(const std::string& key) {
    // Builds the exception without throwing it, so each check below can throw the same message
    // naming the whole key.
    const auto bad = [&]() {
        return std::invalid_argument("time data '" + key + "' does not match format '%Y-%m'");
    };
    const std::size_t dash = key.find('-');
    // A missing dash gives npos, which also differs from 4, so this one test covers both no dash
    // and a year that is not four characters long.
    if (dash != 4) throw bad();
    const std::string y = key.substr(0, 4), m = key.substr(5);
    // A one-digit month is accepted: "2024-3" and "2024-03" both give {2024, 3}.
    if (m.empty() || m.size() > 2) throw bad();
    // std::stoi would accept leading spaces and signs and stop at trailing text, so the characters
    // are checked first. A second dash, as in "2024-1-", is refused here too.
    for (char c : y + m)
        if (c < '0' || c > '9') throw bad();
    const int month = std::stoi(m);
    if (month < 1 || month > 12) throw bad();
    const int year = std::stoi(y);
    // There is no year 0 in the calendar dates use.
    if (year == 0) throw std::invalid_argument("year 0 is out of range");
    return {year, month};
}

// Takes the pair in parse_month_key's order, year then month: {2024, 3} gives "March 2024".
std::string month_title(std::pair<int, int> ym) { return std::string(month_name(ym.second)) + " " + std::to_string(ym.first); }

std::string heic_note() { return " - install the image library's HEIF decoder (libheif) to view HEIC pictures"; }

}  // namespace

// ---- module functions ----

std::string _format_media_link(const fs::path& path, const std::string& link_label, const fs::path& output_dir) {
    // Empty and "." components are dropped from both paths, so "./out/" and "out" compare as
    // equal. The comparison is by name alone: ".." and symbolic links are not resolved.
    std::vector<fs::path> base;
    for (const auto& part : output_dir)
        if (!part.empty() && part != ".") base.push_back(part);
    std::vector<fs::path> parts;
    for (const auto& part : path)
        if (!part.empty() && part != ".") parts.push_back(part);
    fs::path relative;
    // The size test must come first, since std::equal reads base.size() components from parts. An
    // output_dir of "." leaves base empty, which is a prefix of everything; the is_absolute test
    // keeps an absolute path from matching it.
    if (parts.size() >= base.size() && std::equal(base.begin(), base.end(), parts.begin()) &&
        path.is_absolute() == output_dir.is_absolute()) {
        // What remains after the shared prefix is the link target: "out/images/a.jpg" under "out"
        // gives "images/a.jpg", so the links keep working when the whole folder is moved.
        for (std::size_t i = base.size(); i < parts.size(); ++i) relative /= parts[i];
        if (relative.empty()) relative = ".";
    } else {
        // A path outside the output folder is linked by its bare file name.
        relative = path.filename();
    }
    // The label is inserted as markup, so any escaping it needs is the caller's to do.
    return "<a href=\"" + relative.string() + "\" color=\"blue\">" + link_label + "</a>";
}

// The padding width counts a minus sign, and a number longer than the width is never cut. With
// prefix "ABC" and 6 digits, 42 gives "ABC-000042", -42 gives "ABC--00042" and 1234567 gives
// "ABC-1234567".
std::string format_bates_number(const std::string& prefix, std::int64_t number, int digits) {
    const bool negative = number < 0;
    // The magnitude as unsigned, so the most negative number has one too.
    const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(number) : static_cast<std::uint64_t>(number);
    std::string body = std::to_string(magnitude);
    // A negative digit count is treated as zero, because converting it directly to size_t would
    // ask for an enormous padding.
    const std::size_t width = static_cast<std::size_t>(std::max(digits, 0));
    const std::size_t used = body.size() + (negative ? 1 : 0);
    if (used < width) body.insert(0, width - used, '0');
    return prefix + "-" + (negative ? "-" : "") + body;
}

// Accepts one month key or two joined by a bar: "2024-01" gives "January 2024" after the lead, and
// "2024-01|2024-03" gives "January 2024 to March 2024". Malformed keys throw
// std::invalid_argument.
std::string conversation_title(const std::string& month_year) {
    const std::string lead = "Text Message Conversation - ";
    const std::size_t bar = month_year.find('|');
    if (bar == std::string::npos) return lead + month_title(parse_month_key(month_year));
    if (month_year.find('|', bar + 1) != std::string::npos)
        throw std::invalid_argument("too many values to unpack (expected 2)");
    const std::string first = month_year.substr(0, bar), last = month_year.substr(bar + 1);
    const auto a = parse_month_key(first);
    const auto b = parse_month_key(last);
    // The keys are compared after both have been parsed, so a malformed key throws even when the
    // two are the same.
    if (first == last) return lead + month_title(a);
    return lead + month_title(a) + " to " + month_title(b);
}

// Reads the system clock and converts it to local wall time; a time the conversion cannot
// represent is an error, not a default date.
LocalDateTime export_date_now() {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    auto now = local_from_unix_micros(micros);
    if (!now) throw std::runtime_error("the system clock is out of range");
    return *now;
}

void pdf_generator_setup_step(PdfGroupExports&) {
    start_image_library();
    (void)get_logger();
}

// ---- MessagePDFGenerator ----

namespace {

// Hands its argument back so that it can be used inside the constructor's initialiser list, where
// the folder has to exist before the MediaSaver base is built. create_directory accepts an
// existing folder but makes one level only, so a missing parent throws.
const fs::path& created_output_dir(const fs::path& dir) {
    fs::create_directory(dir);
    return dir;
}

}  // namespace

MessagePDFGenerator::MessagePDFGenerator(const fs::path& dir, MessagePDFGeneratorOptions options)
    : MessagePDFGenerator([&]() {
          // options is this constructor's own by-value copy, so setting the folder here leaves the
          // caller's object alone. The lambda runs before the delegated constructor starts.
          options.output_dir = dir;
          return options;
      }()) {}

namespace {

// The Android style: rounded bubbles on a light ground, the emoji pictures of the bundled colour
// set, media lines led by a symbol.
class AndroidStyleLook final : public ConversationLook {
public:
    // The flag has already been combined with EMOJI_SUPPORT by the generator's constructor that
    // creates this look.
    explicit AndroidStyleLook(bool emoji_images) : emoji_images_(emoji_images) {}

    // This look accepts any output name; create_pdf calls the check before doing anything else, so
    // a look that refuses a name can throw here.
    void check_file_name(const std::string&) const override {}
    std::string title(const std::string& month_year) const override { return conversation_title(month_year); }
    std::string title_markup(const std::string& title) const override { return "<b>" + title + "</b>"; }
    std::string message_time(const LocalDateTime& timestamp) const override { return format_message_time(timestamp); }
    // A message with nothing to show still gets its header line, so the conversation keeps a trace
    // of it.
    bool drops_empty_messages() const override { return false; }

    bool draws_emoji() const override { return emoji_images_; }
    std::optional<fs::path> emoji_image(const std::string& emoji) const override {
        return get_emoji_handler().get_emoji_image_path(emoji);
    }
    // The unnamed flag tells whether the message went over iMessage; this look ignores it, so both
    // services get the same bubble.
    pl::ElementPtr text_bubble(std::string markup, bool is_sent, bool,
                               const pl::ParagraphStyle& style) const override {
        return std::make_shared<RoundedBubble>(std::move(markup), kColumnWidth, is_sent, style);
    }
    // While this is false, create_message_bubble never sets has_link, so link_card below is not
    // reached from there and its empty result is just a neutral answer.
    bool shows_link_cards() const override { return false; }
    std::vector<pl::ElementPtr> link_card(const LinkPreview&, bool, bool, const pl::ParagraphStyle&) const override {
        return {};
    }

    // Stands in for a picture that has no data. The type and source name come first, then a reason
    // if an error was recorded: the decoder hint when the error text contains "HEIC not
    // supported", otherwise a general note.
    std::string picture_placeholder(const ImageEntry& image) const override {
        std::string line = "[Image attachment - " + pl::escape(image.type);
        if (const std::string name = source_name_markup(image.filename); !name.empty()) line += " - " + name;
        if (image.error)
            line += image.error->find("HEIC not supported") != std::string::npos ? heic_note()
                                                                                  : std::string(" - could not be displayed");
        return line + "]";
    }
    std::string picture_save_type(const ImageEntry& image) const override { return image.type; }
    pl::ElementPtr picture(pl::ImageReader picture, double width, double height, bool is_sent) const override {
        return std::make_shared<RoundedImage>(std::move(picture), width, height, kColumnWidth, is_sent);
    }
    // The reason goes to the log alone; the page gets a general line, so decoder messages do not
    // end up in the document.
    std::string undrawable_picture(const ImageEntry& image, const std::exception& why) const override {
        get_logger()->warn("Could not render image: {}", why.what());
        std::string line = "[Image attachment - " + pl::escape(image.type);
        if (const std::string name = source_name_markup(image.filename); !name.empty()) line += " - " + name;
        return line + " - could not be displayed]";
    }
    pl::ImageReader read_still(const fs::path& frame) const override { return read_picture_file(frame); }
    // A thumbnail no wider than kMaxThumbnailWidth.
    pl::ElementPtr still_frame(pl::ImageReader thumb, bool is_sent) const override {
        // One pixel counts as one point until the limit of 288 points is passed. A 576 by 400
        // frame gets ratio 0.5 and is drawn 288 by 200, while a 200-pixel-wide one keeps its size.
        const double w = thumb.pixel_width(), h = thumb.pixel_height();
        const double ratio = w > kMaxThumbnailWidth ? kMaxThumbnailWidth / w : 1.0;
        return std::make_shared<RoundedImage>(thumb, w * ratio, h * ratio, kColumnWidth, is_sent);
    }

    // The wording is a function-local static, so the returned reference stays valid for as long as
    // _add_media_lines uses it; the same holds for the voice wording below.
    const MediaWording& video_wording() const override {
        static const MediaWording kVideo{"\xF0\x9F\x8E\xAC Video: ", "\xF0\x9F\x8E\xAC ", "", true};
        return kVideo;
    }
    const MediaWording& voice_wording() const override {
        static const MediaWording kVoice{"\xF0\x9F\x8E\xA4 Voice message: ", "\xF0\x9F\x8E\xA4 Voice message: ", "",
                                         true};
        return kVoice;
    }
    bool escapes_saved_names() const override { return false; }

private:
    bool emoji_images_;
};

}  // namespace

// Emoji pictures are used when the option asks for them and the build supports them;
// use_emoji_images is worked out the same way in the next constructor, so look and option agree.
MessagePDFGenerator::MessagePDFGenerator(const MessagePDFGeneratorOptions& o)
    : MessagePDFGenerator(o, std::make_unique<AndroidStyleLook>(o.use_emoji_images && EMOJI_SUPPORT)) {}

// The other constructors end up here. The MediaSaver base is initialised before the members, so
// the output folder is created first and a failure there leaves nothing half set up. The two
// lambdas tell the base which file extension belongs to a content type. Without a given export
// date the clock is read once, so all footers carry the same date.
MessagePDFGenerator::MessagePDFGenerator(const MessagePDFGeneratorOptions& o,
                                         std::unique_ptr<const ConversationLook> look)
    : MediaSaver(created_output_dir(o.output_dir), o.extract_videos, o.extract_images, o.extract_audio,
                 [](const std::string& t) { return get_video_extension(t); },
                 [](const std::string& t) { return get_audio_extension(t); }),
      output_dir(o.output_dir),
      bates_prefix(o.bates_prefix),
      bates_start(o.bates_start),
      bates_digits(o.bates_digits),
      bates_current(o.bates_start),
      use_emoji_images(o.use_emoji_images && EMOJI_SUPPORT),
      extract_videos(o.extract_videos),
      extract_images(o.extract_images),
      extract_audio(o.extract_audio),
      device_name(o.device_name),
      device_serial(o.device_serial),
      db_modified_date(o.db_modified_date),
      show_footer(o.show_footer),
      header_on_all_pages(o.header_on_all_pages),
      export_date(o.export_date ? *o.export_date : export_date_now()),
      look_(std::move(look)) {
    // The PDF set-up and both fonts come before any page is laid out, since text has to be
    // measured with the fonts it will be drawn in.
    ensure_pdf_group();
    register_roboto_font();
    register_emoji_font();

    my_bubble_color = "#D1E7FF";
    their_bubble_color = "#F0F0F0";
    // Has to be set before the two message styles below, which read it.
    text_color = "#000000";

    style_left = message_text_style("MessageLeft", text_color);
    style_right = message_text_style("MessageRight", text_color);
    // These two small grey styles serve more than time stamps: the subtitle, the time zone line
    // and the attachment lines use them as well.
    style_timestamp = small_line_style("Timestamp", "#666666", pl::Alignment::Left);
    style_timestamp_right = small_line_style("TimestampRight", "#666666", pl::Alignment::Right);
}

// Gives back options from which an equal generator can be built. The export date is the resolved
// one, so a second generator prints the same date, and bates_start is the first number, not the
// one reached so far. The look is not part of the options.
MessagePDFGeneratorOptions MessagePDFGenerator::options() const {
    return MessagePDFGeneratorOptions{.output_dir = output_dir,
                                      .bates_prefix = bates_prefix,
                                      .bates_start = bates_start,
                                      .bates_digits = bates_digits,
                                      .use_emoji_images = use_emoji_images,
                                      .extract_videos = extract_videos,
                                      .extract_images = extract_images,
                                      .extract_audio = extract_audio,
                                      .device_name = device_name,
                                      .device_serial = device_serial,
                                      .db_modified_date = db_modified_date,
                                      .show_footer = show_footer,
                                      .header_on_all_pages = header_on_all_pages,
                                      .export_date = export_date};
}

std::string MessagePDFGenerator::_sanitize_text(const std::string& text) const {
    return without_invisible_characters(text);
}

// An absent text stays absent instead of turning into an empty string, so callers can still tell
// the two apart.
std::optional<std::string> MessagePDFGenerator::_sanitize_text(const std::optional<std::string>& text) const {
    if (!text) return text;
    return _sanitize_text(*text);
}

// The avatar colour is passed separately because it depends on all senders of the conversation and
// cannot be found from one message.
MessageBubbleArgs MessageBubbleArgs::of(const MessageRecord& m, const std::optional<std::string>& avatar_color) {
    return MessageBubbleArgs{.text = m.text,
                             .sender_name = m.sender_name,
                             .timestamp = m.timestamp,
                             .is_sent = m.is_sent,
                             .images = m.images,
                             .videos = m.videos,
                             .audios = m.audios,
                             .avatar_color = avatar_color,
                             .service = m.service,
                             .link_preview = m.link_preview,
                             .other_attachments = m.other_attachments};
}

// Convenience form for callers without a service or link preview. Both stay unset, so the message
// is not treated as iMessage and gets no link card.
std::vector<pl::ElementPtr> MessagePDFGenerator::create_message_bubble(
    const std::optional<std::string>& text, const std::string& sender_name, const LocalDateTime& timestamp,
    bool is_sent, const std::optional<std::vector<ImageEntry>>& images,
    const std::optional<std::vector<MediaEntry>>& videos, const std::optional<std::vector<MediaEntry>>& audios,
    const std::optional<std::string>& avatar_color, const std::optional<std::vector<MediaEntry>>& other_attachments) {
    return create_message_bubble(MessageBubbleArgs{.text = text,
                                                   .sender_name = sender_name,
                                                   .timestamp = timestamp,
                                                   .is_sent = is_sent,
                                                   .images = images,
                                                   .videos = videos,
                                                   .audios = audios,
                                                   .avatar_color = avatar_color,
                                                   .other_attachments = other_attachments});
}

// Builds one message as a single KeepTogether block in a fixed order: header, text, link card,
// pictures, videos, voice messages, other attachments and a closing gap. Attachments may be saved
// to disk on the way, so calling it twice for one message can save its files twice and advance the
// media counters.
std::vector<pl::ElementPtr> MessagePDFGenerator::create_message_bubble(const MessageBubbleArgs& m) {
    const ConversationLook& look = *look_;
    // Text made up of invisible characters counts as no text; otherwise an empty bubble would be
    // drawn.
    const bool has_text = m.text && has_visible_character(*m.text);
    const bool has_images = m.images && !m.images->empty();
    const bool has_videos = m.videos && !m.videos->empty();
    const bool has_audios = m.audios && !m.audios->empty();
    const bool has_link =
        look.shows_link_cards() && m.link_preview && m.link_preview->url && !m.link_preview->url->empty();
    const bool has_others = m.other_attachments && !m.other_attachments->empty();
    // An empty result adds nothing to the page, not even a header. It is returned before any
    // element is made or file saved.
    if (look.drops_empty_messages() && !has_text && !has_images && !has_videos && !has_audios && !has_link &&
        !has_others)
        return {};

    std::vector<pl::ElementPtr> elements;
    _add_message_header(elements, m.sender_name, look.message_time(m.timestamp), m.avatar_color, m.is_sent);

    const bool is_imessage = m.service && *m.service == "iMessage";
    const pl::ParagraphStyle& text_style = m.is_sent ? style_right : style_left;
    if (has_text) {
        // Left empty when the look draws no emoji pictures, which tells bubble_markup that there
        // is no picture source. The lambda holds look by reference, which is fine because it is
        // used within this call.
        EmojiImage image_for;
        if (look.draws_emoji()) image_for = [&look](const std::string& emoji) { return look.emoji_image(emoji); };
        elements.push_back(
            look.text_bubble(bubble_markup(*m.text, kEmojiSize, image_for), m.is_sent, is_imessage, text_style));
    }

    if (has_link) {
        elements.push_back(spacer(0.1 * pl::inch));
        for (auto& e : look.link_card(*m.link_preview, m.is_sent, is_imessage, text_style))
            elements.push_back(std::move(e));
    }

    // Attachment lines follow the side of the sender: right-aligned for sent messages,
    // left-aligned for received ones.
    const pl::ParagraphStyle& line_style = m.is_sent ? style_timestamp_right : style_timestamp;
    if (has_images) {
        for (const ImageEntry& image : *m.images) {
            // An entry without data still leaves a line, so the reader sees that a picture
            // belonged to the message.
            if (image.data) {
                _add_picture(elements, image, m.timestamp, m.is_sent, line_style);
            } else {
                elements.push_back(std::make_shared<pl::Paragraph>(look.picture_placeholder(image), line_style));
            }
        }
    }
    if (has_videos) _add_video_lines(elements, *m.videos, m.timestamp, m.is_sent, line_style);
    if (has_audios) _add_voice_lines(elements, *m.audios, m.timestamp, line_style);
    if (has_others) _add_other_attachment_lines(elements, *m.other_attachments, line_style);

    elements.push_back(spacer(0.2 * pl::inch));
    // The list is wrapped in one element, so the layout tries not to split a message over two
    // pages.
    return {std::make_shared<pl::KeepTogether>(std::move(elements))};
}

// Counts in advance how many pictures, videos and voice messages have content to save, without
// saving anything. A kind counts when its extraction is on and its folder is set, and entries with
// missing or empty data are skipped: three pictures, one of them empty, give 2. Other attachments
// are not counted, as they are never saved here.
MessagePDFGenerator::MediaNumbers MessagePDFGenerator::media_numbers(const std::vector<MessageRecord>& messages) const {
    MediaNumbers n;
    const auto present = [](const auto& data) { return data && !data->empty(); };
    for (const MessageRecord& m : messages) {
        if (extract_images && images_dir && m.images)
            for (const ImageEntry& image : *m.images) n.images += present(image.data) ? 1 : 0;
        if (extract_videos && videos_dir && m.videos)
            for (const MediaEntry& video : *m.videos) n.videos += present(video.data) ? 1 : 0;
        if (extract_audio && audio_dir && m.audios)
            for (const MediaEntry& audio : *m.audios) n.audio += present(audio.data) ? 1 : 0;
    }
    return n;
}

// Unknown or empty details are left out together with their label, so there are never two
// separators in a row. The export date and the program's name are always there, so the text is
// never empty.
std::string MessagePDFGenerator::footer_text() const {
    std::vector<std::string> items;
    // The device's name and serial come from the backup.
    if (device_name && !device_name->empty()) items.push_back("Device: " + isolate_bidi(*device_name));
    if (device_serial && !device_serial->empty()) items.push_back("S/N: " + isolate_bidi(*device_serial));
    items.push_back("Exported: " + short_date(export_date));
    if (db_modified_date) items.push_back("DB Modified: " + short_date(*db_modified_date));
    items.push_back(std::string(APP_NAME) + " by " + COMPANY_NAME);
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The separator goes before each item except the first, which leaves none at the end.
        if (i > 0) out += " | ";
        out += items[i];
    }
    return out;
}

// Runs once for each page drawn, and drawing a page is what uses up a Bates number, so pages must
// be drawn in reading order and just once.
void MessagePDFGenerator::_add_footer_and_bates(pl::Canvas& canvas, const pl::DocTemplate&) {
    const double page_width = pl::letter.width;
    if (show_footer) {
        canvas.set_font("Helvetica", 7);
        canvas.set_fill_color("#666666");
        // Positions count from the bottom left corner. The text starts half an inch in and is
        // fitted to the page width less an inch, which leaves the same half inch on the right.
        canvas.draw_string(0.5 * pl::inch, 0.35 * pl::inch,
                           fit_to_width(footer_text(), "Helvetica", 7, page_width - 1.0 * pl::inch));
    }
    if (!bates_prefix.empty()) {
        canvas.set_font("Courier-Bold", 10);
        canvas.set_fill_color("#000000");
        canvas.draw_right_string(page_width - 0.75 * pl::inch, 0.5 * pl::inch,
                                 format_bates_number(bates_prefix, bates_current, bates_digits));
        // Advances after the number is drawn and only with a prefix, so bates_current is the next
        // free number; _build_document derives its range from that.
        ++bates_current;
    }
}

// The first page gets no repeated header, because the title block is already part of its content.
// Saving and restoring the canvas state keeps the footer's font and colour from leaking into that
// content.
void MessagePDFGenerator::_add_first_page(pl::Canvas& canvas, const pl::DocTemplate& doc) {
    canvas.save_state();
    _add_footer_and_bates(canvas, doc);
    canvas.restore_state();
}

namespace {
// The repeated subtitle of later pages: its lines and their distance, so that it ends above the
// frame of a page whose header is repeated (1.1-inch top margin).
constexpr int kLaterSubtitleLines = 3;
constexpr double kLaterSubtitleLeading = 9.5;
}  // namespace

// Draws the repeated title and subtitle from _current_title and _current_subtitle, which
// _write_conversation sets before the build starts. Footer and number are drawn whether or not the
// header is repeated.
void MessagePDFGenerator::_add_later_pages(pl::Canvas& canvas, const pl::DocTemplate& doc) {
    canvas.save_state();
    if (header_on_all_pages && _current_title && !_current_title->empty()) {
        const double page_height = pl::letter.height;
        const double left = 0.75 * pl::inch, width = pl::letter.width - 2 * left;
        const double title_baseline = page_height - 0.5 * pl::inch;
        canvas.set_font("Helvetica-Bold", 16);
        canvas.set_fill_color("#000000");
        canvas.draw_string(left, title_baseline, fit_to_width(*_current_title, "Helvetica-Bold", 16, width));
        if (_current_subtitle && !_current_subtitle->empty()) {
            // The subtitle (every participant of a group) wraps in the page's width down to the
            // top of the frame, its last line cut with "..." when it holds more.
            pl::ParagraphStyle style = small_line_style("LaterSubtitle", "#666666", pl::Alignment::Left);
            // Without outer spacing the measured height is that of the lines alone, which the
            // placement below relies on.
            style.space_before = style.space_after = 0;
            style.leading = kLaterSubtitleLeading;
            // Finding the cut means laying the text out repeatedly, so the result is kept beside
            // the subtitle it was made from and is worked out again only when the subtitle
            // changes.
            if (!_later_subtitle || _later_subtitle->first != *_current_subtitle) {
                const auto fits = [&](const std::string& text) {
                    pl::Paragraph p(pl::escape(text), style);
                    // The huge height lets the paragraph wrap freely, so line_count gives the
                    // number of lines the text really needs.
                    p.wrap(width, 1e9);
                    return p.line_count() <= kLaterSubtitleLines;
                };
                _later_subtitle.emplace(*_current_subtitle, cut_with_ellipsis(*_current_subtitle, fits));
            }
            auto para = std::make_shared<pl::Paragraph>(pl::escape(_later_subtitle->second), style);
            const double height = para->wrap(width, 1e9).height;
            // The first line's baseline 18 points under the title's.
            const double top = title_baseline - 18 + style.font_size;
            // A paragraph is placed by its lower edge, so its height is taken off the top
            // position.
            para->draw_on(canvas, left, top - height);
        }
    }
    _add_footer_and_bates(canvas, doc);
    canvas.restore_state();
}

// Picks one of three forms: right-aligned for sent messages, with an avatar when a colour is
// given, and a plain line otherwise. Colours are handed out in conversations with at least two
// senders, so a one-to-one chat gets plain lines.
void MessagePDFGenerator::_add_message_header(std::vector<pl::ElementPtr>& elements, const std::string& sender_name,
                                              const std::string& time_str, const std::optional<std::string>& avatar_color,
                                              bool is_sent) const {
    // Names come from backups and contact stores: shown exactly as written, never read as markup,
    // and never reordering the time stamp beside them.
    const std::string header_markup = "<b>" + pl::escape(isolate_bidi(sender_name)) + "</b> - " + time_str;
    if (is_sent) {
        elements.push_back(std::make_shared<RightAlignedHeader>(header_markup, kColumnWidth, kHeaderRatio, style_timestamp));
    } else if (avatar_color && !avatar_color->empty()) {
        // rfind with position 0 is a test for a prefix: a name such as "(Unknown)" matches, while
        // the same text further along in a name does not.
        const bool is_unknown = sender_name.rfind("(Unknown", 0) == 0;
        // This element receives the bare name and time, not header_markup, and builds its own
        // header from them.
        elements.push_back(std::make_shared<AvatarWithHeader>(sender_name, time_str, avatar_color, style_timestamp, is_unknown));
    } else {
        elements.push_back(std::make_shared<pl::Paragraph>(header_markup, style_timestamp));
    }
    elements.push_back(spacer(0.05 * pl::inch));
}

// Saves the picture's full data when extraction is on, then adds a reduced version to the page.
// The two are independent: a picture that cannot be drawn still gets a link to its saved file.
void MessagePDFGenerator::_add_picture(std::vector<pl::ElementPtr>& elements, const ImageEntry& image,
                                       const LocalDateTime& timestamp, bool is_sent,
                                       const pl::ParagraphStyle& line_style) {
    const auto line = [&](const std::string& markup) {
        elements.push_back(std::make_shared<pl::Paragraph>(markup, line_style));
    };
    std::optional<fs::path> saved;
    // Done before the try block, so that the catch branch can still link to the file when decoding
    // fails.
    if (extract_images) saved = _save_image(image.data, look_->picture_save_type(image), timestamp);
    // `source_name` (markup) stands before the link when the picture's own name is shown nowhere
    // else in the message.
    const auto link_to_saved = [&](const std::string& label, const std::string& source_name) {
        // Reads saved without a check, so the lambda may be called only after testing that a file
        // was saved, as both callers do.
        const std::string name = saved->filename().string();
        const std::string link =
            _format_media_link(*saved, label + (look_->escapes_saved_names() ? pl::escape(name) : name), output_dir);
        line(source_name.empty() ? link : source_name + " - " + link);
    };
    try {
        pl::ElementPtr element;
        // True during render_pdf's layout pass, when pages are kept for a later drawing call.
        if (lay_out_only_) {
            // Laid out now, drawn once the PDF's numbers are known: the picture's size is all
            // the layout needs, and its pixels are made when it is drawn, so that the pages kept
            // meanwhile hold none.
            const auto [width, height] = shrunk_picture_size(image.data->read(), kPictureBox);
            // The lambda holds its own copy of the data object instead of a reference to the
            // message entry, because it runs when the page is drawn, after this call has ended.
            element = look_->picture(pl::ImageReader::deferred(width, height,
                                                               [data = *image.data] {
                                                                   return shrink_picture(data.read(), kPictureBox).image();
                                                               }),
                                     width, height, is_sent);
        } else {
            ShrunkPicture picture = shrink_picture(image.data->read(), kPictureBox);
            // The size is read before the next line moves the picture out; afterwards it could no
            // longer be relied on.
            const int width = picture.width, height = picture.height;
            element = look_->picture(std::move(picture).image(), width, height, is_sent);
        }
        // The gap is added once the element exists, so a failed decode leaves no stray space above
        // the replacement line.
        elements.push_back(spacer(0.1 * pl::inch));
        elements.push_back(std::move(element));
        if (saved) link_to_saved("View full size: ", source_name_markup(image.filename));
    } catch (const std::exception& e) {
        // The line before the link names the picture already.
        line(look_->undrawable_picture(image, e));
        if (saved) link_to_saved("View image: ", "");
    }
}

// Shared by videos and voice messages, which differ in wording and in the save callback. An entry
// ends as a link to the saved file, as a line saying that extraction failed, or as a plain name
// when extraction is off or the entry has no data.
void MessagePDFGenerator::_add_media_lines(std::vector<pl::ElementPtr>& elements, const std::vector<MediaEntry>& entries,
                                           bool extract, const pl::ParagraphStyle& line_style,
                                           const ConversationLook::MediaWording& w, const SaveMedia& save) {
    for (const MediaEntry& entry : entries) {
        // The gap comes before the save call because the callback may add elements of its own: a
        // video's still frame lands between this gap and the text line.
        elements.push_back(spacer(0.1 * pl::inch));
        std::string text;
        if (extract && entry.data && !entry.data->empty()) {
            if (const auto saved = save(entry)) {
                const std::string name = saved->filename().string();
                const std::string saved_name = look_->escapes_saved_names() ? pl::escape(name) : name;
                // The source's own name beside the name the file was saved under, so that the
                // exhibit can be matched with the message as the phone kept it.
                if (const std::string source = source_name_markup(entry.filename); !source.empty()) {
                    text = w.lead + source + " - " +
                           _format_media_link(*saved, saved_name + " (click to play)", output_dir);
                } else {
                    // Without a source name the saved name identifies the file by itself, and the
                    // lead text becomes part of the link.
                    text = _format_media_link(*saved, w.link_lead + saved_name + " (click to play)", output_dir);
                }
            } else {
                // Reached when there was data but save returned no path. An absent file name is
                // replaced by the wording's own text for unnamed entries.
                text = w.lead + pl::escape(isolate_bidi(entry.filename.value_or(w.unnamed))) + " (extraction failed)";
            }
        } else {
            // Also taken when extraction is on but the data is missing or empty; there was nothing
            // to save, so the line does not speak of a failure.
            text = w.lead + pl::escape(isolate_bidi(entry.filename.value_or(w.unnamed)));
            if (w.show_type) text += " (" + pl::escape(entry.content_type) + ")";
        }
        elements.push_back(std::make_shared<pl::Paragraph>(text, line_style));
    }
}

// Hands _add_media_lines a callback that saves the video and, when a still frame was saved with
// it, puts that frame on the page above the link.
void MessagePDFGenerator::_add_video_lines(std::vector<pl::ElementPtr>& elements, const std::vector<MediaEntry>& videos,
                                           const LocalDateTime& timestamp, bool is_sent,
                                           const pl::ParagraphStyle& line_style) {
    _add_media_lines(elements, videos, extract_videos, line_style, look_->video_wording(), [&](const MediaEntry& video) {
        auto [video_path, frame_path] = _save_video(video, timestamp);
        std::error_code ec;
        // The frame is read from the location readable_media gives for it, which need not be the
        // path that was saved.
        const fs::path frame_now = frame_path ? readable_media(*frame_path) : fs::path();
        // The error_code form of exists does not throw, so a location that cannot be checked
        // simply means no still frame.
        if (video_path && frame_path && fs::exists(frame_now, ec)) {
            try {
                // Opened in the layout pass as well: the layout needs its pixel size, and a frame
                // that cannot be read is dropped now, before space is set aside for it.
                pl::ImageReader still = look_->read_still(frame_now);
                if (lay_out_only_) {
                    // Drawn once the PDF's numbers are known: read again then, so that the pages
                    // kept meanwhile hold no pixels.
                    still = pl::ImageReader::deferred(still.pixel_width(), still.pixel_height(),
                                                      [look = look_.get(), path = frame_now] {
                                                          // Runs when the page is drawn. It holds a plain
                                                          // pointer to the look this generator owns, so the
                                                          // generator must outlive the pages laid out with it.
                                                          return look->read_still(path);
                                                      });
                }
                elements.push_back(look_->still_frame(std::move(still), is_sent));
                elements.push_back(spacer(0.05 * pl::inch));
            } catch (const std::exception&) {
                // A still frame that cannot be read is left out; the link follows all the same.
            }
        }
        // Returning the video's path lets _add_media_lines write the link, or the failure line
        // when the path is empty.
        return video_path;
    });
}

// These attachments are named on the page but neither saved nor linked. A PDF called a.pdf gives
// "[Attachment - application/pdf - a.pdf]", and an empty content type reads "unknown type".
void MessagePDFGenerator::_add_other_attachment_lines(std::vector<pl::ElementPtr>& elements,
                                                      const std::vector<MediaEntry>& attachments,
                                                      const pl::ParagraphStyle& line_style) const {
    for (const MediaEntry& a : attachments) {
        std::string text = "[Attachment - " + pl::escape(a.content_type.empty() ? "unknown type" : a.content_type);
        if (a.filename && !a.filename->empty()) text += " - " + pl::escape(isolate_bidi(*a.filename));
        elements.push_back(spacer(0.1 * pl::inch));
        elements.push_back(std::make_shared<pl::Paragraph>(text + "]", line_style));
    }
}

void MessagePDFGenerator::_add_voice_lines(std::vector<pl::ElementPtr>& elements, const std::vector<MediaEntry>& audios,
                                           const LocalDateTime& timestamp, const pl::ParagraphStyle& line_style) {
    _add_media_lines(elements, audios, extract_audio, line_style, look_->voice_wording(),
                     [&](const MediaEntry& audio) { return _save_audio(audio, timestamp); });
}

// Gives received senders their colours in sorted name order, so a sender's colour depends on who
// takes part and not on who wrote first. Sent messages are not considered.
std::vector<std::pair<std::string, std::string>> MessagePDFGenerator::avatar_colours(
    const std::vector<MessageRecord>& messages) {
    std::set<std::string> senders;  // byte order of UTF-8 is code-point order
    for (const auto& m : messages)
        if (!m.is_sent) senders.insert(m.sender_name);
    std::vector<std::pair<std::string, std::string>> colours;
    // Fewer than two senders means no group chat; the empty result is how _write_conversation
    // recognises that.
    if (senders.size() < 2) return colours;
    std::size_t i = 0;
    // The index wraps round, so with more senders than colours the first colours are used again.
    for (const auto& name : senders) colours.emplace_back(name, AVATAR_COLORS[i++ % AVATAR_COLORS.size()]);
    return colours;
}

BatesRange MessagePDFGenerator::_build_document(const fs::path& path, double top_margin,
                                                std::vector<pl::ElementPtr> story) {
    // Wraps a ready list as a source that yields it once, so both overloads share one build path.
    return _build_document(path, top_margin, pl::elements_once(std::move(story)));
}

namespace {
// Margins and page size have to agree with the positions used by the page callbacks, which work
// out the same 0.75-inch margins themselves.
pl::DocOptions document_options(double top_margin, bool publish) {
    pl::DocOptions options;
    options.page_size = pl::letter;
    options.left_margin = 0.75 * pl::inch;
    options.right_margin = 0.75 * pl::inch;
    options.bottom_margin = 0.75 * pl::inch;
    options.top_margin = top_margin;
    options.publish = publish;
    return options;
}
}  // namespace

// Works in one of three ways: lays pages out and keeps them, draws pages kept by an earlier call,
// or lays out and draws in one go. Returns the Bates numbers used, or nothing when there is no
// prefix or no page was drawn.
BatesRange MessagePDFGenerator::_build_document(const fs::path& path, double top_margin, pl::ElementSource story) {
    pl::DocTemplate doc(path, document_options(top_margin, !hold_output_));
    // This way draws nothing and so uses up no Bates number; the page count is known all the same.
    if (lay_out_only_) {
        // The pages are kept and drawn, with their numbers, by a later call.
        laid_out_ = doc.lay_out_pages(std::move(story));
        pages_built_ = laid_out_.count();
        return std::nullopt;
    }
    // Taken before any page is drawn, because the callbacks advance bates_current.
    const std::int64_t first = bates_current;
    auto first_page = [this](pl::Canvas& c, const pl::DocTemplate& d) { _add_first_page(c, d); };
    auto later_pages = [this](pl::Canvas& c, const pl::DocTemplate& d) { _add_later_pages(c, d); };
    // A failure passes on; numbers stamped on the pages of a failed build stay used.
    if (draw_laid_out_) {
        // The kept pages replace the story, which is not read here. They are moved out of the
        // caller's object, so one layout can be drawn once.
        doc.draw_pages(std::move(*draw_laid_out_), first_page, later_pages);
    } else {
        doc.build_from(std::move(story), first_page, later_pages);
    }
    pages_built_ = doc.page_number();
    if (hold_output_) held_output_ = doc.take_unpublished();
    if (bates_prefix.empty()) return std::nullopt;
    // bates_current is one past the last number used: starting at 100, three pages leave it at 103
    // and the range is 100 to 102.
    return std::make_pair(first, bates_current - 1);
}

// Runs create_pdf with the counters, output mode and layout mode of one request, and collects what
// came of it. The settings travel through member fields, so two calls must not run on the same
// generator at the same time.
MessagePDFGenerator::PdfResults MessagePDFGenerator::render_pdf(const PdfInputs& in) {
    PdfResults out;
    // What the call sets for itself is put back however it ends.
    struct Scope {
        MessagePDFGenerator& r;
        std::function<void(const MediaSaveFailure&)> told;
        ~Scope() {
            // written_log points into this call's local result and would dangle once the call
            // ends, so the destructor must clear it on failure as well.
            r.written_log = nullptr;
            r.hold_output_ = false;
            r.held_output_.reset();
            r.lay_out_only_ = false;
            r.laid_out_ = {};
            r.draw_laid_out_ = nullptr;
            // Puts back the caller's own callback; the one installed below refers to locals of
            // this call and must not outlive it.
            r.on_save_failure = std::move(told);
        }
    } scope{*this, on_save_failure};
    // Media and page numbers start where the request says, so several PDFs can share one sequence
    // by passing next_media and the end of the Bates range on to the next call.
    set_media_counters(in.first_media);
    bates_current = in.first_bates;
    hold_output_ = !in.publish;
    written_log = &out.media_written;
    lay_out_only_ = in.lay_out_only;
    draw_laid_out_ = in.laid_out;
    // Records each failed save in the result and still tells the callback that was installed
    // before, if there was one.
    on_save_failure = [&out, &told = scope.told](const MediaSaveFailure& f) {
        out.failed_saves.push_back(f);
        if (told) told(f);
    };
    try {
        // A request without messages counts as an empty conversation. That suits a call which
        // draws pages already laid out, since the story is not read then.
        static const std::vector<MessageRecord> kNone;
        auto [path, range] = create_pdf(in.messages ? *in.messages : kNone, in.month_year, in.file_name, in.subtitle);
        out.path = std::move(path);
        out.bates = range;
    } catch (...) {
        // A failed call takes back the media files it wrote, so none are left without a PDF that
        // refers to them. With staging the file is discarded there by name; otherwise it is
        // deleted, and a failed deletion is ignored so that the original error is the one
        // reported.
        for (const auto& file : out.media_written) {
            if (staging) {
                staging->discard(file.filename().string());
            } else {
                std::error_code ec;
                fs::remove(file, ec);
            }
        }
        throw;
    }
    // These values are taken before Scope's destructor runs, which resets held_output_ and
    // laid_out_.
    out.pages = pages_built_;
    out.next_media = media_counters();
    out.unpublished = std::move(held_output_);
    out.laid_out = std::move(laid_out_);
    return out;
}

std::pair<fs::path, BatesRange> MessagePDFGenerator::create_pdf(const std::vector<MessageRecord>& messages,
                                                                  const std::string& month_year,
                                                                  const std::string& output_filename,
                                                                  const std::optional<std::string>& subtitle) {
    // The name and then the title are checked before any element is built, so a refused name or a
    // malformed month key stops the call before media files are saved.
    look_->check_file_name(output_filename);
    const fs::path output_path = output_dir / output_filename;
    const std::string title = look_->title(month_year);
    const BatesRange range = _write_conversation(
        output_path, title, look_->title_markup(title), subtitle, messages,
        [this](const MessageRecord& m, const std::optional<std::string>& avatar_color) {
            return create_message_bubble(MessageBubbleArgs::of(m, avatar_color));
        });
    return {output_path, range};
}

// Sets up the title block and a source that produces messages one at a time, then starts the
// build. message_block turns a message into elements, so callers can supply their own form of
// block.
BatesRange MessagePDFGenerator::_write_conversation(const fs::path& output_path, const std::string& title,
                                                    const std::string& title_markup,
                                                    const std::optional<std::string>& subtitle,
                                                    const std::vector<MessageRecord>& messages,
                                                    const MessageBlock& message_block) {
    // The larger margin leaves room for the header repeated on later pages. It applies to the
    // first page too, since the document has a single top margin.
    const double top_margin = header_on_all_pages ? 1.1 * pl::inch : 0.75 * pl::inch;

    pl::ParagraphStyle title_style;
    title_style.name = "Title";
    title_style.font_size = 16;
    title_style.leading = 20;
    title_style.alignment = pl::Alignment::Left;
    title_style.space_after = 0.1 * pl::inch;
    title_style.text_color = pl::hex_color("#000000");

    // Read by _add_later_pages while the build runs, so both have to be set before _build_document
    // is called.
    _current_title = title;
    _current_subtitle = subtitle;

    std::vector<pl::ElementPtr> head;
    head.push_back(std::make_shared<pl::Paragraph>(title_markup, title_style));
    // Contact names are shown exactly as written, never read as markup.
    if (subtitle && !subtitle->empty()) head.push_back(std::make_shared<pl::Paragraph>(pl::escape(*subtitle), style_timestamp));
    // The times below are the exporting machine's clock: the exhibit says once which one.
    if (!messages.empty()) {
        // Describes the zone from the messages' own time stamps, and so needs at least one
        // message.
        const std::string zone = time_zone_description_of(
            messages, [](const MessageRecord& m) -> const LocalDateTime& { return m.timestamp; });
        head.push_back(std::make_shared<pl::Paragraph>(pl::escape("Times in " + zone), style_timestamp));
    }
    head.push_back(spacer(0.15 * pl::inch));

    const auto colours = avatar_colours(messages);
    // The same pairs as a map, for looking up a sender's colour once per message.
    const std::map<std::string, std::string> colour_of(colours.begin(), colours.end());
    const bool group_chat = !colours.empty();
    // Each message's elements (and its decoded pictures) are made only when the layout reaches
    // it and are released once its page is written, so memory does not grow with the length of
    // the conversation. Media files are saved in message order all the same.
    std::size_t next = 0;
    bool head_given = false;
    // Each call fills out with the next piece and returns whether more will follow. The lambda
    // refers to locals of this function, so it must not be called after _build_document returns.
    auto story = [&](std::vector<pl::ElementPtr>& out) {
        if (!head_given) {
            head_given = true;
            out = std::move(head);
            // The title block is the first piece; with no messages it is also the last, and the
            // document consists of it alone.
            return !messages.empty();
        }
        if (next >= messages.size()) return false;
        const MessageRecord& m = messages[next++];
        std::optional<std::string> avatar_color;
        // at() finds every name here, because avatar_colours collected the senders of all received
        // messages from this same list.
        if (group_chat && !m.is_sent) avatar_color = colour_of.at(m.sender_name);
        out = message_block(m, avatar_color);
        // next has already moved on, so the last message is handed over together with the answer
        // that nothing follows.
        return next < messages.size();
    };
    return _build_document(output_path, top_margin, pl::ElementSource(story));
}

}  // namespace dur_id_ave
