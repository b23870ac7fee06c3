// The iPhone source: the backup list and its choice, package opening, the load of a backup's
// conversations (on a worker for an encrypted backup) and the preview.
//
// A load reads into a result of its own and changes nothing the window shows. Only a load that
// succeeds makes its backup the loaded source: the backup record, its password, its package, the
// conversation list and the ticks change together on the UI thread. Chat ids are row numbers of
// one database, so a checklist must never outlive the backup it was read from.
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QSignalBlocker>

#include "dur_id_ave/core/app_logger.hpp"
#include "dur_id_ave/core/contact_manager.hpp"
#include "dur_id_ave/core/phone_utils.hpp"
#include "dur_id_ave/sources/iphone_window_rules.hpp"
#include "dur_id_ave/sources/store_loads.hpp"
#include "dur_id_ave/iphone/iphone_contacts.hpp"
#include "sms_gui/export_run.hpp"
#include "sms_gui/guard.hpp"
#include "sms_gui/main_window.hpp"

namespace sms_gui {

namespace fs = std::filesystem;

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

void log_info(const std::string& text) { dur_id_ave::get_logger()->info(spdlog::string_view_t(text)); }

}  // namespace

// What one reading of a backup found; it touches no window state and no contact store.
struct IphoneLoadResult {
    bool ok = false;
    std::string error;
    // The contacts file could not be read (the reading did not start).
    std::exception_ptr store_error;
    dur_id_ave::AddressBookMap names;
    std::vector<dur_id_ave::ConversationRecord> conversations;
    dur_id_ave::PhoneCounts counts;
};

namespace {

// The reading: address book, conversations and sender handles. `status` names each slow step of an
// encrypted backup; `stopped` ends the reading early (the window is closing).
IphoneLoadResult read_iphone_source(const fs::path& path, const std::optional<std::string>& password,
                                    const std::set<std::int64_t>& keep, bool encrypted,
                                    const std::function<void(const std::string&)>& status,
                                    const std::function<bool()>& stopped) {
    IphoneLoadResult result;
    try {
        if (encrypted) status("Decrypting contacts database...");
        result.names = dur_id_ave::extract_contacts_from_backup(path, password);
        if (stopped()) throw std::runtime_error("The window closed");
        if (encrypted) status("Decrypting messages database...");
        dur_id_ave::iPhoneBackup backup(path, password);
        // The decrypted copies go as soon as the reading ends, whatever the outcome.
        struct Closer {
            dur_id_ave::iPhoneBackup& backup;
            ~Closer() { backup.close(); }
        } closer{backup};
        backup.load();
        if (encrypted) status("Loading conversations...");
        dur_id_ave::iPhoneMessageParser parser(backup);
        {
            dur_id_ave::ParserScope scope(parser);
            result.conversations = dur_id_ave::order_loaded_conversations(parser.get_conversations(), keep);
            if (!keep.empty()) {
                log_info("Filtered to " + std::to_string(result.conversations.size()) + " conversations from package");
            }
            result.counts = parser.get_all_phone_numbers();
        }
        result.ok = true;
    } catch (const std::exception& e) {
        result.error = e.what();
        dur_id_ave::get_logger()->error(spdlog::string_view_t("Failed to load iPhone backup: " + result.error));
    }
    return result;
}

}  // namespace

void SMSConverterGUI::_set_backup_entries(const QStringList& entries, int current) {
    const QSignalBlocker blocker(backup_combo);
    backup_combo->clear();
    backup_combo->addItems(entries);
    backup_combo->setCurrentIndex(current);
    backup_var.set(current >= 0 && current < entries.size() ? entries[current] : QString());
}

void SMSConverterGUI::_show_backup_list_and_choose_first() {
    QStringList entries;
    for (const auto& entry : dur_id_ave::backup_combo_entries(available_backups)) entries << q(entry);
    _set_backup_entries(entries, 0);
    _on_backup_selected();
}

void SMSConverterGUI::_scan_for_backups_with_prompt() { _scan_for_backups(); }

void SMSConverterGUI::_scan_for_backups() {
    available_backups = dur_id_ave::find_available_backups();
    if (available_backups.empty()) {
        _set_backup_entries({q(dur_id_ave::NO_BACKUPS_FOUND_TEXT)}, 0);
        backup_info_var.set(q(dur_id_ave::no_backups_info_text(dur_id_ave::build_operating_system())));
        return;
    }
    _show_backup_list_and_choose_first();
}

