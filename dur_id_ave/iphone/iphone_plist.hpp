// Reading the property lists of an iPhone backup folder ("Manifest.plist", "Info.plist").
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "dur_id_ave/core/datetime.hpp"

namespace dur_id_ave {

struct PlistFree {
    void operator()(void* node) const;
};
// An owned property-list tree (a libplist node).
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Parses a property list in either encoding (XML or binary). The top level must be a dictionary;
// anything else, or bytes that are no property list, throws std::runtime_error.
PlistPtr read_plist_dict(const std::filesystem::path& path);

// Entries of a dictionary, by type: std::nullopt when the key is absent or holds another type.
std::optional<std::string> plist_dict_string(const void* dict, const char* key);
std::optional<bool> plist_dict_bool(const void* dict, const char* key);
// A property-list date as the date-time it names in UTC, without zone.
std::optional<LocalDateTime> plist_dict_date(const void* dict, const char* key);

// Seconds (with fraction, as microseconds) since 1970-01-01 UTC as a UTC date-time, without zone.
LocalDateTime utc_from_unix_micros(std::int64_t micros);

}  // namespace dur_id_ave
