#include "dur_id_ave/iphone/plist_util.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace dur_id_ave::plist_util {

namespace {

// libplist 2.2 recurses once per nesting level when it reads a binary property list and when it
// frees any tree, so a crafted file of a few hundred kilobytes can exhaust a thread's stack.
// Property lists in a backup nest a handful of levels; deeper ones are refused.
constexpr std::size_t max_nesting_depth = 512;

std::uint64_t read_big_endian(const std::uint8_t* at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | at[i];
    return value;
}

// Checks the object graph of a binary property list before libplist reads it: every reference
// in range, no cycle, nesting within max_nesting_depth, and a tree of bounded size once shared
// objects are copied out (libplist copies an object for every reference to it). Refuses anything
// it cannot follow; a well-formed file passes.
bool binary_shape_is_safe(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t header_size = 8;
    constexpr std::size_t trailer_size = 32;
    if (size < header_size + trailer_size) return false;
    const std::uint8_t* trailer = data + size - trailer_size;
    const std::size_t offset_size = trailer[6];
    const std::size_t ref_size = trailer[7];
    const std::uint64_t object_count = read_big_endian(trailer + 8, 8);
    const std::uint64_t top_object = read_big_endian(trailer + 16, 8);
    const std::uint64_t table_offset = read_big_endian(trailer + 24, 8);
    const std::size_t objects_end = size - trailer_size;
    if (offset_size < 1 || offset_size > 8 || ref_size < 1 || ref_size > 8) return false;
    if (table_offset < header_size || table_offset > objects_end) return false;
    if (object_count == 0 || object_count > (objects_end - table_offset) / offset_size) return false;
    if (top_object >= object_count) return false;
    const std::uint64_t max_tree_size = std::max<std::uint64_t>(65536, std::uint64_t{size} * 4);

    struct Children {
        std::size_t refs_at = 0;
        std::uint64_t count = 0;
    };
    // The references an object holds (keys and values alike for a dictionary); nullopt when the
    // object does not lie where a reader could follow it.
    const auto children_of = [&](std::uint64_t object) -> std::optional<Children> {
        const std::uint64_t offset =
            read_big_endian(data + table_offset + object * offset_size, offset_size);
        if (offset < header_size || offset >= table_offset) return std::nullopt;
        const std::uint8_t marker = data[offset];
        const std::uint8_t kind = marker >> 4;
        if (kind != 0xA && kind != 0xC && kind != 0xD) return Children{};
        std::size_t at = static_cast<std::size_t>(offset) + 1;
        std::uint64_t count = marker & 0x0F;
        if (count == 0x0F) {
            if (at >= table_offset) return std::nullopt;
            const std::uint8_t count_marker = data[at];
            if ((count_marker & 0xF0) != 0x10 || (count_marker & 0x0F) > 3) return std::nullopt;
            const std::size_t width = std::size_t{1} << (count_marker & 0x0F);
            if (width > table_offset - at - 1) return std::nullopt;
            count = read_big_endian(data + at + 1, width);
            at += 1 + width;
        }
        if (kind == 0xD) {
            if (count > std::numeric_limits<std::uint64_t>::max() / 2) return std::nullopt;
            count *= 2;
        }
        if (at > table_offset || count > (table_offset - at) / ref_size) return std::nullopt;
        return Children{at, count};
    };

    enum : std::uint8_t { unseen, open, done };
    std::vector<std::uint8_t> state(static_cast<std::size_t>(object_count), unseen);
    std::vector<std::uint64_t> tree_size(static_cast<std::size_t>(object_count), 0);
    struct Frame {
        std::uint64_t object;
        Children children;
        std::uint64_t next = 0;
        std::uint64_t tree = 1;
    };
    std::vector<Frame> stack;
    const auto enter = [&](std::uint64_t object) {
        const auto children = children_of(object);
        if (!children || stack.size() >= max_nesting_depth) return false;
        state[object] = open;
        stack.push_back(Frame{object, *children});
        return true;
    };
    if (!enter(top_object)) return false;
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next < frame.children.count) {
            const std::uint64_t child =
                read_big_endian(data + frame.children.refs_at + frame.next * ref_size, ref_size);
            ++frame.next;
            if (child >= object_count || state[child] == open) return false;
            if (state[child] == done) {
                frame.tree += tree_size[child];
                if (frame.tree > max_tree_size) return false;
                continue;
            }
            if (!enter(child)) return false;
            continue;
        }
        const std::uint64_t object = frame.object;
        const std::uint64_t tree = frame.tree;
        stack.pop_back();
        state[object] = done;
        tree_size[object] = tree;
        if (!stack.empty()) {
            stack.back().tree += tree;
            if (stack.back().tree > max_tree_size) return false;
        }
    }
    return true;
}

