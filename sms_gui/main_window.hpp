// The window object: the whole state of the main window, its bound values and its widgets.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>

#include "dur_id_ave/core/settings_manager.hpp"
#include "dur_id_ave/export/android_export.hpp"
#include "dur_id_ave/export/export_checks.hpp"
#include "dur_id_ave/sources/window_rules.hpp"
#include "dur_id_ave/iphone/iphone_backup.hpp"
#include "dur_id_ave/iphone/iphone_messages.hpp"
#include "dur_id_ave/packages/package_reader.hpp"
#include "dur_id_ave/sources/source_session.hpp"
#include "dur_id_ave/sources/store_loads.hpp"
#include "sms_gui/bound_value.hpp"
#include "sms_gui/outside_world.hpp"
#include "sms_gui/worker.hpp"

class QCheckBox;
class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QSplitter;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;
class QPoint;
class QWidget;

namespace dur_id_ave {
class ContactManager;
class SettingsManager;
}  // namespace dur_id_ave

namespace sms_gui {

class DatePicker;
struct ScanJobResult;
struct IphoneLoadResult;

// Decided once at start-up, before the window object is built.
extern bool CALENDAR_AVAILABLE;
inline constexpr int LARGE_CONVERSATION_THRESHOLD = 100;

inline constexpr const char* WINDOW_TITLE = "Obrinth by Harwend";
inline constexpr int WINDOW_WIDTH = 1280;
inline constexpr int WINDOW_HEIGHT = 1100;
inline constexpr int WINDOW_MIN_WIDTH = 1100;
inline constexpr int WINDOW_MIN_HEIGHT = 1100;
// Height kept free for the window's title bar and frame when the screen is shorter than the window.
inline constexpr int WINDOW_FRAME_ALLOWANCE = 40;
inline constexpr int UPDATE_CHECK_DELAY_MS = 100;
inline constexpr int UPDATE_DIALOG_DELAY_MS = 3000;

// One conversation of a scanned Android backup.
using AndroidConversationEntry = dur_id_ave::AndroidConversationEntry;

class SMSConverterGUI : public QObject {
public:
    // Builds everything on `root` (the main window), which becomes this object's parent: the object
    // lives as long as the window. `world` must outlive the window and every worker it started.
    SMSConverterGUI(QWidget* root, OutsideWorld& world);
    ~SMSConverterGUI() override;

    void create_widgets();
    void _set_window_icon(const QString& icon_filename);

    // Update check.
    void _check_for_updates_background();

    // Help menu, log folder and About box.
    void _create_menu_bar();
    void _show_about();
    void _open_log_folder();

    // Section builders.
    void create_source_section(QWidget* parent);
    void create_file_section(QWidget* parent);
    void create_iphone_section(QWidget* parent);
    void create_owner_section(QWidget* parent);
    void create_contact_section(QWidget* parent);
    void create_conversation_section(QWidget* parent);
    void create_time_section(QWidget* parent);
    void create_action_section(QWidget* parent);
    void create_preview_section(QWidget* parent);
    void toggle_date_pickers();
    void toggle_bates_fields();
    void _set_export_btn_enabled(bool enabled);
    void browse_output();

    // Sources.
    void _on_source_type_changed();
    void _on_xml_path_changed();
    void browse_xml();
    void _on_xml_entry_return(const QString& text);
    // Scans the XML file on a worker; `generation` names the load it belongs to.
    void scan_xml(int generation, bool detect_owner);
    void _load_package(const QString& path);

    // Settings of the current source: the options saved, in the order they are written (each a
    // flag or a text).
    struct SavedOption {
        const char* key;
        BoundBool* flag;
        BoundText* text;
    };
    std::vector<SavedOption> _saved_options();
    dur_id_ave::SettingsRecord _get_current_settings();
    void _apply_settings(const dur_id_ave::SettingsRecord& settings);
    void _save_current_settings();
    // The same, but a failed write is logged and shown, and the caller goes on.
    bool _save_current_settings_or_report();
    void _load_settings_for_source(const std::string& source_path);
    // Reads the settings file on a worker; the window works meanwhile and takes the store when it comes.
    void _load_settings_store();

    // Device owner and device fields.
    void _prompt_owner_info_if_needed(const std::string& device_name_hint = "");
    void _on_device_name_focus_out();
    void _on_device_serial_focus_out();

    // Contact table.
    void refresh_contacts(bool refresh_conversations = true);
    std::set<std::string> _get_phones_in_selected_conversations();
    // Refills the checklist of the shown source when that source lists conversations.
    void _refill_current_checklist();

    // Export.
    void export_pdf();
    bool _check_unknown_contacts();
    dur_id_ave::DateRange get_date_range() const;
    void _export_android_pdf();
    void _export_iphone_pdf();
    // The completion dialog: its title and text, and the folder "Open Folder" opens.
    void _show_export_complete_dialog(const QString& title, const std::string& text, const std::string& output_dir);

