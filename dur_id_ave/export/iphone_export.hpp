// One export run of an iPhone source (a backup folder, plain or encrypted, or an opened package),
// from opening the backup to the archive: the body of the window's iPhone export worker, with its
// screen steps handed to callbacks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dur_id_ave/core/contacts.hpp"
#include "dur_id_ave/core/datetime.hpp"
#include "dur_id_ave/export/android_export.hpp"
#include "dur_id_ave/export/export_checks.hpp"
#include "dur_id_ave/iphone/iphone_backup.hpp"
#include "dur_id_ave/iphone/iphone_messages.hpp"
#include "dur_id_ave/report/verification_report.hpp"

namespace dur_id_ave {

inline constexpr const char* NO_IPHONE_MESSAGES_TEXT = "No messages found for the selected conversations/date range.";

// The export start values of an iPhone run, all taken on the UI thread before the worker starts.
struct iPhoneExportRequest {
    std::filesystem::path backup_path;           // the backup folder, or an opened package's folder
    std::optional<std::string> backup_password;  // for an encrypted backup
    // The manifest of an opened package ("manifest.json"); none for a backup folder. Its
    // source_backup record dates and names the backup the package was made from.
    std::optional<nlohmann::ordered_json> package_metadata;
    // The package file an opened package was extracted from: the evidence the report names.
    std::optional<std::filesystem::path> package_file;
    std::string output_dir;         // as entered, possibly relative
    std::string owner_name = "Me";  // resolve_owner_name()
    std::string owner_phone;        // as entered
    DateRange date_range;           // get_date_range()
    PhoneMap phone_map;             // a copy of the store's phone map
    std::vector<std::int64_t> selected_chats;       // ticked chat ids
    std::vector<ConversationRecord> conversations;  // as loaded: the export order
    bool use_bates_numbering = true;
    std::string bates_prefix = "DOC";
    std::string bates_start = "1";
    bool use_emoji_images = true;  // Apple-style emoji images in the PDFs
    bool extract_images = true;
    bool extract_videos = true;
    bool extract_audio = true;
    bool show_footer = true;
    bool header_on_all_pages = false;
    std::string device_name;    // as entered; empty: the backup's own
    std::string device_serial;  // as entered; empty: the backup's own
    bool generate_hash_report = true;
    bool zip_output = false;
    // PDFs rendered at the same time; 0 takes the settings' number. The files are the same for
    // any number.
    unsigned render_workers = 0;
};

// Why a run into a folder that is the backup folder, or inside it, is refused.
std::string output_inside_backup_text(const std::filesystem::path& output_dir,
                                      const std::filesystem::path& backup_folder);

// The footer's "DB Modified" date: the stored messages database's own modification time for a
// backup folder; for an encrypted backup (whose database is read from a copy decrypted just now)
// the backup's date, and for a package (whose files were extracted just now) the date of the
// backup it was made from; local time; none when unknown.
std::optional<LocalDateTime> source_database_date(iPhoneBackup& backup,
                                                  const std::optional<nlohmann::ordered_json>& package_metadata);

// How the verification report names the messages database of `backup`: the package file (when
// `package_file` is given), the extraction folder of a package (`from_package` without the file)
// or the backup folder, with the stored file in it; whether the bytes converted are a decrypted
// or extracted copy, and how long that lives; and the files on disk whose own digests the report
// gives (the package file; an encrypted backup's stored file and manifest), stamped as they are
// at the call, so that the report can tell a change since.
ReportSource iphone_report_source(const iPhoneBackup& backup, bool from_package,
                                  const std::optional<std::filesystem::path>& package_file);

// Runs one export. Never throws: a failure is logged ("iPhone export failed: ...") and comes back
// as `failed` with the text "Export failed: ..." (status "Export failed"); an archive that cannot be
// written fails the run too. The backup is closed exactly once, also after a failure or a stop, so
// an encrypted backup's decrypted copies are gone when the call returns; the backup folder itself
// is only read. A stop request is honoured between PDFs, before the report and during the archive:
// the run ends `cancelled` and every file it finished stays whole.
ExportResult run_iphone_export(const iPhoneExportRequest& request, const ExportObserver& observer = {},
                               std::stop_token stop = {});

}  // namespace dur_id_ave
