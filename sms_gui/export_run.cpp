// The export button: its checks, the unknown-contacts question, the export worker both sources
// start (and the Android request) and the completion dialog. Every decision is the library's; this file shows it and posts progress.
#include "sms_gui/export_run.hpp"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <QDialog>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include "dur_id_ave/core/app_logger.hpp"
#include "dur_id_ave/core/contact_manager.hpp"
#include "dur_id_ave/export/android_export.hpp"
#include "dur_id_ave/export/export_checks.hpp"
#include "dur_id_ave/export/output_folder.hpp"
#include "sms_gui/date_picker.hpp"
#include "sms_gui/dialog_placement.hpp"
#include "sms_gui/export_options.hpp"
#include "sms_gui/guard.hpp"
#include "sms_gui/main_window.hpp"
#include "sms_gui/text_box.hpp"

namespace sms_gui {

namespace {

// Guards runs and runs_stop, which the UI thread and the workers both reach. The iPhone load
// counts itself here too, so a run is not always an export.
std::mutex runs_mutex;
std::condition_variable runs_changed;
std::stop_source runs_stop;
int runs = 0;

QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// A stop_source that has been asked to stop stays so for good, so a fresh one is made, but only
// once no run is counted. A run begun while others are still stopping gets a token that is already
// stopped: with runs at 1 and stop requested, the count goes to 2 and the old source is kept.
std::stop_token begin_export_run() {
    std::lock_guard lock(runs_mutex);
    if (runs == 0 && runs_stop.stop_requested()) runs_stop = std::stop_source();
    ++runs;
    return runs_stop.get_token();
}

// Must be called exactly once for each begin_export_run(), or the waiter's test for zero goes
// wrong. The count drops under the lock and the notice follows after it, so the woken waiter does
// not run into a mutex still held here.
void end_export_run() {
    {
        std::lock_guard lock(runs_mutex);
        --runs;
    }
    runs_changed.notify_all();
}

int running_export_runs() {
    std::lock_guard lock(runs_mutex);
    return runs;
}

// wait_for lets go of the mutex while it sleeps, which is what allows end_export_run() to lower
// the count. With no run counted it returns true at once. After the limit it returns false and the
// runs still going keep their stop request.
bool stop_export_runs_and_wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(runs_mutex);
    runs_stop.request_stop();
    return runs_changed.wait_for(lock, limit, [] { return runs == 0; });
}

dur_id_ave::DateRangeInput SMSConverterGUI::_date_range_input() const {
    dur_id_ave::DateRangeInput input;
    input.export_all_dates = export_all_dates.get();
    input.calendar_available = CALENDAR_AVAILABLE;
    // The text as typed, with or without the calendar: a day that does not exist is refused, never
    // read as today.
    input.start_text = start_date->text().toStdString();
    input.end_text = end_date->text().toStdString();
    return input;
}

// Goes through the same input as the checks in export_pdf(), so the range put in the request comes
// from the fields that were checked.
dur_id_ave::DateRange SMSConverterGUI::get_date_range() const {
    return dur_id_ave::get_date_range(_date_range_input());
}

// Runs the checks in order and stops at the first refusal. Getting past them only starts a worker,
// so this returns while the export is still running.
void SMSConverterGUI::export_pdf() {
    // Copied once, so that the checks and the final choice of export speak of the same source even
    // if the shown one changes in between.
    const std::string type = shown_source_type;
    _save_current_settings_or_report();
    if (auto refusal = settings_load.export_refusal()) {
        world_->show_message(root, MessageKind::warning, QStringLiteral("Export"), q(*refusal));
        return;
    }
    // What the field names now, not what it named when the last load started.
    const std::string field = xml_entry->text().trimmed().toStdString();
    if (type == "android") {
        // The Android export later reads android_session.loaded_path, not the field, so a field
        // that no longer matches the loaded file has to be caught here.
        if (auto refusal = dur_id_ave::android_export_refusal(android_session, field)) {
            world_->show_message(root, MessageKind::warning, QStringLiteral("Export"), q(*refusal));
            return;
        }
    }
    dur_id_ave::ExportCheckInput input;
    input.source_type = type;
    input.xml_path = field;
    input.backup_selected = iphone_session.selected_backup.has_value();
    input.any_conversation_ticked = !ticked_keys().empty();
    input.output_dir = output_dir.get().toStdString();
    input.dates = _date_range_input();
    input.use_bates_numbering = use_bates_numbering.get();
    input.bates_start = bates_start.get().toStdString();
    const auto refusals = dur_id_ave::export_check_messages(input);
    // Only the first refusal is shown, even when several apply; the next one appears at the next
    // press of the button.
    if (!refusals.empty()) {
        world_->show_message(root, MessageKind::warning, QStringLiteral("Export"), q(refusals.front()));
        return;
    }
    // Files of an earlier export left beside the new ones would read as part of this run.
    if (auto question = dur_id_ave::earlier_output_question(output_dir.get().toStdString())) {
        // A "no" leads to the folder choice and ends this attempt. The export does not resume by
        // itself, so the new folder passes through all the checks at the next press.
        if (!world_->ask_yes_no(root, QStringLiteral("Export"), q(*question))) {
            browse_output();
            return;
        }
    }
    if (type == "android") {
        _export_android_pdf();
    } else {
        _export_iphone_pdf();
    }
}

// Returns whether the export may go on. No contact store, no phones in the ticked conversations or
// nothing to ask all count as yes; only the user's "no" gives false.
bool SMSConverterGUI::_check_unknown_contacts() {
    if (!contact_manager) return true;
    const std::set<std::string> phones = _get_phones_in_selected_conversations();
    if (phones.empty()) return true;
    const auto question =
        dur_id_ave::unknown_contacts_question(contact_manager->get_all(), phones, contact_manager->get_owner_phone());
    if (!question) return true;
    return world_->ask_yes_no(root, QStringLiteral("Unknown Contacts"), q(*question));
}

// Gathers everything the run needs into the request here on the UI thread, because the worker must
// not read widgets or window state.
void SMSConverterGUI::_export_android_pdf() {
    if (!_check_unknown_contacts()) return;
    dur_id_ave::AndroidExportRequest request;
    // The file whose conversations are ticked: the one the session loaded.
    if (!android_session.loaded_path) return;
    request.xml_path = *android_session.loaded_path;
    take_export_options(*this, request);
    for (const auto& key : ticked_keys()) request.selected_keys.insert(key);
    // Copied before the call because the request is moved into the lambda there, and the order in
    // which arguments are evaluated is not fixed.
    const std::string output = request.output_dir;
    _start_export_worker(
        [request = std::move(request)](const dur_id_ave::ExportObserver& observer, std::stop_token stop) {
            return dur_id_ave::run_android_export(request, observer, stop);
        },
        output, "android-export");
}

// The button goes off and the run is registered before the worker starts, so a window closed in
// between already sees a run to wait for.
void SMSConverterGUI::_start_export_worker(ExportRunBody run, std::string output, std::string worker_name) {
    _set_export_btn_enabled(false);
    const std::stop_token stop = begin_export_run();
    start_worker(
        gate_,
        [this, run = std::move(run), output = std::move(output), stop](WorkerGate& gate) {
            // Ends the run however the worker body is left, by return or by exception. It is
            // declared first and so destroyed last, after the result has been posted.
            struct RunEnd {
                ~RunEnd() { end_export_run(); }
            } run_end;
            dur_id_ave::ExportObserver observer;
            // Called on the worker, so the bar is set through a post to the UI thread. The
            // fraction is cut off: 41.9 shows as 41. The gate is held by reference, so the
            // observer must not be used after the worker body ends.
            observer.progress = [this, &gate](double value) {
                gate.post([this, value] { progress->setValue(static_cast<int>(value)); });
            };
            observer.status = [this, &gate](const std::string& text) {
                gate.post([this, text] { status_var.set(q(text)); });
            };
            // A lambda called on the spot, so that a folder that cannot be made yields a failed
            // result without starting the run and still takes the common path to _finish_export().
            dur_id_ave::ExportResult result = [&] {
                // The folder is made with any missing parents, as the user typed or chose it.
                if (auto failure = dur_id_ave::make_output_folder(output)) {
                    dur_id_ave::get_logger()->error(spdlog::string_view_t(*failure));
                    dur_id_ave::ExportResult failed;
                    failed.outcome = dur_id_ave::ExportOutcome::failed;
                    failed.message = *failure;
                    return failed;
                }
                return run(observer, stop);
            }();
            if (result.outcome == dur_id_ave::ExportOutcome::cancelled) {
                // Said here, on the worker, so that the log has it also when the window is closing.
                const std::string left = dur_id_ave::stopped_export_text(result, output);
                dur_id_ave::get_logger()->warn(spdlog::string_view_t(left));
                gate.post([this, left] { status_var.set(q(left)); });
            }
            // Posted last, as it moves the result away; the text for a stopped run had to be built
            // from it before. If _finish_export() throws before its own reset, the second callback
            // does the reset, otherwise the button would stay off.
            gate.post([this, result = std::move(result), output] {
                guarded("the export", [&] { _finish_export(result, output); }, [this] { _end_export_run(); });
            });
        },
        std::move(worker_name));
}

// The reset comes after the switch, so the export button stays off while the completion dialog is
// open. A cancelled run shows no box, since the worker has already posted its status line.
void SMSConverterGUI::_finish_export(const dur_id_ave::ExportResult& result, const std::string& output) {
    switch (result.outcome) {
        case dur_id_ave::ExportOutcome::complete:
            if (result.unsaved_attachments.empty()) {
                _show_export_complete_dialog(
                    QStringLiteral("Export Complete"),
                    dur_id_ave::export_complete_text(result.total_pdfs, output, result.bates_msg,
                                                     result.report_msg + result.zip_msg),
                    output);
            } else {
                // Not a success: the user learns how many attachments are missing and which.
                _show_export_complete_dialog(
                    QStringLiteral("Export Incomplete"),
                    dur_id_ave::export_incomplete_text(result.total_pdfs, output, result.bates_msg,
                                                       result.report_msg + result.zip_msg,
                                                       result.unsaved_attachments),
                    output);
            }
            break;
        case dur_id_ave::ExportOutcome::no_messages:
            world_->show_message(root, MessageKind::information, QStringLiteral("Export"), q(result.message));
            break;
        case dur_id_ave::ExportOutcome::failed:
            world_->show_message(root, MessageKind::error, QStringLiteral("Error"), q(result.message));
            break;
        case dur_id_ave::ExportOutcome::cancelled:
            break;
    }
    _end_export_run();
}

// The running count is left out on purpose: the worker posts its completion before its own run
// ends, so that run may still be counted here and would keep the button off.
void SMSConverterGUI::_end_export_run() {
    progress->setValue(0);
    // A load or scan still running keeps the button off until it has set its conversation list.
    _set_export_btn_enabled(iphone_session.loads_running == 0 && android_session.loads_running == 0);
}

// Only asks; a yes stops nothing by itself. The question also comes up while an iPhone backup is
// being read, because that load is registered as a run.
bool SMSConverterGUI::_may_close() {
    if (running_export_runs() == 0) return true;
    return world_->ask_yes_no(root, QStringLiteral("Export"), q(dur_id_ave::CLOSE_DURING_EXPORT_QUESTION));
}

// The run count alone is not enough: an iPhone load ends its run before its result is handled on
// the UI thread, so loads_running is asked as well.
bool SMSConverterGUI::_source_work_idle() const {
    return iphone_session.loads_running == 0 && android_session.loads_running == 0 && running_export_runs() == 0;
}

void SMSConverterGUI::_show_export_complete_dialog(const QString& title, const std::string& text,
                                                   const std::string& output) {
    QDialog dialog(root);
    dialog.setWindowTitle(title);
    dialog.setModal(true);
    auto* layout = new QVBoxLayout(&dialog);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(0);
    layout->addWidget(wrapping_text_box(&dialog, q(text), COMPLETION_TEXT_MIN_WIDTH, QStringLiteral("completion_text")));
    layout->addSpacing(15);
    auto* buttons = new QHBoxLayout();
    auto* open = new QPushButton(QStringLiteral("Open Folder"), &dialog);
    auto* close = new QPushButton(QStringLiteral("Close"), &dialog);
    buttons->addWidget(open);
    buttons->addSpacing(10);
    buttons->addWidget(close);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    // The dialog is the context object, so the connection goes when it does. Opening the folder
    // leaves the dialog open; only Close accepts it.
    connect(open, &QPushButton::clicked, &dialog, [this, output] { _open_output_folder(output); });
    connect(close, &QPushButton::clicked, &dialog, &QDialog::accept);
    // Set before adjustSize(), so that the width used for the placement below already has room for
    // the title.
    dialog.setMinimumWidth(title_bar_width(&dialog, title));
    dialog.adjustSize();
    const QRect main(root->x(), root->y(), root->width(), root->height());
    dialog.move(dialog_geometry(main, dialog.width(), dialog.height()).topLeft());
    dialog.exec();
}

// Tries three ways in turn: the world's own opener, the system's file manager program, then a box
// with the path. Each failure is logged and leads to the next.
void SMSConverterGUI::_open_output_folder(const std::string& output) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path folder = fs::absolute(fs::path(output).lexically_normal(), ec);
    folder = folder.lexically_normal();
    // A trailing separator leaves an empty file name, so it is dropped: "/home/u/out/" becomes
    // "/home/u/out". A root such as "/" is kept as it is.
    if (folder.filename().empty() && folder.has_parent_path() && folder != folder.root_path()) folder = folder.parent_path();
    try {
        world_->open_folder(folder);
    } catch (const std::exception& e) {
        dur_id_ave::get_logger()->warn(spdlog::string_view_t(std::string("Failed to open folder: ") + e.what()));
        try {
            const auto os = dur_id_ave::build_operating_system();
            const char* program = os == dur_id_ave::OperatingSystem::windows ? "explorer"
                                  : os == dur_id_ave::OperatingSystem::macos ? "open"
                                                                             : "xdg-open";
            world_->start_file_manager({program, folder.string()});
        } catch (const std::exception& e2) {
            // Nothing opens folders here: the path is shown to be copied.
            dur_id_ave::get_logger()->warn(spdlog::string_view_t(std::string("Failed to open folder: ") + e2.what()));
            world_->show_message(root, MessageKind::information, QStringLiteral("Output Folder"),
                                 QStringLiteral("No file manager opened the folder; it is:\n") +
                                     QString::fromStdString(folder.string()));
        }
    }
}

}  // namespace sms_gui
