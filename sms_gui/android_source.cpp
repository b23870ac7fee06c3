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
#include "dur_id_ave/sources/store_loads.hpp"
#include "dur_id_ave/sources/window_rules.hpp"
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
        return;
    }
    dur_id_ave::get_logger()->info(spdlog::string_view_t("Not a backup file: " + text.toStdString()));
    world_->show_message(root, MessageKind::warning, QStringLiteral("XML File"),
                         QStringLiteral("No file by this name:\n") + text +
                             (android_session.loaded_path ? QStringLiteral("\n\nThe file loaded stays:\n") +
                                                                q(android_session.loaded_path->string())
                                                          : QString()));
}

void SMSConverterGUI::_set_preview(const std::string& text) {
    preview_text->setReadOnly(false);
    preview_text->clear();
    if (!text.empty()) preview_text->setPlainText(q(text));
    preview_text->setReadOnly(true);
}

void SMSConverterGUI::_hold_busy_bar(const std::string& job) {
    busy_bar_holders.insert(job);
    progress->setRange(0, 0);
}

void SMSConverterGUI::_release_busy_bar(const std::string& job) {
    if (auto it = busy_bar_holders.find(job); it != busy_bar_holders.end()) busy_bar_holders.erase(it);
    if (busy_bar_holders.empty()) progress->setRange(0, 100);
}

dur_id_ave::SourceSession& SMSConverterGUI::shown_session() {
    if (shown_source_type == "android") return android_session;
    return iphone_session;
}

void SMSConverterGUI::_on_xml_path_changed() {
    const QString path = xml_path.get();
    if (path.isEmpty()) return;
    std::error_code ec;
    const fs::path file = fs::absolute(fs::path(path.toStdString()), ec).lexically_normal();
    if (ec || !fs::is_regular_file(file, ec)) {
        dur_id_ave::get_logger()->info(spdlog::string_view_t("Not a backup file: " + path.toStdString()));
        return;
    }
    _save_current_settings_or_report();

    const int generation = android_session.begin_file_load(file);
    // The file is the Android session's now, even when another source is shown meanwhile.
    if (shown_source_type == "android") {
        // Nothing of the file before stays on screen while the contacts file is read.
        contact_manager.reset();
        owner_phone.set(QString());
        device_name.set(QString());
        device_serial.set(QString());
        refresh_contacts();
        output_dir.set(q(android_session.output_dir));
        root->setWindowTitle(QStringLiteral("Obrinth - ") + q(file.parent_path().filename().string()));
        _load_settings_for_source(path.toStdString());
        // The file before is let go: its checklist and preview never stand under this file's name.
        keep_ticks_on_refill = false;
        _refresh_android_conversation_tree();
        _set_preview("");
    }
    // A large contacts file takes a while: it is read on a worker, and the scan starts once it is.
    status_var.set(QString::fromUtf8(dur_id_ave::LOADING_CONTACTS_STATUS));
    _hold_busy_bar("contacts-load");
    _set_export_btn_enabled(false);
    using Loaded = StoreRead<dur_id_ave::ContactManager>;
    const fs::path contacts_file = file.parent_path() / "contacts.json";
    run_in_worker<Loaded>(
        gate_, [contacts_file] { return read_store<dur_id_ave::ContactManager>("contacts", contacts_file); },
        [this, generation](Loaded loaded) {
            _release_busy_bar("contacts-load");
            guarded("XML File", [&] { _android_contacts_loaded(generation, std::move(loaded.store), loaded.error); });
            if (_source_work_idle()) _set_export_btn_enabled(true);
        },
        std::string("contacts-load"));
}

void SMSConverterGUI::_android_contacts_loaded(int generation, std::shared_ptr<dur_id_ave::ContactManager> store,
                                               std::exception_ptr error) {
    if (!android_session.is_latest(generation)) {
        android_session.end_load(generation);
        dur_id_ave::get_logger()->info("Dropped the contacts of a backup that is no longer loaded");
        return;
    }
    if (error) {
        // The file is not loaded; Export says why, and the error is shown as any other.
        android_session.end_load(generation);
        android_session.scan_failed(error_text(error).toStdString());
        status_var.set(QStringLiteral("Ready"));
        report_unhandled_error("XML File", error);
        return;
    }
    android_session.contacts_loaded(generation, store);
    if (shown_source_type == "android") {
        contact_manager = store;
        owner_phone.set(q(android_session.owner_phone));
        device_name.set(q(android_session.device_name));
        device_serial.set(q(android_session.device_serial));
    }
    dur_id_ave::name_owner_number(*store, android_session.owner_phone);
    if (shown_source_type == "android") refresh_contacts();
    const bool stored_owner = !android_session.owner_phone.empty();
    if (stored_owner && shown_source_type == "android") {
        _prompt_owner_info_if_needed();
        // The prompt waits in its own loop: the source may have changed meanwhile.
        if (!android_session.is_latest(generation)) {
            android_session.end_load(generation);
            return;
        }
    }
    scan_xml(generation, !stored_owner);
}

