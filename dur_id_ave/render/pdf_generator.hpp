// The Android-style conversation renderer: one object writes the PDFs of one export run, with
// chat bubbles, headers, avatars, emoji images, pictures, media links, the footer and Bates
// numbers that run on across every PDF it writes.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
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

// The set-up step of this module in the PDF group: starts the image library and takes the
// application logger.
void pdf_generator_setup_step(PdfGroupExports& exports);

class MessagePDFGenerator : public MediaSaver {
public:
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
        // Off: the PDF is not waited onto the disk (a layout that is only counted).
        bool durable = true;
        // Saves recorded here, or given back from here instead of being written (see MediaSaver).
        SaveLog* record = nullptr;
        SaveLog* replay = nullptr;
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
    };
    // Writes one PDF with create_pdf from these inputs, whatever this renderer wrote before. A
    // failure removes the attachment files it wrote and passes on.
    PdfResults render_pdf(const PdfInputs& inputs);

    // The elements of one message: a list holding one keep-together group.
    virtual std::vector<pdf_layout::ElementPtr> create_message_bubble(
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
    // The media counters as they stand (the next numbers, less one), and set anew.
    MediaNumbers media_counters() const { return {image_counter, video_counter, audio_counter}; }
    void set_media_counters(const MediaNumbers& n) {
        image_counter = n.images;
        video_counter = n.videos;
        audio_counter = n.audio;
    }

    // The footer line's text (without drawing it).
    std::string footer_text() const;

    // Fields, in the order the constructor sets them (the media folders and counters are
    // MediaSaver's: videos_dir, images_dir, audio_dir, video_counter, image_counter,
    // audio_counter, with _save_image, _save_video, _save_audio, _extract_video_thumbnail).
    std::filesystem::path output_dir;
    std::string bates_prefix;
    std::int64_t bates_start = 0;
    int bates_digits = 6;
    std::int64_t bates_current = 0;
    // PDFs are on disk before they take their names; off for layouts that only count pages.
    bool durable_pdfs = true;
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
    std::string my_bubble_color;
    std::string their_bubble_color;
    std::string text_color;
    pdf_layout::ParagraphStyle style_left;
    pdf_layout::ParagraphStyle style_right;
    pdf_layout::ParagraphStyle style_timestamp;
    pdf_layout::ParagraphStyle style_timestamp_right;

protected:
    // How a renderer words the line of a video or voice message. When a file is saved, linked or
    // reported as failed is the same for every look; only the words differ.
    struct MediaWording {
        std::string lead;                // before the entry's own name: "Voice message: "
        std::string link_lead;           // before the saved file's name in the link to it
        std::string unnamed;             // the name shown for an entry without a file name
        bool escape_saved_name = false;  // the saved file's name escaped in the link's label
        bool show_type = false;          // " (content type)" after an entry that is not saved
    };
    // How a renderer shows a picture of a message: the element that draws it (`width` x `height`
    // points), the line that stands in for one that cannot be shown, and whether the saved file's
    // name is escaped in the links to it.
    struct PictureLook {
        std::function<pdf_layout::ElementPtr(pdf_layout::ImageReader picture, double width, double height)> element;
        std::function<std::string(const std::exception& why)> undrawable_line;
        bool escape_saved_name = false;
    };
    // The element that shows a video's still frame read from `frame`; throws when it cannot be
    // read (the video's line is shown without it then).
    using StillFrame = std::function<pdf_layout::ElementPtr(const std::filesystem::path& frame)>;
    // The block of one message with the avatar colour it gets (std::nullopt outside group chats).
    using MessageBlock = std::function<std::vector<pdf_layout::ElementPtr>(
        const MessageRecord& message, const std::optional<std::string>& avatar_color)>;

    // The header line of a message (sender and `time_str`) and the gap under it: over the bubble
    // for a sent message, after the avatar when `avatar_color` is given, else a plain line.
    void _add_message_header(std::vector<pdf_layout::ElementPtr>& elements, const std::string& sender_name,
                             const std::string& time_str, const std::optional<std::string>& avatar_color,
                             bool is_sent) const;
    // One picture with data: saved (as `save_type`) when pictures are extracted, shrunk into the
    // picture box and shown after a gap with a "View full size" link to the saved file; when it
    // cannot be shown, look.undrawable_line and a "View image" link instead.
    void _add_picture(std::vector<pdf_layout::ElementPtr>& elements, const ImageEntry& image,
                      const std::string& save_type, const LocalDateTime& timestamp,
                      const pdf_layout::ParagraphStyle& line_style, const PictureLook& look);
    // One line per video, each after a gap: the saved file's still frame and a link to the file,
    // or the entry's name when it is not saved (extraction off, no data) or saving fails.
    void _add_video_lines(std::vector<pdf_layout::ElementPtr>& elements, const std::vector<MediaEntry>& videos,
                          const LocalDateTime& timestamp, const pdf_layout::ParagraphStyle& line_style,
                          const MediaWording& wording, const StillFrame& still_frame);
    // One line per attachment of another kind (MessageRecord::other_attachments): its type and
    // file name, as the line of a picture that cannot be shown.
    void _add_other_attachment_lines(std::vector<pdf_layout::ElementPtr>& elements,
                                     const std::vector<MediaEntry>& attachments,
                                     const pdf_layout::ParagraphStyle& line_style) const;
    // The same for voice messages, without a picture.
    void _add_voice_lines(std::vector<pdf_layout::ElementPtr>& elements, const std::vector<MediaEntry>& audios,
                          const LocalDateTime& timestamp, const pdf_layout::ParagraphStyle& line_style,
                          const MediaWording& wording);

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
    // The PDF a render_pdf call leaves unnamed, from _build_document to render_pdf.
    bool hold_output_ = false;
    int pages_built_ = 0;
    pdf_layout::UnpublishedFile held_output_;

    // Saves one entry's file; its path, or std::nullopt when saving failed.
    using SaveMedia = std::function<std::optional<std::filesystem::path>(const MediaEntry& entry)>;
    // The lines of _add_video_lines and _add_voice_lines; `extract` tells whether the kind's files
    // are saved at all.
    void _add_media_lines(std::vector<pdf_layout::ElementPtr>& elements, const std::vector<MediaEntry>& entries,
                          bool extract, const pdf_layout::ParagraphStyle& line_style, const MediaWording& wording,
                          const SaveMedia& save);
};

}  // namespace dur_id_ave
