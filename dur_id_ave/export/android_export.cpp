/*
 * Carries one Android export from the source XML to finished files, in a fixed order: parse, plan,
 * render, then the report and archive stage. Each stage consumes what the one before produced:
 * conversations are moved into the plan, the plan's PDFs go to the renderer, and the renderer's
 * files go to the finishing step. One result object is filled along the way, so a run that stops
 * early still returns what it had gathered. Progress and status texts leave through the observer,
 * while the outcome and message travel in the result. The text builders at the top hold no state
 * and only join pieces made elsewhere.
 */
#include "dur_id_ave/export/android_export.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "dur_id_ave/android/xml_parser.hpp"
#include "dur_id_ave/core/app_logger.hpp"
#include "dur_id_ave/core/http_client.hpp"
#include "dur_id_ave/core/image_library.hpp"
#include "dur_id_ave/core/settings.hpp"
#include "dur_id_ave/export/export_archive.hpp"
#include "dur_id_ave/export/export_plan.hpp"
#include "dur_id_ave/export/pdf_run.hpp"
#include "dur_id_ave/render/pdf_generator.hpp"

namespace dur_id_ave {

namespace fs = std::filesystem;

namespace {

// Yields no value when the time cannot be read, so a missing modification date leaves the option
// unset and does not end the export.
std::optional<LocalDateTime> file_modified_local(const fs::path& path) {
    std::error_code ec;
    const auto written = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    // The file clock may count from an epoch of its own, so the time is converted to the system
    // clock before it is counted in microseconds since 1970.
    const auto system = std::chrono::file_clock::to_sys(written);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(system.time_since_epoch()).count();
    return local_from_unix_micros(micros);
}

// Turns an empty request field into an absent option, so that the generator receives either real
// text or nothing.
std::optional<std::string> text_or_none(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

// Looks only at the first and last entries, so they must be in numbering order. Entries covering 1
// to 3 and 4 to 9 give the numbers 1 and 9, each formatted with a width of 6.
std::string bates_range_text(const std::string& prefix, const std::vector<BatesRangeEntry>& entries) {
    // The empty test must come first, because front() and back() need at least one element. A
    // missing range at either end drops the whole text.
    if (entries.empty() || !entries.front().range || !entries.back().range) return {};
    return "\n\nBates range: " + format_bates_number(prefix, entries.front().range->first, 6) + " to " +
           format_bates_number(prefix, entries.back().range->second, 6);
}

// The two message arguments bring their own leading blank lines, so they are appended without a
// separator and an empty one leaves no gap.
std::string export_complete_text(std::size_t total_pdfs, const std::string& output_dir, const std::string& bates_msg,
                                 const std::string& report_and_zip_msg) {
    return "Successfully created " + std::to_string(total_pdfs) + " PDF file(s) in:\n" + output_dir + bates_msg +
           report_and_zip_msg;
}

std::string export_incomplete_text(std::size_t total_pdfs, const std::string& output_dir, const std::string& bates_msg,
                                   const std::string& report_and_zip_msg,
                                   const std::vector<MediaSaveFailure>& unsaved, std::size_t listed) {
    std::string text = "Created " + std::to_string(total_pdfs) + " PDF file(s) in:\n" + output_dir + bates_msg +
                       report_and_zip_msg + "\n\n" + std::to_string(unsaved.size()) +
                       " attachment(s) could not be saved; the PDFs show them without a file:";
    // Stops at whichever is smaller, the list or the limit: 12 failures with a limit of 10 give
    // ten lines, then "and 2 more".
    for (std::size_t i = 0; i < unsaved.size() && i < listed; ++i) {
        const MediaSaveFailure& f = unsaved[i];
        text += "\n- " + f.kind + " " + (f.path.empty() ? std::string("(no file name)") : f.path.filename().string()) +
                " of the message of " + format_message_time(f.timestamp) + ": " + f.reason;
    }
    // Both numbers are unsigned; the comparison keeps the subtraction from wrapping round when
    // fewer failures exist than the limit.
    if (unsaved.size() > listed) text += "\n- and " + std::to_string(unsaved.size() - listed) + " more (see the log)";
    return text;
}

ExportResult run_android_export(const AndroidExportRequest& request, const ExportObserver& observer,
                                std::stop_token stop) {
    const ExportSteps steps{observer};
    // A web request of the run (an emoji image) ends with the run's stop, and a host that failed in
    // an earlier run is given another chance.
    const RequestStopScope stop_requests(stop);
    forget_failed_hosts();
    ExportResult result;
    // Declared outside the try so that the handler can use it; it is still null there if obtaining
    // the logger was what threw.
    std::shared_ptr<spdlog::logger> logger;
    try {
        logger = get_logger();
        logger->info("Android export started: {}", request.xml_path.string());
        logger->info("Output directory: {}", request.output_dir);
        steps.progress(0);
        steps.status("Parsing messages...");

        logger->info("Parsing XML file...");
        ParseXmlFileOptions parse;
        parse.xml_file = request.xml_path;
        parse.start_date = request.date_range.start;
        parse.end_date = request.date_range.end;
        // Only a pointer to the request's map is passed on, here and in the plan options, so the
        // request must stay alive for the whole call.
        parse.phone_map = &request.phone_map;
        parse.owner_name = request.owner_name;
        parse.extract_videos = request.extract_videos;
        parse.extract_audio = request.extract_audio;
        // Settled before parsing because the picture thread settings for both parsing and
        // rendering are derived from it.
        const unsigned workers = export_render_workers(request.render_workers);
        parse.picture_test_threads = picture_test_threads_for(workers);
        set_picture_threads_for(workers);
        // The report certifies the bytes read here, whatever becomes of the file during the run.
        parse.digest_read = request.generate_hash_report;
        XmlParseResult parsed = parse_xml_file_with_notes(parse);
        // Only the conversations are moved out; parsed itself must live on, since its record of
        // what was read is handed to the finishing step.
        ConversationMonthMap conversations = std::move(parsed.conversations);
        logger->info("Parsed {} conversations", conversations.size());
        if (conversations.empty()) {
            steps.progress(0);
            steps.status(NO_MESSAGES_STATUS);
            result.outcome = ExportOutcome::no_messages;
            result.message = NO_MESSAGES_IN_RANGE_TEXT;
            return result;
        }

        AndroidPlanOptions plan_options;
        plan_options.phone_map = &request.phone_map;
        plan_options.owner_phone = request.owner_phone;
        plan_options.owner_display = owner_display_text(request.owner_name, request.owner_phone);
        ExportPlan plan = plan_android_export(std::move(conversations), request.selected_keys, plan_options);
        // Parsing found messages, yet the ticked conversations may match none of them, so this
        // second empty case has its own message.
        if (plan.pdfs.empty()) {
            steps.progress(0);
            steps.status(NO_MESSAGES_STATUS);
            result.outcome = ExportOutcome::no_messages;
            result.message = NO_MESSAGES_IN_SELECTION_TEXT;
            return result;
        }
        steps.status("Generating PDFs...");

        const BatesSettings bates = settle_bates(request.use_bates_numbering, request.bates_prefix, request.bates_start);
        const fs::path output_dir = request.output_dir;
        MessagePDFGeneratorOptions options;
        options.bates_prefix = bates.prefix;
        options.bates_start = bates.start;
        options.use_emoji_images = request.use_emoji_images;
        options.extract_videos = request.extract_videos;
        options.extract_images = request.extract_images;
        options.extract_audio = request.extract_audio;
        options.device_name = text_or_none(request.device_name);
        options.device_serial = text_or_none(request.device_serial);
        options.db_modified_date = file_modified_local(request.xml_path);
        options.show_footer = request.show_footer;
        options.header_on_all_pages = request.header_on_all_pages;
        // Every renderer of the run gives the same export date.
        options.export_date = export_date_now();
        // Set before rendering starts, because the status text of each PDF shows it as the total.
        result.total_pdfs = plan.total_pdfs();
        // The factory captures the folder and options by reference. Both are declared before the
        // renderer and so outlive it; the options must be complete by this point.
        PlannedPdfRenderer renderer(output_dir, workers,
                                    [&] { return std::make_unique<MessagePDFGenerator>(output_dir, options); });
        std::int64_t processed = 0;
        PlannedPdfHooks hooks;
        // The index counts from zero, so the first of five PDFs is shown as "(1/5)".
        hooks.before = [&](std::size_t i) {
            steps.status("Creating " + plan.pdfs[i].file_name + " (" + std::to_string(i + 1) + "/" +
                         std::to_string(result.total_pdfs) + ")...");
        };
        // Progress is weighted by messages, not by PDFs: with PDFs of 10 and 90 messages, the
        // first one done reports 10 of 100. The counter is a plain integer, so calls to this hook
        // must not overlap.
        hooks.after = [&](std::size_t i) {
            processed += static_cast<std::int64_t>(plan.pdfs[i].messages.size());
            steps.progress(export_progress(processed, plan.total_messages));
        };
        renderer.render(plan.pdfs, hooks, stop, result);
        // Rendering can return early on a stop, so this is checked before the report and archive
        // are begun. The result keeps the PDFs listed so far.
        if (stop.stop_requested()) {
            logger->info("Android export stopped after {} of {} PDFs", result.pdfs.size(), result.total_pdfs);
            result.outcome = ExportOutcome::cancelled;
            return result;
        }

        ExportFinish finish;
        finish.source = request.xml_path;
        finish.converted = parsed.read;
        finish.generate_hash_report = request.generate_hash_report;
        finish.zip_output = request.zip_output;
        finish.bates_prefix = bates.prefix;
        finish.workers = renderer.workers();
        // A false return is treated as a stop, not as an error; errors arrive as exceptions and
        // are handled below.
        if (!finish_export_files(finish, output_dir, renderer.files(), steps, stop, result)) {
            result.outcome = ExportOutcome::cancelled;
            return result;
        }

        steps.progress(100);
        steps.status("Export complete! " + std::to_string(result.total_pdfs) + " PDF(s) created.");
        logger->info("Android export completed: {} PDFs created", result.total_pdfs);
        // The outcome starts as failed and becomes complete only here, after every stage has
        // returned.
        result.outcome = ExportOutcome::complete;
        return result;
    } catch (const std::exception& e) {
        // A stop can also surface as an exception, as when packing the archive is interrupted.
        // With a stop requested, the run therefore counts as cancelled and no error text is set.
        if (stop.stop_requested()) {
            result.outcome = ExportOutcome::cancelled;
            return result;
        }
        if (logger) logger->error("Android export failed: {}", e.what());
        steps.status("Export failed");
        result.outcome = ExportOutcome::failed;
        result.message = std::string("Export failed: ") + e.what();
        return result;
    }
}

}  // namespace dur_id_ave
