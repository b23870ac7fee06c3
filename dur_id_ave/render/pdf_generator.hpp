// The Android-style conversation renderer: one object writes the PDFs of one export run, with
// chat bubbles, headers, avatars, emoji images, pictures, media links, the footer and Bates
// numbers that run on across every PDF it writes.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dur_id_ave/core/datetime.hpp"
#include "dur_id_ave/core/pdf_group.hpp"
#include "dur_id_ave/core/records.hpp"
#include "dur_id_ave/render/chat_elements.hpp"
#include "dur_id_ave/render/media_files.hpp"
#include "dur_id_ave/render/pictures.hpp"
#include "pdf_layout/pdf_layout.hpp"

namespace dur_id_ave {

// The renderer's options, in the order they may be given, with their defaults.
struct MessagePDFGeneratorOptions {
    std::filesystem::path output_dir = "output_pdfs";
    std::string bates_prefix = "";
    std::int64_t bates_start = 0;
    int bates_digits = 6;
    bool use_emoji_images = true;
    bool extract_videos = false;
    bool extract_images = true;
    bool extract_audio = true;
    std::optional<std::string> device_name;
    std::optional<std::string> device_serial;
    std::optional<LocalDateTime> db_modified_date;
    bool show_footer = false;
    bool header_on_all_pages = false;
    // The date the footer gives as the export's; std::nullopt: the local time of construction.
    std::optional<LocalDateTime> export_date;
};

// One message as create_message_bubble takes it, each argument by name. `service` and
// `link_preview` belong to the iPhone look (exactly "iMessage" gives blue sent bubbles); the
// Android look leaves them aside.
struct MessageBubbleArgs {
    std::optional<std::string> text = {};
    std::string sender_name = {};
    LocalDateTime timestamp = {};
    bool is_sent = false;
    std::optional<std::vector<ImageEntry>> images = {};
    std::optional<std::vector<MediaEntry>> videos = {};
    std::optional<std::vector<MediaEntry>> audios = {};
    std::optional<std::string> avatar_color = {};
    std::optional<std::string> service = "iMessage";
    std::optional<LinkPreview> link_preview = {};
    std::optional<std::vector<MediaEntry>> other_attachments = {};

    // The message's fields, with the avatar colour its conversation gives it.
    static MessageBubbleArgs of(const MessageRecord& message, const std::optional<std::string>& avatar_color);
};

// <a href="relative path" color="blue">label</a>: the path relative to `output_dir` when it
// lies inside it (compared by components, without touching the disk), else its file name.
// `link_label` is markup and is used as it is.
std::string _format_media_link(const std::filesystem::path& path, const std::string& link_label,
                               const std::filesystem::path& output_dir);

// The Bates stamp: prefix, "-", the number zero-filled to `digits` characters (never cut; a
// minus sign stays in front of the zeros).
std::string format_bates_number(const std::string& prefix, std::int64_t number, int digits);

// "Text Message Conversation - March 2024", or "... - January 2024 to March 2024" for a
// month key pair "2024-01|2024-03". Throws std::invalid_argument for a key that is not
// "%Y-%m" or for more than one "|".
std::string conversation_title(const std::string& month_year);

// The local date and time now, as a renderer's footer gives it for the export. A run with several
// renderers passes one value to all of them (MessagePDFGeneratorOptions::export_date).
LocalDateTime export_date_now();

// The set-up step of this module in the PDF group: starts the image library and takes the
// application logger.
void pdf_generator_setup_step(PdfGroupExports& exports);

// What one style of conversation PDF does its own way. MessagePDFGenerator lays every
// conversation and message out the same way and asks its look for the words and the elements that
// differ; the look keeps no state of a run.
class ConversationLook {
public:
    virtual ~ConversationLook() = default;

