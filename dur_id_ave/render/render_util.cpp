/*
 * Supplies the text cleaning, file reading, paragraph styles and drawing steps that rendering code
 * combines as it needs. No function keeps changing state between calls. Text is handled as UTF-8
 * bytes: shortening tries candidate strings on a caller's predicate and cuts only at character
 * ends found by ICU, with the hand-written decoder as fallback when ICU gives no iterator.
 * Splitting and drawing work directly on the layout library's paragraph and canvas.
 */
#include "dur_id_ave/render/render_util.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "dur_id_ave/core/bidi_text.hpp"

namespace dur_id_ave::render_detail {

namespace fs = std::filesystem;

std::string replace_all(std::string s, const std::string& what, const std::string& with) {
    // The search resumes behind the inserted text, so replacing "a" with "aa" ends instead of
    // finding its own output. An empty what would match at every position and the loop would never
    // end.
    for (std::size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size()))
        s.replace(pos, what.size(), with);
    return s;
}

std::string escape_attribute(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    // One pass over the source, so the ampersand that begins an entity is not escaped a second
    // time, as chained replacements could do.
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

bool file_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

std::string read_file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The first byte gives the length and the top bits, each further byte adds six bits. For E2 82 AC:
// 2, then 2 * 64 + 2 = 130, then 130 * 64 + 44 = 8364, which is U+20AC. The caller must keep i
// below text.size(), since the first byte is read unchecked.
std::pair<char32_t, std::size_t> decode_utf8_at(std::string_view text, std::size_t i) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    unsigned char c = s[i];
    std::size_t len = 0;
    char32_t cp = 0;
    if (c < 0x80) {
        len = 1;
        cp = c;
    } else if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    }
    // The length is tested before the loop reads on, so a sequence cut off by the end of the text
    // is not followed past it. A stray continuation byte leaves len at 0 and fails here too.
    bool ok = len > 0 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
        if ((s[i + k] & 0xC0) != 0x80) ok = false;
        else cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // A length of 1 lets a caller step over the bad byte and pick up at the next valid sequence.
    if (!ok) return {0xFFFD, 1};
    return {cp, len};
}

std::string without_invisible_characters(std::string text) {
    static const char* const kInvisible[] = {
        "\xEF\xBF\xBC",  // U+FFFC object replacement character
        "\xEF\xB8\x8E",  // U+FE0E variation selector 15
        "\xEF\xB8\x8F",  // U+FE0F variation selector 16
        "\xE2\x80\x8B",  // U+200B zero width space
        "\xE2\x80\x8C",  // U+200C zero width non-joiner
        "\xE2\x81\xA0",  // U+2060 word joiner
        "\xEF\xBB\xBF",  // U+FEFF zero width no-break space
    };
    for (const char* seq : kInvisible) text = replace_all(std::move(text), seq, "");
    return text;
}

// White space as Unicode has it, with the four information separators (U+001C..U+001F) that
// the message texts were first judged to be blank by.
bool has_visible_character(const std::string& text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t n = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < n) {
        UChar32 c = 0;
        // Moves i past the sequence it reads and gives a negative c for an ill-formed one.
        U8_NEXT(s, i, n, c);
        if (c < 0) return true;  // a byte that is not UTF-8 is no white space
        if (u_isUWhiteSpace(c) || (c >= 0x1C && c <= 0x1F)) continue;
        return true;
    }
    return false;
}

pdf_layout::ParagraphStyle message_text_style(const std::string& name, const std::string& color) {
    pdf_layout::ParagraphStyle style;
    style.name = name;
    style.font_name = "Helvetica";
    style.font_size = 10;
    style.leading = 14;
    style.text_color = pdf_layout::hex_color(color);
    style.alignment = pdf_layout::Alignment::Left;
    style.space_before = 0;
    style.space_after = 0;
    return style;
}

std::string source_name_markup(const std::optional<std::string>& filename) {
    if (!filename || filename->empty()) return "";
    // Escaping comes last, so nothing in the name can be read as markup by the paragraph it goes
    // into.
    return pdf_layout::escape(isolate_bidi(*filename));
}

pdf_layout::ParagraphStyle small_line_style(const std::string& name, const std::string& color,
                                            pdf_layout::Alignment alignment) {
    pdf_layout::ParagraphStyle style;
    style.name = name;
    style.font_name = "Helvetica";
    style.font_size = 8;
    style.text_color = pdf_layout::hex_color(color);
    style.alignment = alignment;
    style.space_before = 1;
    style.space_after = 1;
    // These lines are worded by the program (headers, subtitle, attachment lines): names from
    // backups inside them must not turn them right to left.
    style.auto_direction = false;
    return style;
}

