#include "dur_id_ave/export/iphone_export.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <set>
#include <stdexcept>

#include "dur_id_ave/core/app_logger.hpp"
#include "dur_id_ave/core/http_client.hpp"
#include "dur_id_ave/core/image_library.hpp"
#include "dur_id_ave/export/export_archive.hpp"
#include "dur_id_ave/export/export_plan.hpp"
#include "dur_id_ave/export/pdf_run.hpp"
#include "dur_id_ave/packages/package_format.hpp"
#include "dur_id_ave/render/ios_pdf_generator.hpp"
#include "platform/run_folder.hpp"

namespace dur_id_ave {

namespace fs = std::filesystem;

namespace {

std::optional<LocalDateTime> utc_to_local(const LocalDateTime& utc) {
    using namespace std::chrono;
    const year_month_day ymd{year{utc.year}, month{static_cast<unsigned>(utc.month)},
                             day{static_cast<unsigned>(utc.day)}};
    if (!ymd.ok()) return std::nullopt;
    const auto micros = duration_cast<microseconds>(sys_days{ymd}.time_since_epoch()).count() +
                        ((static_cast<std::int64_t>(utc.hour) * 60 + utc.minute) * 60 + utc.second) * 1000000 +
                        utc.microsecond;
    return local_from_unix_micros(micros);
}

// A text field of the package manifest's source_backup record, when it holds a non-empty text.
std::optional<std::string> source_backup_text(const std::optional<nlohmann::ordered_json>& metadata,
                                              const char* field) {
    if (!metadata || !metadata->is_object()) return std::nullopt;
    const auto source = metadata->find("source_backup");
    if (source == metadata->end() || !source->is_object()) return std::nullopt;
    const auto value = source->find(field);
    if (value == source->end() || !value->is_string() || value->get_ref<const std::string&>().empty())
        return std::nullopt;
    return value->get<std::string>();
}

// The entered text, else the backup's own value as this run read it, else the package's record.
std::optional<std::string> device_text(const std::string& entered, const std::optional<std::string>& from_backup,
                                       const std::optional<nlohmann::ordered_json>& metadata, const char* field) {
    if (!entered.empty()) return entered;
    if (from_backup && !from_backup->empty()) return from_backup;
    return source_backup_text(metadata, field);
}

std::string last_component(const fs::path& path) {
    fs::path p = path;
    if (!p.has_filename() && p.has_parent_path()) p = p.parent_path();  // "folder/" names "folder"
    return p.filename().string();
}

}  // namespace

std::optional<LocalDateTime> source_database_date(iPhoneBackup& backup,
                                                  const std::optional<nlohmann::ordered_json>& package_metadata) {
    if (package_metadata) {
        const auto text = source_backup_text(package_metadata, "backup_date");
        // Read as the window's preview reads it, so that both show one date.
        return text ? parse_iso_datetime(*text) : std::nullopt;
    }
    if (backup.is_encrypted) return backup.backup_date ? utc_to_local(*backup.backup_date) : std::nullopt;
    return backup.get_messages_db_modified_time();
}

ReportSource iphone_report_source(const iPhoneBackup& backup, bool from_package,
                                  const std::optional<fs::path>& package_file) {
    ReportSource source;
    // Backup folders and packages keep the database under the same name.
    source.stored_file = package_member_path(MESSAGES_DB_HASH);
    source.stored_as = "HomeDomain, Library/SMS/sms.db";
    const auto on_disk = [&](std::string label, const fs::path& path, std::string shown) {
        source.on_disk.push_back({std::move(label), path, std::move(shown), file_stamp(path)});
    };
    if (package_file) {
        source.evidence = *package_file;
        source.evidence_kind = "Package File";
        on_disk("", *package_file, "");
        source.copy =
            "extracted from the package file when the package was opened, into a temporary folder where it stays "
            "until the package is closed";
    } else if (from_package) {
        // The package file is not known here: its extraction folder, said to be one.
        source.evidence = backup.path;
        source.evidence_kind = "Extracted Package";
        source.copy = "extracted from a package into this folder when the package was opened";
    } else {
        source.evidence = backup.path;
        source.evidence_kind = "Backup Folder";
        if (backup.is_encrypted) {
            // What a reader finds in the folder is encrypted: its own digests let the evidence be
            // matched without decrypting it.
            on_disk("Stored File", backup.get_file_path(MESSAGES_DB_HASH),
                    source.stored_file + " (" + source.stored_as + ", encrypted)");
            on_disk("Manifest", backup.path / "Manifest.db", "Manifest.db (the backup's list of files, encrypted)");
            source.copy = "decrypted by this export into a private temporary file, deleted when the export ended";
        }
    }
    // Messages the phone had committed only to the database's log are in the PDFs: the bytes
    // hashed are those of the copy they were read from, and the report says so.
    if (backup.messages_log_applied()) {
        const std::string log = std::string("with the stored write-ahead log (") + package_member_path(MESSAGES_WAL_HASH) +
                                ", HomeDomain, " + MESSAGES_WAL_RELATIVE_PATH + ") applied";
        source.copy = source.copy ? *source.copy + ", " + log : "copied " + log;
    }
    return source;
}

std::string output_inside_backup_text(const fs::path& output_dir, const fs::path& backup_folder) {
    return "The output folder " + output_dir.string() + " is inside the backup folder " + backup_folder.string() +
           ", which must stay as it is: choose an output folder outside it.";
}

ExportResult run_iphone_export(const iPhoneExportRequest& request, const ExportObserver& observer,
                               std::stop_token stop) {
    const ExportSteps steps{observer};
    // A web request of the run (an emoji image) ends with the run's stop, and a host that failed in
    // an earlier run is given another chance.
    const RequestStopScope stop_requests(stop);
    forget_failed_hosts();
    ExportResult result;
    std::shared_ptr<spdlog::logger> logger;
    std::unique_ptr<iPhoneBackup> backup;
    bool backup_closed = false;
    // The decrypted copies of an encrypted backup go with the close, on every way out of the run.
    auto close_backup = [&] {
        if (!backup || backup_closed) return;
        backup_closed = true;
        backup->close();
    };
    try {
        logger = get_logger();
        logger->info("iPhone export started: {}", last_component(request.backup_path));
        logger->info("Output directory: {}", request.output_dir);
        logger->info("Selected conversations: {}", request.selected_chats.size());
        steps.progress(0);
        steps.status("Loading iPhone backup...");

        // The backup is evidence: nothing of an export may be added to it.
        if (obrinth_platform::same_or_inside(request.output_dir, request.backup_path))
            throw std::runtime_error(output_inside_backup_text(request.output_dir, request.backup_path));
        backup = std::make_unique<iPhoneBackup>(request.backup_path, request.backup_password);
        backup->load();
        // The evidence as the run finds it, before anything is read: the report tells what changed
        // since. A database read in place is digested now, as the run begins to read it.
        ExportFinish finish;
        finish.generate_hash_report = request.generate_hash_report;
        if (finish.generate_hash_report) {
            finish.report_source =
                iphone_report_source(*backup, request.package_metadata.has_value(), request.package_file);
            std::error_code ec;
            // A missing database is left to the reader, whose error names it.
            if (!finish.report_source->copy && fs::is_regular_file(backup->get_messages_db_path(), ec)) {
                finish.converted = compute_file_hashes(backup->get_messages_db_path());
                finish.converted_at_start = true;
            }
        }
        const BatesSettings bates = settle_bates(request.use_bates_numbering, request.bates_prefix, request.bates_start);

        const fs::path output_dir = request.output_dir;
        MessagePDFGeneratorOptions options;
        options.bates_prefix = bates.prefix;
        options.bates_start = bates.start;
        options.extract_videos = request.extract_videos;
        options.extract_images = request.extract_images;
        options.extract_audio = request.extract_audio;
        options.device_name =
            device_text(request.device_name, backup->device_name, request.package_metadata, "device_name");
        options.device_serial =
            device_text(request.device_serial, backup->serial_number, request.package_metadata, "serial_number");
        options.db_modified_date = source_database_date(*backup, request.package_metadata);
        options.show_footer = request.show_footer;
        options.header_on_all_pages = request.header_on_all_pages;
        // Every renderer of the run gives the same export date.
        options.export_date = export_date_now();
        const unsigned workers = export_render_workers(request.render_workers);
        set_picture_threads_for(workers);
        PlannedPdfRenderer renderer(output_dir, workers, [&] {
            return std::make_unique<iOSMessagePDFGenerator>(output_dir, options, request.use_emoji_images);
        });

        const std::set<std::int64_t> ticked(request.selected_chats.begin(), request.selected_chats.end());
        const std::string owner_display = owner_display_text(request.owner_name, request.owner_phone);
        ConversationSubtitleOptions subtitle_options;
        subtitle_options.exclude_phone = request.owner_phone;
        subtitle_options.owner_display = owner_display;
        GetMessagesOptions read;
        read.start_date = request.date_range.start;
        read.end_date = request.date_range.end;
        read.phone_map = &request.phone_map;
        read.owner_name = request.owner_name;

        {
            iPhoneMessageParser parser(*backup);
            ParserScope scope(parser);
            // The bar's total counts every message of the ticked conversations, in the date range
            // or not, so that reading one conversation at a time needs no count up front.
            std::int64_t total_messages = 0;
            for (const auto& conversation : request.conversations)
                if (ticked.count(conversation.chat_id)) total_messages += conversation.message_count;
            std::int64_t processed = 0;
            std::size_t pdf_count = 0;
            steps.status("Generating PDFs...");

            // Conversations are read in turn, one at a time on one thread; with several, the
            // next is read whenever the threads run short of PDFs, so that as few messages as
            // keep them busy are held. The status shows the PDF total known when the PDF's
            // conversation was read, as a run reading and rendering one conversation at a time
            // shows it.
            struct Started {
                std::string file_name;
                std::size_t total_known = 0;
                std::size_t messages = 0;
            };
            std::vector<Started> started;
            PlannedPdfHooks hooks;
            hooks.before = [&](std::size_t i) {
                ++pdf_count;
                steps.status("Creating " + started[i].file_name + " (" + std::to_string(pdf_count) + "/" +
                             std::to_string(started[i].total_known) + ")...");
            };
            hooks.after = [&](std::size_t i) {
                processed += static_cast<std::int64_t>(started[i].messages);
                if (total_messages > 0) steps.progress(export_progress(processed, total_messages));
            };

            UniqueFileNames names;
            auto next_conversation = request.conversations.begin();
            const auto read_next = [&](std::vector<PlannedPdf>& pdfs) {
                while (next_conversation != request.conversations.end()) {
                    if (stop.stop_requested()) return false;
                    const auto& conversation = *next_conversation++;
                    if (!ticked.count(conversation.chat_id)) continue;
                    std::vector<MessageRecord> messages = scope->get_messages(conversation.chat_id, read);
                    if (messages.empty()) continue;

                    const std::string name =
                        iphone_conversation_name(conversation.display_name, conversation.chat_identifier,
                                                 conversation.participants, request.phone_map);
                    const std::string conv_key =
                        iphone_conversation_key(conversation.chat_identifier, conversation.participants);
                    const std::string subtitle =
                        get_conversation_subtitle(conv_key, &request.phone_map, subtitle_options);
                    pdfs = plan_iphone_conversation(std::move(messages), iphone_file_stem(name), subtitle, names);
                    result.total_pdfs += pdfs.size();
                    for (const auto& pdf : pdfs) started.push_back({pdf.file_name, result.total_pdfs, pdf.messages.size()});
                    return true;
                }
                return false;
            };
            std::vector<PlannedPdf> first;
            renderer.render(first, hooks, stop, result, read_next);
        }
        if (stop.stop_requested()) {
            logger->info("iPhone export stopped after {} PDFs", result.pdfs.size());
            close_backup();
            result.outcome = ExportOutcome::cancelled;
            return result;
        }

        // The database as this run read it: for an encrypted backup its decrypted copy, which
        // lives until the backup is closed below.
        finish.generate_hash_report = finish.generate_hash_report && !result.pdfs.empty();
        if (finish.generate_hash_report) finish.source = backup->get_messages_db_path();
        finish.zip_output = request.zip_output && !result.pdfs.empty();
        finish.bates_prefix = bates.prefix;
        finish.workers = renderer.workers();
        if (!finish_export_files(finish, output_dir, renderer.files(), steps, stop, result)) {
            close_backup();
            result.outcome = ExportOutcome::cancelled;
            return result;
        }

        close_backup();
        if (result.total_pdfs == 0) {
            steps.progress(0);
            steps.status(NO_MESSAGES_STATUS);
            result.outcome = ExportOutcome::no_messages;
            result.message = NO_IPHONE_MESSAGES_TEXT;
            return result;
        }
        steps.progress(100);
        steps.status("Export complete! " + std::to_string(result.total_pdfs) + " PDF(s) created.");
        logger->info("iPhone export completed: {} PDFs created", result.total_pdfs);
        result.outcome = ExportOutcome::complete;
        return result;
    } catch (const std::exception& e) {
        try {
            close_backup();
        } catch (...) {
            // The run has failed already; its own error is the one to show.
        }
        if (stop.stop_requested()) {
            result.outcome = ExportOutcome::cancelled;
            return result;
        }
        if (logger) logger->error("iPhone export failed: {}", e.what());
        steps.status("Export failed");
        result.outcome = ExportOutcome::failed;
        result.message = std::string("Export failed: ") + e.what();
        return result;
    }
}

}  // namespace dur_id_ave
