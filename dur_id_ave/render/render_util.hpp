// Small text, file and layout helpers that the render wing's own files share. Not part of the
// wing's interface: nothing outside dur_id_ave/render includes this header.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pdf_layout/pdf_layout.hpp"

namespace dur_id_ave::render_detail {

// The message column every element of a message block stands in, and the size of an emoji image
// in a message's text (points). Both renderers' pages are laid out around them.
inline constexpr double kColumnWidth = 6 * pdf_layout::inch;
inline constexpr int kEmojiSize = 14;

// Every occurrence of `what` (not empty) in `s` replaced by `with`, left to right; a replacement
// is never searched again.
std::string replace_all(std::string s, const std::string& what, const std::string& with);

// `text` without the invisible format characters a message's text may carry (U+FFFC, U+FE0E,
// U+FE0F, U+200B, U+200C, U+2060, U+FEFF); U+200D, which joins emoji, stays.
std::string without_invisible_characters(std::string text);

// `s` with "&", "<", ">" and '"' written as entities: safe inside a markup attribute value.
std::string escape_attribute(const std::string& s);

// Whether the path exists; an error (no permission, a broken folder) counts as no.
bool file_exists(const std::filesystem::path& p);

// The whole file; throws std::runtime_error when it cannot be opened.
std::string read_file_bytes(const std::filesystem::path& path);

// The code point at byte `i` of `text` and its length in bytes; a byte that starts no valid
// UTF-8 sequence stands for itself as U+FFFD.
std::pair<char32_t, std::size_t> decode_utf8_at(std::string_view text, std::size_t i);

// Whether `text` holds anything but white space (the White_Space property plus the four
// information separators); a byte that is not UTF-8 counts as visible.
bool has_visible_character(const std::string& text);

// The style of a message's text: Helvetica 10 on 14, flush left, in `color`.
pdf_layout::ParagraphStyle message_text_style(const std::string& name, const std::string& color);
// The style of the small lines around a message (header, media lines): Helvetica 8, `color`, one
// point before and after, reading left to right whatever names they hold.
pdf_layout::ParagraphStyle small_line_style(const std::string& name, const std::string& color,
                                            pdf_layout::Alignment alignment);

// `text` whole when `fits(text)`, else its longest start that fits with "..." after it, cut between
// characters as a reader sees them (an emoji sequence or an accented letter is never split);
// "..." alone when no start fits.
std::string cut_with_ellipsis(const std::string& text, const std::function<bool(const std::string&)>& fits);
// The same for one line no wider than `width` points in `face` at `size`, as the layout measures it.
std::string fit_to_width(const std::string& text, const std::string& face, double size, double width);

// The source's own name of an attachment's file as markup, set apart from the line around it;
// empty when the source gives none.
std::string source_name_markup(const std::optional<std::string>& filename);

// A vertical gap of `height` points.
pdf_layout::ElementPtr spacer(double height);

// `img` drawn `w` x `h` points with its lower-left corner at (x, 0), clipped to a rectangle whose
// corners are rounded with radius `r`.
void draw_rounded_picture(pdf_layout::Canvas& canvas, const pdf_layout::ImageReader& img, double x, double w, double h,
                          double r);

// The two parts of a bubble's paragraph split between lines, the first fitting `avail_height`
// with `padding` above and below it in a column `content_width` wide; std::nullopt when the
// paragraph does not split in two (then the bubble moves on whole).
using ParagraphParts = std::pair<std::shared_ptr<pdf_layout::Paragraph>, std::shared_ptr<pdf_layout::Paragraph>>;
std::optional<ParagraphParts> split_bubble_paragraph(pdf_layout::Paragraph& para, double content_width,
                                                     double avail_height, double padding);

}  // namespace dur_id_ave::render_detail
