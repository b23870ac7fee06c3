// Streaming of Android backups: a byte pre-filter in front of expat. The pre-filter
//  - joins character references to UTF-16 surrogate halves ("&#55357;&#56832;") into the one
//    character they stand for, and turns a lone half into U+FFFD, since expat rejects them;
//  - turns a reference to any other character XML does not allow ("&#1;", "&#xFFFE;",
//    "&#1114112;") into U+FFFD as well, and counts those: real exports contain them, and one
//    of them must not cost the whole backup;
//  - takes the value of every `data` attribute of a `part` element out of the stream and hands
//    it, as it arrives, to a Base64 decoder that writes into a spool file (or skips it), so that
//    expat never buffers attachment bytes. Expat sees a short token in its place.
// Line breaks are kept, so the lines that expat reports are the lines of the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dur_id_ave/android/xml_parser.hpp"
#include "dur_id_ave/core/file_hash.hpp"
#include "dur_id_ave/core/records.hpp"

namespace dur_id_ave::xml_detail {

enum class DataAction { Skip, Decode };

// Receives the elements of a backup as they stream past.
class ElementSink {
public:
    virtual ~ElementSink() = default;
    // `atts` is expat's null-terminated name/value list. For a `part` whose data was taken out
    // of the stream, `payload` holds what became of it and the `data` value is a token.
    virtual void start_element(const char* name, const char** atts,
                               std::shared_ptr<const XmlPartData> payload) = 0;
    virtual void end_element(const char* name) = 0;
    // A part's data value begins. `ct` is the part's content type when it came earlier in the
    // tag (nullopt when it was not seen yet). Every tag before this one has been handled.
    virtual DataAction data_action(const std::optional<std::string>& ct) = 0;

    // The line of the file on which the element being started begins; set before each
    // start_element.
    std::uint64_t element_line = 0;
};

// What the stream mended on its way.
struct StreamNotes {
    std::uint64_t invalid_character_references = 0;  // each read as U+FFFD
    std::uint64_t first_invalid_reference_line = 0;   // 0 when there is none
    // The digests of the bytes streamed, when they were asked for.
    std::optional<FileDigests> read;
};

// Streams the whole file through the sink. Throws XmlParseError for a file that cannot be read,
// is not well-formed or ends early. `spool` is created on first use when data is decoded. With
// `digest_read`, the bytes are digested as they are read (StreamNotes::read).
StreamNotes stream_backup(const std::filesystem::path& file, ElementSink& sink,
                          std::shared_ptr<SpoolFile>& spool, bool digest_read = false);

// Incremental strict Base64 decoder with the same rules as decode_base64.
class Base64Decoder {
public:
    // Feeds one character (any byte value; outside the alphabet it is skipped).
    void put(std::uint8_t c, Bytes& out);
    // Feeds a run of characters.
    void put(const std::uint8_t* p, std::size_t n, Bytes& out);
    // Empty when the input was complete; else the reason it is not valid Base64.
    std::string finish() const;

private:
    int quad_pos_ = 0;
    std::uint32_t left_ = 0;
    int pads_ = 0;
    bool done_ = false;  // a closing pad ended the data; later characters are ignored
    std::uint64_t data_chars_ = 0;
};

}  // namespace dur_id_ave::xml_detail
