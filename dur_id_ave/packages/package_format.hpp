// The package file ".obrinth": one ZIP that carries a reduced, unencrypted iPhone backup laid out
// like a backup folder, plus "manifest.json" naming the conversations it was made for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "dur_id_ave/core/datetime.hpp"

namespace dur_id_ave {

inline constexpr const char* PACKAGE_EXTENSION = ".obrinth";
inline constexpr const char* PACKAGE_MANIFEST_JSON = "manifest.json";
inline constexpr const char* PACKAGE_MANIFEST_PLIST = "Manifest.plist";
inline constexpr const char* PACKAGE_MANIFEST_DB = "Manifest.db";
inline constexpr const char* PACKAGE_INFO_PLIST = "Info.plist";
inline constexpr const char* PACKAGE_FORMAT_VERSION = "1.0";
inline constexpr const char* PACKAGE_FORMAT_NAME = "obrinth";

// Prefix of every temporary folder that holds a package's members (extraction or staging); the
// folder's name also carries the process it belongs to.
inline constexpr const char* PACKAGE_TEMP_PREFIX = "obrinth-package-";

// The client name reduced to what is safe in a file name: letters and numeric characters of any
// script, space, "-" and "_" are kept, everything else dropped; outer spaces trimmed, inner spaces
// turned into "_" one for one. May be empty.
std::string safe_client_name(std::string_view client_name);
// "<safe client name>_<YYYYmmdd>.obrinth".
std::string package_file_name(std::string_view client_name, const LocalDateTime& date);

// "YYYY-MM-DDTHH:MM:SS", with ".ffffff" when the microseconds are not zero.
std::string format_iso_datetime(const LocalDateTime& dt);
// The machine's local date-time now, to the microsecond.
LocalDateTime current_local_datetime();

// Where a stored file lies inside a backup folder or package: "<first two characters>/<identifier>".
std::string package_member_path(std::string_view file_id);

// Packs every regular file below `folder` (at any depth) into a new ZIP at `zip_path`, each under
// its path relative to `folder` with "/" separators, compressed with Deflate at the default level,
// dated with the file's modification time; folders get no entries. The archive is written under a
// temporary name in the same folder and renamed over `zip_path` only when complete; on failure
// nothing is left behind and the error is thrown.
void write_zip_from_folder(const std::filesystem::path& folder, const std::filesystem::path& zip_path);

}  // namespace dur_id_ave
