// Loading an Android backup, its scan on a worker thread, and the switch between source types.
#include <filesystem>
#include <optional>
#include <string>

#include <QDateTime>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QProgressBar>

#include "dur_id_ave/android/xml_parser.hpp"
#include "dur_id_ave/core/app_logger.hpp"
#include "dur_id_ave/core/contact_manager.hpp"
#include "dur_id_ave/core/phone_utils.hpp"
#include "dur_id_ave/export/window_rules.hpp"
#include "sms_gui/date_picker.hpp"
#include "sms_gui/guard.hpp"
#include "sms_gui/main_window.hpp"

namespace sms_gui {

namespace fs = std::filesystem;

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

QDateTime to_qt(const dur_id_ave::LocalDateTime& dt) {
    return QDateTime(QDate(dt.year, dt.month, dt.day), QTime(dt.hour, dt.minute, dt.second));
}

}  // namespace

// What the scan worker hands to the UI thread.
struct ScanJobResult {
    bool detection_ran = false;
    std::optional<std::string> detected_owner;
    std::optional<dur_id_ave::XmlScanSummary> summary;
    std::string error;
};

void SMSConverterGUI::browse_xml() {
    const auto path = world_->choose_file(root, QStringLiteral("Select SMS Backup XML"),
                                          {{QStringLiteral("XML files"), QStringLiteral("*.xml")},
                                           {QStringLiteral("All files"), QStringLiteral("*.*")}});
    if (!path || path->isEmpty()) return;
    xml_path.set(*path);
}

void SMSConverterGUI::_on_xml_entry_return(const QString& text) {
    // A typed path is taken once it is complete and names a file; partial paths never open a store.
    if (QFileInfo(text).isFile()) {
        xml_path.set(text);
    } else {
        dur_id_ave::get_logger()->info(spdlog::string_view_t("Not a backup file: " + text.toStdString()));
    }
}

void SMSConverterGUI::_set_preview(const std::string& text) {
    preview_text->setReadOnly(false);
    preview_text->clear();
    if (!text.empty()) preview_text->setPlainText(q(text));
    preview_text->setReadOnly(true);
}

void SMSConverterGUI::_set_progress_busy(bool busy) {
    if (busy) {
        progress->setRange(0, 0);
    } else {
        progress->setRange(0, 100);
    }
}

void SMSConverterGUI::_name_owner_number(dur_id_ave::ContactManager& store) {
    if (owner_phone.get().isEmpty()) return;
    const std::string number = dur_id_ave::normalize_phone(owner_phone.get().toStdString());
    if (number.empty()) return;
    const std::string name = store.get_name(number).value_or("");
    if (!name.empty() && !dur_id_ave::is_placeholder_contact_name(name)) return;
    const std::string owner_name = store.get_owner_name();
    if (!owner_name.empty() && owner_name != "Me") store.set_name(number, owner_name);
}

void SMSConverterGUI::_on_xml_path_changed() {
    const QString path = xml_path.get();
    if (path.isEmpty()) return;
    std::error_code ec;
    const fs::path file = fs::absolute(fs::path(path.toStdString()), ec);
    if (ec || !fs::is_regular_file(file, ec)) {
        dur_id_ave::get_logger()->info(spdlog::string_view_t("Not a backup file: " + path.toStdString()));
        return;
    }
    _save_current_settings_or_report();

    const fs::path folder = file.parent_path();
    auto store = std::make_shared<dur_id_ave::ContactManager>(folder / "contacts.json");
    contact_manager = store;
    android_contact_manager = store;
    const int generation = ++android_load_generation;

    // The owner's number: from the store, or detected from the backup on the scan's worker.
    const std::string stored_owner = store->get_owner_phone();
    owner_phone.set(q(stored_owner));
    device_name.set(q(store->get_device_name()));
    device_serial.set(q(store->get_device_serial()));
    _name_owner_number(*store);
    refresh_contacts();
    output_dir.set(q((folder / "output_pdfs").string()));
    root->setWindowTitle(QStringLiteral("Obrinth - ") + q(folder.filename().string()));
    _load_settings_for_source(path.toStdString());
    if (!stored_owner.empty()) _prompt_owner_info_if_needed();
    scan_xml(generation, stored_owner.empty());
}

void SMSConverterGUI::scan_xml(int generation, bool detect_owner) {
    const QString path = xml_path.get();
    if (path.isEmpty()) return;
    status_var.set(QStringLiteral("Scanning XML file..."));
    _set_progress_busy(true);
    // Until the scan's result is applied, the checklist belongs to no source: no export meanwhile.
    ++android_scans_running;
    _set_export_btn_enabled(false);
    const fs::path file(path.toStdString());
    run_in_worker<ScanJobResult>(
        gate_,
        [file, detect_owner] {
            ScanJobResult result;
            if (detect_owner) {
                result.detection_ran = true;
                try {
                    result.detected_owner = dur_id_ave::extract_owner_phone(file);
                } catch (...) {
                    // A backup the detection cannot read has no owner to find; the scan reports it.
                }
            }
            try {
                result.summary = dur_id_ave::scan_xml_metadata(file);
            } catch (const std::exception& e) {
                result.error = e.what();
            }
            return result;
        },
        [this, generation](ScanJobResult result) {
            guarded("the XML scan", [&] { _apply_scan(generation, std::move(result)); });
            --android_scans_running;
            if (_source_work_idle()) _set_export_btn_enabled(true);
        },
        std::string("xml-scan"));
}

