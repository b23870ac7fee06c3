/*
 * Builds the main window's widget tree, starts its background work and winds it down when the
 * window goes. The constructor sizes the window, attaches the value handlers, builds the menu bar
 * and then the sections, and last starts the settings read. That read and the delayed update check
 * run on workers tied to one shared gate, which brings their results back to the UI thread, so the
 * window is usable before either is done. The icon folder and the store-load hook are kept outside
 * the class and are set through free functions.
 */
#include "sms_gui/main_window.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include <QApplication>
#include <QDir>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QImageReader>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSplitter>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "dur_id_ave/core/app_logger.hpp"
#include "dur_id_ave/core/settings_manager.hpp"
#include "dur_id_ave/core/version.hpp"
#include "sms_gui/dialogs.hpp"
#include "sms_gui/guard.hpp"
#include "sms_gui/urls.hpp"

namespace sms_gui {

bool CALENDAR_AVAILABLE = false;

namespace {

// Empty means no override; the icon is then looked for from the application's own directory.
QString program_dir_override;

// A frame of the left panel, packed with 10 px below it.
QWidget* section_frame(QWidget* parent) {
    auto* frame = new QWidget(parent);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 10);
    layout->setSpacing(0);
    return frame;
}

}  // namespace

// The constructor looks for the icon, so an override has to be set before the window object is
// built.
void set_program_dir_for_icon(const QString& dir) { program_dir_override = dir; }

namespace {
// Guards the hook, which may be set on one thread while a worker is about to run it.
std::mutex store_load_hook_mutex;
std::function<void(const std::string&)> store_load_hook;
}  // namespace

void set_store_load_hook(std::function<void(const std::string& store)> hook) {
    std::lock_guard lock(store_load_hook_mutex);
    store_load_hook = std::move(hook);
}

void run_store_load_hook(const std::string& store) {
    std::function<void(const std::string&)> hook;
    {
        // The hook is copied under the lock and called after it is let go, so a hook that blocks,
        // or sets another hook, does not hold the mutex.
        std::lock_guard lock(store_load_hook_mutex);
        hook = store_load_hook;
    }
    // Calling an empty std::function would throw, and no hook is the normal case.
    if (hook) hook(store);
}

SMSConverterGUI::SMSConverterGUI(QWidget* root_window, OutsideWorld& world)
    : QObject(root_window), root(root_window), world_(&world), gate_(std::make_shared<WorkerGate>(this)) {
    root->setWindowTitle(QString::fromUtf8(WINDOW_TITLE));
    // The minimum size is kept, but never beyond the screen's available area: on a smaller or
    // scaled screen the window must still fit (the left panel scrolls instead).
    QSize available(WINDOW_WIDTH, WINDOW_HEIGHT);
    // With no screen to ask, the default window size stands in for the available area.
    if (QScreen* screen = root->screen() ? root->screen() : QGuiApplication::primaryScreen()) {
        available = screen->availableGeometry().size();
    }
    // The frame's size is known only once the window is shown; room is left for a title bar.
    available -= QSize(0, std::min(WINDOW_FRAME_ALLOWANCE, available.height() / 10));
    // For an available area of 1366 x 728 the allowance is min(40, 72) = 40, which leaves 688: the
    // minimum becomes 1100 x 688 and the size 1280 x 688. The one-tenth rule takes over only on
    // areas lower than 400 px.
    root->setMinimumSize(std::min(WINDOW_MIN_WIDTH, available.width()), std::min(WINDOW_MIN_HEIGHT, available.height()));
    root->resize(std::min(WINDOW_WIDTH, available.width()), std::min(WINDOW_HEIGHT, available.height()));
    _set_window_icon(QStringLiteral("obrinth.ico"));

    // The traces go on right after their values are made, so the initial values run no handler.
    source_type.add_trace([this](const QString&) { _on_source_type_changed(); });
    xml_path.add_trace([this](const QString&) { _on_xml_path_changed(); });

    _create_menu_bar();
    create_widgets();
    _load_settings_store();

    // With `this` as its context, the timer's call is dropped if the window object is destroyed
    // before the delay is over.
    QTimer::singleShot(UPDATE_CHECK_DELAY_MS, this,
                       [this] { guarded("the update check", [this] { _check_for_updates_background(); }); });
}

