#include "dur_id_ave/iphone/link_preview.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>

#include "dur_id_ave/core/app_logger.hpp"
#include "dur_id_ave/iphone/plist_util.hpp"

namespace dur_id_ave {
namespace {

// A keyed archive holds fewer objects than this only when it is no link preview.
constexpr std::uint32_t minimum_object_count = 10;

class PayloadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One archive's object array and metadata object, for reading the metadata's entries.
class RichLinkArchive {
public:
    RichLinkArchive(plist_t objects, plist_util::PlistForm form, plist_t metadata)
        : objects_(objects), count_(plist_array_get_size(objects)), form_(form), metadata_(metadata) {}

    // The object a reference points to; anything else, a reference out of range included, is
    // given back unchanged. A reference is followed once.
    plist_t resolve_uid(plist_t uid_or_value) const {
        const auto index = plist_util::uid_value(uid_or_value, form_);
        if (index && *index < count_) return plist_array_get_item(objects_, static_cast<std::uint32_t>(*index));
        return uid_or_value;
    }

    std::optional<std::string> get_string(const char* key) const {
        plist_t entry = plist_util::dict_item(metadata_, key);
        if (entry == nullptr || is_null_reference(entry)) return std::nullopt;
        plist_t value = resolve_uid(entry);
        if (plist_util::is_string(value)) return plist_util::string_value(value);
        // An archived URL object keeps its text under "NS.relative".
        if (plist_t relative = plist_util::dict_item(value, "NS.relative")) {
            if (is_null_reference(relative)) return std::nullopt;
            return plist_util::string_value(resolve_uid(relative));
        }
        return std::nullopt;
    }

    // The stored position of the picture among the payload attachments. Only an integer can be
    // a position; a value of another kind gives none.
    std::optional<std::int64_t> get_image_index(const char* key) const {
        plist_t entry = plist_util::dict_item(metadata_, key);
        if (entry == nullptr) return std::nullopt;
        plist_t value = resolve_uid(entry);
        return plist_util::integer_value(plist_util::dict_item(value, "richLinkImageAttachmentSubstituteIndex"));
    }

private:
    // The archive writes an absent object as a reference to object 0, the text "$null"; that
    // text is no title, address or summary of the page.
    bool is_null_reference(plist_t entry) const {
        if (plist_util::uid_value(entry, form_) != std::uint64_t{0} || count_ == 0) return false;
        return plist_util::string_value(plist_array_get_item(objects_, 0)) == "$null";
    }

    plist_t objects_;
    std::uint32_t count_;
    plist_util::PlistForm form_;
    plist_t metadata_;
};

bool is_empty(const std::optional<std::string>& text) { return !text || text->empty(); }

std::optional<LinkPreview> parse(const Bytes& payload_data) {
    auto parsed = plist_util::parse(payload_data.data(), payload_data.size());
    if (!parsed) throw PayloadError("the payload is no property list");
    plist_t root = parsed->root.get();
    if (!plist_util::is_dict(root)) throw PayloadError("the top level of the payload is no dictionary");

    if (plist_util::string_value(plist_util::dict_item(root, "$archiver")) != "NSKeyedArchiver") return std::nullopt;

    plist_t objects = plist_util::dict_item(root, "$objects");
    if (objects == nullptr) return std::nullopt;  // an empty object array
    if (!plist_util::is_array(objects)) throw PayloadError("$objects is no array");
    const std::uint32_t count = plist_array_get_size(objects);
    if (count < minimum_object_count) return std::nullopt;

    plist_t metadata = nullptr;
    for (std::uint32_t i = 0; i < count && metadata == nullptr; ++i) {
        plist_t object = plist_array_get_item(objects, i);
        if (plist_util::dict_has(object, "originalURL")) metadata = object;
    }
    if (metadata == nullptr) return std::nullopt;

    const RichLinkArchive archive(objects, parsed->form, metadata);
    LinkPreview preview;
    preview.url = archive.get_string("URL");
    if (is_empty(preview.url)) preview.url = archive.get_string("originalURL");
    preview.title = archive.get_string("title");
    preview.summary = archive.get_string("summary");
    preview.site_name = archive.get_string("siteName");
    preview.image_index = archive.get_image_index("image");
    preview.icon_index = archive.get_image_index("icon");
    if (is_empty(preview.url)) return std::nullopt;
    return preview;
}

void log_failure(const std::string& reason) {
    try {
        get_logger()->debug("Failed to parse rich link metadata: " + reason);
    } catch (...) {
        // A log that cannot be written must not stop the message reader.
    }
}

}  // namespace

std::optional<LinkPreview> parse_rich_link_metadata(const Bytes& payload_data) {
    if (payload_data.empty()) return std::nullopt;
    try {
        return parse(payload_data);
    } catch (const std::exception& error) {
        log_failure(error.what());
    } catch (...) {
        log_failure("unknown error");
    }
    return std::nullopt;
}

}  // namespace dur_id_ave