void SMSConverterGUI::_browse_backup() {
    const auto folder = world_->choose_folder(root, QStringLiteral("Select iPhone Backup Folder"));
    if (!folder || folder->isEmpty()) return;
    try {
        dur_id_ave::iPhoneBackup backup(fs::path(folder->toStdString()));
        backup.load();
        if (!backup.has_messages_db()) {
            world_->show_message(root, MessageKind::warning, QStringLiteral("Invalid Backup"),
                                 QStringLiteral("No messages database found in this backup."));
            return;
        }
        available_backups.insert(available_backups.begin(), dur_id_ave::browsed_backup_info(backup));
        _show_backup_list_and_choose_first();
    } catch (const std::exception& e) {
        world_->show_message(root, MessageKind::error, QStringLiteral("Error"),
                             QStringLiteral("Could not load backup: ") + QString::fromUtf8(e.what()));
    }
}

int SMSConverterGUI::_backup_index(const dur_id_ave::BackupInfo& backup) const {
    if (backup.is_package) return -1;  // a package is not in the list
    for (std::size_t i = 0; i < available_backups.size(); ++i)
        if (available_backups[i].path == backup.path) return static_cast<int>(i);
    return -1;
}

void SMSConverterGUI::_return_combo_to_loaded_backup() {
    // The box shows the backup that is loaded, not the one whose choice was given up.
    const auto& selected_backup = iphone_session.selected_backup;
    const int index = selected_backup ? _backup_index(*selected_backup) : -1;
    const QSignalBlocker blocker(backup_combo);
    backup_combo->setCurrentIndex(index);
    backup_var.set(index >= 0 ? backup_combo->itemText(index) : QString());
}

void SMSConverterGUI::_give_up_backup_choice(int chosen, const char* why) {
    if (iphone_session.selected_backup || chosen < 0 || chosen >= backup_combo->count()) {
        _return_combo_to_loaded_backup();
        return;
    }
    // Nothing is loaded: an empty box under a line left from before would read as "no backups".
    // The backup stays listed and chosen, and the line says why nothing is loaded.
    const QSignalBlocker blocker(backup_combo);
    backup_combo->setCurrentIndex(chosen);
    backup_var.set(backup_combo->itemText(chosen));
    backup_info_var.set(QString::fromUtf8(why));
}

void SMSConverterGUI::_on_backup_selected() {
    const int index = backup_combo->currentIndex();
    if (index < 0 || index >= static_cast<int>(available_backups.size())) return;
    // As for a source switch: a settings file that cannot be written is told, and the choice goes on.
    _save_current_settings_or_report();
    dur_id_ave::IphoneCandidate candidate;
    candidate.info = available_backups[static_cast<std::size_t>(index)];
    if (candidate.info.is_encrypted) {
        std::optional<QString> answer =
            world_->ask_text(root, QStringLiteral("Encrypted Backup"),
                             QStringLiteral("Enter password for '") + q(candidate.info.device_name) + QStringLiteral("':"),
                             QString(), true);
        if (!answer || answer->isEmpty()) {
            status_var.set(QStringLiteral("Password required for encrypted backup"));
            _give_up_backup_choice(index, dur_id_ave::BACKUP_NOT_LOADED_NO_PASSWORD_TEXT);
            return;
        }
        candidate.password = answer->toStdString();
        answer->fill(QChar(u'\0'));
    }
    const fs::path folder = candidate.info.path.parent_path();
    candidate.output_dir = folder / "output_pdfs";
    candidate.contacts_file = folder / "contacts.json";
    _load_iphone_conversations(std::make_shared<dur_id_ave::IphoneCandidate>(std::move(candidate)));
}

void SMSConverterGUI::_open_package() {
    const auto file = world_->choose_file(root, QStringLiteral("Open Obrinth Package"),
                                          {{QStringLiteral("Obrinth Package"), QStringLiteral("*.obrinth")},
                                           {QStringLiteral("All files"), QStringLiteral("*.*")}});
    if (!file || file->isEmpty()) return;
    _load_package(*file);
}

