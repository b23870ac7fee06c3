#include "dur_id_ave/plist_util.hpp"

#include <limits>

namespace dur_id_ave::plist_util {

std::optional<ParsedPlist> parse(const std::uint8_t* data, std::size_t size) {
    // libplist takes 32-bit lengths; nothing larger is a property list we could read.
    if (data == nullptr || size == 0 || size > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    const char* chars = reinterpret_cast<const char*>(data);
    const auto length = static_cast<std::uint32_t>(size);
    plist_t root = nullptr;
    plist_from_memory(chars, length, &root);
    if (root == nullptr) return std::nullopt;
    ParsedPlist parsed;
    parsed.root.reset(root);
    parsed.form = plist_is_binary(chars, length) ? PlistForm::binary : PlistForm::xml;
    return parsed;
}

bool is_dict(plist_t node) { return node != nullptr && plist_get_node_type(node) == PLIST_DICT; }
bool is_array(plist_t node) { return node != nullptr && plist_get_node_type(node) == PLIST_ARRAY; }
bool is_string(plist_t node) { return node != nullptr && plist_get_node_type(node) == PLIST_STRING; }

std::optional<std::string> string_value(plist_t node) {
    if (!is_string(node)) return std::nullopt;
    std::uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    if (text == nullptr) return std::string();
    return std::string(text, static_cast<std::size_t>(length));
}

std::optional<std::int64_t> integer_value(plist_t node) {
    if (node == nullptr || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
    std::uint64_t value = 0;
    plist_get_uint_val(node, &value);
    return static_cast<std::int64_t>(value);
}

std::optional<std::uint64_t> uid_value(plist_t node, PlistForm form) {
    if (node == nullptr) return std::nullopt;
    if (plist_get_node_type(node) == PLIST_UID) {
        std::uint64_t value = 0;
        plist_get_uid_val(node, &value);
        return value;
    }
    if (form == PlistForm::xml && is_dict(node) && plist_dict_get_size(node) == 1) {
        plist_t index = plist_dict_get_item(node, "CF$UID");
        if (index != nullptr && plist_get_node_type(index) == PLIST_UINT) {
            std::uint64_t value = 0;
            plist_get_uint_val(index, &value);
            return value;
        }
    }
    return std::nullopt;
}

plist_t dict_item(plist_t node, const char* key) {
    if (!is_dict(node)) return nullptr;
    return plist_dict_get_item(node, key);
}

bool dict_has(plist_t node, const char* key) { return dict_item(node, key) != nullptr; }

}  // namespace dur_id_ave::plist_util