bool is_container(plist_t node) {
    if (node == nullptr) return false;
    const plist_type type = plist_get_node_type(node);
    return type == PLIST_ARRAY || type == PLIST_DICT;
}

// The container children of a node, each with the key it has in a dictionary.
std::vector<std::pair<std::string, plist_t>> container_children(plist_t node) {
    std::vector<std::pair<std::string, plist_t>> out;
    if (plist_get_node_type(node) == PLIST_ARRAY) {
        const std::uint32_t count = plist_array_get_size(node);
        for (std::uint32_t i = 0; i < count; ++i) {
            plist_t child = plist_array_get_item(node, i);
            if (is_container(child)) out.emplace_back(std::to_string(i), child);
        }
    } else if (plist_get_node_type(node) == PLIST_DICT) {
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        if (it == nullptr) return out;
        for (;;) {
            char* key = nullptr;
            plist_t child = nullptr;
            plist_dict_next_item(node, it, &key, &child);
            if (key == nullptr) break;
            if (is_container(child)) out.emplace_back(key, child);
            std::free(key);
        }
        std::free(it);
    }
    return out;
}

bool nesting_exceeds(plist_t root, std::size_t limit) {
    std::vector<std::pair<plist_t, std::size_t>> pending{{root, 1}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (depth > limit) return true;
        for (const auto& child : container_children(node)) pending.emplace_back(child.second, depth + 1);
    }
    return false;
}

// Frees a tree of any depth from the bottom up, so that each plist_free meets a container that
// holds leaves only.
void dismantle(plist_t root) {
    struct Frame {
        plist_t node;
        std::vector<std::pair<std::string, plist_t>> children;  // still to take apart, last first
    };
    std::vector<Frame> stack;
    stack.push_back(Frame{root, container_children(root)});
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (!frame.children.empty()) {
            plist_t child = frame.children.back().second;
            stack.push_back(Frame{child, container_children(child)});
            continue;
        }
        plist_t node = frame.node;
        stack.pop_back();
        if (stack.empty()) {
            plist_free(node);
            break;
        }
        Frame& parent = stack.back();
        const std::string key = parent.children.back().first;
        parent.children.pop_back();
        // Children are taken from the last to the first, so an array index still names its child.
        if (plist_get_node_type(parent.node) == PLIST_ARRAY) {
            plist_array_remove_item(parent.node, static_cast<std::uint32_t>(std::stoul(key)));
        } else {
            plist_dict_remove_item(parent.node, key.c_str());
        }
    }
}

}  // namespace

std::optional<ParsedPlist> parse(const std::uint8_t* data, std::size_t size) {
    // libplist takes 32-bit lengths; nothing larger is a property list we could read.
    if (data == nullptr || size == 0 || size > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    const char* chars = reinterpret_cast<const char*>(data);
    const auto length = static_cast<std::uint32_t>(size);
    ParsedPlist parsed;
    plist_t root = nullptr;
    if (plist_is_binary(chars, length)) {
        if (!binary_shape_is_safe(data, size)) return std::nullopt;
        plist_from_bin(chars, length, &root);
        parsed.form = PlistForm::binary;
    } else {
        plist_from_xml(chars, length, &root);
        parsed.form = PlistForm::xml;
        if (root != nullptr && nesting_exceeds(root, max_nesting_depth)) {
            dismantle(root);
            return std::nullopt;
        }
    }
    if (root == nullptr) return std::nullopt;
    parsed.root.reset(root);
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
