// The export options the window holds for either source. Both sources' export requests name these
// fields alike, so one function takes them from the window for either request.
#pragma once

#include "dur_id_ave/core/contact_manager.hpp"
#include "dur_id_ave/export/export_checks.hpp"
#include "sms_gui/main_window.hpp"

namespace sms_gui {

// Fills the options shared by the Android and iPhone requests; on the UI thread, before the worker
// starts.
template <typename Request>
void take_export_options(const SMSConverterGUI& gui, Request& request) {
    request.output_dir = gui.output_dir.get().toStdString();
    request.owner_phone = gui.owner_phone.get().toStdString();
    request.owner_name = dur_id_ave::resolve_owner_name(gui.contact_manager.get(), request.owner_phone);
    request.date_range = gui.get_date_range();
    if (gui.contact_manager) request.phone_map = gui.contact_manager->get_phone_map();
    request.use_bates_numbering = gui.use_bates_numbering.get();
    request.bates_prefix = gui.bates_prefix.get().toStdString();
    request.bates_start = gui.bates_start.get().toStdString();
    request.use_emoji_images = gui.use_emoji_images.get();
    request.extract_images = gui.extract_images.get();
    request.extract_videos = gui.extract_videos.get();
    request.extract_audio = gui.extract_audio.get();
    request.show_footer = gui.show_footer.get();
    request.header_on_all_pages = gui.header_on_all_pages.get();
    request.device_name = gui.device_name.get().toStdString();
    request.device_serial = gui.device_serial.get().toStdString();
    request.generate_hash_report = gui.generate_hash_report.get();
    request.zip_output = gui.zip_output.get();
}

}  // namespace sms_gui