    // Throws std::invalid_argument for a PDF file name the look refuses, before anything is written.
    virtual void check_file_name(const std::string& file_name) const = 0;
    // The PDF's title for a month key (throws std::invalid_argument for a bad key), and the markup
    // it is shown in.
    virtual std::string title(const std::string& month_year) const = 0;
    virtual std::string title_markup(const std::string& title) const = 0;
    // The time in a message's header.
    virtual std::string message_time(const LocalDateTime& timestamp) const = 0;
    // Whether a message with nothing to show leaves no trace (else its header stands alone).
    virtual bool drops_empty_messages() const = 0;

    // Whether the emoji of a message's text are drawn as pictures, and the picture of one.
    virtual bool draws_emoji() const = 0;
    virtual std::optional<std::filesystem::path> emoji_image(const std::string& emoji) const = 0;
    // The bubble of a message's text (markup) in `style`; `is_imessage` is the message's service.
    virtual pdf_layout::ElementPtr text_bubble(std::string markup, bool is_sent, bool is_imessage,
                                               const pdf_layout::ParagraphStyle& style) const = 0;
    // Whether link previews are shown, and the elements of one's card.
    virtual bool shows_link_cards() const = 0;
    virtual std::vector<pdf_layout::ElementPtr> link_card(const LinkPreview& link_preview, bool is_sent,
                                                          bool is_imessage,
                                                          const pdf_layout::ParagraphStyle& style) const = 0;

    // The line (markup) that stands for a picture without data; it names the source's file.
    virtual std::string picture_placeholder(const ImageEntry& image) const = 0;
    // The content type a picture is saved as.
    virtual std::string picture_save_type(const ImageEntry& image) const = 0;
    // The element that shows a picture `width` x `height` points.
    virtual pdf_layout::ElementPtr picture(pdf_layout::ImageReader picture, double width, double height,
                                           bool is_sent) const = 0;
    // The line (markup) that stands for a picture with data that cannot be shown; it names the
    // source's file.
    virtual std::string undrawable_picture(const ImageEntry& image, const std::exception& why) const = 0;
    // A video's still frame read from the file `frame`; throws when it cannot be read.
    virtual pdf_layout::ImageReader read_still(const std::filesystem::path& frame) const = 0;
    // The element that shows a video's still frame.
    virtual pdf_layout::ElementPtr still_frame(pdf_layout::ImageReader frame, bool is_sent) const = 0;

    // How the line of a video or voice message is worded. When a file is saved, linked or reported
    // as failed is the same for every look; only the words differ.
    struct MediaWording {
        std::string lead;        // before the entry's own name: "Voice message: "
        std::string link_lead;   // before the saved file's name in the link to it, for an entry without a name
        std::string unnamed;     // the name shown for an entry without a file name
        bool show_type = false;  // " (content type)" after an entry that is not saved
    };
    virtual const MediaWording& video_wording() const = 0;
    virtual const MediaWording& voice_wording() const = 0;
    // Whether a saved file's name is escaped in the label of the link to it.
    virtual bool escapes_saved_names() const = 0;
};

// The media savers' folders, counters and logs are the renderer's own state: only its savers are
// offered to callers.
class MessagePDFGenerator : protected MediaSaver {
public:
    using MediaSaver::_extract_video_thumbnail;
    using MediaSaver::_save_audio;
    using MediaSaver::_save_image;
    using MediaSaver::_save_video;
    using MediaSaver::staging;

    static constexpr const char* APP_NAME = "Obrinth";
    static constexpr const char* COMPANY_NAME = "Harwend";

    // Creates the output folder (its parent must exist) and the media folders of the kinds
    // that are extracted, registers the fonts, and builds the styles. Throws
    // std::filesystem::filesystem_error when a folder cannot be created.
    explicit MessagePDFGenerator(const MessagePDFGeneratorOptions& options = {});
    // The output folder given first, as the export passes it; options.output_dir is ignored.
    MessagePDFGenerator(const std::filesystem::path& output_dir, MessagePDFGeneratorOptions options);
    virtual ~MessagePDFGenerator() = default;
    MessagePDFGenerator(const MessagePDFGenerator&) = delete;
    MessagePDFGenerator& operator=(const MessagePDFGenerator&) = delete;

