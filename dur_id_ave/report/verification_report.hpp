// The verification report of an export: digests of the source and of every PDF written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dur_id_ave/core/file_hash.hpp"
#include "dur_id_ave/core/records.hpp"

namespace dur_id_ave {

// One PDF's file name (last path component) with its Bates range, in writing order.
struct BatesRangeEntry {
    std::string filename;
    BatesRange range;
};

// Where the hashed source lies as a reader of the report finds it, for a source that is a file
// inside a backup folder or a package, or a copy of one made for the export (a decrypted or
// extracted file in a temporary folder that is gone when the export ends).
struct ReportSource {
    std::filesystem::path evidence;  // the backup folder or the package file
    std::string evidence_kind;       // how it is named: "Backup Folder", "Package File"
    std::string stored_file;         // the file read, its path inside the evidence ("3d/3d0d…")
    std::string stored_as;           // what that file is, when its name does not say; may be empty
    // How the bytes hashed were made from the stored file ("decrypted from the encrypted backup",
    // "extracted from the package"); none when they are the stored file's own bytes.
    std::optional<std::string> copy;
};

struct VerificationReportOptions {
    std::string bates_prefix;                  // empty: Bates numbering was off
    std::vector<BatesRangeEntry> bates_ranges;  // a later entry for the same file name wins
    // Names the source by its evidence and stored file instead of the hashed file's own path.
    std::optional<ReportSource> source;
    unsigned workers = 1;  // the threads that hash the source and the PDFs
    // The first and last instant of the messages exported (microseconds since 1970 UTC): the zone
    // line lists the UTC offsets in use between them.
    std::optional<std::pair<std::int64_t, std::int64_t>> message_instants;
};

// The report's file name in the output folder.
inline constexpr const char* VERIFICATION_REPORT_FILENAME = "verification_report.pdf";

// Writes "verification_report.pdf" into output_dir: the software and time of the export, the
// source file with its size and digests (of the bytes in `xml_file`; named as options.source
// gives when set), every PDF with its size, digests and Bates range, the
// Bates summary, the file-name mappings and how to recompute the source's digest. Returns the
// report's path. Nothing is caught: an unreadable source or PDF, or an unwritable folder, throws.
// A listed PDF with no file behind it is shown as missing rather than left out.
std::filesystem::path generate_verification_report(const std::filesystem::path& xml_file,
                                                   const std::vector<std::filesystem::path>& pdf_files,
                                                   const std::filesystem::path& output_dir,
                                                   const VerificationReportOptions& options = {});

}  // namespace dur_id_ave