void SMSConverterGUI::_load_package(const QString& package_file) {
    if (source_type.get() != QStringLiteral("iphone")) source_type.set(QStringLiteral("iphone"));
    const fs::path file(package_file.toStdString());
    if (!dur_id_ave::is_obrinth_package(file)) {
        world_->show_message(root, MessageKind::error, QStringLiteral("Invalid Package"),
                             QStringLiteral("The selected file is not a valid .obrinth package."));
        return;
    }
    try {
        status_var.set(QStringLiteral("Opening package..."));
        QApplication::processEvents();
        // The new package is extracted before anything of the loaded source is let go: a package
        // that fails to open leaves the loaded one as it was.
        dur_id_ave::IphoneCandidate candidate;
        candidate.package = dur_id_ave::open_obrinth_package(file);
        candidate.info = dur_id_ave::package_backup_info(*candidate.package);
        const fs::path folder = fs::absolute(file).parent_path();
        candidate.output_dir = folder / "output_pdfs";
        candidate.contacts_file = folder / "contacts.json";
        _load_iphone_conversations(std::make_shared<dur_id_ave::IphoneCandidate>(std::move(candidate)));
        log_info("Opened package: " + package_file.toStdString());
    } catch (const dur_id_ave::InvalidPackageError& e) {
        // A package changed since it was made is refused as no package at all.
        dur_id_ave::get_logger()->error(spdlog::string_view_t(std::string("Failed to open package: ") + e.what()));
        world_->show_message(root, MessageKind::error, QStringLiteral("Invalid Package"), QString::fromUtf8(e.what()));
        status_var.set(QStringLiteral("Ready"));
    } catch (const std::exception& e) {
        const std::string text = std::string("Failed to open package: ") + e.what();
        dur_id_ave::get_logger()->error(spdlog::string_view_t(text));
        world_->show_message(root, MessageKind::error, QStringLiteral("Error"), QString::fromUtf8(text.c_str()));
        status_var.set(QStringLiteral("Ready"));
    }
}

void SMSConverterGUI::_load_iphone_conversations(std::shared_ptr<dur_id_ave::IphoneCandidate> candidate) {
    const int generation = iphone_session.begin_load();
    const bool encrypted = candidate->info.is_encrypted;
    std::set<std::int64_t> keep;
    if (candidate->package) keep = dur_id_ave::package_chat_ids(candidate->package->metadata);
    const fs::path path = candidate->info.path;
    log_info("Loading iPhone backup: " + path.filename().string());
    log_info(std::string("Encrypted: ") + (encrypted ? "True" : "False"));
    _set_export_btn_enabled(false);

    // Every reading runs on a worker, the contacts file first: a large store or backup never holds
    // the window.
    _hold_busy_bar("iphone-load");
    status_var.set(QString::fromUtf8(encrypted ? "Decrypting backup..." : dur_id_ave::LOADING_CONTACTS_STATUS));
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    // Registered like an export run: a window that closes waits for the reading to end, so the
    // decrypted copies are removed rather than left behind.
    const std::stop_token stop = begin_export_run();
    const std::optional<std::string> password = candidate->password;
    start_worker(
        gate_,
        [this, generation, candidate, path, password, keep, stop, encrypted](WorkerGate& gate) {
            struct RunEnd {
                bool open = true;
                void end() {
                    if (open) end_export_run();
                    open = false;
                }
                ~RunEnd() { end(); }
            } run_end;
            auto status = [this, &gate, generation](const std::string& text) {
                gate.post([this, generation, text] {
                    if (iphone_session.is_latest(generation)) status_var.set(q(text));
                });
            };
            auto result = std::make_shared<IphoneLoadResult>();
            auto contacts = read_store<dur_id_ave::ContactManager>("contacts", candidate->contacts_file,
                                                                   candidate->store_scope());
            candidate->store = std::move(contacts.store);
            result->store_error = contacts.error;
            if (!result->store_error) {
                if (!encrypted) status("Loading conversations...");
                *result = read_iphone_source(path, password, keep, encrypted, status,
                                             [stop] { return stop.stop_requested(); });
            }
            // The backup is closed and its copies removed: the run is over before its result is shown.
            run_end.end();
            gate.post([this, generation, candidate, result] {
                _release_busy_bar("iphone-load");
                guarded("the iPhone load", [&] { _finish_iphone_load(generation, candidate, std::move(*result)); });
            });
        },
        std::string("iphone-load"));
}