    // Conversation checklist.
    void _refresh_android_conversation_tree();
    void _refresh_conversation_tree();
    void _on_conv_tree_click(const QPoint& position);
    // Ticks or unticks the conversation of `item` (a click on its tick, or Space on the row).
    void _toggle_conversation(QTreeWidgetItem* item);
    void _select_all_conversations();
    void _select_no_conversations();
    void _update_conv_summary();
    // The ticked selection keys, in row order.
    std::vector<std::string> ticked_keys() const;

    // iPhone source: the backup list and its choice, packages, the load and its preview.
    void _scan_for_backups_with_prompt();
    void _scan_for_backups();
    void _browse_backup();
    void _on_backup_selected();
    void _open_package();
    void _update_iphone_preview();
    // Whether the window may close now: while an export runs, the user is asked whether to stop it.
    bool _may_close();
    // Removes the extracted package and forgets the password (the window is closing).
    void _release_iphone_source();

    // Contact editing.
    void add_contact();
    void edit_contact();
    void delete_contact();

    OutsideWorld& world() { return *world_; }
    const std::shared_ptr<WorkerGate>& gate() const { return gate_; }

    // Fields, in the order the constructor makes them.
    QWidget* root;
    // The contacts of the source shown (the shown session's store), which the contact table edits.
    std::shared_ptr<dur_id_ave::ContactManager> contact_manager;
    // Read on a worker when the window opens: none until then (see settings_load).
    std::shared_ptr<dur_id_ave::SettingsManager> settings_manager;
    dur_id_ave::SettingsLoad settings_load;
    // One session per source type; the widgets show the one named by `shown_source_type`. While a
    // source is shown, its option, owner and device fields live in the widgets and are written back
    // to its session when another source is shown (`_stash_shown_session`).
    dur_id_ave::AndroidSession android_session;
    dur_id_ave::IphoneSession iphone_session;
    // The source type whose input section is shown.
    std::string shown_source_type = "android";
    dur_id_ave::SourceSession& shown_session();
    BoundText source_type{QStringLiteral("android")};
    BoundText xml_path;
    std::vector<dur_id_ave::BackupInfo> available_backups;
    std::map<std::string, std::unique_ptr<BoundBool>> selected_conversations;
    std::vector<std::string> selection_order;  // the keys of selected_conversations in row order
    std::map<std::string, std::string> tree_iid_to_conv_key;
    // A refill caused by a contact change or the filter keeps the user's ticks; a new scan, load or
    // source switch starts from the preselection.
    bool keep_ticks_on_refill = false;
    // Export may be pressed: no load, scan or export is running.
    bool _source_work_idle() const;
    BoundText output_dir{QStringLiteral("output_pdfs")};
    BoundText owner_phone;
    BoundBool export_all_dates{true};
    BoundBool use_bates_numbering{true};
    BoundText bates_prefix{QStringLiteral("DOC")};
    BoundText bates_start{QStringLiteral("1")};
    BoundBool use_emoji_images{true};
    BoundBool extract_images{true};
    BoundBool extract_videos{true};
    BoundBool extract_audio{true};
    BoundBool generate_hash_report{true};
    BoundBool zip_output{false};
    BoundText device_name;
    BoundText device_serial;
    BoundBool show_footer{true};
    BoundBool filter_contacts_to_selected{false};
    BoundBool header_on_all_pages{false};

    // Layout.
    QWidget* main_frame = nullptr;
    QSplitter* paned = nullptr;
    QScrollArea* left_scroll = nullptr;
    QWidget* left_panel = nullptr;
    QWidget* right_panel = nullptr;
    QWidget* android_frame = nullptr;
    QWidget* iphone_frame = nullptr;
    QWidget* owner_frame = nullptr;
    QWidget* contact_frame = nullptr;
    QGroupBox* conversation_frame = nullptr;
    QWidget* time_frame = nullptr;

    // Help bar.
    QWidget* menubar_frame = nullptr;
    QToolButton* help_btn = nullptr;
    QMenu* help_menu = nullptr;

    // Source, iPhone and conversation sections.
    QPushButton* open_package_btn = nullptr;
    BoundText backup_var;
    QComboBox* backup_combo = nullptr;
    BoundText backup_info_var{QStringLiteral("Click 'Scan' to find local backups or 'Open Package' to load a client file")};
    QWidget* package_label_frame = nullptr;
    QLabel* package_label_prefix = nullptr;
    QLabel* package_label_link = nullptr;
    QLabel* package_label_suffix = nullptr;
    QPushButton* scan_backups_btn = nullptr;
    QPushButton* browse_backup_btn = nullptr;
    QTreeWidget* conv_tree = nullptr;
    BoundText conv_summary_var{QStringLiteral("No conversations selected")};
    QPushButton* select_all_btn = nullptr;
    QPushButton* select_none_btn = nullptr;

