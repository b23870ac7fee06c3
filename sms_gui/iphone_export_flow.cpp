// The iPhone export: the start values taken from the window on the UI thread, the library's run on a
// worker started as an Android export is, and the same completion.
#include <filesystem>
#include <string>

#include "dur_id_ave/export/iphone_export.hpp"
#include "sms_gui/export_options.hpp"
#include "sms_gui/main_window.hpp"

namespace sms_gui {

void SMSConverterGUI::_export_iphone_pdf() {
    if (!iphone_session.selected_backup) return;
    if (!_check_unknown_contacts()) return;
    dur_id_ave::iPhoneExportRequest request;
    request.backup_path = iphone_session.selected_backup->path;
    request.backup_password = iphone_session.password;
    // The manifest dates and names the backup a package was made from.
    if (iphone_session.selected_backup->is_package.value_or(false)) {
        request.package_metadata = iphone_session.package_metadata;
        if (iphone_session.selected_backup->package_source)
            request.package_file = *iphone_session.selected_backup->package_source;
    }
    take_export_options(*this, request);
    // The ticks belong to the loaded conversation list: both were set together by the last load.
    for (const auto& key : ticked_keys()) request.selected_chats.push_back(std::stoll(key));
    request.conversations = iphone_session.conversations;
    const std::string output = request.output_dir;
    _start_export_worker(
        [request = std::move(request)](const dur_id_ave::ExportObserver& observer, std::stop_token stop) {
            return dur_id_ave::run_iphone_export(request, observer, stop);
        },
        output, "iphone-export");
}

}  // namespace sms_gui