SMSConverterGUI::~SMSConverterGUI() {
    // Workers still running drop their results from here on.
    gate_->close();
    _release_iphone_source();
}

void SMSConverterGUI::create_widgets() {
    // The unchecked cast relies on _create_menu_bar having put a QVBoxLayout on `root`; called
    // before it, this would give a null pointer.
    auto* root_layout = static_cast<QVBoxLayout*>(root->layout());

    main_frame = new QWidget(root);
    auto* main_layout = new QVBoxLayout(main_frame);
    main_layout->setContentsMargins(10, 10, 10, 10);
    root_layout->addWidget(main_frame, 1);

    paned = new QSplitter(Qt::Horizontal, main_frame);
    paned->setChildrenCollapsible(false);
    main_layout->addWidget(paned, 1);

    // The left panel scrolls; the export button, progress and status sit below it, outside the
    // scrolled part, so that they are in view on a short screen.
    auto* left_column = new QWidget(paned);
    auto* left_column_layout = new QVBoxLayout(left_column);
    left_column_layout->setContentsMargins(0, 0, 0, 0);
    left_column_layout->setSpacing(0);
    left_scroll = new QScrollArea(left_column);
    // Lets the panel follow the width of the viewport instead of staying at its own preferred
    // size.
    left_scroll->setWidgetResizable(true);
    left_scroll->setFrameShape(QFrame::NoFrame);
    left_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Made without a parent because setWidget below hands it to the scroll area, which then owns
    // it.
    left_panel = new QWidget();
    auto* left_layout = new QVBoxLayout(left_panel);
    left_layout->setContentsMargins(0, 0, 0, 0);
    left_layout->setSpacing(0);
    left_scroll->setWidget(left_panel);
    left_column_layout->addWidget(left_scroll, 1);
    paned->addWidget(left_column);

    right_panel = new QWidget(paned);
    auto* right_layout = new QVBoxLayout(right_panel);
    right_layout->setContentsMargins(0, 0, 0, 0);
    paned->addWidget(right_panel);
    // Extra width goes 3 : 2 to the two panes.
    paned->setStretchFactor(0, 3);
    paned->setStretchFactor(1, 2);
    // The 20 is the main layout's left and right margins of 10 px. With a width of 1280 and a 4 px
    // handle, 1256 px remain: 753 for the left pane and 503 for the right. The right pane takes
    // the remainder, so rounding loses no pixel, and the lower bound of 0 keeps a very narrow root
    // from giving negative sizes.
    const int pane_width = std::max(0, root->width() - 20 - paned->handleWidth());
    paned->setSizes({pane_width * 3 / 5, pane_width - pane_width * 3 / 5});

    create_source_section(left_panel);

    // A section of the left panel: its frame, packed below the ones before, then its widgets.
    auto add_section = [&](QWidget*& frame, void (SMSConverterGUI::*build)(QWidget*)) {
        // `frame` refers to the window's own field, so that field is already set when the builder
        // runs.
        frame = section_frame(left_panel);
        left_layout->addWidget(frame);
        (this->*build)(frame);
    };
    // Each call appends to the layout, so the order of the calls is the order on screen.
    add_section(android_frame, &SMSConverterGUI::create_file_section);
    // Hidden at start, in the Android section's place.
    add_section(iphone_frame, &SMSConverterGUI::create_iphone_section);
    // This matches the initial shown_source_type, "android"; the two have to change together.
    iphone_frame->hide();
    add_section(owner_frame, &SMSConverterGUI::create_owner_section);
    add_section(contact_frame, &SMSConverterGUI::create_contact_section);

    // Built by hand because its builder gets a titled group box inside the frame, while
    // add_section passes on the plain frame.
    auto* conversation_holder = section_frame(left_panel);
    conversation_frame = new QGroupBox(QStringLiteral("Conversations to Export"), conversation_holder);
    conversation_holder->layout()->addWidget(conversation_frame);
    left_layout->addWidget(conversation_holder);
    create_conversation_section(conversation_frame);

    add_section(time_frame, &SMSConverterGUI::create_time_section);

    // Takes up spare height, so the sections stay packed at the top.
    left_layout->addStretch(1);
    create_action_section(left_column);

    create_preview_section(right_panel);

    // Has to come after all the builders, since findChildren sees only buttons that exist by now.
    // The Help button is a QToolButton and is not among them.
    for (QPushButton* button : root->findChildren<QPushButton*>()) press_focused_button_on_return(button);
}

