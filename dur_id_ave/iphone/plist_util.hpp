// A thin owner and a few typed readers over libplist 2.2 property lists.
//
// libplist 2.2 reports parse failures only by leaving the output NULL, reads every integer as
// unsigned, and leaves the XML spelling of a keyed-archive reference (a dictionary whose one
// key is "CF$UID") as a plain dictionary; the readers here take care of these. It also recurses
// once per nesting level when it reads a binary list and when it frees any tree, and copies a
// binary object once for every reference to it: parse() refuses lists nested or shared beyond
// what a backup holds, so a crafted file cannot exhaust the stack or the memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <plist/plist.h>

namespace dur_id_ave::plist_util {

struct PlistDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
// Owns a root node and everything under it.
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

enum class PlistForm { binary, xml };

struct ParsedPlist {
    PlistPtr root;
    PlistForm form = PlistForm::binary;
};

// Parses a binary ("bplist00") or XML property list, telling the form from the data.
// std::nullopt when the bytes are no property list, or one nested more than 512 levels deep.
std::optional<ParsedPlist> parse(const std::uint8_t* data, std::size_t size);

bool is_dict(plist_t node);
bool is_array(plist_t node);
bool is_string(plist_t node);

// The text of a string node; std::nullopt for any other node.
std::optional<std::string> string_value(plist_t node);
// An integer node's value as stored (two's complement for negative values); std::nullopt for
// any other node.
std::optional<std::int64_t> integer_value(plist_t node);
// The index of a keyed-archive reference: a UID node, or in the XML form a dictionary whose
// only entry is "CF$UID" with an integer. std::nullopt for anything else.
std::optional<std::uint64_t> uid_value(plist_t node, PlistForm form);

// The entry under `key` of a dictionary node; nullptr when absent or when `node` is no dictionary.
plist_t dict_item(plist_t node, const char* key);
bool dict_has(plist_t node, const char* key);

}  // namespace dur_id_ave::plist_util
