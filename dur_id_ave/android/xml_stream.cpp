/*
 * Streams an XML backup from disk through a byte filter into expat, and expat's element events go
 * on to an ElementSink. Driver::run reads chunks, Filter::process copies them to an output buffer,
 * and Driver::flush hands that buffer to the parser. The filter mends character references and
 * takes each non-empty `data` value of a `part` out of the stream, leaving a number in its place;
 * Driver::on_start exchanges that number for the payload. Before a `data` value is taken, all
 * earlier bytes are flushed, because the sink decides from the elements seen so far whether it
 * wants the bytes.
 */
#include "dur_id_ave/android/xml_stream.hpp"

#include <expat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace dur_id_ave {

XmlParseError::XmlParseError(const std::filesystem::path& file, std::uint64_t line,
                             const std::string& reason)
    : std::runtime_error("Malformed XML in " + file.string() + " at line " + std::to_string(line) +
                         ": " + reason),
      line_(line) {}

XmlParseError::XmlParseError(const std::filesystem::path& file, const std::string& reason)
    : std::runtime_error("Cannot read " + file.string() + ": " + reason) {}

namespace xml_detail {
namespace {

// Maps each byte to its 6-bit value, or to -1 when it is outside the alphabet; '=' is -1 too. The
// decoder relies on the negative sign to test four bytes with one OR.
constexpr std::array<std::int8_t, 256> make_b64_table() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto kB64 = make_b64_table();

// Bytes of an attribute value that need no attention beyond Base64 decoding: printable ASCII
// other than the quotes, '<' and '&', and the tab.
constexpr std::array<bool, 256> make_plain_table() {
    // Entries start out false, so control characters and bytes from 0x7f up end a plain run and
    // are looked at one by one in Filter::process.
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x7f; ++c) t[c] = true;
    t['<'] = t['&'] = t['"'] = t['\''] = false;
    t['\t'] = true;
    return t;
}
constexpr auto kPlain = make_plain_table();

}  // namespace

void Base64Decoder::put(std::uint8_t c, Bytes& out) { put(&c, 1, out); }

