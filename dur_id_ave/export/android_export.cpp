#include "dur_id_ave/export/android_export.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "dur_id_ave/android/xml_parser.hpp"
#include "dur_id_ave/core/app_logger.hpp"
#include "dur_id_ave/core/ordered_work.hpp"
#include "dur_id_ave/core/settings.hpp"
#include "dur_id_ave/export/export_archive.hpp"
#include "dur_id_ave/export/export_plan.hpp"
#include "dur_id_ave/render/pdf_generator.hpp"

namespace dur_id_ave {

namespace fs = std::filesystem;

namespace {

std::optional<LocalDateTime> file_modified_local(const fs::path& path) {
    std::error_code ec;
    const auto written = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    const auto system = std::chrono::file_clock::to_sys(written);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(system.time_since_epoch()).count();
    return local_from_unix_micros(micros);
}

std::optional<std::string> text_or_none(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return text;
}

struct Steps {
    const ExportObserver& observer;
    void progress(double value) const {
        if (observer.progress) observer.progress(value);
    }
    void status(const std::string& text) const {
        if (observer.status) observer.status(text);
    }
};


// Thrown between PDFs when the run is to stop.
struct StopRequested {};

// A hidden folder, readable by the owner only, removed with its files.
class ScratchFolder {
public:
    explicit ScratchFolder(const fs::path& parent) {
        std::string pattern = (parent / ".obrinth-rendering-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), "cannot make a scratch folder");
        path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The PDFs of the plan rendered on `workers` threads, each with a renderer of its own, with the
// files one renderer would write in turn. The media counters of each PDF are planned from the
// messages. Bates numbers run on from PDF to PDF, so a PDF's first number needs the page counts
// of all PDFs before it: with numbering on, every PDF is first laid out in full to count its
// pages (its attachments are saved then, and the saves recorded), the first numbers follow from
// the counts in order, and then every PDF is drawn for good with its numbers, the recorded saves
// given back instead of writing again, so both layouts see the same names, links and thumbnails.
// Progress, status lines and the result lists follow the plan's order.
void render_in_parallel(ExportPlan& plan, const fs::path& output_dir, const MessagePDFGeneratorOptions& options,
                        unsigned workers, const Steps& steps, const std::stop_token& stop, ExportResult& result) {
    std::vector<std::unique_ptr<MessagePDFGenerator>> renderers;
    for (unsigned w = 0; w < workers; ++w) {
        renderers.push_back(std::make_unique<MessagePDFGenerator>(output_dir, options));
        renderers.back()->export_date = renderers.front()->export_date;
    }
    const std::size_t n = plan.pdfs.size();
    std::vector<MessagePDFGenerator::MediaNumbers> first(n);
    MessagePDFGenerator::MediaNumbers counters;
    for (std::size_t i = 0; i < n; ++i) {
        first[i] = counters;
        const auto used = renderers.front()->media_numbers(plan.pdfs[i].messages);
        counters.images += used.images;
        counters.videos += used.videos;
        counters.audio += used.audio;
    }
    const bool numbered = !options.bates_prefix.empty();
    std::vector<MediaSaver::SaveLog> saves(numbered ? n : 0);
    std::vector<std::int64_t> pages(n, 0), bates_first(n, options.bates_start);

    const auto prepare = [&](MessagePDFGenerator& r, std::size_t i) {
        r.image_counter = first[i].images;
        r.video_counter = first[i].videos;
        r.audio_counter = first[i].audio;
    };
    const auto check_counters = [&](const MessagePDFGenerator& r, std::size_t i) {
        const auto& end = i + 1 < n ? first[i + 1] : counters;
        if (r.image_counter != end.images || r.video_counter != end.videos || r.audio_counter != end.audio)
            throw std::logic_error("media numbers of " + plan.pdfs[i].file_name + " differ from the plan");
    };

    try {
        if (numbered) {
            // The counting layouts go to a folder of their own and are thrown away.
            const ScratchFolder scratch(fs::temp_directory_path());
            OrderedWork count;
            count.count = n;
            count.workers = workers;
            count.work = [&](unsigned w, std::size_t i) {
                MessagePDFGenerator& r = *renderers[w];
                const auto& pdf = plan.pdfs[i];
                prepare(r, i);
                r.media_record = &saves[i];
                r.bates_current = 0;
                const fs::path scratch_pdf = scratch.path() / (std::to_string(i) + ".pdf");
                auto [path, range] = r.create_pdf(pdf.messages, pdf.month_year, scratch_pdf.string(), pdf.subtitle);
                r.media_record = nullptr;
                std::error_code ec;
                fs::remove(path, ec);
                check_counters(r, i);
                pages[i] = range ? range->second - range->first + 1 : 0;
            };
            count.before = [&](std::size_t) {
                if (stop.stop_requested()) throw StopRequested{};
            };
            count.after = [&](std::size_t i) {
                if (i + 1 < n) bates_first[i + 1] = bates_first[i] + pages[i];
            };
            count.run();
        }

        // Each PDF is drawn in a hidden folder beside its place and takes its name only when it
        // is passed on in order, so a stop leaves exactly the PDFs a one-thread run would leave.
        const ScratchFolder drawn(output_dir);
        std::int64_t processed = 0;
        std::vector<std::pair<fs::path, BatesRange>> written(n);
        OrderedWork draw;
        draw.count = n;
        draw.workers = workers;
        draw.work = [&](unsigned w, std::size_t i) {
            MessagePDFGenerator& r = *renderers[w];
            const auto& pdf = plan.pdfs[i];
            prepare(r, i);
            if (numbered) r.media_replay = &saves[i];
            r.bates_current = bates_first[i];
            written[i] = r.create_pdf(pdf.messages, pdf.month_year, (drawn.path() / pdf.file_name).string(), pdf.subtitle);
            r.media_replay = nullptr;
            check_counters(r, i);
            const BatesRange& range = written[i].second;
            if (numbered && (!range || range->second - range->first + 1 != pages[i]))
                throw std::logic_error("the pages of " + pdf.file_name + " differ from their count");
        };
        draw.before = [&](std::size_t i) {
            if (stop.stop_requested()) throw StopRequested{};
            steps.status("Creating " + plan.pdfs[i].file_name + " (" + std::to_string(i + 1) + "/" +
                         std::to_string(result.total_pdfs) + ")...");
        };
        draw.after = [&](std::size_t i) {
            auto& pdf = plan.pdfs[i];
            const fs::path final_path = output_dir / pdf.file_name;
            fs::rename(written[i].first, final_path);
            result.pdfs.push_back(final_path);
            if (written[i].second) result.bates_ranges.push_back({pdf.file_name, written[i].second});
            processed += static_cast<std::int64_t>(pdf.messages.size());
            pdf.messages.clear();
            pdf.messages.shrink_to_fit();
            if (numbered) saves[i] = {};
            steps.progress(export_progress(processed, plan.total_messages));
        };
        draw.run();
    } catch (const StopRequested&) {
        // The caller sees the request and ends the run as cancelled.
    }
}

}  // namespace

std::string bates_range_text(const std::string& prefix, const std::vector<BatesRangeEntry>& entries) {
    if (entries.empty() || !entries.front().range || !entries.back().range) return {};
    return "\n\nBates range: " + format_bates_number(prefix, entries.front().range->first, 6) + " to " +
           format_bates_number(prefix, entries.back().range->second, 6);
}

std::string export_complete_text(std::size_t total_pdfs, const std::string& output_dir, const std::string& bates_msg,
                                 const std::string& report_and_zip_msg) {
    return "Successfully created " + std::to_string(total_pdfs) + " PDF file(s) in:\n" + output_dir + bates_msg +
           report_and_zip_msg;
}

ExportResult run_android_export(const AndroidExportRequest& request, const ExportObserver& observer,
                                std::stop_token stop) {
    const Steps steps{observer};
    ExportResult result;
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
        parse.phone_map = &request.phone_map;
        parse.owner_name = request.owner_name;
        parse.extract_videos = request.extract_videos;
        parse.extract_audio = request.extract_audio;
        ConversationMonthMap conversations = parse_xml_file(parse);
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
        // Taken before the renderer makes its folders: the archive packs only what this run adds.
        const MediaSnapshot media_before = MediaSnapshot::take(output_dir);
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
        const unsigned workers =
            std::max(1u, request.render_workers > 0 ? request.render_workers : render_worker_count());
        result.total_pdfs = plan.total_pdfs();
        if (workers == 1 || plan.pdfs.size() < 2) {
            MessagePDFGenerator renderer(output_dir, options);
            std::int64_t processed = 0;
            std::size_t pdf_count = 0;
            for (auto& pdf : plan.pdfs) {
                if (stop.stop_requested()) break;
                ++pdf_count;
                steps.status("Creating " + pdf.file_name + " (" + std::to_string(pdf_count) + "/" +
                             std::to_string(result.total_pdfs) + ")...");
                auto [path, range] = renderer.create_pdf(pdf.messages, pdf.month_year, pdf.file_name, pdf.subtitle);
                result.pdfs.push_back(path);
                if (range) result.bates_ranges.push_back({pdf.file_name, range});
                processed += static_cast<std::int64_t>(pdf.messages.size());
                pdf.messages.clear();
                pdf.messages.shrink_to_fit();
                steps.progress(export_progress(processed, plan.total_messages));
            }
        } else {
            render_in_parallel(plan, output_dir, options, workers, steps, stop, result);
        }
        if (stop.stop_requested()) {
            logger->info("Android export stopped after {} of {} PDFs", result.pdfs.size(), result.total_pdfs);
            result.outcome = ExportOutcome::cancelled;
            return result;
        }

        if (request.generate_hash_report) {
            steps.status("Generating verification report...");
            steps.progress(95);
            VerificationReportOptions report_options;
            report_options.bates_prefix = bates.prefix;
            report_options.bates_ranges = result.bates_ranges;
            result.report_path =
                generate_verification_report(request.xml_path, result.pdfs, output_dir, report_options);
            result.report_msg = "\n\nVerification report: " + result.report_path->filename().string();
        }
        result.bates_msg = bates_range_text(bates.prefix, result.bates_ranges);

        if (request.zip_output) {
            if (stop.stop_requested()) {
                result.outcome = ExportOutcome::cancelled;
                return result;
            }
            steps.status("Creating zip archive...");
            steps.progress(98);
            result.zip_path = create_output_zip(output_dir, result.pdfs, result.report_path,
                                                media_before.changed_files(output_dir), local_now(), stop);
            result.zip_msg = "\n\nZip archive: " + result.zip_path->filename().string();
        }

        steps.progress(100);
        steps.status("Export complete! " + std::to_string(result.total_pdfs) + " PDF(s) created.");
        logger->info("Android export completed: {} PDFs created", result.total_pdfs);
        result.outcome = ExportOutcome::complete;
        return result;
    } catch (const std::exception& e) {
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
