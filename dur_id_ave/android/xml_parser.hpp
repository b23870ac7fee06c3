// The reader of Android XML backups: full parse into a conversation month map, quick scan into a
// scan summary, owner detection, and the MMS part helpers. Files are read as a stream, so a
// backup of several gigabytes needs memory for its records only; attachment bytes go to a spool
// file that the records point into.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dur_id_ave/core/contacts.hpp"
#include "dur_id_ave/core/datetime.hpp"
#include "dur_id_ave/core/file_hash.hpp"
#include "dur_id_ave/core/media_types.hpp"
#include "dur_id_ave/core/records.hpp"

namespace dur_id_ave {

// A backup that is not well-formed XML, ends early or cannot be read. what() names the file and,
// for XML faults, the line.
class XmlParseError : public std::runtime_error {
public:
    XmlParseError(const std::filesystem::path& file, std::uint64_t line, const std::string& reason);
    XmlParseError(const std::filesystem::path& file, const std::string& reason);
    std::uint64_t line() const { return line_; }  // 0 when the fault has no line (I/O)

private:
    std::uint64_t line_ = 0;
};

// The bytes of a part's `data` attribute, decoded while the file streamed past. `skipped` means
// the reader had no use for them and did not decode them.
struct XmlPartData {
    std::optional<Blob> bytes;  // absent when the Base64 was not valid (see error) or skipped
    std::string error;
    bool skipped = false;
};

// One element of a backup as the reader keeps it: its attributes and the children it needs.
struct XmlElement {
    std::string tag;
    std::vector<std::pair<std::string, std::string>> attrib;
    std::vector<XmlElement> children;
    // Set on a `part` whose `data` attribute was decoded while streaming; its attribute value is
    // then not the Base64 text.
    std::shared_ptr<const XmlPartData> data_payload;

    std::optional<std::string> get(std::string_view key) const;
    std::string get(std::string_view key, std::string_view default_value) const;
    const XmlElement* find(std::string_view child_tag) const;
    std::vector<const XmlElement*> findall(std::string_view child_tag) const;
};

// The valid numbers among one MMS's addresses, by role, exactly as written; and the addresses
// that are no phone number (e-mail addresses, sender names, short codes), which are people of the
// conversation as well.
struct MmsAddresses {
    std::optional<std::string> sender;   // type "137"
    std::optional<std::string> owner;    // type "151"
    std::set<std::string> participants;  // type "130"
    std::set<std::string> all_phones;    // every valid number, whatever its type
    // The type "137" address whatever its form: the one who sent the MMS.
    std::optional<std::string> from;
    std::set<std::string> other_addresses;  // every address that is no valid number, whatever its type
};

MmsAddresses extract_mms_addresses(const XmlElement& mms_element);

// The conversation of a message. A phone number is keyed by its normalized number, a group MMS by
// the sorted distinct keys of its people joined with "|"; any other address is a conversation of its
// own under its contact key (contact_key), and "unknown" is left for a message without an address.
std::string get_conversation_key(const std::string& address, const MmsAddresses* mms_addrs = nullptr);

// Whether pictures in HEIC form can be opened (the image library's HEIF loader is present).
bool HEIC_SUPPORT();

// The parameters of parse_xml_file, named as its keyword parameters.
struct ParseXmlFileOptions {
    std::filesystem::path xml_file{};
    std::optional<std::string> preview_month{};
    std::optional<LocalDateTime> start_date{};
    std::optional<LocalDateTime> end_date{};
    const PhoneMap* phone_map = nullptr;  // nullptr: the process-wide map
    std::string owner_name = "Me";
    bool extract_videos = false;
    bool extract_audio = true;
    // Threads that test pictures (do they decode?) while the reading goes on; 0: each picture is
    // tested as it is read. The records are the same either way.
    unsigned picture_test_threads = 0;
    // Digest the file's bytes as they are read (XmlParseResult::read): what the records came from.
    bool digest_read = false;
};

ConversationMonthMap parse_xml_file(const ParseXmlFileOptions& options);

// Picture-test threads for a reading that comes before `workers` render threads: the workers'
// cores less the reading's own; none for one worker, which tests each picture as it is read.
unsigned picture_test_threads_for(unsigned workers);

// What a full parse passed over or mended besides the records it returns, for the caller to tell
// the user. Each kind is logged once as a warning with its count and first line.
struct XmlParseNotes {
    // Messages dropped because their `date` is missing, empty or not a time ("1512226167463.5",
    // out of range).
    std::int64_t unreadable_dates = 0;
    std::uint64_t first_unreadable_date_line = 0;  // 0 when there is none
    // References to characters XML does not allow ("&#1;"), each read as U+FFFD.
    std::int64_t invalid_character_references = 0;
    std::uint64_t first_invalid_reference_line = 0;  // 0 when there is none
};

struct XmlParseResult {
    ConversationMonthMap conversations;
    XmlParseNotes notes;
    std::optional<FileDigests> read;  // with ParseXmlFileOptions::digest_read
};

// parse_xml_file with what it passed over or mended.
XmlParseResult parse_xml_file_with_notes(const ParseXmlFileOptions& options);

std::string extract_text_from_mms(const XmlElement& parts);
std::vector<ImageEntry> extract_image_from_mms(const XmlElement& parts);
std::vector<MediaEntry> extract_video_info(const XmlElement& parts, bool include_data = false);
std::vector<MediaEntry> extract_audio_info(const XmlElement& parts, bool include_data = false);
// The parts that are neither text, the MMS layout (application/smil), picture, video nor audio:
// their type and name (`fn`, else `cl`, else `name`), without their bytes. Each is logged.
std::vector<MediaEntry> extract_other_attachments(const XmlElement& parts);

// Strict Base64 (standard alphabet): characters outside the alphabet are skipped; input whose
// data characters do not make whole groups of four fails with std::invalid_argument.
Bytes decode_base64(std::string_view text);

struct ConversationSummary {
    std::int64_t message_count = 0;
    std::int64_t attachment_count = 0;
    std::pair<LocalDateTime, LocalDateTime> date_range;
};

struct XmlScanSummary {
    std::int64_t total_count = 0;
    std::pair<std::optional<LocalDateTime>, std::optional<LocalDateTime>> date_range;
    std::set<std::string> phone_numbers;
    // The contact keys of the addresses that are no phone number (e-mail addresses, sender names,
    // short codes): correspondents as much as the numbers are.
    std::set<std::string> other_addresses;
    // Contact key (a normalized number, or another address's key) -> the backup's own name for it.
    OrderedMap<std::string, std::string> phone_names;
    OrderedMap<std::string, std::int64_t> months;
    OrderedMap<std::string, ConversationSummary> conversations;
};

XmlScanSummary scan_xml_metadata(const std::filesystem::path& xml_file);
std::optional<std::string> extract_owner_phone(const std::filesystem::path& xml_file);

}  // namespace dur_id_ave
