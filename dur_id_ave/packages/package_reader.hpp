// Recognising, extracting and listing package files (".obrinth").
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace dur_id_ave {

// A package that has been extracted into a folder readable as an unencrypted backup.
struct OpenedPackage {
    std::filesystem::path path;       // the extracted folder
    nlohmann::ordered_json metadata;  // the parsed "manifest.json" (always an object)
    // Deletes a temporary extraction folder; does nothing for a folder the caller chose. Safe to
    // run more than once.
    std::function<void()> cleanup;
    bool is_package = true;
    std::filesystem::path package_source;  // the package file
};

// One package found on disk, read from its manifest without extracting it. Each field follows
// the manifest: absent gives the default shown, a JSON null gives std::nullopt.
struct PackageInfo {
    std::filesystem::path path;                                 // the package file
    std::string name;                                           // file name without its last extension
    std::optional<std::string> device_name = "Unknown Device";  // source_backup.device_name
    std::optional<std::string> ios_version = "";                // source_backup.ios_version
    std::optional<std::string> created;                         // as stored
    std::int64_t conversation_count = 0;                        // entries of selected_conversations
    std::optional<std::int64_t> attachment_count = 0;           // as stored
    bool is_package = true;
};

// What an extraction accepts before it refuses the package as hostile. Beyond these, a package
// that would unpack to more than the free space of the extraction folder's file system is
// refused before anything is written.
struct PackageLimits {
    std::uint64_t max_members = 1'000'000;
    std::uint64_t max_total_bytes = 256ULL << 30;  // the sum of the members' unpacked sizes
    // A member may unpack to at most this many times its packed size, and the whole package to
    // at most this many times the package file's size (members that share packed bytes count
    // each time). Checked on the declared sizes first and on the bytes actually inflated while
    // extracting. The first `ratio_exempt_bytes` of each are exempt, so that a small file of one
    // repeated byte passes.
    std::uint64_t max_compression_ratio = 1000;
    std::uint64_t ratio_exempt_bytes = 1ULL << 20;
};

// The largest "manifest.json" that find_obrinth_packages reads into memory.
inline constexpr std::uint64_t MAX_PACKAGE_MANIFEST_BYTES = 64ULL << 20;

// "Not a valid .obrinth package: <path>", or a package whose messages database no longer has the
// digest its manifest recorded when the package was made.
class InvalidPackageError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// "Failed to extract package: <cause>"; thrown with std::throw_with_nested, so the cause can be
// recovered with std::rethrow_if_nested.
class PackageExtractionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// True for an existing regular file whose name ends in ".obrinth" (any letter case), which opens
// as a ZIP, holds "manifest.json" and "Manifest.plist" at its root and no two members whose
// names come to the same path once confined (confined_member_path). Never throws for a missing,
// unreadable or foreign file.
bool is_obrinth_package(const std::filesystem::path& path);

// The years a date of a package manifest may lie in to be shown as a date.
inline constexpr int MANIFEST_FIRST_YEAR = 1990;
inline constexpr int MANIFEST_LAST_YEAR = 2100;
// False for a text that begins as an ISO date ("YYYY-...") of a year outside those, or with a
// year of more than four digits; true for anything else (other readers decide whether that is a
// date at all).
bool plausible_manifest_date(std::string_view text);

// Extracts the package into `extract_to` (created when missing; kept by cleanup) or, when that is
// absent or empty, into a new temporary folder "obrinth_..." that cleanup deletes. Every member
// stays inside the folder: "\" counts as a separator, drive letters, leading separators and "."
// and ".." components are dropped, link members are skipped, and a package beyond `limits` or
// the free space is refused before anything is written. Members are written under temporary
// names and renamed into place once all of them and the manifest have been read, so a failed
// extraction into `extract_to` removes what it wrote there (and only that), leaving any file it
// would have replaced as it was. A manifest that records the digest of the messages database
// (`checksums.sms_db_sha256`) is held to it: a database that differs, is missing or was not
// there when the package was made throws InvalidPackageError and nothing is kept. Manifest dates
// that are not plausible_manifest_date become null in `metadata`.
OpenedPackage open_obrinth_package(const std::filesystem::path& package_path,
                                   const std::optional<std::filesystem::path>& extract_to = std::nullopt,
                                   const PackageLimits& limits = {});

// The packages (files "*.obrinth") directly inside the given folders, or, when `search_paths` is
// absent, inside Downloads, Desktop and Documents of the home folder and the backup locations;
// newest `created` first. An unreadable package, a malformed manifest or two members of one
// name is logged and skipped.
std::vector<PackageInfo> find_obrinth_packages(
    const std::optional<std::vector<std::filesystem::path>>& search_paths = std::nullopt);

// The path, relative to the extraction folder, at which a member is written: separators "/" or
// "\", a leading drive letter, empty, "." and ".." components are removed. Empty when nothing is
// left (the member is then not written).
std::string confined_member_path(std::string_view member_name);

}  // namespace dur_id_ave