void SMSConverterGUI::_load_settings_store() {
    status_var.set(QString::fromUtf8(dur_id_ave::LOADING_SETTINGS_STATUS));
    // The name must be the same as in the release below, because holders are tracked by job name.
    _hold_busy_bar("settings-load");
    using Loaded = StoreRead<dur_id_ave::SettingsManager>;
    // read_store turns an exception into the `error` field, so a failed read arrives as a result
    // like a good one.
    run_in_worker<Loaded>(
        gate_, [] { return read_store<dur_id_ave::SettingsManager>("settings"); },
        [this](Loaded loaded) {
            // Let go before the guarded step, so that an error there cannot leave the bar moving.
            _release_busy_bar("settings-load");
            guarded("loading the settings", [&] { _settings_store_arrived(std::move(loaded.store), loaded.error); });
        },
        std::string("settings-load"));
}

void SMSConverterGUI::_settings_store_arrived(std::shared_ptr<dur_id_ave::SettingsManager> store,
                                              std::exception_ptr error) {
    // Without a store the window goes on: options are then neither applied nor saved.
    settings_manager = std::move(store);
    // Called for a failed read too, so that nothing goes on waiting for a store that will not
    // come.
    settings_load.arrived();
    // Only the loading text is replaced; a status set by other work in the meantime stays.
    if (status_var.get() == QString::fromUtf8(dur_id_ave::LOADING_SETTINGS_STATUS)) status_var.set(QStringLiteral("Ready"));
    if (error) report_unhandled_error("loading the settings", error);
    // A source chosen meanwhile gets its saved options now (one not shown gets them when shown).
    dur_id_ave::SourceSession& session = shown_session();
    // A session without a key has no saved options to look up. This line is also reached after a
    // failed read, when settings_manager is null.
    if (session.settings_pending && session.settings_key) _load_settings_for_source(*session.settings_key);
}

void SMSConverterGUI::_set_window_icon(const QString& icon_filename) {
    const QString program_dir =
        program_dir_override.isEmpty() ? QCoreApplication::applicationDirPath() : program_dir_override;
    const QDir dir(program_dir);
    // Tried in this order, and the first readable file wins; if none is, the window's icon is left
    // as it was.
    const QStringList candidates = {dir.filePath(icon_filename), dir.filePath(QStringLiteral("installer/") + icon_filename),
                                    dir.filePath(QStringLiteral("resources/") + icon_filename)};
    for (const QString& candidate : candidates) {
        if (!QFileInfo::exists(candidate)) continue;
        // A file the image readers reject is skipped like a missing one.
        QImageReader reader(candidate);
        // Decoding the image is the test, because QIcon does not report a bad file when it is made
        // from a path.
        QImage image = reader.read();
        if (image.isNull()) continue;
        root->setWindowIcon(QIcon(candidate));
        return;
    }
}

