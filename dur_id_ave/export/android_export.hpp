// One export run of an Android source, from the parse to the archive: the body of the window's
// export worker, with its screen steps handed to callbacks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "dur_id_ave/core/contacts.hpp"
#include "dur_id_ave/export/export_checks.hpp"
#include "dur_id_ave/render/media_files.hpp"
#include "dur_id_ave/report/verification_report.hpp"

namespace dur_id_ave {

inline constexpr const char* NO_MESSAGES_STATUS = "No messages found";
inline constexpr const char* NO_MESSAGES_IN_RANGE_TEXT = "No messages found for the selected date range.";
inline constexpr const char* NO_MESSAGES_IN_SELECTION_TEXT = "No messages found for the selected conversations.";

// The export start values of an Android run, all taken on the UI thread before the worker starts.
struct AndroidExportRequest {
    std::filesystem::path xml_path;
    std::string output_dir;    // as entered, possibly relative
    std::string owner_name = "Me";  // resolve_owner_name()
    std::string owner_phone;   // as entered
    DateRange date_range;      // get_date_range()
    PhoneMap phone_map;        // a copy of the store's phone map
    std::set<std::string> selected_keys;  // ticked conversation keys
    bool use_bates_numbering = true;
    std::string bates_prefix = "DOC";
    std::string bates_start = "1";
    bool use_emoji_images = true;
    bool extract_images = true;
    bool extract_videos = true;
    bool extract_audio = true;
    bool show_footer = true;
    bool header_on_all_pages = false;
    std::string device_name;
    std::string device_serial;
    bool generate_hash_report = true;
    bool zip_output = false;
    // PDFs rendered at the same time; 0 takes the settings' number. The files are the same for
    // any number.
    unsigned render_workers = 0;
};

// The screen steps of a run; called on the worker thread, in order. The window posts each to its
// UI thread.
struct ExportObserver {
    std::function<void(double)> progress;            // 0..100
    std::function<void(const std::string&)> status;  // the status line
};

enum class ExportOutcome { complete, no_messages, failed, cancelled };

struct ExportResult {
    ExportOutcome outcome = ExportOutcome::failed;
    // The box to show: "Export" information text for no_messages, "Error" text for failed.
    std::string message;
    std::size_t total_pdfs = 0;
    std::vector<std::filesystem::path> pdfs;  // in writing order
    std::vector<BatesRangeEntry> bates_ranges;
    std::optional<std::filesystem::path> report_path;
    std::optional<std::filesystem::path> zip_path;
    // The completion texts: empty, or "\n\nBates range: ...", "\n\nVerification report: ...",
    // "\n\nZip archive: ...".
    std::string bates_msg;
    std::string report_msg;
    std::string zip_msg;
    // Attachments the run could not write (a full disk, something in the way), in the order they
    // failed: the PDFs show them without a file, so the run is complete but not whole.
    std::vector<MediaSaveFailure> unsaved_attachments;
    // The first and last instant (microseconds since 1970 UTC) of the messages in the PDFs written,
    // for the report's zone line.
    std::optional<std::pair<std::int64_t, std::int64_t>> message_instants;
    // Source files that changed on disk during the run, as the report tells (report_msg warns).
    std::vector<std::string> source_changes;
};

// "\n\nBates range: DOC-000001 to DOC-000042", empty without entries.
std::string bates_range_text(const std::string& prefix, const std::vector<BatesRangeEntry>& entries);

// The completion dialog's text.
std::string export_complete_text(std::size_t total_pdfs, const std::string& output_dir, const std::string& bates_msg,
                                 const std::string& report_and_zip_msg);
// The completion text of a run that could not save every attachment: how many and which (the
// first `listed` of them; the log names them all).
std::string export_incomplete_text(std::size_t total_pdfs, const std::string& output_dir, const std::string& bates_msg,
                                   const std::string& report_and_zip_msg,
                                   const std::vector<MediaSaveFailure>& unsaved, std::size_t listed = 10);

// Runs one export. Never throws: a failure is logged ("Android export failed: ...") and comes back
// as `failed` with the text "Export failed: ..." (status "Export failed"); an archive that cannot be
// written fails the run too. A stop request is honoured between PDFs, before the report and during
// the archive: the run ends `cancelled`, every file it finished stays whole and nothing is
// half-written.
ExportResult run_android_export(const AndroidExportRequest& request, const ExportObserver& observer = {},
                                std::stop_token stop = {});

}  // namespace dur_id_ave