    // Writes one conversation PDF to output_dir / output_filename (replacing a file of that
    // name) and returns its path and the Bates numbers of its pages. A failure leaves no file;
    // Bates numbers stamped on pages of a failed build are not given back.
    virtual std::pair<std::filesystem::path, BatesRange> create_pdf(
        const std::vector<MessageRecord>& messages, const std::string& month_year, const std::string& output_filename,
        const std::optional<std::string>& subtitle = std::nullopt);

    // How many numbers of each media counter create_pdf uses up on these messages (a name is
    // numbered even when writing its file fails), so that PDFs rendered by several renderers at
    // once can be given the numbers one renderer would give them in turn.
    struct MediaNumbers {
        int images = 0;
        int videos = 0;
        int audio = 0;
        MediaNumbers operator+(const MediaNumbers& o) const {
            return {images + o.images, videos + o.videos, audio + o.audio};
        }
        bool operator==(const MediaNumbers&) const = default;
    };

    // One PDF as a call: what it is made from, where its numbers start, and how it is written.
    struct PdfInputs {
        const std::vector<MessageRecord>* messages = nullptr;
        std::string month_year;
        std::string file_name;
        std::optional<std::string> subtitle;
        std::int64_t first_bates = 0;  // the number of its first page (with a Bates prefix)
        MediaNumbers first_media;      // the media counters as they stand before it
        // Off: the finished PDF is handed back without its name (PdfResults::unpublished).
        bool publish = true;
        // On: the PDF is laid out and its attachments saved, but no file is written: its page
        // count and its pages are handed back (PdfResults::pages, PdfResults::laid_out), to be
        // drawn with its numbers by a later call with `laid_out`. The pages hold no pixels of
        // its pictures: they are decoded when drawn.
        bool lay_out_only = false;
        // Pages an earlier lay_out_only call of this renderer laid out, on this thread: drawn
        // (numbered from first_bates) instead of laying the messages out again, with the names
        // and links of the attachments that call saved.
        pdf_layout::LaidOutPages* laid_out = nullptr;
    };
    // What one PDF call made.
    struct PdfResults {
        std::filesystem::path path;  // the PDF's name (not on disk yet when left unpublished)
        BatesRange bates;
        int pages = 0;
        MediaNumbers next_media;  // the media counters after it
        // The attachment files it wrote and the ones it could not write.
        std::vector<std::filesystem::path> media_written;
        std::vector<MediaSaveFailure> failed_saves;
        pdf_layout::UnpublishedFile unpublished;
        pdf_layout::LaidOutPages laid_out;  // with lay_out_only
    };
    // Writes one PDF with create_pdf from these inputs, whatever this renderer wrote before. A
    // failure removes the attachment files it wrote and passes on.
    PdfResults render_pdf(const PdfInputs& inputs);

    // The elements of one message: a list holding one keep-together group.
    virtual std::vector<pdf_layout::ElementPtr> create_message_bubble(const MessageBubbleArgs& message);
    // The same with the arguments in their order.
    std::vector<pdf_layout::ElementPtr> create_message_bubble(
        const std::optional<std::string>& text, const std::string& sender_name, const LocalDateTime& timestamp,
        bool is_sent, const std::optional<std::vector<ImageEntry>>& images = std::nullopt,
        const std::optional<std::vector<MediaEntry>>& videos = std::nullopt,
        const std::optional<std::vector<MediaEntry>>& audios = std::nullopt,
        const std::optional<std::string>& avatar_color = std::nullopt,
        const std::optional<std::vector<MediaEntry>>& other_attachments = std::nullopt);

