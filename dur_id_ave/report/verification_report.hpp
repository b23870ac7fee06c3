// The verification report of an export: digests of the source and of every PDF written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dur_id_ave/core/file_hash.hpp"
#include "dur_id_ave/core/records.hpp"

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
