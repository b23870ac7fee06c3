// Digests of files for the verification report of an export.
#pragma once

#include <filesystem>
#include <string>

namespace dur_id_ave {

// The lower-case hexadecimal digest of the whole file. `algorithm` is a digest name known to
// OpenSSL ("sha256", "md5", "sha1", ...); an unknown name throws std::invalid_argument, a file
// that cannot be opened or read throws std::filesystem::filesystem_error.
std::string compute_file_hash(const std::filesystem::path& file_path, const std::string& algorithm = "sha256");

// Both digests the report shows, lower-case hexadecimal.
struct FileDigests {
    std::string sha256;
    std::string md5;
};

// SHA-256 and MD5 of the whole file from one read of it. Large files are digested on two threads
// side by side while the calling thread reads. Errors as for compute_file_hash.
FileDigests compute_file_hashes(const std::filesystem::path& file_path);

}  // namespace dur_id_ave

#include <cstdint>
#include <optional>
#include <vector>

#include "dur_id_ave/records.hpp"

namespace dur_id_ave {

// One PDF's file name (last path component) with its Bates range, in writing order.
struct BatesRangeEntry {
    std::string filename;
    BatesRange range;
};

struct VerificationReportOptions {
    std::string bates_prefix;                  // empty: Bates numbering was off
    std::vector<BatesRangeEntry> bates_ranges;  // a later entry for the same file name wins
};

// Writes "verification_report.pdf" into output_dir: the software and time of the export, the
// source file with its size and digests, every PDF with its size, digests and Bates range, the
// Bates summary, the file-name mappings and how to recompute the source's digest. Returns the
// report's path. Nothing is caught: an unreadable source or PDF, or an unwritable folder, throws.
// A listed PDF with no file behind it is shown as missing rather than left out.
std::filesystem::path generate_verification_report(const std::filesystem::path& xml_file,
                                                   const std::vector<std::filesystem::path>& pdf_files,
                                                   const std::filesystem::path& output_dir,
                                                   const VerificationReportOptions& options = {});

}  // namespace dur_id_ave
