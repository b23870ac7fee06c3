#include "dur_id_ave/export/pdf_run.hpp"

#include <algorithm>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <utility>

#include "dur_id_ave/core/ordered_work.hpp"
#include "dur_id_ave/core/settings.hpp"
#include "dur_id_ave/report/verification_report.hpp"

namespace dur_id_ave {

namespace fs = std::filesystem;

namespace {

// Thrown between PDFs when the run is to stop.
struct StopRequested {};

std::string random_hex(std::size_t digits) {
    std::random_device device;
    std::string out;
    while (out.size() < digits) {
        char part[9];
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(device()));
        out += part;
    }
    out.resize(digits);
    return out;
}

// Removes the files it holds when it goes, unless they were taken out again.
class HiddenFiles {
public:
    explicit HiddenFiles(std::size_t n) : paths_(n) {}
    ~HiddenFiles() {
        for (const auto& path : paths_) {
            if (path.empty()) continue;
            std::error_code ec;
            fs::remove(path, ec);
        }
    }
    HiddenFiles(const HiddenFiles&) = delete;
    HiddenFiles& operator=(const HiddenFiles&) = delete;
    void hold(std::size_t i, fs::path path) { paths_[i] = std::move(path); }
    fs::path take(std::size_t i) { return std::exchange(paths_[i], fs::path()); }

private:
    std::vector<fs::path> paths_;
};

// Points a renderer's save log at `log` for the length of a scope.
template <class Log>
class Lent {
public:
    Lent(Log*& field, Log* value) : field_(field) { field_ = value; }
    ~Lent() { field_ = nullptr; }
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;

private:
    Log*& field_;
};

// A renderer's PDFs skip the wait for the disk while they are only laid out to count pages.
class CountingOnly {
public:
    explicit CountingOnly(MessagePDFGenerator& r) : r_(r) { r_.durable_pdfs = false; }
    ~CountingOnly() { r_.durable_pdfs = true; }
    CountingOnly(const CountingOnly&) = delete;
    CountingOnly& operator=(const CountingOnly&) = delete;

private:
    MessagePDFGenerator& r_;
};

}  // namespace

PlannedPdfRenderer::PlannedPdfRenderer(fs::path output_dir, unsigned workers, const Factory& make)
    : output_dir_(std::move(output_dir)), workers_(std::max(1u, workers)), hidden_stem_(".obrinth-" + random_hex(16) + "-") {
    for (unsigned w = 0; w < workers_ + render_spare_threads(workers_); ++w) {
        renderers_.push_back(make());
        renderers_.back()->export_date = renderers_.front()->export_date;
        renderers_.back()->on_save_failure = [unsaved = unsaved_](const MediaSaveFailure& failure) {
            std::lock_guard lock(unsaved->mutex);
            unsaved->failures.push_back(failure);
        };
    }
    next_media_ = first().media_counters();
    next_bates_ = first().bates_current;
}

bool PlannedPdfRenderer::render(std::vector<PlannedPdf>& pdfs, const PlannedPdfHooks& hooks,
                                const std::stop_token& stop, ExportResult& result) {
    bool done = false;
    if (workers_ == 1 || pdfs.size() < 2) {
        // A lone PDF goes through the first renderer, which must then start where the run is.
        MessagePDFGenerator& r = first();
        r.set_media_counters(next_media_);
        r.bates_current = next_bates_;
        done = render_sequentially(pdfs, hooks, stop, result);
        next_media_ = r.media_counters();
        next_bates_ = r.bates_current;
    } else {
        done = render_in_parallel(pdfs, hooks, stop, result);
    }
    std::lock_guard lock(unsaved_->mutex);
    // Threads fail in any order; the message order is the same for any number of workers.
    std::stable_sort(unsaved_->failures.begin(), unsaved_->failures.end(),
                     [](const MediaSaveFailure& a, const MediaSaveFailure& b) {
                         return std::tie(a.timestamp, a.path) < std::tie(b.timestamp, b.path);
                     });
    for (auto& failure : unsaved_->failures) result.unsaved_attachments.push_back(std::move(failure));
    unsaved_->failures.clear();
    return done;
}

bool PlannedPdfRenderer::render_sequentially(std::vector<PlannedPdf>& pdfs, const PlannedPdfHooks& hooks,
                                             const std::stop_token& stop, ExportResult& result) {
    MessagePDFGenerator& r = first();
    for (std::size_t i = 0; i < pdfs.size(); ++i) {
        if (stop.stop_requested()) return false;
        auto& pdf = pdfs[i];
        if (hooks.before) hooks.before(i);
        auto [path, range] = r.create_pdf(pdf.messages, pdf.month_year, pdf.file_name, pdf.subtitle);
        ++rendered_;
        result.pdfs.push_back(path);
        if (range) result.bates_ranges.push_back({pdf.file_name, range});
        if (hooks.after) hooks.after(i);
        pdf.messages.clear();
        pdf.messages.shrink_to_fit();
    }
    return true;
}