// Appends the decoded bytes to `out`. The position in the group, the leftover bits and the pads
// are members, so a value may arrive in pieces cut anywhere and decodes as if it came whole.
void Base64Decoder::put(const std::uint8_t* p, std::size_t n, Bytes& out) {
    if (done_ || n == 0) return;
    std::size_t base = out.size();
    // Upper bound for this call, trimmed at the end. It also covers a group begun by an earlier
    // call: with one character pending and n = 7, two groups finish and give 6 bytes, and (7 / 4 +
    // 1) * 3 is 6.
    out.resize(base + (n / 4 + 1) * 3);
    std::uint8_t* w = out.data() + base;
    std::size_t i = 0;
    while (i < n && !done_) {
        // The fast path reads whole groups, so it may start only on a group boundary; a pending
        // character sends the input through the single steps below until its group is full.
        if (quad_pos_ == 0) {
            // Whole groups of four data characters: the common case, decoded in one step.
            while (i + 4 <= n) {
                int a = kB64[p[i]], b = kB64[p[i + 1]], c = kB64[p[i + 2]], d = kB64[p[i + 3]];
                // The OR is negative as soon as one of the four is -1. The group is then left
                // unread for the single steps, which skip the stray character or handle the pad.
                if ((a | b | c | d) < 0) break;
                // For "TWFu" the values 19, 22, 5 and 46 join to 0x4D616E, which is written as the
                // three bytes of "Man".
                std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                                  (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
                *w++ = static_cast<std::uint8_t>(v >> 16);
                *w++ = static_cast<std::uint8_t>(v >> 8);
                *w++ = static_cast<std::uint8_t>(v);
                i += 4;
                data_chars_ += 4;
                pads_ = 0;
            }
            if (i >= n) break;
        }
        std::uint8_t ch = p[i++];
        // In "TQ==" the first pad gives 2 + 1 = 3 and the group stays open; the second gives 2 + 2
        // = 4 and ends the data. A pad with fewer than two data characters before it is passed
        // over without being counted.
        if (ch == '=') {
            // A pad completes the group once two data characters are in it; what follows the
            // closing pad is not data.
            if (quad_pos_ >= 2 && quad_pos_ + ++pads_ >= 4) done_ = true;
            continue;
        }
        int v = kB64[ch];
        // Line breaks, blanks and other characters outside the alphabet are dropped here without
        // touching the group or the pad count.
        if (v < 0) continue;
        // A data character after a lone pad cancels it: "TQ=Q" goes on as "TQQ". Pads close a
        // group only when no data character stands between them.
        pads_ = 0;
        ++data_chars_;
        auto sv = static_cast<std::uint32_t>(v);
        // Each character adds 6 bits, and a byte is written once 8 are there; left_ keeps the 6, 4
        // or 2 bits still unused. For "TWFu": 19 is kept; 22 gives (19 << 2) | 1 = 77 and leaves
        // 6; 5 gives (6 << 4) | 1 = 97 and leaves 1; 46 gives (1 << 6) | 46 = 110.
        switch (quad_pos_) {
            case 0:
                quad_pos_ = 1;
                left_ = sv;
                break;
            case 1:
                quad_pos_ = 2;
                *w++ = static_cast<std::uint8_t>((left_ << 2) | (sv >> 4));
                left_ = sv & 0x0f;
                break;
            case 2:
                quad_pos_ = 3;
                *w++ = static_cast<std::uint8_t>((left_ << 4) | (sv >> 2));
                left_ = sv & 0x03;
                break;
            default:
                quad_pos_ = 0;
                *w++ = static_cast<std::uint8_t>((left_ << 6) | sv);
                left_ = 0;
                break;
        }
    }
    // Cuts the buffer back to the bytes really written, so the caller sees no filler from the
    // resize above.
    out.resize(static_cast<std::size_t>(w - out.data()));
}

// To be asked after the last put(). An empty string means the data ended on a whole or properly
// padded group; otherwise the text names the fault, and Filter::end_data then records the error
// instead of bytes.
std::string Base64Decoder::finish() const {
    if (done_ || quad_pos_ == 0) return {};
    // A single character holds 6 bits, too few for a byte, so no padding could complete it:
    // "TWFuT" has 5 data characters, one more than 4.
    if (quad_pos_ == 1)
        return "Invalid base64-encoded string: number of data characters (" + std::to_string(data_chars_) +
               ") cannot be 1 more than a multiple of 4";
    // Two or three data characters are in the last group but its pads are missing or too few, as
    // in "TQ" or "TQ=".
    return "Incorrect padding";
}

namespace {

// A fault the filter finds itself, inside a `data` value that expat does not get to see. It
// carries the file offset, and Driver::run turns that into a line number.
struct FilterError {
    std::uint64_t offset;
    std::string message;
};

// NeedMore means that the buffer ended inside what may still become a reference. Malformed also
// covers named references such as "&amp;", which are no fault in themselves; the callers sort them
// out.
enum class RefScan { Ok, NeedMore, Malformed };

struct CharRef {
    RefScan status = RefScan::Malformed;
    std::uint32_t cp = 0;
    std::size_t end = 0;  // index after ';'
};

// Reads "&#123;" or "&#x7B;" at buf[i].
CharRef scan_charref(const char* buf, std::size_t i, std::size_t n) {
    // Starts as Malformed, so each early `return r` reports a text that is no numeric reference.
    CharRef r;
    std::size_t j = i;
    if (j >= n) return {RefScan::NeedMore, 0, 0};
    if (buf[j] != '&') return r;
    if (++j >= n) return {RefScan::NeedMore, 0, 0};
    if (buf[j] != '#') return r;
    if (++j >= n) return {RefScan::NeedMore, 0, 0};
    bool hex = false;
    if (buf[j] == 'x') {
        hex = true;
        if (++j >= n) return {RefScan::NeedMore, 0, 0};
    }
    std::uint32_t cp = 0;
    int digits = 0;
    for (;; ++j) {
        if (j >= n) return {RefScan::NeedMore, 0, 0};
        char c = buf[j];
        if (c == ';') break;
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return r;
        // Any run of digits is a well-formed reference, however large its number; beyond a
        // sane length it is left to the parser, so that the filter never waits for ever.
        if (++digits > 32) return r;
        // Capping at 0x110000, one past the last code point, keeps the 32-bit product from
        // overflowing on long numbers. A capped value stays capped with further digits and is then
        // no XML character: "&#99999999;" ends up as 0x110000.
        cp = std::min<std::uint32_t>(cp * (hex ? 16u : 10u) + static_cast<std::uint32_t>(d), 0x110000u);
    }
    // "&#;" and "&#x;" have no digits and so are not references.
    if (digits == 0) return r;
    return {RefScan::Ok, cp, j + 1};
}

bool is_high_surrogate(std::uint32_t cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
// The characters XML 1.0 allows.
bool is_xml_char(std::uint32_t cp) {
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
           (cp >= 0x10000 && cp <= 0x10FFFF);
}
bool is_low_surrogate(std::uint32_t cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

// Length of the UTF-8 sequence at p (0 when it is not one an XML parser accepts), or -1 when
// more bytes are needed.
int utf8_sequence(const unsigned char* p, std::size_t avail) {
    // `lo` and `hi` bound the second byte, where the special cases show: 0xE0 and 0xF0 exclude
    // overlong forms, 0xED excludes the surrogates, and 0xF4 excludes what lies beyond U+10FFFF.
    // Lead bytes 0xC0 and 0xC1 could only begin overlong forms and give 0.
    unsigned char c = p[0];
    int len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) len = 3;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    else return 0;
    // The length is tested before the second byte is read, so a sequence cut by the end of the
    // buffer is put off, not rejected. At the end of the file the caller takes -1 for a fault.
    if (avail < static_cast<std::size_t>(len)) return -1;
    if (p[1] < lo || p[1] > hi) return 0;
    for (int k = 2; k < len; ++k)
        if (p[k] < 0x80 || p[k] > 0xBF) return 0;
    if (len == 3 && c == 0xEF && p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF)) return 0;  // U+FFFE/F
    return len;
}

class Driver;

// The byte pre-filter. process() works through a buffer and returns how much of it was used;
// the rest (a few bytes of an unfinished reference or markup) comes again with the next read.
class Filter {
public:
    // Only the references are stored. Driver builds this member while it is itself still under
    // construction, so nothing may be called through driver_ here.
    Filter(Driver& driver, ElementSink& sink, std::shared_ptr<SpoolFile>& spool)
        : driver_(driver), sink_(sink), spool_(spool) {}

    // `base` is the file offset of buf[0]. With `final` set no more input will come, so an
    // unfinished construct is passed on to the parser or thrown as a FilterError instead of being
    // held back.
    std::size_t process(const char* buf, std::size_t n, bool final, std::uint64_t base);
    // Filtered bytes waiting for the parser. Driver::flush takes and clears them, and begin_data
    // causes such a flush in the middle of a tag.
    std::string& out() { return out_; }
    std::uint64_t invalid_references() const { return invalid_refs_; }
    std::uint64_t first_invalid_reference_offset() const { return first_invalid_offset_; }

private:
    // The state outlives a call of process(), so a tag, name or value may be split between two
    // reads. In DataValue the bytes are withheld from the parser; in the other states they are
    // copied, apart from mended references.
    enum class St { Text, TagName, InTag, AttrName, AfterAttrName, AfterEq, AttrValue, DataValue,
                    EndTag, Comment, CData, PI, Doctype };

    // Handles '&' at buf[i] in text or in an ordinary attribute value. Returns the index after
    // it, or npos when more input is needed.
    std::size_t reference(const char* buf, std::size_t i, std::size_t n, bool final);
    // Returns the index reached. st_ becomes Text only when the terminator was found; an unchanged
    // st_ tells the caller to wait for more input.
    std::size_t terminated(const char* buf, std::size_t i, std::size_t n, bool final, std::string_view term);
    // A reference to a character XML does not allow, at file offset `offset`: it stands for
    // U+FFFD, like a lone surrogate half, and is counted.
    void invalid_reference(std::uint64_t offset) {
        if (invalid_refs_++ == 0) first_invalid_offset_ = offset;
    }
    void begin_data();
    void end_data();
    void spill();
    // Decoded bytes move to the spool in runs of about a megabyte, so a large attachment does not
    // gather in memory.
    void put_decoded(const char* p, std::size_t len) {
        decoder_.put(reinterpret_cast<const std::uint8_t*>(p), len, dbuf_);
        if (dbuf_.size() >= (1u << 20)) spill();
    }

    Driver& driver_;
    ElementSink& sink_;
    std::shared_ptr<SpoolFile>& spool_;
    std::string out_;
    St st_ = St::Text;
    // Only the start of a long name is kept, under 32 characters; that is enough for the
    // comparison with "part". attr_name_ is cut in the same way.
    std::string tag_name_;
    std::string attr_name_;
    bool tag_is_part_ = false;
    char quote_ = '"';
    bool value_is_ct_ = false;
    // True when the current tag has already shown a `ct` value that can be used as it stands:
    // without references and shorter than 256 characters. It is reset with each tag, and a `ct`
    // that follows `data` comes too late to count.
    bool ct_known_ = false;
    bool ct_has_ref_ = false;
    std::string ct_value_;
    // Doctype: nesting of the internal subset and the quote or comment we are in.
    int dt_depth_ = 0;
    char dt_quote_ = 0;
    bool dt_comment_ = false;
    int dt_dashes_ = 0;  // '-' seen in a row inside a comment of the subset
    // The data value being taken out of the stream.
    bool decoding_ = false;
    Base64Decoder decoder_;
    Bytes dbuf_;
    // Spool offset of the value's first byte, unset until something was spilled. With spooled_ it
    // describes the value as one stretch, so nothing else may append to the spool while a value is
    // being read.
    std::optional<std::uint64_t> spool_start_;
    std::uint64_t spooled_ = 0;
    // Characters seen in the value, whether Base64 or not. Zero means an empty attribute, which
    // gets no payload.
    std::uint64_t value_chars_ = 0;
    // Line breaks met inside the value, which are put back after the payload number.
    std::string value_breaks_;
    std::uint64_t base_ = 0;  // file offset of the buffer being processed
    std::uint64_t invalid_refs_ = 0;
    std::uint64_t first_invalid_offset_ = 0;
};

// Owns the expat parser and the payloads on their way from the filter to on_start. The sink, the
// file path and the spool pointer are held by reference, here or in the filter, and must outlive
// the object.
class Driver {
public:
    Driver(const std::filesystem::path& file, ElementSink& sink, std::shared_ptr<SpoolFile>& spool, bool digest_read)
        : file_(file), sink_(sink), filter_(*this, sink, spool),
          digests_(digest_read ? std::make_unique<StreamingDigests>() : nullptr) {
        parser_ = XML_ParserCreate(nullptr);
        if (!parser_) throw std::bad_alloc();
        // The handlers are static functions, as expat's C interface needs; they get this object
        // back through the user data pointer.
        XML_SetUserData(parser_, this);
        // No handler for character data is set, so text between tags is checked by the parser but
        // does not reach the sink.
        XML_SetElementHandler(parser_, &Driver::on_start, &Driver::on_end);
    }
    ~Driver() { XML_ParserFree(parser_); }
    // The parser's user data and the filter's reference both point at this very object, so a copy
    // would leave them aimed at the wrong one.
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    StreamNotes run();
    // Hands the filtered bytes gathered so far to expat.
    void flush(bool final);
    // Keeps the payload until on_start asks for it. The returned number is written into the stream
    // as the value of `data`.
    std::uint64_t register_payload(std::shared_ptr<XmlPartData> payload) {
        std::uint64_t id = next_id_++;
        payloads_.emplace(id, std::move(payload));
        return id;
    }

private:
    static void on_start(void* ud, const XML_Char* name, const XML_Char** atts);
    static void on_end(void* ud, const XML_Char* name);
    [[noreturn]] void fail_at_offset(const FilterError& e);

    const std::filesystem::path& file_;
    ElementSink& sink_;
    Filter filter_;
    std::unique_ptr<StreamingDigests> digests_;  // the bytes read, when asked for
    XML_Parser parser_ = nullptr;
    // False for a UTF-16 document, whose `data` values then reach the sink as plain attribute text
    // without a payload.
    bool filtering_ = true;
    // The first exception a sink threw inside a handler. It must not pass through expat's C code,
    // so it is kept here and thrown again once XML_Parse has returned.
    std::exception_ptr handler_error_;
    std::unordered_map<std::uint64_t, std::shared_ptr<const XmlPartData>> payloads_;
    std::uint64_t next_id_ = 1;
};

// Writes the reference, mended where needed, to out_. Surrogate pairs are joined and characters
// XML does not allow are replaced before expat sees them, since it would reject the whole document
// over one.
std::size_t Filter::reference(const char* buf, std::size_t i, std::size_t n, bool final) {
    constexpr std::size_t npos = std::string::npos;
    CharRef r = scan_charref(buf, i, n);
    if (r.status == RefScan::NeedMore && !final) return npos;
    if (r.status != RefScan::Ok) {
        out_.push_back('&');  // a named reference or a fault: the parser judges it
        return i + 1;
    }
    if (is_high_surrogate(r.cp)) {
        CharRef low = scan_charref(buf, r.end, n);
        // A high half at the end of the buffer cannot be judged yet, as its low half may come with
        // the next read. Nothing has been written so far, so the caller can offer the same bytes
        // again.
        if (low.status == RefScan::NeedMore && !final && (r.end >= n || buf[r.end] == '&')) return npos;
        if (low.status == RefScan::Ok && is_low_surrogate(low.cp)) {
            // "&#55357;&#56832;" is 0xD83D and 0xDE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
            // written as "&#128512;".
            std::uint32_t cp = 0x10000 + ((r.cp - 0xD800) << 10) + (low.cp - 0xDC00);
            out_ += "&#" + std::to_string(cp) + ";";
            return low.end;
        }
        // A high half without its partner. Only this reference is consumed; whatever follows is
        // read afresh.
        out_ += "&#65533;";
        return r.end;
    }
    if (is_low_surrogate(r.cp)) {
        out_ += "&#65533;";
        return r.end;
    }
    if (!is_xml_char(r.cp)) {
        invalid_reference(base_ + i);
        out_ += "&#65533;";
        return r.end;
    }
    // A valid reference is copied as written and not expanded, so "&#60;" cannot turn into markup.
    out_.append(buf + i, r.end - i);
    return r.end;
}

// Copies through to the terminator of a comment, CDATA section or processing instruction.
std::size_t Filter::terminated(const char* buf, std::size_t i, std::size_t n, bool final, std::string_view term) {
    std::string_view rest(buf + i, n - i);
    auto pos = rest.find(term);
    if (pos != std::string_view::npos) {
        out_.append(buf + i, pos + term.size());
        st_ = St::Text;
        return i + pos + term.size();
    }
    // Keep a possible start of the terminator for the next read.
    std::size_t keep = final ? 0 : std::min(rest.size(), term.size() - 1);
    // For "-->" the last two characters stay back, so a "--" at the end of one read still meets
    // its ">" in the next.
    out_.append(buf + i, rest.size() - keep);
    return n - keep;
}

// Appends the gathered bytes to the spool and empties the buffer. The spool is created only when
// there is something to store, and through the reference the caller's own pointer is filled.
void Filter::spill() {
    if (dbuf_.empty()) return;
    if (!spool_) spool_ = SpoolFile::create();
    std::uint64_t off = spool_->append(dbuf_.data(), dbuf_.size());
    if (!spool_start_) spool_start_ = off;
    spooled_ += dbuf_.size();
    dbuf_.clear();
}

void Filter::begin_data() {
    driver_.flush(false);  // every earlier tag must be handled before the sink decides
    std::optional<std::string> ct;
    if (ct_known_) ct = ct_value_;
    // `ct` is absent when the tag has not given a usable type before `data`; the sink must then
    // decide without it.
    decoding_ = sink_.data_action(ct) == DataAction::Decode;
    decoder_ = Base64Decoder();
    dbuf_.clear();
    spool_start_.reset();
    spooled_ = 0;
    value_chars_ = 0;
    value_breaks_.clear();
    st_ = St::DataValue;
}

// Runs at the closing quote and turns the value into a payload: skipped, faulty, stored in the
// spool, or empty. The parser then sees data="1" where the file had data="TWFu", the opening quote
// having been copied already.
void Filter::end_data() {
    if (value_chars_ > 0) {
        auto payload = std::make_shared<XmlPartData>();
        if (!decoding_) {
            payload->skipped = true;
        } else {
            std::string err = decoder_.finish();
            if (!err.empty()) {
                payload->error = err;
            } else if (spool_start_ || !dbuf_.empty()) {
                // Spilling the rest first also sets spool_start_ for a value too small to have
                // been spilled earlier, so the dereference below has a value.
                spill();
                payload->bytes = Blob(spool_, *spool_start_, spooled_);
            } else {
                // The value had characters but no data among them, such as blanks only. That
                // counts as valid and empty and needs no spool file.
                payload->bytes = Blob(Bytes{});
            }
        }
        dbuf_.clear();
        out_ += std::to_string(driver_.register_payload(std::move(payload)));
        out_ += value_breaks_;  // keeps expat's line numbers those of the file
    }
    out_.push_back(quote_);
    st_ = St::InTag;
}

std::size_t Filter::process(const char* buf, std::size_t n, bool final, std::uint64_t base) {
    constexpr std::size_t npos = std::string::npos;
    std::size_t i = 0;
    base_ = base;
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (i < n) {
        switch (st_) {
            case St::Text: {
                const char* lt = static_cast<const char*>(std::memchr(buf + i, '<', n - i));
                std::size_t end = lt ? static_cast<std::size_t>(lt - buf) : n;
                const char* amp = static_cast<const char*>(std::memchr(buf + i, '&', end - i));
                if (amp) {
                    auto a = static_cast<std::size_t>(amp - buf);
                    out_.append(buf + i, a - i);
                    std::size_t next = reference(buf, a, n, final);
                    if (next == npos) return a;
                    i = next;
                    break;
                }
                out_.append(buf + i, end - i);
                i = end;
                if (!lt) break;
                // Nine characters are needed to recognize "<![CDATA[". With fewer, the '<' stays
                // unread and comes again with the next buffer; at the end of the file the prefixes
                // are judged as they are.
                if (n - i < 9 && !final) return i;
                std::string_view rest(buf + i, n - i);
                if (rest.starts_with("<!--")) {
                    out_.append("<!--");
                    i += 4;
                    st_ = St::Comment;
                } else if (rest.starts_with("<![CDATA[")) {
                    out_.append("<![CDATA[");
                    i += 9;
                    st_ = St::CData;
                } else if (rest.starts_with("<!")) {
                    out_.append("<!");
                    i += 2;
                    st_ = St::Doctype;
                    dt_depth_ = 0;
                    dt_quote_ = 0;
                    dt_comment_ = false;
                } else if (rest.starts_with("<?")) {
                    out_.append("<?");
                    i += 2;
                    st_ = St::PI;
                } else if (rest.starts_with("</")) {
                    out_.append("</");
                    i += 2;
                    st_ = St::EndTag;
                } else {
                    out_.push_back('<');
                    ++i;
                    st_ = St::TagName;
                    tag_name_.clear();
                }
                break;
            }
            case St::TagName: {
                std::size_t j = i;
                while (j < n && !is_space(buf[j]) && buf[j] != '/' && buf[j] != '>') ++j;
                if (tag_name_.size() < 16) tag_name_.append(buf + i, std::min<std::size_t>(j - i, 16));
                out_.append(buf + i, j - i);
                i = j;
                // The name is complete only once the character after it is in the buffer;
                // otherwise the state stays and the next read adds to the name.
                if (j < n) {
                    st_ = St::InTag;
                    tag_is_part_ = tag_name_ == "part";
                    ct_known_ = false;
                }
                break;
            }
            case St::InTag: {
                char c = buf[i];
                if (is_space(c) || c == '/') {
                    out_.push_back(c);
                    ++i;
                } else if (c == '>') {
                    out_.push_back(c);
                    ++i;
                    st_ = St::Text;
                } else {
                    // Nothing is consumed here: the same character is read again as the first of
                    // the name.
                    st_ = St::AttrName;
                    attr_name_.clear();
                }
                break;
            }
            case St::AttrName: {
                std::size_t j = i;
                while (j < n && !is_space(buf[j]) && buf[j] != '=' && buf[j] != '>' && buf[j] != '/') ++j;
                if (attr_name_.size() < 16) attr_name_.append(buf + i, std::min<std::size_t>(j - i, 16));
                out_.append(buf + i, j - i);
                i = j;
                if (j < n) st_ = St::AfterAttrName;
                break;
            }
            case St::AfterAttrName: {
                char c = buf[i];
                if (is_space(c)) {
                    out_.push_back(c);
                    ++i;
                } else if (c == '=') {
                    out_.push_back(c);
                    ++i;
                    st_ = St::AfterEq;
                } else {
                    st_ = St::InTag;  // not well-formed; the parser reports it
                }
                break;
            }
            case St::AfterEq: {
                char c = buf[i];
                if (is_space(c)) {
                    out_.push_back(c);
                    ++i;
                } else if (c == '"' || c == '\'') {
                    out_.push_back(c);
                    ++i;
                    quote_ = c;
                    // Only `data` of a `part` is diverted; an attribute of that name on another
                    // element is copied like the rest.
                    if (tag_is_part_ && attr_name_ == "data") {
                        begin_data();
                    } else {
                        st_ = St::AttrValue;
                        value_is_ct_ = tag_is_part_ && attr_name_ == "ct";
                        if (value_is_ct_) {
                            ct_value_.clear();
                            ct_has_ref_ = false;
                        }
                    }
                } else {
                    // A value without quotes is not well-formed. The text is copied on unchanged
                    // so that expat meets the fault and reports it.
                    st_ = St::InTag;
                }
                break;
            }
            case St::AttrValue: {
                const char* q = static_cast<const char*>(std::memchr(buf + i, quote_, n - i));
                std::size_t end = q ? static_cast<std::size_t>(q - buf) : n;
                const char* amp = static_cast<const char*>(std::memchr(buf + i, '&', end - i));
                std::size_t stop = amp ? static_cast<std::size_t>(amp - buf) : end;
                out_.append(buf + i, stop - i);
                if (value_is_ct_ && ct_value_.size() < 256) ct_value_.append(buf + i, stop - i);
                i = stop;
                if (amp) {
                    // ct_value_ gathers only the literal stretches, so with a reference in it the
                    // text would be incomplete; the type then counts as unknown.
                    if (value_is_ct_) ct_has_ref_ = true;
                    std::size_t next = reference(buf, i, n, final);
                    if (next == npos) return i;
                    i = next;
                    break;
                }
                if (q) {
                    out_.push_back(quote_);
                    ++i;
                    st_ = St::InTag;
                    if (value_is_ct_) ct_known_ = !ct_has_ref_ && ct_value_.size() < 256;
                }
                break;
            }
            case St::DataValue: {
                while (i < n) {
                    std::size_t j = i;
                    while (j < n && kPlain[static_cast<unsigned char>(buf[j])]) ++j;
                    if (j > i) {
                        // Plain runs go to the decoder in one piece; the blanks and punctuation
                        // among them are dropped there.
                        if (decoding_) put_decoded(buf + i, j - i);
                        value_chars_ += j - i;
                        i = j;
                        continue;
                    }
                    auto c = static_cast<unsigned char>(buf[i]);
                    if (c == static_cast<unsigned char>(quote_)) {
                        ++i;
                        end_data();
                        break;
                    }
                    // The other kind of quote is an ordinary character inside this value. It is
                    // outside the alphabet, so it is counted and not decoded.
                    if (c == '"' || c == '\'') {
                        ++value_chars_;
                        ++i;
                    } else if (c == '\n' || c == '\r') {
                        value_breaks_.push_back(static_cast<char>(c));
                        ++value_chars_;
                        ++i;
                    } else if (c == '<') {
                        // The parser gets only a number for this value, so faults inside it have
                        // to be raised here or they would go unnoticed.
                        throw FilterError{base + i, "not well-formed (invalid token)"};
                    } else if (c == '&') {
                        CharRef r = scan_charref(buf, i, n);
                        if (r.status == RefScan::NeedMore && !final) return i;
                        if (r.status == RefScan::Ok) {
                            // U+FFFD in place of a character XML does not allow, as in text:
                            // outside the Base64 alphabet, so the decoder passes over it.
                            // Surrogate halves pass unremarked, as they are mended in text.
                            const bool surrogate = is_high_surrogate(r.cp) || is_low_surrogate(r.cp);
                            if (!surrogate && !is_xml_char(r.cp)) {
                                invalid_reference(base + i);
                            } else if (decoding_ && r.cp < 0x80) {
                                // A reference may spell a Base64 character: "&#61;" is the pad '='
                                // and reaches the decoder as if written out, while "&#10;" is a
                                // line break that the decoder skips.
                                char ch = static_cast<char>(r.cp);
                                put_decoded(&ch, 1);
                            }
                            ++value_chars_;
                            i = r.end;
                        } else {
                            // Named references: only the five predefined ones exist here.
                            std::string_view rest(buf + i, n - i);
                            std::size_t semi = rest.find(';');
                            // The longest predefined reference, "&quot;", has six characters, so
                            // eight without a ';' are enough to know that none of them is coming.
                            if (semi == std::string_view::npos && rest.size() < 8 && !final) return i;
                            std::string_view name = semi == std::string_view::npos ? rest : rest.substr(1, semi - 1);
                            if (name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos") {
                                // None of these five characters belongs to the Base64 alphabet, so
                                // they are counted and the decoder is not called.
                                ++value_chars_;
                                i += semi + 1;
                            } else if (semi != std::string_view::npos && semi > 1 && name[0] != '#') {
                                throw FilterError{base + i, "undefined entity"};
                            } else {
                                throw FilterError{base + i, "not well-formed (invalid token)"};
                            }
                        }
                    } else if (c < 0x80) {
                        throw FilterError{base + i, "not well-formed (invalid token)"};
                    } else {
                        // A character beyond ASCII is legal in the attribute but is no Base64, so
                        // it is checked, counted as one character and passed over.
                        int len = utf8_sequence(reinterpret_cast<const unsigned char*>(buf + i), n - i);
                        if (len < 0 && !final) return i;
                        if (len <= 0) throw FilterError{base + i, "not well-formed (invalid token)"};
                        ++value_chars_;
                        i += static_cast<std::size_t>(len);
                    }
                }
                break;
            }
            case St::EndTag: {
                const char* gt = static_cast<const char*>(std::memchr(buf + i, '>', n - i));
                std::size_t end = gt ? static_cast<std::size_t>(gt - buf) + 1 : n;
                out_.append(buf + i, end - i);
                i = end;
                if (gt) st_ = St::Text;
                break;
            }
            case St::Comment:
                i = terminated(buf, i, n, final, "-->");
                // The characters held back are still in the buffer, so without this return the
                // loop would meet them again and again without advancing.
                if (st_ == St::Comment && !final) return i;
                break;
            case St::CData:
                i = terminated(buf, i, n, final, "]]>");
                if (st_ == St::CData && !final) return i;
                break;
            case St::PI:
                i = terminated(buf, i, n, final, "?>");
                if (st_ == St::PI && !final) return i;
                break;
            case St::Doctype: {
                // Rare and short: byte by byte, minding quotes, the internal subset and comments.
                char c = buf[i];
                // Inside a comment quotes and brackets mean nothing; only '>' after at least two
                // dashes in a row ends it.
                if (dt_comment_) {
                    if (c == '>' && dt_dashes_ >= 2) dt_comment_ = false;
                    dt_dashes_ = c == '-' ? dt_dashes_ + 1 : 0;
                } else if (dt_quote_) {
                    if (c == dt_quote_) dt_quote_ = 0;
                } else if (c == '"' || c == '\'') {
                    dt_quote_ = c;
                } else if (c == '[') {
                    ++dt_depth_;
                } else if (c == ']') {
                    if (dt_depth_ > 0) --dt_depth_;
                } else if (c == '<' && dt_depth_ > 0) {
                    // Four characters are needed to tell "<!--" from a declaration such as
                    // "<!ENTITY". The '<' has not been copied yet, so returning here loses
                    // nothing.
                    if (n - i < 4 && !final) return i;
                    if (std::string_view(buf + i, n - i).starts_with("<!--")) {
                        out_.append("<!--");
                        i += 4;
                        dt_comment_ = true;
                        dt_dashes_ = 0;
                        break;
                    }
                } else if (c == '>' && dt_depth_ == 0) {
                    // A '>' within the brackets closes a declaration of the subset; only one
                    // outside them and outside quotes ends the doctype.
                    st_ = St::Text;
                }
                out_.push_back(c);
                ++i;
                break;
            }
        }
    }
    return i;
}

void Driver::flush(bool final) {
    std::string& out = filter_.out();
    // The last call goes through even without bytes: it tells expat that the document is over,
    // which is how an element left open is found.
    if (out.empty() && !final) return;
    XML_Status status = XML_Parse(parser_, out.data(), static_cast<int>(out.size()), final ? 1 : 0);
    out.clear();
    if (status != XML_STATUS_OK) {
        // A failed handler stops the parser, which then reports an aborted parse. The sink's own
        // exception is the real cause and so comes first.
        if (handler_error_) std::rethrow_exception(handler_error_);
        throw XmlParseError(file_, XML_GetCurrentLineNumber(parser_), XML_ErrorString(XML_GetErrorCode(parser_)));
    }
}

// The line of the file at a byte offset. Lines are counted only where one is reported (a fault,
// the first mended reference), so only then is the file read again.
std::uint64_t line_at_offset(const std::filesystem::path& file, std::uint64_t offset) {
    std::uint64_t line = 1;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        std::vector<char> buf(1 << 20);
        std::uint64_t pos = 0;
        while (pos < offset) {
            ssize_t got = ::read(fd, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), offset - pos)));
            if (got <= 0) break;
            for (ssize_t k = 0; k < got; ++k)
                if (buf[static_cast<std::size_t>(k)] == '\n') ++line;
            pos += static_cast<std::uint64_t>(got);
        }
        ::close(fd);
    }
    return line;
}

