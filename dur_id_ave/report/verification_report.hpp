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

// A file of the evidence as it lies on disk (an encrypted backup's stored file, its manifest, a
// package file), listed with its own size and digests beside the bytes converted.
struct EvidenceFile {
    std::string label;            // the row's name: "Stored File", "Manifest"; empty for the evidence itself
    std::filesystem::path path;   // where it lies
    std::string shown;            // how the row names it (a path inside the evidence); may be empty
    std::optional<FileStamp> at_start;  // as the run found it when it began; none: not known
};

// Where the converted source lies as a reader of the report finds it, for a source that is a file
// inside a backup folder or a package, or a copy of one made for the export (a decrypted or
// extracted file in a temporary folder).
struct ReportSource {
    std::filesystem::path evidence;  // the backup folder or the package file
    std::string evidence_kind;       // how it is named: "Backup Folder", "Package File"
    std::string stored_file;         // the file read, its path inside the evidence ("3d/3d0d…")
    std::string stored_as;           // what that file is, when its name does not say; may be empty
    // How the bytes converted were made from the stored file and how long that copy lives, as a
    // sentence's end ("decrypted by this export into a private temporary file, deleted when the
    // export ended"); none when they are the stored file's own bytes.
    std::optional<std::string> copy;
    // Files as they lie on disk, given with their own size and digests (those of the evidence
    // whose bytes were converted only through a copy).
    std::vector<EvidenceFile> on_disk;
};

struct VerificationReportOptions {
    std::string bates_prefix;                  // empty: Bates numbering was off
    std::vector<BatesRangeEntry> bates_ranges;  // a later entry for the same file name wins
    // Names the source by its evidence and stored file instead of the hashed file's own path.
    std::optional<ReportSource> source;
    // The digests of the bytes the run converted, taken as it read them (or as it began to read a
    // file it reads in place, with `converted_at_start`). The report certifies these and compares
    // them with the file as it is then; none: the file is taken to be as the run read it.
    std::optional<FileDigests> converted;
    bool converted_at_start = false;
    unsigned workers = 1;  // the threads that hash the source and the PDFs
    // The first and last instant of the messages exported (microseconds since 1970 UTC): the zone
    // line lists the UTC offsets in use between them.
    std::optional<std::pair<std::int64_t, std::int64_t>> message_instants;
};

// The report's file name in the output folder.
inline constexpr const char* VERIFICATION_REPORT_FILENAME = "verification_report.pdf";

struct VerificationReport {
    std::filesystem::path path;
    // One line for each source file that changed on disk during the run, as the report says.
    std::vector<std::string> source_changes;
};

// Writes "verification_report.pdf" into output_dir: the software and time of the export, the
// source file with its size and digests (of the bytes converted: options.converted, else those
// in `xml_file`; named as options.source gives when set), the evidence files on disk with theirs,
// every PDF with its size, digests and Bates range, the Bates summary, the file-name mappings and
// how to recompute the source's digest. A source file that differs on disk from what the run
// read is said to have changed, with its digests as it is now. Returns the report's path.
// Nothing else is caught: an unreadable PDF, a source unreadable with no digests of what was
// converted, or an unwritable folder throws. A listed PDF with no file behind it is shown as
// missing rather than left out.
std::filesystem::path generate_verification_report(const std::filesystem::path& xml_file,
                                                   const std::vector<std::filesystem::path>& pdf_files,
                                                   const std::filesystem::path& output_dir,
                                                   const VerificationReportOptions& options = {});

// generate_verification_report, also telling which source files changed during the run.
VerificationReport write_verification_report(const std::filesystem::path& xml_file,
                                             const std::vector<std::filesystem::path>& pdf_files,
                                             const std::filesystem::path& output_dir,
                                             const VerificationReportOptions& options = {});

}  // namespace dur_id_ave