namespace {

// Byte offsets in `text` where a character as a reader sees it ends (grapheme cluster
// boundaries), ascending, without 0.
std::vector<std::size_t> grapheme_ends(const std::string& text) {
    std::vector<std::size_t> ends;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    UText ut = UTEXT_INITIALIZER;
    // The UText reads the string in place and counts in UTF-8 bytes, so the boundaries found can
    // be passed to substr as they are.
    utext_openUTF8(&ut, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status) || !it) {
        utext_close(&ut);
        // Without the break iterator: whole code points.
        for (std::size_t i = 0; i < text.size();) {
            i += decode_utf8_at(text, i).second;
            ends.push_back(i);
        }
        return ends;
    }
    it->setText(&ut, status);
    // The last boundary is the end of the text, which makes ends.size() the number of characters.
    for (int32_t b = it->next(); b != icu::BreakIterator::DONE; b = it->next()) ends.push_back(static_cast<std::size_t>(b));
    utext_close(&ut);
    return ends;
}

}  // namespace

std::string cut_with_ellipsis(const std::string& text, const std::function<bool(const std::string&)>& fits) {
    static const std::string kEllipsis = "...";
    if (fits(text)) return text;
    const std::vector<std::size_t> ends = grapheme_ends(text);
    // The number of whole characters kept: fits is monotone in it, so the largest is searched.
    std::size_t lo = 0, hi = ends.size();  // lo always fits (or is 0), hi never does
    // With five characters of which two fit: mid 2 fits, so lo is 2; mid 3 does not, so hi is 3
    // and the search stops with two kept. ends[mid - 1] is the end of the mid-th character.
    while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (fits(text.substr(0, ends[mid - 1]) + kEllipsis)) lo = mid;
        else hi = mid;
    }
    return (lo == 0 ? std::string() : text.substr(0, ends[lo - 1])) + kEllipsis;
}

std::string fit_to_width(const std::string& text, const std::string& face, double size, double width) {
    return cut_with_ellipsis(text, [&](const std::string& s) { return pdf_layout::string_width(s, face, size) <= width; });
}

pdf_layout::ElementPtr spacer(double height) { return std::make_shared<pdf_layout::Spacer>(1, height); }

void draw_rounded_picture(pdf_layout::Canvas& canvas, const pdf_layout::ImageReader& img, double x, double w, double h,
                          double r) {
    canvas.save_state();
    // The path runs anticlockwise from the bottom edge. Each arc is given by the box of its full
    // circle, a start angle and a sweep of 90 degrees: with x 0, w 100 and r 10 the first box
    // spans 80 to 100 across and 0 to 20 up. The radius must not exceed half the shorter side, or
    // the straight edges run backwards.
    pdf_layout::Path p = canvas.begin_path();
    p.move_to(x + r, 0);
    p.line_to(x + w - r, 0);
    p.arc_to(x + w - 2 * r, 0, x + w, 2 * r, -90, 90);
    p.line_to(x + w, h - r);
    p.arc_to(x + w - 2 * r, h - 2 * r, x + w, h, 0, 90);
    p.line_to(x + r, h);
    p.arc_to(x, h - 2 * r, x + 2 * r, h, 90, 90);
    p.line_to(x, r);
    p.arc_to(x, 0, x + 2 * r, 2 * r, 180, 90);
    p.close();
    // The clip has to be set before the image is drawn, and restore_state lifts it again for
    // whatever follows.
    canvas.clip_path(p, /*stroke=*/false, /*fill=*/false);
    canvas.draw_image(img, x, 0, w, h, /*preserve_aspect_ratio=*/true);
    canvas.restore_state();
}

std::optional<ParagraphParts> split_bubble_paragraph(pdf_layout::Paragraph& para, double content_width,
                                                     double avail_height, double padding) {
    std::vector<pdf_layout::ElementPtr> parts = para.split(content_width, avail_height - 2 * padding);
    // Only a clean split into two paragraphs is usable; any other count leaves the caller to
    // handle the paragraph whole.
    if (parts.size() != 2) return std::nullopt;
    auto head = std::dynamic_pointer_cast<pdf_layout::Paragraph>(parts[0]);
    auto tail = std::dynamic_pointer_cast<pdf_layout::Paragraph>(parts[1]);
    if (!head || !tail) return std::nullopt;
    return ParagraphParts{std::move(head), std::move(tail)};
}

}  // namespace dur_id_ave::render_detail
