#include "dur_id_ave/export/pdf_run.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "dur_id_ave/core/app_logger.hpp"
#include "dur_id_ave/core/ordered_work.hpp"
#include "dur_id_ave/core/settings.hpp"
#include "dur_id_ave/report/verification_report.hpp"
#include "platform/free_memory.hpp"

namespace dur_id_ave {

namespace fs = std::filesystem;

namespace {

// Thrown between PDFs when the run is to stop.
struct StopRequested {};

// Staged attachments of a PDF not passed on go; what their names stand for in the output folder
// (an earlier export's files) is not touched.
void drop_staged(obrinth_platform::StagingFolder& staging, std::vector<fs::path>& files) {
    for (const auto& file : files) staging.discard(file.filename().string());
    files.clear();
}

// A folder where the PDF is to go: found before its attachments take their names, which then
// would be linked by no PDF.
void refuse_folder_in_the_way(const fs::path& pdf) {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(pdf, ec)))
        throw std::system_error(EISDIR, std::generic_category(), "cannot write " + pdf.string());
}

// The inputs of one planned PDF, its numbers starting where given.
MessagePDFGenerator::PdfInputs inputs_of(const PlannedPdf& pdf, std::int64_t first_bates,
                                         const MessagePDFGenerator::MediaNumbers& first_media) {
    MessagePDFGenerator::PdfInputs in;
    in.messages = &pdf.messages;
    in.month_year = pdf.month_year;
    in.file_name = pdf.file_name;
    in.subtitle = pdf.subtitle;
    in.first_bates = first_bates;
    in.first_media = first_media;
    return in;
}

}  // namespace

PlannedPdfRenderer::PlannedPdfRenderer(fs::path output_dir, unsigned workers, const Factory& make)
    : output_dir_(std::move(output_dir)), workers_(std::max(1u, workers)) {
    const unsigned threads = workers_ == 1 ? 1 : workers_ + render_spare_threads(workers_);
    for (unsigned w = 0; w < threads; ++w) renderers_.push_back(make());
    try {
        claim_ = std::make_unique<obrinth_platform::OutputClaim>(output_dir_);
    } catch (const std::system_error& e) {
        if (e.code().value() == EWOULDBLOCK) throw std::runtime_error(output_folder_in_use_text(output_dir_));
        throw;
    }
    // Held by this run, the folder holds no live run's files in the making: what a killed run left
    // there goes. Unheld (no locks on this file system), another run may be making them.
    if (claim_->held()) {
        const auto left = obrinth_platform::remove_dead_run_leftovers(
            output_dir_, std::vector<std::string>(std::begin(MEDIA_FOLDERS), std::end(MEDIA_FOLDERS)));
        for (const auto& path : left) get_logger()->info("Removed {}, left by a run that was stopped", path.string());
    } else {
        get_logger()->warn("The output folder {} cannot be claimed on its file system: a second run into it "
                           "would not be noticed",
                           output_dir_.string());
    }
    staging_ = std::make_unique<obrinth_platform::StagingFolder>(output_dir_);
    for (auto& r : renderers_) r->staging = staging_.get();
    next_media_ = first().media_counters();
    next_bates_ = first().next_bates_number();
}

bool PlannedPdfRenderer::render(std::vector<PlannedPdf>& pdfs, const PlannedPdfHooks& hooks,
                                const std::stop_token& stop, ExportResult& result, const MorePdfs& more) {
    if (workers_ == 1 || (pdfs.size() < 2 && !more)) return render_sequentially(pdfs, hooks, stop, result, more);
    return render_in_parallel(pdfs, hooks, stop, result, more);
}

void PlannedPdfRenderer::passed_on(const PlannedPdf& pdf, MessagePDFGenerator::PdfResults& made, std::size_t i,
                                   const PlannedPdfHooks& hooks, ExportResult& result) {
    obrinth_platform::publish_unless_stopping([&] {
        if (made.unpublished) refuse_folder_in_the_way(made.path);
        for (const auto& file : made.media_written) staging_->publish(file.filename().string(), file);
        if (made.unpublished) {
            made.unpublished->publish();
            made.unpublished.reset();
        }
    });
    files_.add(made.path);
    for (const auto& file : made.media_written) files_.add(file);
    made.media_written.clear();
    result.pdfs.push_back(made.path);
    for (const auto& message : pdf.messages) {
        const std::int64_t at = unix_micros_from_local(message.timestamp);
        auto& span = result.message_instants;
        span = span ? std::make_pair(std::min(span->first, at), std::max(span->second, at)) : std::make_pair(at, at);
    }
    if (made.bates) {
        result.bates_ranges.push_back({pdf.file_name, made.bates});
        next_bates_ = made.bates->second + 1;
    }
    next_media_ = made.next_media;
    failed_saves_ += static_cast<int>(made.failed_saves.size());
    // Only the PDFs passed on count: a stop or a failure drops the others with their attachments.
    result.unsaved_attachments.insert(result.unsaved_attachments.end(), made.failed_saves.begin(),
                                      made.failed_saves.end());
    if (hooks.failed_saves && !made.failed_saves.empty()) hooks.failed_saves(i, made.failed_saves);
    if (hooks.after) hooks.after(i);
}