void SMSConverterGUI::scan_xml(int generation, bool detect_owner) {
    const QString path = xml_path.get();
    if (path.isEmpty()) return;
    status_var.set(QStringLiteral("Scanning XML file..."));
    _hold_busy_bar("xml-scan");
    // Until the scan's result is applied, the checklist belongs to no source: no export meanwhile.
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
            const bool latest = android_session.end_load(generation);
            _release_busy_bar("xml-scan");
            if (latest) {
                guarded("the XML scan", [&] { _apply_scan(generation, std::move(result)); });
            } else {
                dur_id_ave::get_logger()->info("Dropped the scan of a backup that is no longer loaded");
            }
            if (_source_work_idle()) _set_export_btn_enabled(true);
        },
        std::string("xml-scan"));
}

void SMSConverterGUI::_apply_scan(int generation, ScanJobResult&& result) {
    const std::shared_ptr<dur_id_ave::ContactManager> store = android_session.contacts;
    // What is on screen, not the radio button: a source switch whose settings error box is open
    // has moved the button but not yet stashed the fields shown.
    auto shown = [this] { return shown_source_type == "android"; };
    try {
        if (result.detection_ran) {
            const std::string detected = result.detected_owner.value_or("");
            android_session.owner_phone = detected;
            if (shown()) owner_phone.set(q(detected));
            if (!detected.empty()) store->set_owner_phone(detected);
            if (shown()) {
                dur_id_ave::name_owner_number(*store, detected);
                refresh_contacts();
                _prompt_owner_info_if_needed();
                // The prompt waits in its own loop: the source may have changed meanwhile.
                if (!android_session.is_latest(generation)) return;
            }
        }
        if (!result.summary) throw std::runtime_error(result.error);
        const dur_id_ave::XmlScanSummary& summary = *result.summary;
        const auto groups = dur_id_ave::complete_scan_contacts(*store, summary);
        auto entries = dur_id_ave::android_conversation_entries(summary);
        std::string preview = dur_id_ave::scan_preview_text(summary, groups, entries, store->get_phone_map());
        android_session.scan_succeeded(std::move(entries), std::move(preview));
        if (shown()) {
            refresh_contacts();
            _refresh_android_conversation_tree();
            _set_preview(android_session.preview_text);
            if (CALENDAR_AVAILABLE && summary.date_range.first && summary.date_range.second) {
                start_date->set_date(to_qt(*summary.date_range.first));
                end_date->set_date(to_qt(*summary.date_range.second));
            }
        }
        status_var.set(q(dur_id_ave::scan_complete_status(summary.total_count)));
    } catch (const std::exception& e) {
        // Nothing of the file before stays: the checklist and preview are empty, and Export says
        // why until a file loads.
        android_session.scan_failed(e.what());
        if (shown()) {
            _refresh_android_conversation_tree();
            _set_preview("");
        }
        status_var.set(QStringLiteral("Error scanning XML"));
        world_->show_message(root, MessageKind::error, QStringLiteral("Error"),
                             QStringLiteral("Failed to scan XML: ") + QString::fromUtf8(e.what()));
    }
}

void SMSConverterGUI::_stash_shown_session() {
    dur_id_ave::SourceSession& session = shown_session();
    session.output_dir = output_dir.get().toStdString();
    session.owner_phone = owner_phone.get().toStdString();
    session.device_name = device_name.get().toStdString();
    session.device_serial = device_serial.get().toStdString();
}

void SMSConverterGUI::_show_android_session() {
    output_dir.set(q(android_session.output_dir.empty() ? std::string("output_pdfs") : android_session.output_dir));
    contact_manager = android_session.contacts;
    refresh_contacts();
    owner_phone.set(q(android_session.owner_phone));
    device_name.set(q(android_session.device_name));
    device_serial.set(q(android_session.device_serial));
    _refresh_android_conversation_tree();
    _set_preview(android_session.preview_text);
}

void SMSConverterGUI::_on_source_type_changed() {
    const std::string v = source_type.get().toStdString();
    if (v == shown_source_type) return;
    _save_current_settings_or_report();
    _stash_shown_session();

    const bool iphone = v == "iphone";
    android_frame->setVisible(!iphone);
    iphone_frame->setVisible(iphone);
    shown_source_type = v;
    if (iphone) {
        _show_iphone_session();
    } else {
        _show_android_session();
    }
    // A source loaded while another was shown brings its own options with it.
    dur_id_ave::SourceSession& session = shown_session();
    if (session.settings_pending && session.settings_key) _load_settings_for_source(*session.settings_key);
}

}  // namespace sms_gui
