/*
 * Turns paragraph markup into plain UTF-8 text with byte-offset lists of styled runs, inline
 * images and links. A single-use parser repairs the input first, then scans it left to right,
 * sending plain stretches and decoded entities to the output and handing tags to an open or close
 * step. The current style lives in one state value: an opening tag saves it on a stack before
 * changing it, and the matching closing tag puts it back. Input that breaks the grammar stops the
 * parse with an exception instead of giving a partial result. Helpers escape text for use in
 * markup, clean plain text, and cut a parsed result at a byte offset.
 */
#include "pdf_layout/markup.hpp"

#include <glib.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include "pdf_layout/elements.hpp"
#include "pdf_layout/errors.hpp"
#include "pdf_layout/fonts.hpp"

namespace pdf_layout {

// Quotes pass through unchanged, since they have no special meaning in text between tags.
std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

namespace detail {
namespace {

// Bytes that are not valid UTF-8 become U+FFFD. The replacement is three bytes long, so offsets
// after a repaired byte are larger than in the caller's string; error offsets count in the
// repaired copy.
std::string make_valid_utf8(std::string_view s) {
    if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return std::string(s);
    gchar* v = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
    std::string out(v);
    g_free(v);
    return out;
}

// g_unichar_to_utf8 writes at most six bytes and no terminator, so the returned length decides
// what is appended.
void append_utf8(std::string& out, gunichar c) {
    char buf[8];
    int n = g_unichar_to_utf8(c, buf);
    out.append(buf, static_cast<size_t>(n));
}

// Bytes from 0x80 up don't match, so testing byte by byte leaves multi-byte UTF-8 characters
// whole.
bool is_blanked_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

std::string ascii_lower(std::string s) {
    for (char& c : s) c = g_ascii_tolower(c);
    return s;
}

// The style in force at one point of the text. An unset optional means the paragraph's own value,
// so a default State needs no run.
struct State {
    bool bold = false;
    std::optional<Color> color;
    std::optional<std::string> face;
    std::optional<double> size;
    bool operator==(const State&) const = default;
};

// An element waiting for its closing tag, with the style to return to. link_start stays -1 except
// for <a>, which is how close_tag knows a link has to be recorded.
struct OpenTag {
    std::string name;
    State saved;
    int link_start = -1;
    std::string href;
};

class Parser {
public:
    explicit Parser(std::string_view markup) : src_(make_valid_utf8(markup)) {}

    ParsedMarkup run() {
        while (pos_ < src_.size()) {
            char c = src_[pos_];
            if (c == '<') {
                tag();
            } else if (c == '&') {
                size_t at = pos_;
                std::string v = entity(false);
                // An empty result means no ';' was found close enough to the '&'; entity() reports
                // a wrong name or number itself.
                if (v.empty()) fail("unknown character entity", at);
                text(v);
            } else {
                size_t start = pos_;
                while (pos_ < src_.size() && src_[pos_] != '<' && src_[pos_] != '&') ++pos_;
                // Both stop characters are ASCII, so the cut never falls inside a multi-byte
                // character.
                text(std::string_view(src_).substr(start, pos_ - start));
            }
        }
        if (!stack_.empty()) fail("unclosed tag <" + stack_.back().name + ">", src_.size());
        return std::move(out_);
    }

private:
    [[noreturn]] void fail(const std::string& what, size_t at) const {
        throw MarkupError("paragraph markup error at offset " + std::to_string(at) + ": " + what);
    }

    // Control characters become blanks one for one, so a newline or tab in the markup acts as a
    // space and does not break the line.
    void text(std::string_view t) {
        std::string clean;
        clean.reserve(t.size());
        for (char ch : t) clean += is_blanked_control(static_cast<unsigned char>(ch)) ? ' ' : ch;
        append_run(clean);
    }