bool PlannedPdfRenderer::render_sequentially(std::vector<PlannedPdf>& pdfs, const PlannedPdfHooks& hooks,
                                             const std::stop_token& stop, ExportResult& result,
                                             const MorePdfs& more) {
    MessagePDFGenerator& r = first();
    std::vector<PlannedPdf> part;
    std::vector<PlannedPdf>* list = &pdfs;
    for (std::size_t i = 0, at = 0;; ++i, ++at) {
        while (at == list->size()) {
            if (!more) return true;
            if (stop.stop_requested()) return false;
            part.clear();
            list = &part;
            at = 0;
            if (!more(part)) return true;
        }
        if (stop.stop_requested()) return false;
        auto& pdf = (*list)[at];
        if (hooks.before) hooks.before(i);
        auto in = inputs_of(pdf, next_bates_, next_media_);
        in.publish = false;  // named with its attachments when passed on
        auto made = r.render_pdf(in);
        try {
            passed_on(pdf, made, i, hooks, result);
        } catch (...) {
            drop_staged(*staging_, made.media_written);
            throw;
        }
        pdf.messages.clear();
        pdf.messages.shrink_to_fit();
    }
}

bool PlannedPdfRenderer::render_in_parallel(std::vector<PlannedPdf>& pdfs, const PlannedPdfHooks& hooks,
                                            const std::stop_token& stop, ExportResult& result,
                                            const MorePdfs& more) {
    const bool numbered = !first().options().bates_prefix.empty();
    // One PDF of the run, from its planning until it is passed on. Slots are added on this thread
    // as PDFs become known and reached by the render threads through slot(i), so that adding
    // never moves one a thread is using.
    struct Slot {
        PlannedPdf owned;          // a PDF of a later part
        PlannedPdf* pdf = &owned;  // else the caller's
        MessagePDFGenerator::MediaNumbers first_media, next_media;
        std::int64_t bates_first = 0;
        // What it made until it is passed on: its unnamed file, the attachments it wrote.
        MessagePDFGenerator::PdfResults made;
    };
    std::vector<std::unique_ptr<Slot>> slots;
    std::mutex slots_mu;
    const auto slot = [&](std::size_t i) -> Slot& {
        std::lock_guard lock(slots_mu);
        return *slots[i];
    };
    MessagePDFGenerator::MediaNumbers planned_media = next_media_;
    const auto add = [&](std::vector<PlannedPdf>& added, bool own) {
        for (auto& pdf : added) {
            auto made = std::make_unique<Slot>();
            made->first_media = planned_media;
            planned_media = planned_media + first().media_numbers(pdf.messages);
            made->next_media = planned_media;
            if (own) {
                made->owned = std::move(pdf);
            } else {
                made->pdf = &pdf;
            }
            std::lock_guard lock(slots_mu);
            slots.push_back(std::move(made));
        }
    };
    add(pdfs, false);
    std::vector<PlannedPdf> part;
    std::int64_t bates_next = next_bates_;
    std::size_t passed = 0;

    // PDFs not passed on leave nothing: their files have no name, their attachments go.
    const auto drop_unpassed = [&] {
        for (std::size_t i = passed; i < slots.size(); ++i) {
            slots[i]->made.unpublished.reset();
            drop_staged(*staging_, slots[i]->made.media_written);
        }
    };

    OrderedWork run;
    run.count = slots.size();
    run.workers = workers_;
    run.spare_threads = render_spare_threads(workers_);
    if (more) {
        run.more = [&] {
            part.clear();
            while (part.empty() && !stop.stop_requested() && more(part)) {
            }
            add(part, true);
            return slots.size();
        };
    }
    // With Bates numbers a PDF's first number needs the page counts of the PDFs before it: each
    // PDF is laid out once (its attachments saved then) and its pages kept, numbered in plan
    // order, and then drawn with its numbers by the thread that laid it out, whose fonts its text
    // was laid out with. Kept pages hold no pixels: pictures are decoded when drawn.
    if (numbered) {
        // A PDF waits for its number until every PDF before it is laid out: with room for many
        // the threads go on past a slow one.
        run.window = 8 * std::size_t{run.threads()};
    }
    run.work = [&](unsigned w, std::size_t i) {
        Slot& s = slot(i);
        auto in = inputs_of(*s.pdf, s.bates_first, s.first_media);
        in.publish = false;
        in.lay_out_only = numbered;
        s.made = renderers_[w]->render_pdf(in);
        if (s.made.next_media != s.next_media)
            throw std::logic_error("media numbers of " + s.pdf->file_name + " differ from the plan");
    };
    run.before = [&](std::size_t i) {
        if (stop.stop_requested()) throw StopRequested{};
        if (hooks.before) hooks.before(i);
    };
    if (numbered) {
        run.number = [&](std::size_t i) {
            Slot& s = slot(i);
            s.bates_first = bates_next;
            bates_next += s.made.pages;
        };
        run.finish = [&](unsigned w, std::size_t i) {
            Slot& s = slot(i);
            auto in = inputs_of(*s.pdf, s.bates_first, s.first_media);
            in.publish = false;
            in.laid_out = &s.made.laid_out;
            auto written = renderers_[w]->render_pdf(in);
            if (written.pages != s.made.pages)
                throw std::logic_error("the pages of " + s.pdf->file_name + " differ from their layout");
            s.made.laid_out = {};
            s.made.path = std::move(written.path);
            s.made.bates = written.bates;
            s.made.unpublished = std::move(written.unpublished);
        };
    }
    run.after = [&](std::size_t i) {
        Slot& s = slot(i);
        // Counted as passed on before its name is given: a PDF that cannot take its name has
        // dropped its file already, and its attachments go with the others below.
        passed = i;
        passed_on(*s.pdf, s.made, i, hooks, result);
        passed = i + 1;
        s.made = {};
        s.pdf->messages.clear();
        s.pdf->messages.shrink_to_fit();
    };
    try {
        run.run();
    } catch (const StopRequested&) {
        drop_unpassed();
        return false;
    } catch (...) {
        drop_unpassed();
        throw;
    }
    // A stop that only kept further parts from being asked for still ended the run early.
    return !(more && stop.stop_requested());
}