void Driver::fail_at_offset(const FilterError& e) { throw XmlParseError(file_, line_at_offset(file_, e.offset), e.message); }

// Each round reads a chunk behind the bytes left from the last one, filters, flushes and moves the
// new remainder to the front. The loop ends after the round whose read returned nothing, so the
// remainder is also processed once with `final` set.
StreamNotes Driver::run() {
    int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw XmlParseError(file_, std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    constexpr std::size_t kChunk = 1 << 20;
    std::vector<char> buf(kChunk + 4096);
    std::size_t have = 0;
    std::uint64_t base = 0;
    bool first = true;
    for (;;) {
        // Grows the buffer only when the remainder exceeds the spare 4096 bytes, so that a full
        // chunk still fits behind it.
        if (buf.size() - have < kChunk) buf.resize(have + kChunk);
        ssize_t got;
        do {
            got = ::read(fd, buf.data() + have, kChunk);
        } while (got < 0 && errno == EINTR);
        if (got < 0) throw XmlParseError(file_, std::strerror(errno));
        // Only the newly read bytes are added. The remainder was counted when it first came in,
        // and the digest covers the file as stored, not the filtered text.
        if (digests_) digests_->update(buf.data() + have, static_cast<std::size_t>(got));
        bool final = got == 0;
        have += static_cast<std::size_t>(got);
        if (first && have >= 2) {
            first = false;
            // UTF-16 documents go to expat untouched: the filter reads ASCII-compatible bytes.
            auto b0 = static_cast<unsigned char>(buf[0]), b1 = static_cast<unsigned char>(buf[1]);
            if ((b0 == 0xFE && b1 == 0xFF) || (b0 == 0xFF && b1 == 0xFE) || (b0 == 0 && b1 == '<') ||
                (b0 == '<' && b1 == 0))
                filtering_ = false;
        }
        std::size_t used;
        if (filtering_) {
            try {
                used = filter_.process(buf.data(), have, final, base);
            } catch (const FilterError& e) {
                // The output still holds the good bytes before the fault. Parsing them lets expat
                // throw for an earlier error, and then the line below is not reached.
                flush(false);  // a fault the parser sees earlier wins
                fail_at_offset(e);
            }
        } else {
            filter_.out().append(buf.data(), have);
            used = have;
        }
        flush(final);
        // The unread bytes go to the front, and `base` grows by the bytes used, so base + i
        // remains the file offset of buf[i].
        std::memmove(buf.data(), buf.data() + used, have - used);
        have -= used;
        base += used;
        if (final) break;
    }
    // Makes sure that a sink's exception is not lost, whatever status the last parse returned.
    if (handler_error_) std::rethrow_exception(handler_error_);
    StreamNotes notes;
    notes.invalid_character_references = filter_.invalid_references();
    if (notes.invalid_character_references > 0)
        notes.first_invalid_reference_line = line_at_offset(file_, filter_.first_invalid_reference_offset());
    if (digests_) notes.read = digests_->finish();
    return notes;
}

void Driver::on_start(void* ud, const XML_Char* name, const XML_Char** atts) {
    auto* d = static_cast<Driver*>(ud);
    try {
        std::shared_ptr<const XmlPartData> payload;
        // Numbers were put into the stream only while filtering; without it the value is the
        // file's own text and must not be looked up.
        if (d->filtering_ && std::strcmp(name, "part") == 0) {
            for (int k = 0; atts[k]; k += 2) {
                if (std::strcmp(atts[k], "data") == 0 && atts[k + 1][0] != '\0') {
                    // The number may be followed by the line breaks put back in end_data, which
                    // reach this point as blanks; the conversion stops at the first of them.
                    std::uint64_t id = std::strtoull(atts[k + 1], nullptr, 10);
                    auto it = d->payloads_.find(id);
                    if (it != d->payloads_.end()) {
                        payload = std::move(it->second);
                        // A payload is handed over once. Erasing the entry leaves its lifetime to
                        // the sink, so the map does not grow with the number of parts.
                        d->payloads_.erase(it);
                    }
                }
            }
        }
        // Set before the call, so that the sink can read the tag's line while it handles the
        // element.
        d->sink_.element_line = XML_GetCurrentLineNumber(d->parser_);
        d->sink_.start_element(name, atts, std::move(payload));
    } catch (...) {
        // Only the first failure is kept, as expat may still call a handler after being stopped,
        // for instance the end of an empty element.
        if (!d->handler_error_) d->handler_error_ = std::current_exception();
        XML_StopParser(d->parser_, XML_FALSE);
    }
}

void Driver::on_end(void* ud, const XML_Char* name) {
    auto* d = static_cast<Driver*>(ud);
    try {
        d->sink_.end_element(name);
    } catch (...) {
        if (!d->handler_error_) d->handler_error_ = std::current_exception();
        XML_StopParser(d->parser_, XML_FALSE);
    }
}

}  // namespace

// Runs one backup through a Driver of its own. A spool passed in is appended to; an empty pointer
// is filled only when decoded bytes have to be stored, so it may still be empty on return. Parse
// faults and the sink's own exceptions leave through here.
StreamNotes stream_backup(const std::filesystem::path& file, ElementSink& sink, std::shared_ptr<SpoolFile>& spool,
                          bool digest_read) {
    Driver driver(file, sink, spool, digest_read);
    return driver.run();
}

}  // namespace xml_detail
}  // namespace dur_id_ave
