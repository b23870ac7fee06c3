// The Qt application for the window tests and a scripted outside world.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QDialog>
#include <QObject>
#include <QSize>
#include <QString>

#include <gtest/gtest.h>

#include "sms_gui/main_window.hpp"
#include "sms_gui/outside_world.hpp"
#include "sms_gui/startup.hpp"

class QPushButton;
class QTreeWidget;

namespace gui_test {

struct ShownMessage {
    sms_gui::MessageKind kind;
    QString title;
    QString text;
};

// Dialogs answer from scripts and are recorded; the update check goes to the library (point its
// settings at a local server) unless `update_result` is set; today is 2024-03-15.
class FakeWorld : public sms_gui::QtOutsideWorld {
public:
    std::optional<QString> choose_file(QWidget*, const QString& title, const std::vector<sms_gui::FileType>&) override;
    std::optional<QString> choose_folder(QWidget*, const QString& title) override;
    void show_message(QWidget*, sms_gui::MessageKind kind, const QString& title, const QString& text) override;
    bool ask_yes_no(QWidget*, const QString& title, const QString& text) override;
    std::optional<QString> ask_text(QWidget*, const QString& title, const QString& prompt, const QString& initial,
                                    bool masked) override;
    bool open_url(const std::string& url) override;
    void open_folder(const std::filesystem::path& folder) override;
    void start_file_manager(const std::vector<std::string>& argv) override;
    dur_id_ave::UpdateCheckResult check_for_update(const std::string& app_name,
                                                   const std::string& current_version) override;
    void record_update_dismissed(const std::string& app_name, const std::string& version) override;
    QDate today() override { return QDate(2024, 3, 15); }

    std::vector<ShownMessage> messages;
    // Run once inside the next message box, as events handled while a real box waits.
    std::function<void()> during_next_message;
    std::vector<std::string> urls;
    bool open_url_fails = false;  // no browser takes a page
    std::vector<std::filesystem::path> opened_folders;
    bool open_folder_fails = false;
    std::vector<std::vector<std::string>> file_manager_calls;
    std::vector<QString> chooser_titles;
    std::optional<QString> next_folder;
    std::optional<QString> next_file;
    std::vector<sms_gui::FileType> last_file_types;
    // Answers of the yes/no box, in order (then No); the questions asked are recorded.
    std::vector<bool> yes_no_answers;
    std::vector<ShownMessage> questions;
    bool file_manager_fails = false;
    // When set, dismissals are recorded here (or fail) instead of in the state file.
    bool fake_dismissals = false;
    bool dismissal_fails = false;
    std::vector<std::string> dismissals;
    // When set, the update check answers this without the network (by default: nothing fetched).
    std::optional<dur_id_ave::UpdateCheckResult> update_result = dur_id_ave::UpdateCheckResult{};
};

// The main window for one test. Closing waits for the window's workers: they use the world, which
// must outlive them (declare the world first). The window reads its settings file on a worker; the
// test starts once it is read unless `wait_for_settings` is false.
struct TestWindow {
    explicit TestWindow(FakeWorld& world, const QStringList& args = {}, bool wait_for_settings = true);
    ~TestWindow();
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;
    sms_gui::SMSConverterGUI& gui() { return *parts.gui; }
    QWidget* root() { return parts.root; }
    sms_gui::MainWindowParts parts;
};

// Runs the event loop until `done` holds or `limit` passes; returns whether it held.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
// Runs the event loop for this long.
void spin(std::chrono::milliseconds how_long);
// The visible top-level dialog with this title, if any.
QDialog* find_dialog(const QString& title);
// Closes every top-level window left over by a test.
void close_all_windows();

// The push button under `root` with this text, if any.
QPushButton* button(QWidget* root, const QString& text);
// Clicks the first mouse button in a cell of a table.
void click_cell(QTreeWidget* tree, int row_index, int column = 0);

// Answers the owner prompt when it shows; records what it showed. arm() looks for the dialog 50 ms
// later, and again every 50 ms up to `tries` looks in all (a prompt that follows a load on a
// worker); the looks end when the script goes.
struct PromptScript {
    PromptScript(QString typed_name = {}, QString typed_phone = {}, bool keep = false, bool press_ok = true,
                 bool press_escape = false)
        : name(std::move(typed_name)), phone(std::move(typed_phone)), keep_name(keep), ok(press_ok),
          escape(press_escape) {}
    QString name;  // typed over the suggestion unless `keep_name`
    QString phone;
    bool keep_name;
    bool ok;
    bool escape;
    int shown = 0;
    QString shown_name, shown_phone, selected;
    QSize size;

    void arm(int tries = 1);

private:
    std::unique_ptr<QObject> looks_ = std::make_unique<QObject>();
};

// Presses Export answering Yes to the questions it asks (unknown contacts, earlier output), waits (at most `limit`) for the
// completion dialog (complete or incomplete), hands it to `while_open`, closes it and waits for the
// button to come back on. Returns the dialog's text; empty when no dialog came or the button stayed off.
QString export_and_close(sms_gui::SMSConverterGUI& gui, FakeWorld& world, std::chrono::milliseconds limit,
                         const std::function<void(QDialog*)>& while_open = {});
// Presses Export, which must refuse: one warning box titled "Export" showing `text` (the boxes
// shown before are cleared first), no run started and the button still on.
::testing::AssertionResult export_refused(sms_gui::SMSConverterGUI& gui, FakeWorld& world, const QString& text);

}  // namespace gui_test