bool finish_export_files(const ExportFinish& finish, const fs::path& output_dir, RunFiles& files,
                         const ExportSteps& steps, const std::stop_token& stop, ExportResult& result) {
    // What the render threads freed goes back before the report and the archive allocate theirs.
    obrinth_platform::give_back_free_memory();
    if (finish.generate_hash_report) {
        steps.status("Generating verification report...");
        steps.progress(95);
        VerificationReportOptions report_options;
        report_options.bates_prefix = finish.bates_prefix;
        report_options.bates_ranges = result.bates_ranges;
        report_options.source = finish.report_source;
        report_options.converted = finish.converted;
        report_options.converted_at_start = finish.converted_at_start;
        report_options.workers = finish.workers;
        report_options.message_instants = result.message_instants;
        VerificationReport report = write_verification_report(finish.source, result.pdfs, output_dir, report_options);
        result.report_path = report.path;
        files.add(*result.report_path);
        result.report_msg = "\n\nVerification report: " + result.report_path->filename().string();
        // PDFs made from bytes that are no longer on disk must not pass as made from the file there.
        for (const auto& change : report.source_changes) {
            get_logger()->warn("{}", change);
            result.report_msg += "\n\nWarning: " + change;
        }
        result.source_changes = std::move(report.source_changes);
    }
    result.bates_msg = bates_range_text(finish.bates_prefix, result.bates_ranges);

    if (finish.zip_output) {
        if (stop.stop_requested()) return false;
        steps.status("Creating zip archive...");
        steps.progress(98);
        obrinth_platform::give_back_free_memory();
        try {
            result.zip_path = create_output_zip(output_dir, result.pdfs, result.report_path,
                                                files.media_files(output_dir), local_now(), stop, &files, finish.workers);
        } catch (const ExportArchiveError& e) {
            if (stop.stop_requested()) throw;
            // The archive is the last step: what it would have packed is whole where it was.
            throw std::runtime_error(std::string(e.what()) + ". The " + std::to_string(result.pdfs.size()) +
                                     " PDF(s)" + (result.report_path ? " and the verification report" : "") +
                                     " are complete in " + output_dir.string() + ".");
        }
        result.zip_msg = "\n\nZip archive: " + result.zip_path->filename().string();
    }
    return true;
}

std::string output_folder_in_use_text(const fs::path& output_dir) {
    return "Another export is writing into " + output_dir.string() +
           "; wait for it to finish or choose another output folder.";
}

unsigned export_render_workers(unsigned requested) {
    return std::max(1u, requested > 0 ? requested : render_worker_count());
}

}  // namespace dur_id_ave
