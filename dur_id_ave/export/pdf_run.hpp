// What the Android and the iPhone export runs share once their PDFs are planned: rendering them
// (on one thread or several, with the same files either way), and the report and archive after.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "dur_id_ave/export/android_export.hpp"
#include "dur_id_ave/export/export_archive.hpp"
#include "dur_id_ave/export/export_checks.hpp"
#include "dur_id_ave/export/export_plan.hpp"
#include "dur_id_ave/render/pdf_generator.hpp"

namespace dur_id_ave {

// The screen steps of a run, each left out when the observer has none.
struct ExportSteps {
    const ExportObserver& observer;
    void progress(double value) const {
        if (observer.progress) observer.progress(value);
    }
    void status(const std::string& text) const {
        if (observer.status) observer.status(text);
    }
};

// Called on the calling thread in plan order: before(i) as PDF i is started (sequentially) or
// is next to be passed on (in parallel), after(i) once it has its name and is in the result. The
// PDF's messages are dropped after after(i).
struct PlannedPdfHooks {
    std::function<void(std::size_t index)> before;
    std::function<void(std::size_t index)> after;
};

// Writes planned PDFs with `workers` renderers, each used by one thread, so that every PDF,
// attachment file and Bates number is the one a single renderer writing them all in turn would
// make, also across several render() calls of one run (their counters run on).
//
// With one worker the renderer simply writes the PDFs in turn. With more, the media counters of
// each PDF are planned from its messages; Bates numbers run on from PDF to PDF, so a PDF's first
// number needs the page counts of all PDFs before it: with numbering on, every PDF is first laid
// out in full to count its pages (its attachments are saved then, and the saves recorded), the
// first numbers follow from the counts in order, and every PDF is then drawn for good with its
// numbers, the recorded saves given back instead of written again, so both layouts see the same
// names, links and thumbnails. A PDF is drawn under a hidden name in the output folder and takes
// its own name only when it is passed on in order, so a stop leaves the PDFs a one-thread run
// leaves, and a failure leaves no hidden file.
class PlannedPdfRenderer {
public:
    using Factory = std::function<std::unique_ptr<MessagePDFGenerator>()>;

    // Builds the renderers on the calling thread, one for each thread of the pool (`workers` and
    // the spare threads that go on while others wait); they share the first one's export date.
    PlannedPdfRenderer(std::filesystem::path output_dir, unsigned workers, const Factory& make);

    // Renders `pdfs` in order, adding each to result.pdfs and its Bates numbers to
    // result.bates_ranges. Returns false when a stop request ended it before every PDF was
    // written. Throws what a render throws (the PDFs passed on before stay).
    bool render(std::vector<PlannedPdf>& pdfs, const PlannedPdfHooks& hooks, const std::stop_token& stop,
                ExportResult& result);

    unsigned workers() const { return workers_; }
    // The renderer a one-thread run uses (the first).
    MessagePDFGenerator& first() { return *renderers_.front(); }

private:
    bool render_sequentially(std::vector<PlannedPdf>& pdfs, const PlannedPdfHooks& hooks, const std::stop_token& stop,
                             ExportResult& result);
    bool render_in_parallel(std::vector<PlannedPdf>& pdfs, const PlannedPdfHooks& hooks, const std::stop_token& stop,
                            ExportResult& result);

    std::filesystem::path output_dir_;
    unsigned workers_;
    std::vector<std::unique_ptr<MessagePDFGenerator>> renderers_;
    MessagePDFGenerator::MediaNumbers next_media_;  // the counters the next PDF starts from
    std::int64_t next_bates_ = 0;                    // the number of the next PDF's first page
    std::string hidden_stem_;                        // hidden names: stem + index + ".pdf"
    std::size_t rendered_ = 0;                       // PDFs of earlier calls, so hidden names stay unique
    // Attachments the renderers could not save, gathered from every thread for the result.
    struct Unsaved {
        std::mutex mutex;
        std::vector<MediaSaveFailure> failures;
    };
    std::shared_ptr<Unsaved> unsaved_ = std::make_shared<Unsaved>();
};

// The ways a run's files are finished after its PDFs.
struct ExportFinish {
    std::filesystem::path source;  // the file the report names as the run's source
    bool generate_hash_report = true;
    bool zip_output = false;
    std::string bates_prefix;  // empty: no numbering
};

// The verification report and the archive of a run whose PDFs are in `result`, with their screen
// steps, filling result.report_path, report_msg, bates_msg, zip_path and zip_msg. Returns false
// when a stop request came before the archive (nothing of it written). Throws when the report or
// the archive cannot be written.
bool finish_export_files(const ExportFinish& finish, const std::filesystem::path& output_dir,
                         const MediaSnapshot& media_before, const ExportSteps& steps, const std::stop_token& stop,
                         ExportResult& result);

// The worker count a request asks for: its own when above 0, else the setting (one per core).
unsigned export_render_workers(unsigned requested);

}  // namespace dur_id_ave
