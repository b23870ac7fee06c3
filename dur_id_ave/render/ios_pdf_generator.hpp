// The iPhone-style conversation renderer: the Android-style renderer's pages, footer, Bates
// numbers and media savers, with the look of the phone's own message screen (blue and green
// bubbles with tails, rounded pictures, link-preview cards, Apple-style emoji images).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dur_id_ave/core/pdf_group.hpp"
#include "dur_id_ave/render/ios_elements.hpp"
#include "dur_id_ave/render/pdf_generator.hpp"

namespace dur_id_ave {

// "Mar 05, 2024 at 3:07 PM": English month, day with its leading zero, hour without; a time in the
// repeated hour adds its offset ("Nov 05, 2023 at 1:30 AM UTC-04:00").
std::string ios_message_time(const LocalDateTime& timestamp);

// "iMessage Conversation - March 2024", or "... - January 2024 to March 2024" for a month key
// pair; throws std::invalid_argument as conversation_title does.
std::string ios_conversation_title(const std::string& month_year);

// Throws std::invalid_argument for a PDF file name that is empty, ".", "..", or holds a path
// separator: the PDF must land in the output folder itself.
void check_output_filename(const std::string& output_filename);

// A video's still frame from its file, once it has decoded completely within the pixel limit
// (the file's bytes are embedded as they are). Throws for a file that does not.
pdf_layout::ImageReader read_still_frame(const std::filesystem::path& path);

// The set-up step of this module in the PDF group (PdfModule::ios_pdf_style): starts the image
// library and builds the emoji finder's table, so the first message does not pay for them.
void ios_pdf_style_setup_step(PdfGroupExports& exports);

// The conversation renderer with the iPhone look. create_pdf throws std::invalid_argument for a
// bad month key or a PDF file name that is not a plain name in the output folder, before anything
// is written. create_message_bubble gives an empty list for a message with nothing to show, else
// one keep-together group (header, text bubble, link card, pictures, videos, voice messages, lines
// for attachments of other kinds); a sent message's bubble is blue when its `service` is
// "iMessage", green otherwise (std::nullopt included).
class iOSMessagePDFGenerator : public MessagePDFGenerator {
public:
    // Every option of MessagePDFGenerator, plus `use_apple_emoji` (kept only when the emoji
    // finder is available). Throws as MessagePDFGenerator does.
    explicit iOSMessagePDFGenerator(const MessagePDFGeneratorOptions& options = {}, bool use_apple_emoji = true);
    // The output folder given first, as the export passes it; options.output_dir is ignored.
    iOSMessagePDFGenerator(const std::filesystem::path& output_dir, MessagePDFGeneratorOptions options,
                           bool use_apple_emoji = true);

    // Sets style_left, style_right, style_timestamp and style_timestamp_right to the iPhone styles.
    void _setup_ios_styles();

    // The link-preview card of a message, as its block shows it: one LinkPreviewBubble in the
    // 6-inch column, in the text style of the message's side.
    std::vector<pdf_layout::ElementPtr> _create_link_preview_card(const LinkPreview& link_preview, bool is_sent,
                                                                  bool is_imessage) const;

    // Whether emoji are drawn as Apple-style pictures: asked for, and the emoji finder is there.
    bool use_apple_emoji() const { return use_apple_emoji_; }

private:
    bool use_apple_emoji_ = true;
};

}  // namespace dur_id_ave
