// What the Android and the iPhone export runs share once their PDFs are planned: rendering them
// (on one thread or several, with the same files either way), and the report and archive after.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "dur_id_ave/export/android_export.hpp"
#include "dur_id_ave/export/export_archive.hpp"
#include "dur_id_ave/export/export_checks.hpp"
#include "dur_id_ave/export/export_plan.hpp"
#include "dur_id_ave/render/pdf_generator.hpp"
#include "dur_id_ave/report/verification_report.hpp"
#include "platform/run_folder.hpp"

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
// is next to be passed on (in parallel), failed_saves(i, ...) with the attachments of PDF i that
// could not be written, and after(i) once it has its name and is in the result. The PDF's
// messages are dropped after after(i).
struct PlannedPdfHooks {
    std::function<void(std::size_t index)> before;
    std::function<void(std::size_t index, const std::vector<MediaSaveFailure>& failed)> failed_saves;
    std::function<void(std::size_t index)> after;
};

// The one way PDFs of a run are written, by the window's exports and the converter alike: planned
// PDFs laid out by `workers` renderers at once, numbered in plan order, and named in plan order,
// so that every PDF, attachment file and Bates number is the one a single renderer writing them
// all in turn would make, also across several render() calls of one run.
//
// The media numbers of each PDF are planned from its messages. Bates numbers run on from PDF to
// PDF, so a PDF's first number needs the page counts of all PDFs before it: with numbering on and
// several workers, each PDF is laid out once (its attachments saved then) and its pages kept,
// numbered in plan order once the PDFs before it are laid out, and then written with its footer
// and Bates stamps by the worker that laid it out.
//
// A PDF is finished without a name and takes its own only when it is passed on in order, its
// attachments with it: until then they wait in the run's private folder. One that is not passed
// on (a stop, a failure) is dropped together with its waiting attachments, so that files an earlier
// export left under the same names stay as they were. So a stop or a failure leaves what one
// renderer writing in turn leaves: the PDFs passed on, the attachments they link, and nothing
// hidden.
//
// The run claims its output folder for as long as the renderer lives (a second run into it is
// refused), and removes what a killed run left there.
class PlannedPdfRenderer {
public:
    using Factory = std::function<std::unique_ptr<MessagePDFGenerator>()>;

    // Builds the renderers on the calling thread, one for each thread of the pool (`workers` and
    // the spare threads that go on while others wait); they share the first one's export date.
    // Throws std::runtime_error when another run holds the output folder.
    PlannedPdfRenderer(std::filesystem::path output_dir, unsigned workers, const Factory& make);

    // Renders `pdfs` in order, adding each to result.pdfs and its Bates numbers to
    // result.bates_ranges. Returns false when a stop request ended it before every PDF was
    // written. Throws what a render throws (the PDFs passed on before stay).
    //
    // `more`, when given, adds the run's further PDFs to the empty vector it is given, a part at a
    // time, and returns false once there are none: it is called on the calling thread whenever
    // the threads run short of PDFs to start, so that reading the next part of a source overlaps
    // the rendering of the parts before it. Hook indices count across every part.
    using MorePdfs = std::function<bool(std::vector<PlannedPdf>& pdfs)>;
    bool render(std::vector<PlannedPdf>& pdfs, const PlannedPdfHooks& hooks, const std::stop_token& stop,
                ExportResult& result, const MorePdfs& more = {});

    unsigned workers() const { return workers_; }
    // The renderer a one-thread run uses (the first).
    MessagePDFGenerator& first() { return *renderers_.front(); }
    // The PDFs and attachment files written so far.
    RunFiles& files() { return files_; }
    // Attachments that could not be written so far.
    int failed_saves() const { return failed_saves_; }

private:
    bool render_sequentially(std::vector<PlannedPdf>& pdfs, const PlannedPdfHooks& hooks, const std::stop_token& stop,
                             ExportResult& result, const MorePdfs& more);
    bool render_in_parallel(std::vector<PlannedPdf>& pdfs, const PlannedPdfHooks& hooks, const std::stop_token& stop,
                            ExportResult& result, const MorePdfs& more);
    // PDF i is passed on: its files recorded, its failures told.
    void passed_on(const PlannedPdf& pdf, MessagePDFGenerator::PdfResults& made, std::size_t i,
                   const PlannedPdfHooks& hooks, ExportResult& result);

    std::filesystem::path output_dir_;
    unsigned workers_;
    std::unique_ptr<obrinth_platform::OutputClaim> claim_;
    std::unique_ptr<obrinth_platform::StagingFolder> staging_;  // gone before the claim
    std::vector<std::unique_ptr<MessagePDFGenerator>> renderers_;
    MessagePDFGenerator::MediaNumbers next_media_;  // the counters the next PDF starts from
    std::int64_t next_bates_ = 0;                    // the number of the next PDF's first page
    RunFiles files_;
    int failed_saves_ = 0;
};

// The ways a run's files are finished after its PDFs.
struct ExportFinish {
    std::filesystem::path source;  // the file the report hashes as the run's source
    // How the report names that source when it is not a file of its own (see ReportSource).
    std::optional<ReportSource> report_source;
    // The digests of the bytes the run converted (see VerificationReportOptions::converted).
    std::optional<FileDigests> converted;
    bool converted_at_start = false;
    bool generate_hash_report = true;
    bool zip_output = false;
    std::string bates_prefix;  // empty: no numbering
    unsigned workers = 1;      // the threads the report and the archive may use
};

// The verification report and the archive of a run whose PDFs are in `result` and whose files
// are in `files` (the report is added), with their screen steps, filling result.report_path,
// report_msg (with a warning for each source file the report found changed, also in
// result.source_changes and the log), bates_msg, zip_path and zip_msg. The archive packs exactly the run's own files.
// Returns false when a stop request came before the archive (nothing of it written). Throws when
// the report or the archive cannot be written; for the archive, saying that the PDFs and the
// report are complete in their folder.
bool finish_export_files(const ExportFinish& finish, const std::filesystem::path& output_dir, RunFiles& files,
                         const ExportSteps& steps, const std::stop_token& stop, ExportResult& result);

// The text a run refused for another run's claim on `output_dir` gives.
std::string output_folder_in_use_text(const std::filesystem::path& output_dir);

// The worker count a request asks for: its own when above 0, else the setting (one per core).
unsigned export_render_workers(unsigned requested);

}  // namespace dur_id_ave
