// The window's export options saved and applied per source, the owner prompt and the device
// fields.
#include <QDateTime>
#include <QLineEdit>

#include "dur_id_ave/core/app_logger.hpp"
#include "dur_id_ave/core/contact_manager.hpp"
#include "dur_id_ave/core/phone_utils.hpp"
#include "dur_id_ave/core/settings_manager.hpp"
#include "dur_id_ave/sources/window_rules.hpp"
#include "sms_gui/date_picker.hpp"
#include "sms_gui/main_window.hpp"
#include "sms_gui/owner_prompt.hpp"

namespace sms_gui {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// Each entry fills exactly one of the two pointers, and callers take a null flag to mean a text
// option. The pointers lead into this window's own members, so the list must not outlive the
// window. The keys are also looked up in the default record, so a new entry needs a default of the
// same kind there.
std::vector<SMSConverterGUI::SavedOption> SMSConverterGUI::_saved_options() {
    return {
        {"export_all_dates", &export_all_dates, nullptr},
        {"use_bates_numbering", &use_bates_numbering, nullptr},
        {"bates_prefix", nullptr, &bates_prefix},
        {"bates_start", nullptr, &bates_start},
        {"use_emoji_images", &use_emoji_images, nullptr},
        {"extract_images", &extract_images, nullptr},
        {"extract_videos", &extract_videos, nullptr},
        {"extract_audio", &extract_audio, nullptr},
        {"generate_hash_report", &generate_hash_report, nullptr},
        {"zip_output", &zip_output, nullptr},
        {"show_footer", &show_footer, nullptr},
        {"header_on_all_pages", &header_on_all_pages, nullptr},
    };
}

// The date keys are written only while export_all_dates is off. A record without them makes
// _apply_settings leave both date fields as they are.
dur_id_ave::SettingsRecord SMSConverterGUI::_get_current_settings() {
    dur_id_ave::SettingsRecord record = nlohmann::ordered_json::object();
    for (const SavedOption& option : _saved_options()) {
        // This tests the pointer, not the option's value: an unticked box is still stored, as
        // false.
        if (option.flag) record[option.key] = option.flag->get();
        else record[option.key] = option.text->get().toStdString();
    }
    if (!export_all_dates.get()) {
        // With the calendar the record keeps a day, today for a field that names none; the export
        // itself refuses such a field (see _date_range_input).
        auto day = [](const DatePicker* picker) {
            // The calendar form is year first, so 5 March 2024 is stored as "2024-03-05", which
            // _apply_settings hands to parse_iso_date. Without the calendar the typed text is
            // stored unchecked.
            return CALENDAR_AVAILABLE ? picker->get_date().toString(QStringLiteral("yyyy-MM-dd")).toStdString()
                                      : picker->text().toStdString();
        };
        record["start_date"] = day(start_date);
        record["end_date"] = day(end_date);
    }
    return record;
}

void SMSConverterGUI::_apply_settings(const dur_id_ave::SettingsRecord& settings) {
    const auto& defaults = dur_id_ave::default_settings_record();
    // A hand-edited file may hold a value of the wrong kind: the default stands in for it.
    auto flag = [&](const char* key) {
        // contains() has to come first, because operator[] on a const JSON object must not be
        // given an absent key. A "zip_output" of 1 is a number, not a boolean, so it gets the
        // default.
        if (settings.contains(key) && settings[key].is_boolean()) return settings[key].get<bool>();
        return defaults[key].get<bool>();
    };
    auto text = [&](const char* key) {
        // Numbers are not converted: a "bates_start" written as 100 without quotes falls back to
        // the default text.
        if (settings.contains(key) && settings[key].is_string()) return q(settings[key].get<std::string>());
        return q(defaults[key].get<std::string>());
    };
    for (const SavedOption& option : _saved_options()) {
        if (option.flag) option.flag->set(flag(option.key));
        else option.text->set(text(option.key));
    }

    // Dates only as a pair; a value that is not a day leaves the fields from that one on as they were.
    auto date_text = [&](const char* key) -> std::string {
        // An absent key and a value of the wrong kind both become "", so the one emptiness test
        // below covers them.
        if (!settings.contains(key) || !settings[key].is_string()) return "";
        return settings[key].get<std::string>();
    };
    const std::string start = date_text("start_date");
    const std::string end = date_text("end_date");
    if (!start.empty() && !end.empty()) {
        if (CALENDAR_AVAILABLE) {
            const QDate s = parse_iso_date(q(start));
            // With start "2024-03-05" and end "soon", the start field changes and the end field
            // keeps its day. With the two swapped, neither changes.
            if (s.isValid()) {
                start_date->set_date(QDateTime(s, QTime(0, 0)));
                const QDate e = parse_iso_date(q(end));
                if (e.isValid()) end_date->set_date(QDateTime(e, QTime(0, 0)));
            }
        } else {
            start_date->set_date(q(start));
            end_date->set_date(q(end));
        }
    }
    // Both toggles come last, once the options and dates hold their new values.
    toggle_date_pickers();
    toggle_bates_fields();
}

void SMSConverterGUI::_save_current_settings() {
    // The options shown belong to the source shown: they are filed under its own key and type.
    const dur_id_ave::SourceSession& session = shown_session();
    // The save below dereferences settings_key without a check of its own, so it relies on this
    // test having passed.
    if (!settings_manager || !dur_id_ave::SettingsLoad::options_shown_for(session)) return;
    settings_manager->save_settings(session.source_type, *session.settings_key, _get_current_settings());
}

// True means that nothing was thrown, which includes the case where there was nothing to save.
bool SMSConverterGUI::_save_current_settings_or_report() {
    try {
        _save_current_settings();
        return true;
    } catch (const std::exception& e) {
        // The records stay in memory; the user learns that they were not written and goes on.
        dur_id_ave::get_logger()->warn(spdlog::string_view_t(std::string("Could not save settings: ") + e.what()));
        world_->show_message(root, MessageKind::error, QStringLiteral("Error"),
                             QStringLiteral("Could not save settings: ") + QString::fromUtf8(e.what()));
        return false;
    }
}

void SMSConverterGUI::_load_settings_for_source(const std::string& source_path) {
    dur_id_ave::SourceSession& session = shown_session();
    // take_options_for stands first in the condition, so it runs even when there is no settings
    // manager.
    if (!settings_load.take_options_for(session, source_path) || !settings_manager) return;
    _apply_settings(settings_manager->get_settings(session.source_type, source_path));
}

void SMSConverterGUI::_prompt_owner_info_if_needed(const std::string& device_name_hint) {
    if (!contact_manager || contact_manager->get_owner_setup_complete()) return;
    // This copy keeps the store alive and sends the answers to the one the question was about,
    // even if contact_manager changes while the prompt is open.
    const std::shared_ptr<dur_id_ave::ContactManager> store = contact_manager;
    const OwnerPromptResult result =
        run_owner_prompt(root, q(dur_id_ave::owner_name_suggestion(device_name_hint)), owner_phone.get());
    if (result.confirmed) {
        if (!result.name.isEmpty()) store->set_owner_name(result.name.toStdString());
        if (!result.phone.isEmpty()) {
            const std::string normalized = dur_id_ave::normalize_phone(result.phone.toStdString());
            owner_phone.set(q(normalized));
            store->set_owner_phone(normalized);
            // The name is read back from the store, so one set earlier counts even if the prompt's
            // name was left empty. The placeholder "Me" is not filed as a contact name, and a
            // number that normalizes to nothing gets no contact.
            const std::string name = store->get_owner_name();
            if (!name.empty() && name != "Me" && !normalized.empty()) store->set_name(normalized, name);
        }
    }
    // This is outside the confirmed branch: a dismissed prompt also counts as done, and this store
    // does not ask again.
    store->set_owner_setup_complete(true);
    store->save();
    refresh_contacts();
}

void SMSConverterGUI::_on_device_name_focus_out() {
    // The null check must come first, since the rule takes the contact manager by reference.
    if (contact_manager && dur_id_ave::keeps_typed_device_fields(source_type.get().toStdString(), *contact_manager)) {
        contact_manager->set_device_name(device_name_entry->text().trimmed().toStdString());
    }
}

void SMSConverterGUI::_on_device_serial_focus_out() {
    if (contact_manager && dur_id_ave::keeps_typed_device_fields(source_type.get().toStdString(), *contact_manager)) {
        // Surrounding spaces are dropped, and a cleared field is passed on as an empty serial.
        // Nothing here calls save().
        contact_manager->set_device_serial(device_serial_entry->text().trimmed().toStdString());
    }
}

}  // namespace sms_gui