    // The text without invisible format characters (U+FFFC, U+FE0E, U+FE0F, U+200B, U+200C,
    // U+2060, U+FEFF); U+200D stays. std::nullopt stays std::nullopt.
    std::optional<std::string> _sanitize_text(const std::optional<std::string>& text) const;
    std::string _sanitize_text(const std::string& text) const;

    // Page callbacks: footer and Bates stamp on every page; the repeated title and subtitle on
    // later pages when header_on_all_pages is set.
    void _add_first_page(pdf_layout::Canvas& canvas, const pdf_layout::DocTemplate& doc);
    void _add_later_pages(pdf_layout::Canvas& canvas, const pdf_layout::DocTemplate& doc);
    void _add_footer_and_bates(pdf_layout::Canvas& canvas, const pdf_layout::DocTemplate& doc);

    MediaNumbers media_numbers(const std::vector<MessageRecord>& messages) const;
    // The media counters as they stand (the next numbers, less one).
    MediaNumbers media_counters() const { return {image_counter, video_counter, audio_counter}; }

    // The footer line's text (without drawing it).
    std::string footer_text() const;

    // The options in effect: as given, with use_emoji_images off when there is no emoji finder and
    // the export date the footer shows.
    MessagePDFGeneratorOptions options() const;
    // The number the next stamped page gets.
    std::int64_t next_bates_number() const { return bates_current; }
    // The title of the PDF written last (std::nullopt before the first), which the later pages'
    // header repeats.
    const std::optional<std::string>& current_title() const { return _current_title; }

private:
    // The renderer's state, in the order the constructor sets it (the media folders and counters
    // are MediaSaver's: videos_dir, images_dir, audio_dir, video_counter, image_counter,
    // audio_counter, with _save_image, _save_video, _save_audio, _extract_video_thumbnail). The
    // options are fixed by the constructor; each PDF call sets the rest for itself.
    std::filesystem::path output_dir;
    std::string bates_prefix;
    std::int64_t bates_start = 0;
    int bates_digits = 6;
    std::int64_t bates_current = 0;
    bool use_emoji_images = true;
    bool extract_videos = false;
    bool extract_images = true;
    bool extract_audio = true;
    std::optional<std::string> device_name;
    std::optional<std::string> device_serial;
    std::optional<LocalDateTime> db_modified_date;
    bool show_footer = false;
    bool header_on_all_pages = false;
    LocalDateTime export_date;
    std::optional<std::string> _current_title;
    std::optional<std::string> _current_subtitle;
    // The subtitle as the later pages' header draws it (cut to its lines), for the subtitle it
    // was made from.
    std::optional<std::pair<std::string, std::string>> _later_subtitle;

protected:
    // Set by the constructor; a renderer of another look sets its own styles after it.
    std::string my_bubble_color;
    std::string their_bubble_color;
    std::string text_color;
    pdf_layout::ParagraphStyle style_left;
    pdf_layout::ParagraphStyle style_right;
    pdf_layout::ParagraphStyle style_timestamp;
    pdf_layout::ParagraphStyle style_timestamp_right;

protected:
    // A renderer of another look; the options as for the constructors above.
    MessagePDFGenerator(const MessagePDFGeneratorOptions& options, std::unique_ptr<const ConversationLook> look);

    // What this renderer's style does its own way.
    std::unique_ptr<const ConversationLook> look_;

    // The block of one message with the avatar colour it gets (std::nullopt outside group chats).
    using MessageBlock = std::function<std::vector<pdf_layout::ElementPtr>(
        const MessageRecord& message, const std::optional<std::string>& avatar_color)>;

