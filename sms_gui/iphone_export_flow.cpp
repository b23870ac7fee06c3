// The iPhone export: the start values taken from the window on the UI thread, the library's run on a
// worker posting its progress, and the same completion as an Android export.
#include <filesystem>
#include <string>

#include <QProgressBar>

#include "dur_id_ave/core/contact_manager.hpp"
#include "dur_id_ave/export/export_checks.hpp"
#include "dur_id_ave/export/iphone_export.hpp"
#include "sms_gui/export_run.hpp"
#include "sms_gui/guard.hpp"
#include "sms_gui/main_window.hpp"

namespace sms_gui {

void SMSConverterGUI::_export_iphone_pdf() {
    if (!selected_backup) return;
    if (!_check_unknown_contacts()) return;
    dur_id_ave::iPhoneExportRequest request;
    request.backup_path = selected_backup->path;
    request.backup_password = backup_password;
    // The manifest dates and names the backup a package was made from.
    if (selected_backup->is_package.value_or(false)) request.package_metadata = package_metadata;
    request.output_dir = output_dir.get().toStdString();
    request.owner_phone = owner_phone.get().toStdString();
    request.owner_name = dur_id_ave::resolve_owner_name(contact_manager.get(), request.owner_phone);
    request.date_range = get_date_range();
    if (contact_manager) request.phone_map = contact_manager->get_phone_map();
    // The ticks belong to the loaded conversation list: both were set together by the last load.
    for (const auto& key : ticked_keys()) request.selected_chats.push_back(std::stoll(key));
    request.conversations = iphone_conversations;
    request.use_bates_numbering = use_bates_numbering.get();
    request.bates_prefix = bates_prefix.get().toStdString();
    request.bates_start = bates_start.get().toStdString();
    request.use_emoji_images = use_emoji_images.get();
    request.extract_images = extract_images.get();
    request.extract_videos = extract_videos.get();
    request.extract_audio = extract_audio.get();
    request.show_footer = show_footer.get();
    request.header_on_all_pages = header_on_all_pages.get();
    request.device_name = device_name.get().toStdString();
    request.device_serial = device_serial.get().toStdString();
    request.generate_hash_report = generate_hash_report.get();
    request.zip_output = zip_output.get();

    _set_export_btn_enabled(false);
    const std::stop_token stop = begin_export_run();
    start_worker(
        gate_,
        [this, request = std::move(request), stop](WorkerGate& gate) {
            struct RunEnd {
                ~RunEnd() { end_export_run(); }
            } run_end;
            dur_id_ave::ExportObserver observer;
            observer.progress = [this, &gate](double value) {
                gate.post([this, value] { progress->setValue(static_cast<int>(value)); });
            };
            observer.status = [this, &gate](const std::string& text) {
                gate.post([this, text] { status_var.set(QString::fromStdString(text)); });
            };
            dur_id_ave::ExportResult result = dur_id_ave::run_iphone_export(request, observer, stop);
            const std::string output = request.output_dir;
            gate.post([this, result = std::move(result), output] {
                guarded("the export", [&] { _finish_export(result, output); }, [this] { _end_export_run(); });
            });
        },
        std::string("iphone-export"));
}

}  // namespace sms_gui
