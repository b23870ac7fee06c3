// Which file a name stands for: two looks at one name give the same identity only when no other
// file was put under the name meanwhile and the file was not rewritten.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace obrinth_platform {

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    // Every write moves the change time, which no program can set back.
    std::int64_t changed_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identity of the regular file at `path` (links not followed); std::nullopt when there is none.
std::optional<FileIdentity> identify_file(const std::filesystem::path& path);
// The identity of whatever file `path` names (links followed, any kind); std::nullopt when there is
// none.
std::optional<FileIdentity> identify_named_file(const std::filesystem::path& path);

}  // namespace obrinth_platform