    // The header line of a message (sender and `time_str`) and the gap under it: over the bubble
    // for a sent message, after the avatar when `avatar_color` is given, else a plain line.
    void _add_message_header(std::vector<pdf_layout::ElementPtr>& elements, const std::string& sender_name,
                             const std::string& time_str, const std::optional<std::string>& avatar_color,
                             bool is_sent) const;
    // One picture with data: saved when pictures are extracted, shrunk into the picture box and
    // shown after a gap with a "View full size" link to the saved file (after the source's name
    // of the file); when it cannot be shown, the look's line for it and a "View image" link instead.
    void _add_picture(std::vector<pdf_layout::ElementPtr>& elements, const ImageEntry& image,
                      const LocalDateTime& timestamp, bool is_sent, const pdf_layout::ParagraphStyle& line_style);
    // One line per video, each after a gap: the saved file's still frame, and the entry's own name
    // beside a link to the saved file; the entry's name alone when it is not saved (extraction off,
    // no data) or saving fails.
    void _add_video_lines(std::vector<pdf_layout::ElementPtr>& elements, const std::vector<MediaEntry>& videos,
                          const LocalDateTime& timestamp, bool is_sent, const pdf_layout::ParagraphStyle& line_style);
    // One line per attachment of another kind (MessageRecord::other_attachments): its type and
    // file name, as the line of a picture that cannot be shown.
    void _add_other_attachment_lines(std::vector<pdf_layout::ElementPtr>& elements,
                                     const std::vector<MediaEntry>& attachments,
                                     const pdf_layout::ParagraphStyle& line_style) const;
    // The same for voice messages, without a picture.
    void _add_voice_lines(std::vector<pdf_layout::ElementPtr>& elements, const std::vector<MediaEntry>& audios,
                          const LocalDateTime& timestamp, const pdf_layout::ParagraphStyle& line_style);

    // Writes one conversation PDF at `output_path`: the title (`title_markup`) and the subtitle
    // (plain text) at the top, kept for the later pages' header, then each message's block made
    // as the layout reaches it; returns the Bates numbers of its pages.
    BatesRange _write_conversation(const std::filesystem::path& output_path, const std::string& title,
                                   const std::string& title_markup, const std::optional<std::string>& subtitle,
                                   const std::vector<MessageRecord>& messages, const MessageBlock& message_block);

    // Lays out and writes the document at `path` (letter, 0.75-inch margins but `top_margin`)
    // with _add_first_page and _add_later_pages as the page callbacks; returns the Bates numbers
    // of its pages.
    BatesRange _build_document(const std::filesystem::path& path, double top_margin,
                               std::vector<pdf_layout::ElementPtr> story);
    // The same with the story made as the layout reaches it (see pdf_layout::ElementSource).
    BatesRange _build_document(const std::filesystem::path& path, double top_margin, pdf_layout::ElementSource story);

    // Avatar colours of the received senders when there are two or more of them: sorted names
    // get AVATAR_COLORS in turn. Empty for a one-to-one conversation.
    static std::vector<std::pair<std::string, std::string>> avatar_colours(const std::vector<MessageRecord>& messages);

private:
    void set_media_counters(const MediaNumbers& n) {
        image_counter = n.images;
        video_counter = n.videos;
        audio_counter = n.audio;
    }

    // The PDF a render_pdf call leaves unnamed, from _build_document to render_pdf.
    bool hold_output_ = false;
    int pages_built_ = 0;
    pdf_layout::UnpublishedFile held_output_;
    // The pages a render_pdf call lays out without writing them, or draws as laid out before.
    bool lay_out_only_ = false;
    pdf_layout::LaidOutPages laid_out_;
    pdf_layout::LaidOutPages* draw_laid_out_ = nullptr;

    // Saves one entry's file; its path, or std::nullopt when saving failed.
    using SaveMedia = std::function<std::optional<std::filesystem::path>(const MediaEntry& entry)>;
    // The lines of _add_video_lines and _add_voice_lines; `extract` tells whether the kind's files
    // are saved at all.
    void _add_media_lines(std::vector<pdf_layout::ElementPtr>& elements, const std::vector<MediaEntry>& entries,
                          bool extract, const pdf_layout::ParagraphStyle& line_style,
                          const ConversationLook::MediaWording& wording, const SaveMedia& save);
};

}  // namespace dur_id_ave