void SMSConverterGUI::_finish_iphone_load(int generation, const std::shared_ptr<dur_id_ave::IphoneCandidate>& candidate,
                                          IphoneLoadResult&& result) {
    const bool latest = iphone_session.end_load(generation);
    if (_source_work_idle()) _set_export_btn_enabled(true);
    if (!latest) {
        log_info("Dropped the load of a backup that is no longer chosen");
        candidate->discard();
        return;
    }
    if (!result.ok) {
        // The loaded source stays as it was, under its own name in the box.
        const bool package = candidate->package.has_value();
        candidate->discard();
        iphone_session.state =
            iphone_session.loaded_path ? dur_id_ave::LoadState::loaded : dur_id_ave::LoadState::none;
        progress->setValue(0);
        _give_up_backup_choice(_backup_index(candidate->info), dur_id_ave::BACKUP_NOT_LOADED_FAILED_TEXT);
        if (result.store_error) {
            // A contacts file that cannot be read or made is told as it was when it was read on
            // the spot: the package's own box, else the error box of the choice.
            status_var.set(QStringLiteral("Ready"));
            if (package) {
                const std::string text =
                    "Failed to open package: " + error_text(result.store_error).toStdString();
                dur_id_ave::get_logger()->error(spdlog::string_view_t(text));
                world_->show_message(root, MessageKind::error, QStringLiteral("Error"), QString::fromUtf8(text.c_str()));
            } else {
                report_unhandled_error("the backup choice", result.store_error);
            }
            return;
        }
        world_->show_message(root, MessageKind::error, QStringLiteral("Error"),
                             QStringLiteral("Failed to load conversations: ") + QString::fromUtf8(result.error.c_str()));
        return;
    }

    // The reading's names go to the store of the source it read.
    dur_id_ave::merge_address_book(*candidate->store, result.names);
    dur_id_ave::add_placeholder_names(*candidate->store, result.counts);

    // What the user typed into the shown fields counts as the session's before the rules run.
    const bool shown = shown_source_type == "iphone";
    if (shown) _stash_shown_session();
    iphone_session.adopt(std::move(*candidate), std::move(result.conversations));
    // The backup list and its info line belong to the iPhone section, shown or not.
    _show_package_hint();
    backup_info_var.set(q(iphone_session.info_line));
    if (iphone_session.package) _set_backup_entries({}, -1);
    keep_ticks_on_refill = false;

    if (!shown) {
        // Shown again by the source switch (which may be waiting on its settings error box, with
        // the radio button already on iPhone and the Android fields still shown).
        iphone_session.settings_pending = iphone_session.settings_key.has_value();
        return;
    }
    if (iphone_session.settings_key) _load_settings_for_source(*iphone_session.settings_key);
    _show_iphone_session();
    _update_iphone_preview();
    status_var.set(q(dur_id_ave::iphone_loaded_status(iphone_session.conversations.size())));
    log_info("iPhone backup loaded: " + std::to_string(iphone_session.conversations.size()) + " conversations");
    _prompt_owner_info_if_needed(iphone_session.selected_backup->device_name);
}

void SMSConverterGUI::_show_package_hint() {
    if (!iphone_session.package) return;
    package_label_prefix->setText(q(dur_id_ave::package_hint_text(iphone_session.package->package_source)));
    package_label_prefix->setStyleSheet(QStringLiteral("color: #0078D4;"));
    for (QLabel* part : {package_label_link, package_label_suffix}) {
        if (part->parentWidget() && part->parentWidget()->layout()) part->parentWidget()->layout()->removeWidget(part);
        part->hide();
    }
}

void SMSConverterGUI::_show_iphone_session() {
    if (!iphone_session.output_dir.empty()) output_dir.set(q(iphone_session.output_dir));
    // Before any iPhone source is loaded the table keeps showing the store it shows.
    if (iphone_session.contacts) contact_manager = iphone_session.contacts;
    owner_phone.set(q(iphone_session.owner_phone));
    device_name.set(q(iphone_session.device_name));
    device_serial.set(q(iphone_session.device_serial));
    refresh_contacts(false);
    _refresh_conversation_tree();
    refresh_contacts();
    _set_preview(iphone_session.preview_text);
}

void SMSConverterGUI::_update_iphone_preview() {
    const auto& selected_backup = iphone_session.selected_backup;
    if (!selected_backup) return;
    const auto text =
        dur_id_ave::iphone_preview_text(*selected_backup, iphone_session.conversations, contact_manager.get());
    if (!text) return;
    iphone_session.preview_text = *text;
    _set_preview(iphone_session.preview_text);
    status_var.set(q(dur_id_ave::iphone_preview_status(iphone_session.conversations)));
}

void SMSConverterGUI::_release_iphone_source() {
    // Extracted packages and the password do not outlive the window.
    iphone_session.release();
}

}  // namespace sms_gui