    // File, device and contact sections.
    QLineEdit* xml_entry = nullptr;
    QPushButton* browse_xml_btn = nullptr;
    QLineEdit* device_name_entry = nullptr;
    QLineEdit* device_serial_entry = nullptr;
    QTreeWidget* contact_tree = nullptr;
    QPushButton* add_contact_btn = nullptr;
    QPushButton* edit_contact_btn = nullptr;
    QPushButton* delete_contact_btn = nullptr;
    QCheckBox* filter_contacts_btn = nullptr;

    // Export options.
    QWidget* date_frame = nullptr;
    DatePicker* start_date = nullptr;
    DatePicker* end_date = nullptr;
    QLineEdit* bates_prefix_entry = nullptr;
    QLineEdit* bates_start_entry = nullptr;

    // Preview and action sections.
    QWidget* preview_frame = nullptr;
    QPlainTextEdit* preview_text = nullptr;
    QPushButton* export_btn = nullptr;
    QProgressBar* progress = nullptr;
    BoundText status_var{QStringLiteral("Ready")};

private:
    dur_id_ave::DateRangeInput _date_range_input() const;
    // The library's run of one source, its request already taken from the window.
    using ExportRunBody = std::function<dur_id_ave::ExportResult(const dur_id_ave::ExportObserver&, std::stop_token)>;
    // Runs `run` on a worker as an export run (stopped and waited for when the window closes), with
    // the button off, its progress and status posted here, then the completion for `output`.
    void _start_export_worker(ExportRunBody run, std::string output, std::string worker_name);
    void _finish_export(const dur_id_ave::ExportResult& result, const std::string& output);
    void _end_export_run();
    void _open_output_folder(const std::string& output);
    void _apply_scan(int generation, ScanJobResult&& result);
    void _settings_store_arrived(std::shared_ptr<dur_id_ave::SettingsManager> store, std::exception_ptr error);
    // The Android load once its contacts file is read: owner, contacts, prompt, then the scan.
    void _android_contacts_loaded(int generation, std::shared_ptr<dur_id_ave::ContactManager> store,
                                  std::exception_ptr error);
    void _set_preview(const std::string& text);
    void _start_selection(bool keep_ticks);
    bool _add_selection(const std::string& key, bool preselected);
    void _set_all_conversations(bool ticked);
    std::optional<std::string> _selection_key_of(const QTreeWidgetItem* item) const;
    std::map<std::string, bool> previous_ticks;
    void _set_backup_entries(const QStringList& entries, int current);
    void _show_backup_list_and_choose_first();
    void _return_combo_to_loaded_backup();
    // Where a backup stands in the box's list (-1: not there, or a package).
    int _backup_index(const dur_id_ave::BackupInfo& backup) const;
    // After a choice given up (a cancelled password, a failed load): the loaded backup is shown
    // again; with none loaded, entry `chosen` stays shown and the line under the list says `why`.
    void _give_up_backup_choice(int chosen, const char* why);
    void _load_iphone_conversations(std::shared_ptr<dur_id_ave::IphoneCandidate> candidate);
    void _finish_iphone_load(int generation, const std::shared_ptr<dur_id_ave::IphoneCandidate>& candidate,
                             IphoneLoadResult&& result);
    // The shown fields written back to the shown session, and a session's fields put on screen.
    void _stash_shown_session();
    void _show_android_session();
    void _show_iphone_session();
    void _show_package_hint();
    // The progress bar moves while any job holds it; each job holds and lets go of its own.
    void _hold_busy_bar(const std::string& job);
    void _release_busy_bar(const std::string& job);
    std::multiset<std::string> busy_bar_holders;

    OutsideWorld* world_;
    std::shared_ptr<WorkerGate> gate_;
};

// Runs on the worker before each store is read, with "settings" or "contacts": tests hold loads
// there to see the window while a load is pending. None by default.
void set_store_load_hook(std::function<void(const std::string& store)> hook);
void run_store_load_hook(const std::string& store);

// A store read on a worker: the store, or why it could not be read.
template <class Store>
struct StoreRead {
    std::shared_ptr<Store> store;
    std::exception_ptr error;
};
// Reads the store `name` ("settings" or "contacts") as Store(args...), after the test hook.
template <class Store, class... Args>
StoreRead<Store> read_store(const std::string& name, Args&&... args) {
    StoreRead<Store> read;
    try {
        run_store_load_hook(name);
        read.store = std::make_shared<Store>(std::forward<Args>(args)...);
    } catch (...) {
        read.error = std::current_exception();
    }
    return read;
}

// Return and Enter press `button` while it has the keyboard focus.
void press_focused_button_on_return(QPushButton* button);

// The program's folder (where the icon is looked for); tests may point it elsewhere.
void set_program_dir_for_icon(const QString& dir);

}  // namespace sms_gui