void SMSConverterGUI::_apply_scan(int generation, ScanJobResult&& result) {
    // A scan of a source that is no longer current is dropped: its names must not reach another
    // source's contact store.
    if (generation != android_load_generation || !android_contact_manager) {
        dur_id_ave::get_logger()->info("Dropped the scan of a backup that is no longer loaded");
        return;
    }
    const std::shared_ptr<dur_id_ave::ContactManager> store = android_contact_manager;
    // What is on screen, not the radio button: a source switch whose settings error box is open
    // has moved the button but not yet stashed the fields shown.
    const bool shown = shown_source_type == "android";
    try {
        if (result.detection_ran) {
            const std::string detected = result.detected_owner.value_or("");
            if (shown) {
                owner_phone.set(q(detected));
            } else {
                android_owner_phone = detected;
            }
            if (!detected.empty()) store->set_owner_phone(detected);
            if (shown) {
                _name_owner_number(*store);
                refresh_contacts();
                _prompt_owner_info_if_needed();
                // The prompt waits in its own loop: the source may have changed meanwhile.
                if (generation != android_load_generation) return;
            }
        }
        if (!result.summary) throw std::runtime_error(result.error);
        const dur_id_ave::XmlScanSummary& summary = *result.summary;
        const auto groups = dur_id_ave::complete_scan_contacts(*store, summary);
        const bool still_shown = shown_source_type == "android";
        if (still_shown) refresh_contacts();
        android_conversations = dur_id_ave::android_conversation_entries(summary);
        if (still_shown) _refresh_android_conversation_tree();
        android_preview_text =
            dur_id_ave::scan_preview_text(summary, groups, android_conversations, store->get_phone_map());
        if (still_shown) {
            _set_preview(android_preview_text);
            if (CALENDAR_AVAILABLE && summary.date_range.first && summary.date_range.second) {
                start_date->set_date(to_qt(*summary.date_range.first));
                end_date->set_date(to_qt(*summary.date_range.second));
            }
        }
        _set_progress_busy(false);
        status_var.set(q(dur_id_ave::scan_complete_status(summary.total_count)));
    } catch (const std::exception& e) {
        _set_progress_busy(false);
        status_var.set(QStringLiteral("Error scanning XML"));
        world_->show_message(root, MessageKind::error, QStringLiteral("Error"),
                             QStringLiteral("Failed to scan XML: ") + QString::fromUtf8(e.what()));
    }
}

void SMSConverterGUI::_on_source_type_changed() {
    const std::string v = source_type.get().toStdString();
    if (v == shown_source_type) return;
    _save_current_settings_or_report();

    const std::string preview = preview_text->toPlainText().trimmed().toStdString();
    if (shown_source_type == "android") {
        android_output_dir = output_dir.get().toStdString();
        android_contact_manager = contact_manager;
        android_preview_text = preview;
        android_owner_phone = owner_phone.get().toStdString();
        android_device_name = device_name.get().toStdString();
        android_device_serial = device_serial.get().toStdString();
    } else {
        iphone_output_dir = output_dir.get().toStdString();
        iphone_contact_manager = contact_manager;
        iphone_preview_text = preview;
        iphone_owner_phone = owner_phone.get().toStdString();
        iphone_device_name = device_name.get().toStdString();
        iphone_device_serial = device_serial.get().toStdString();
    }

    const bool iphone = v == "iphone";
    android_frame->setVisible(!iphone);
    iphone_frame->setVisible(iphone);
    shown_source_type = v;

    if (iphone) {
        if (!iphone_output_dir.empty()) output_dir.set(q(iphone_output_dir));
        if (iphone_contact_manager) {
            contact_manager = iphone_contact_manager;
            refresh_contacts();
        }
        owner_phone.set(q(iphone_owner_phone));
        device_name.set(q(iphone_device_name));
        device_serial.set(q(iphone_device_serial));
        _refresh_conversation_tree();
    } else {
        output_dir.set(q(android_output_dir));
        contact_manager = android_contact_manager;
        refresh_contacts();
        owner_phone.set(q(android_owner_phone));
        device_name.set(q(android_device_name));
        device_serial.set(q(android_device_serial));
        _refresh_android_conversation_tree();
    }
    _set_preview(iphone ? iphone_preview_text : android_preview_text);
}

}  // namespace sms_gui