bool PlannedPdfRenderer::render_in_parallel(std::vector<PlannedPdf>& pdfs, const PlannedPdfHooks& hooks,
                                            const std::stop_token& stop, ExportResult& result) {
    const std::size_t n = pdfs.size();
    const unsigned workers = this->workers();
    std::vector<MessagePDFGenerator::MediaNumbers> first_media(n + 1);
    first_media[0] = next_media_;
    for (std::size_t i = 0; i < n; ++i) {
        first_media[i + 1] = first_media[i] + first().media_numbers(pdfs[i].messages);
    }
    const bool numbered = !first().bates_prefix.empty();
    std::vector<MediaSaver::SaveLog> saves(numbered ? n : 0);
    std::vector<std::int64_t> pages(n, 0), bates_first(n, next_bates_);
    const std::size_t base = rendered_;
    const auto hidden_name = [&](std::size_t i, const char* pass) {
        return hidden_stem_ + pass + std::to_string(base + i) + ".pdf";
    };

    const auto prepare = [&](MessagePDFGenerator& r, std::size_t i) { r.set_media_counters(first_media[i]); };
    const auto check_counters = [&](const MessagePDFGenerator& r, std::size_t i) {
        if (r.media_counters() != first_media[i + 1])
            throw std::logic_error("media numbers of " + pdfs[i].file_name + " differ from the plan");
    };

    try {
        if (numbered) {
            // The counting layouts are written under hidden names and thrown away at once.
            OrderedWork count;
            count.count = n;
            count.workers = workers;
            count.spare_threads = render_spare_threads(workers);
            count.work = [&](unsigned w, std::size_t i) {
                MessagePDFGenerator& r = *renderers_[w];
                const auto& pdf = pdfs[i];
                prepare(r, i);
                const Lent record(r.media_record, &saves[i]);
                r.bates_current = 0;
                const CountingOnly counting(r);
                auto [path, range] = r.create_pdf(pdf.messages, pdf.month_year, hidden_name(i, "c"), pdf.subtitle);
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

        HiddenFiles drawn(n);
        std::vector<BatesRange> ranges(n);
        OrderedWork draw;
        draw.count = n;
        draw.workers = workers;
        draw.spare_threads = render_spare_threads(workers);
        draw.work = [&](unsigned w, std::size_t i) {
            MessagePDFGenerator& r = *renderers_[w];
            const auto& pdf = pdfs[i];
            prepare(r, i);
            const Lent replay(r.media_replay, numbered ? &saves[i] : nullptr);
            r.bates_current = bates_first[i];
            auto [path, range] = r.create_pdf(pdf.messages, pdf.month_year, hidden_name(i, "d"), pdf.subtitle);
            drawn.hold(i, path);
            ranges[i] = range;
            check_counters(r, i);
            if (numbered && (!range || range->second - range->first + 1 != pages[i]))
                throw std::logic_error("the pages of " + pdf.file_name + " differ from their count");
        };
        draw.before = [&](std::size_t i) {
            if (stop.stop_requested()) throw StopRequested{};
            if (hooks.before) hooks.before(i);
        };
        draw.after = [&](std::size_t i) {
            auto& pdf = pdfs[i];
            const fs::path final_path = output_dir_ / pdf.file_name;
            fs::rename(drawn.take(i), final_path);
            result.pdfs.push_back(final_path);
            if (ranges[i]) result.bates_ranges.push_back({pdf.file_name, ranges[i]});
            if (numbered) next_bates_ = ranges[i]->second + 1;
            next_media_ = first_media[i + 1];
            if (hooks.after) hooks.after(i);
            pdf.messages.clear();
            pdf.messages.shrink_to_fit();
            if (numbered) saves[i] = {};
        };
        draw.run();
    } catch (const StopRequested&) {
        rendered_ += n;
        return false;
    }
    rendered_ += n;
    return true;
}

bool finish_export_files(const ExportFinish& finish, const fs::path& output_dir, const MediaSnapshot& media_before,
                         const ExportSteps& steps, const std::stop_token& stop, ExportResult& result) {
    if (finish.generate_hash_report) {
        steps.status("Generating verification report...");
        steps.progress(95);
        VerificationReportOptions report_options;
        report_options.bates_prefix = finish.bates_prefix;
        report_options.bates_ranges = result.bates_ranges;
        result.report_path = generate_verification_report(finish.source, result.pdfs, output_dir, report_options);
        result.report_msg = "\n\nVerification report: " + result.report_path->filename().string();
    }
    result.bates_msg = bates_range_text(finish.bates_prefix, result.bates_ranges);

    if (finish.zip_output) {
        if (stop.stop_requested()) return false;
        steps.status("Creating zip archive...");
        steps.progress(98);
        result.zip_path = create_output_zip(output_dir, result.pdfs, result.report_path,
                                            media_before.changed_files(output_dir), local_now(), stop);
        result.zip_msg = "\n\nZip archive: " + result.zip_path->filename().string();
    }
    return true;
}

unsigned export_render_workers(unsigned requested) {
    return std::max(1u, requested > 0 ? requested : render_worker_count());
}

}  // namespace dur_id_ave