    // Runs are added in text order and do not overlap; the binary search in CharReader's
    // constructor relies on that.
    void append_run(const std::string& t) {
        if (t.empty()) return;
        const int start = static_cast<int>(out_.text.size());
        out_.text += t;
        const int end = static_cast<int>(out_.text.size());
        if (state_ == State{}) return;
        // Touching pieces of equal style grow one run. <b>A&amp;B</b> arrives as three pieces but
        // gives the single run 0 to 3.
        if (!out_.runs.empty() && out_.runs.back().end == start && last_state_ == state_) {
            out_.runs.back().end = end;
            return;
        }
        out_.runs.push_back(StyledRun{start, end, state_.bold, state_.color, state_.face, state_.size});
        last_state_ = state_;
    }

    // Reads an entity at pos_ ('&'); returns its text, or "" when it is no known entity.
    // In attribute values an unknown '&' stands for itself (lenient).
    std::string entity(bool lenient) {
        const size_t start = pos_;
        size_t semi = src_.find(';', start);
        // Limits a name to 11 characters, so that a bare '&' is not paired with a ';' far along in
        // the text.
        if (semi == std::string::npos || semi - start > 12) {
            if (lenient) { ++pos_; return "&"; }
            return "";
        }
        std::string name = src_.substr(start + 1, semi - start - 1);
        std::string out;
        static const std::map<std::string, std::string> named = {
            {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\xC2\xA0"}};
        if (auto it = named.find(name); it != named.end()) {
            out = it->second;
        } else if (name.size() > 1 && name[0] == '#') {
            const bool hex = name[1] == 'x' || name[1] == 'X';
            std::string digits = name.substr(hex ? 2 : 1);
            bool ok = !digits.empty();
            // Checked by hand because strtoul would also accept leading blanks and a sign.
            for (char d : digits) ok = ok && (hex ? g_ascii_isxdigit(d) : g_ascii_isdigit(d));
            unsigned long v = ok ? std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10) : 0;
            // Zero, surrogates and values above U+10FFFF are refused: none can be stored as a
            // usable character in the valid UTF-8 text.
            if (!ok || v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
                if (lenient) { ++pos_; return "&"; }
                fail("bad character reference &" + name + ";", start);
            }
            // Needed here as well as in text(), because attribute values don't pass through
            // text(): &#10; in an href becomes a blank.
            if (v < 0x20 || v == 0x7f) v = ' ';
            append_utf8(out, static_cast<gunichar>(v));
        } else {
            if (lenient) { ++pos_; return "&"; }
            fail("unknown entity &" + name + ";", start);
        }
        pos_ = semi + 1;
        return out;
    }

    static bool name_char(char c) { return g_ascii_isalnum(c) || c == '_' || c == '-' || c == ':'; }

    void skip_ws() {
        while (pos_ < src_.size() && g_ascii_isspace(src_[pos_])) ++pos_;
    }

    // Reads one whole tag from '<' to '>' and collects its attributes before acting on it. Tag and
    // attribute names are lowered to ASCII lower case, while values keep theirs. The offset of the
    // '<' is passed on, so errors about the tag's meaning point to its start.
    void tag() {
        const size_t at = pos_;
        ++pos_;  // '<'
        bool closing = false;
        if (pos_ < src_.size() && src_[pos_] == '/') { closing = true; ++pos_; }
        size_t ns = pos_;
        while (pos_ < src_.size() && name_char(src_[pos_])) ++pos_;
        std::string name = ascii_lower(src_.substr(ns, pos_ - ns));
        if (name.empty()) fail("'<' that starts no tag (write &lt;)", at);
        std::vector<std::pair<std::string, std::string>> attrs;
        bool self_closing = false;
        for (;;) {
            skip_ws();
            if (pos_ >= src_.size()) fail("unterminated tag <" + name, at);
            char c = src_[pos_];
            if (c == '>') { ++pos_; break; }
            // A '/' counts only directly before '>'; elsewhere between attributes it is reported
            // as a bad character.
            if (c == '/' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '>') { self_closing = true; pos_ += 2; break; }
            size_t as = pos_;
            while (pos_ < src_.size() && name_char(src_[pos_])) ++pos_;
            if (as == pos_) fail("bad character in tag <" + name + ">", pos_);
            std::string an = ascii_lower(src_.substr(as, pos_ - as));
            skip_ws();
            if (pos_ >= src_.size() || src_[pos_] != '=') fail("attribute " + an + " without a value", as);
            ++pos_;
            skip_ws();
            if (pos_ >= src_.size()) fail("unterminated tag <" + name, at);
            std::string value;
            char q = src_[pos_];
            if (q == '"' || q == '\'') {
                ++pos_;
                while (pos_ < src_.size() && src_[pos_] != q) {
                    // entity() moves pos_ itself. In lenient mode it consumes just the '&' when
                    // nothing matches, so href="p?a=1&b=2" keeps its query string unchanged.
                    if (src_[pos_] == '&') value += entity(true);
                    else value += src_[pos_++];
                }
                if (pos_ >= src_.size()) fail("unterminated attribute value", as);
                ++pos_;
            } else {
                // An unquoted value is taken literally, without decoding entities. It ends at a
                // blank, '>' or "/>", so src=a/b.png/> yields a/b.png.
                while (pos_ < src_.size() && !g_ascii_isspace(src_[pos_]) && src_[pos_] != '>' &&
                       !(src_[pos_] == '/' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '>'))
                    value += src_[pos_++];
            }
            attrs.emplace_back(an, value);
        }
        if (closing) {
            if (self_closing || !attrs.empty()) fail("bad closing tag </" + name + ">", at);
            close_tag(name, at);
        } else {
            open_tag(name, attrs, self_closing, at);
        }
    }

    double number(const std::string& what, const std::string& v, size_t at) const {
        char* end = nullptr;
        errno = 0;
        double d = std::strtod(v.c_str(), &end);
        // The whole string must be a number from 0 to 100000: "12px" fails on its leftover
        // characters, and !(d >= 0) catches NaN as well as negatives.
        if (v.empty() || end == v.c_str() || *end != '\0' || errno != 0 || !(d >= 0) || d > 1e5)
            fail("bad " + what + " value \"" + v + "\"", at);
        return d;
    }

    Color colour(const std::string& v, size_t at) const {
        try {
            // Rethrown as a markup error so that the caller learns where the bad value stands.
            return hex_color(v);
        } catch (const std::invalid_argument&) {
            fail("bad colour \"" + v + "\"", at);
        }
    }

    void open_tag(const std::string& name, const std::vector<std::pair<std::string, std::string>>& attrs,
                  bool self_closing, size_t at) {
        auto unknown = [&](const std::string& a) { fail("unknown attribute " + a + " in <" + name + ">", at); };
        if (name == "br") {
            if (!attrs.empty()) unknown(attrs.front().first);
            // Both layout paths break the line at this character. Nothing goes on the stack, so
            // <br> and <br/> act alike and </br> is an error.
            append_run("\xE2\x80\xA8");  // U+2028 line separator
            return;
        }
        if (name == "img") {
            std::string src;
            std::optional<double> w, h;
            VAlign va = VAlign::Baseline;
            std::string alt;
            for (const auto& [k, v] : attrs) {
                if (k == "src") src = v;
                else if (k == "alt") alt = clean_text(v);
                else if (k == "width") w = number("width", v, at);
                else if (k == "height") h = number("height", v, at);
                else if (k == "valign") {
                    if (v == "middle") va = VAlign::Middle;
                    else if (v == "baseline") va = VAlign::Baseline;
                    else if (v == "top" || v == "text-top") va = VAlign::Top;
                    else if (v == "bottom" || v == "text-bottom") va = VAlign::Bottom;
                    else fail("bad valign \"" + v + "\"", at);
                } else unknown(k);
            }
            if (src.empty()) fail("<img> without src", at);
            InlineImage img;
            img.image = image_from_file_cached(src);
            // A missing dimension falls back to the pixel count, one unit per pixel. The two are
            // independent: giving only a width does not scale the height.
            img.width = w.value_or(img.image->width);
            img.height = h.value_or(img.image->height);
            img.valign = va;
            img.alt = std::move(alt);
            // Taken before the placeholder is appended, so it points at its first byte: after "Hi
            // " the index is 3 and following text starts at 6. The pango path relies on those
            // three bytes.
            img.index = static_cast<int>(out_.text.size());
            out_.images.push_back(img);
            // The placeholder is styled like the text around it (font size matters for valign).
            append_run("\xEF\xBF\xBC");
            return;
        }
        if (self_closing) fail("<" + name + "/> cannot be empty", at);
        // The style is copied before the branches below change it. Attributes a nested tag doesn't
        // set therefore carry on from the enclosing one.
        OpenTag t{name, state_, -1, {}};
        if (name == "b" || name == "strong") {
            if (!attrs.empty()) unknown(attrs.front().first);
            state_.bold = true;
        } else if (name == "font") {
            for (const auto& [k, v] : attrs) {
                if (k == "color" || k == "colour") state_.color = colour(v, at);
                else if (k == "face" || k == "name") {
                    if (!is_known_face(v)) fail("unknown font face \"" + v + "\"", at);
                    state_.face = v;
                } else if (k == "size") {
                    double s = number("size", v, at);
                    // number() allows 0, which suits image dimensions but not a font size.
                    if (s <= 0) fail("bad size value \"" + v + "\"", at);
                    state_.size = s;
                } else unknown(k);
            }
        } else if (name == "a") {
            for (const auto& [k, v] : attrs) {
                if (k == "href") t.href = v;
                else if (k == "color" || k == "colour") state_.color = colour(v, at);
                else unknown(k);
            }
            if (t.href.empty()) fail("<a> without href", at);
            t.link_start = static_cast<int>(out_.text.size());
        } else {
            fail("unknown tag <" + name + ">", at);
        }
        stack_.push_back(std::move(t));
    }

    void close_tag(const std::string& name, size_t at) {
        // <b> and <strong> are treated as one element, so either may close the other.
        std::string n = name == "strong" ? "b" : name;
        if (stack_.empty()) fail("closing tag </" + name + "> without an opening tag", at);
        OpenTag& top = stack_.back();
        std::string open = top.name == "strong" ? "b" : top.name;
        if (open != n) fail("closing tag </" + name + "> does not match <" + top.name + ">", at);
        if (top.link_start >= 0) {
            int end = static_cast<int>(out_.text.size());
            // A link around no text is dropped. Links are stored as they close, so a nested link
            // comes before the one around it.
            if (end > top.link_start) out_.links.push_back(LinkRun{top.link_start, end, top.href});
        }
        // top refers into stack_, so it has to be read before the pop.
        state_ = top.saved;
        stack_.pop_back();
    }

    std::string src_;
    size_t pos_ = 0;
    ParsedMarkup out_;
    State state_;
    State last_state_;
    std::vector<OpenTag> stack_;
};

}  // namespace

ParsedMarkup parse_markup(std::string_view markup) { return Parser(markup).run(); }

// `from` must lie on a character boundary, as line starts do, and not beyond the text, or substr
// throws. Runs and links that straddle the cut are trimmed: with from = 5, a run 2 to 8 becomes 0
// to 3.
ParsedMarkup ParsedMarkup::tail(int from) const {
    ParsedMarkup t;
    t.text = text.substr(static_cast<size_t>(from));
    for (const auto& r : runs) {
        if (r.end <= from) continue;
        StyledRun s = r;
        s.start = std::max(r.start, from) - from;
        s.end = r.end - from;
        t.runs.push_back(s);
    }
    for (const auto& i : images) {
        // An image is kept or dropped whole, judged by the first byte of its placeholder.
        if (i.index < from) continue;
        InlineImage j = i;
        j.index -= from;
        t.images.push_back(j);
    }
    for (const auto& l : links) {
        if (l.end <= from) continue;
        LinkRun k = l;
        k.start = std::max(l.start, from) - from;
        k.end = l.end - from;
        t.links.push_back(k);
    }
    return t;
}

// Blanks the same characters as the parser does but reads no markup, so '<' and '&' stay as they
// are.
std::string clean_text(std::string_view text) {
    std::string s = make_valid_utf8(text);
    for (char& c : s) {
        if (is_blanked_control(static_cast<unsigned char>(c))) c = ' ';
    }
    return s;
}

}  // namespace detail
}  // namespace pdf_layout
