// The export archive: this export's PDFs, its report and the media files it wrote, packed into
// "sms_export_<YYYYmmdd_HHMMSS>.zip" in the output folder; the packed files are deleted only once
// the archive is complete and has been checked.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "dur_id_ave/core/datetime.hpp"
#include "platform/file_identity.hpp"

namespace dur_id_ave {

// The media folders of an output folder, in the order the archive takes them.
inline constexpr const char* MEDIA_FOLDERS[] = {"images", "videos", "audio"};

// What the media folders held before a run, so that the archive takes only what the run wrote
// (files an earlier export left there still belong to that export's PDFs).
class MediaSnapshot {
public:
    static MediaSnapshot take(const std::filesystem::path& output_dir);
    // Files of the media folders that are new or were rewritten since the snapshot, relative to
    // `output_dir` ("images/x.jpg"): images, then videos, then audio, sorted within each folder.
    std::vector<std::filesystem::path> changed_files(const std::filesystem::path& output_dir) const;

private:
    std::map<std::string, std::pair<std::uintmax_t, std::filesystem::file_time_type>> files_;
};

// The files one run wrote, each with the identity it had once complete, so that its archive takes
// these files and no other run's, even under the same names in the same folder.
class RunFiles {
public:
    // Records the file as it is now; a file that is not there is not recorded.
    void add(const std::filesystem::path& path);
    // Whether the file is still the one this run wrote.
    bool own(const std::filesystem::path& path) const;
    // The recorded files under the media folders of `output_dir`, relative to it ("images/x.jpg"):
    // images, then videos, then audio, sorted within each folder.
    std::vector<std::filesystem::path> media_files(const std::filesystem::path& output_dir) const;

private:
    std::map<std::filesystem::path, obrinth_platform::FileIdentity> files_;
};

// "sms_export_20240305_140709.zip".
std::string archive_file_name(const LocalDateTime& now);

// An archive that could not be written or did not check out; what() reads "Error creating zip: "
// and the cause.
class ExportArchiveError : public std::runtime_error {
public:
    explicit ExportArchiveError(const std::string& cause) : std::runtime_error("Error creating zip: " + cause) {}
};

// Packs, in this order, each existing PDF (by its file name), the report when given and existing,
// and each media file (by its path relative to the output folder) into a new archive named for
// `now` (an archive already there keeps its name and contents: the new one gets "_2", "_3", ...),
// Deflate-compressed. The archive is written into a file without a name (see
// platform/temp_files.hpp) that takes its name when complete, then read back and checked; only then are the packed files deleted, and media folders left with
// no file removed. Deletion failures are ignored. Throws ExportArchiveError, having deleted
// nothing and left no archive; a stop request ends the packing the same way.
//
// With `own`, every file to pack must be one it recorded, still as it was written (checked before
// packing and again before deleting): a file gone or put there by another program meanwhile
// (another export into the same folder) fails the archive, naming the file.
//
// The members are deflated on `workers` threads ahead of the packing; the archive's bytes are the
// same for any number of them.
std::filesystem::path create_output_zip(const std::filesystem::path& output_dir,
                                        const std::vector<std::filesystem::path>& pdf_files,
                                        const std::optional<std::filesystem::path>& report_path,
                                        const std::vector<std::filesystem::path>& media_files,
                                        const LocalDateTime& now, std::stop_token stop = {},
                                        const RunFiles* own = nullptr, unsigned workers = 1);

// The local date-time of this moment, to the second.
LocalDateTime local_now();

}  // namespace dur_id_ave