void SMSConverterGUI::_check_for_updates_background() {
    // The worker itself uses only `world`. `parent` and `context` just pass through it to the
    // posted call, since widgets may be touched only on the UI thread.
    OutsideWorld* world = world_;
    QWidget* parent = root;
    QObject* context = this;
    start_worker(gate_, [world, parent, context](WorkerGate& gate) {
        auto logger = dur_id_ave::get_logger();
        try {
            auto result = world->check_for_update("obrinth", dur_id_ave::VERSION);
            const std::string latest = result.latest_version_text();
            // An empty version text leads to neither a dialog nor a log line, whatever the update
            // flag says.
            if (result.update_available && !latest.empty()) {
                if (world->should_show_update_dialog("obrinth", latest)) {
                    // The delay starts on the UI thread; the timer belongs to the window object, so
                    // a window closed in the meantime shows nothing.
                    gate.post([world, parent, context, latest] {
                        // Counting from the constructor, the dialog comes after 3.1 seconds at the
                        // earliest: 100 ms before the check, the check itself, then 3000 ms here.
                        QTimer::singleShot(UPDATE_DIALOG_DELAY_MS, Qt::PreciseTimer, context, [world, parent, latest] {
                            guarded("the update window", [&] {
                                UpdateAvailableDialog(parent, "Obrinth", "obrinth", dur_id_ave::VERSION, latest, *world)
                                    .show();
                            });
                        });
                    });
                } else {
                    logger->info(spdlog::string_view_t("Update available (" + latest + ") but dialog dismissed recently"));
                }
            } else if (!latest.empty()) {
                logger->info(spdlog::string_view_t(std::string("Running latest version (") + dur_id_ave::VERSION + ")"));
            }
        } catch (const std::exception& e) {
            // A failed check is only logged, at debug level, so working offline does not disturb
            // the user.
            logger->debug(spdlog::string_view_t(std::string("Update check failed: ") + e.what()));
        } catch (...) {
            logger->debug("Update check failed: unknown error");
        }
    });
}

void SMSConverterGUI::_create_menu_bar() {
    // Giving `root` to the constructor installs the layout on it, and create_widgets later adds
    // the main area below the bar.
    auto* root_layout = new QVBoxLayout(root);
    root_layout->setContentsMargins(0, 0, 0, 0);
    root_layout->setSpacing(0);

    menubar_frame = new QWidget(root);
    auto* bar = new QHBoxLayout(menubar_frame);
    bar->setContentsMargins(0, 2, 5, 2);
    // The stretch before the button pushes Help to the right edge.
    bar->addStretch(1);
    help_btn = new QToolButton(menubar_frame);
    help_btn->setText(QStringLiteral("Help"));
    help_btn->setPopupMode(QToolButton::InstantPopup);
    help_btn->setToolButtonStyle(Qt::ToolButtonTextOnly);
    bar->addWidget(help_btn);
    root_layout->addWidget(menubar_frame);

    // The button is made the parent because QToolButton::setMenu does not take ownership of the
    // menu.
    help_menu = new QMenu(help_btn);
    help_menu->setTearOffEnabled(false);
    help_menu->addAction(QStringLiteral("Online Documentation"), this,
                         [this] { guarded("Online Documentation", [this] { open_url_or_show_it(*world_, root, DOCS_URL()); }); });
    help_menu->addSeparator();
    help_menu->addAction(QStringLiteral("Open Log Folder"), this,
                         [this] { guarded("Open Log Folder", [this] { _open_log_folder(); }); });
    help_menu->addSeparator();
    help_menu->addAction(QStringLiteral("Privacy Policy"), this,
                         [this] { guarded("Privacy Policy", [this] { open_url_or_show_it(*world_, root, PRIVACY_URL()); }); });
    help_menu->addSeparator();
    help_menu->addAction(QStringLiteral("About Obrinth"), this,
                         [this] { guarded("About Obrinth", [this] { _show_about(); }); });
    help_btn->setMenu(help_menu);
}

void SMSConverterGUI::_show_about() { AboutDialog(root, *world_).show(); }

void SMSConverterGUI::_open_log_folder() {
    namespace fs = std::filesystem;
    // Makes a relative log path complete, so the file manager does not depend on its own working
    // directory. An error thrown here or while the folder is made passes the catch below and goes
    // to the guarded menu action.
    const fs::path log_path = fs::absolute(dur_id_ave::get_log_path());
    fs::create_directories(log_path.parent_path());
    // Only the folder is ensured above; the log file itself may not be there yet, and the command
    // is built with that knowledge.
    const bool exists = fs::exists(log_path);
    try {
        world_->start_file_manager(file_manager_command(dur_id_ave::build_operating_system(), log_path, exists));
    } catch (const std::exception& e) {
        dur_id_ave::get_logger()->warn(spdlog::string_view_t(std::string("Failed to open log folder: ") + e.what()));
        // When the file manager cannot be started, the user still gets the path to open by hand.
        world_->show_message(root, MessageKind::information, QStringLiteral("Log Location"),
                             QStringLiteral("Log file location:\n") + QString::fromStdString(log_path.string()));
    }
}

}  // namespace sms_gui
