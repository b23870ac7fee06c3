/*
 * Backs the window tests with a scripted outside world, helpers that drive the Qt event loop, and
 * a test environment that owns the application. FakeWorld answers from fields a test fills
 * beforehand and logs calls in vectors the test reads afterwards. The helpers wait through
 * wait_until, which handles events on the calling thread, so timers started earlier can work a
 * dialog while the test waits. The environment registers itself during static initialization; its
 * SetUp fixes the platform and settings before it builds the application, and its TearDown undoes
 * this once the tests have run.
 */
#include "tests/gui/gui_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QTreeWidget>
#include <QWidget>

#include "dur_id_ave/core/settings.hpp"
#include "sms_gui/export_run.hpp"
#include "sms_gui/guard.hpp"
#include "sms_gui/urls.hpp"
#include "sms_gui/worker.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace gui_test {

std::optional<QString> FakeWorld::choose_file(QWidget*, const QString& title,
                                              const std::vector<sms_gui::FileType>& types) {
    chooser_titles.push_back(title);
    last_file_types = types;
    return next_file;
}

std::optional<QString> FakeWorld::choose_folder(QWidget*, const QString& title) {
    chooser_titles.push_back(title);
    return next_folder;
}

void FakeWorld::show_message(QWidget*, sms_gui::MessageKind kind, const QString& title, const QString& text) {
    messages.push_back({kind, title, text});
    // The hook is emptied before it runs, so a second message box raised from inside it does not
    // run it again. The message is already recorded by then.
    if (auto during = std::exchange(during_next_message, nullptr)) during();
}

bool FakeWorld::ask_yes_no(QWidget*, const QString& title, const QString& text) {
    questions.push_back({sms_gui::MessageKind::information, title, text});
    // With the script {true}, the first question gets Yes and any later one No.
    if (yes_no_answers.empty()) return false;
    const bool answer = yes_no_answers.front();
    yes_no_answers.erase(yes_no_answers.begin());
    return answer;
}

std::optional<QString> FakeWorld::ask_text(QWidget*, const QString&, const QString&, const QString&, bool) {
    // Text prompts count as cancelled here; a test that needs typed text overrides this in a
    // derived world.
    return std::nullopt;
}

bool FakeWorld::open_url(const std::string& url) {
    urls.push_back(url);
    return !open_url_fails;
}

void FakeWorld::open_folder(const std::filesystem::path& folder) {
    opened_folders.push_back(folder);
    if (open_folder_fails) throw std::runtime_error("no handler");
}

void FakeWorld::start_file_manager(const std::vector<std::string>& argv) {
    file_manager_calls.push_back(argv);
    if (file_manager_fails) throw std::runtime_error("no file manager here");
}

dur_id_ave::UpdateCheckResult FakeWorld::check_for_update(const std::string& app_name,
                                                          const std::string& current_version) {
    // The field starts out holding an empty result, so a test must reset it before a check reaches
    // the library.
    if (update_result) return *update_result;
    return QtOutsideWorld::check_for_update(app_name, current_version);
}

TestWindow::TestWindow(FakeWorld& world, const QStringList& args, bool wait_for_settings)
    : parts(sms_gui::build_main_window(world, args)) {
    if (wait_for_settings) {
        // An ASSERT cannot be used in a constructor, so a timeout is recorded as a failure and the
        // test body still runs.
        EXPECT_TRUE(wait_until([this] { return gui().settings_load.loaded(); }, std::chrono::seconds(20)))
            << "the settings file was not read";
    }
}

TestWindow::~TestWindow() {
    // Workers may still use the window and the world, so they are waited for before the widgets
    // are deleted.
    close_all_windows();
    delete parts.root;
}

void FakeWorld::record_update_dismissed(const std::string& app_name, const std::string& version) {
    if (!fake_dismissals) return QtOutsideWorld::record_update_dismissed(app_name, version);
    if (dismissal_fails) throw std::runtime_error("state file is read-only");
    dismissals.push_back(app_name + " " + version);
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        // The condition is tested before the clock, so it is checked at least once even with a
        // zero limit, and a result that arrives during the last pass still counts.
        if (timer.elapsed() > limit.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents leaves deleteLater() requests pending when no event loop is running, so
        // they are delivered explicitly.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

void spin(std::chrono::milliseconds how_long) {
    wait_until([] { return false; }, how_long);
}

QDialog* find_dialog(const QString& title) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(w);
        if (dialog && dialog->isVisible() && dialog->windowTitle() == title) return dialog;
    }
    return nullptr;
}

void close_all_windows() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        // hide() sends no close event, so a window's close handler cannot ask a question or refuse
        // here.
        if (w->isVisible()) w->hide();
    }
    sms_gui::set_error_box_target(nullptr, nullptr);
    // A worker still running when the test program ends would meet the library's statics being
    // torn down; the program itself ends at once instead (sms_gui::run).
    wait_until([] { return sms_gui::running_workers() == 0; }, std::chrono::seconds(15));
}

void PromptScript::arm(int tries) {
    // The timer is bound to looks_, so destroying the script cancels a pending look and the
    // captured pointer is not used afterwards. With tries = 3 the looks come at about 50, 100 and
    // 150 ms.
    QTimer::singleShot(50, looks_.get(), [this, tries] {
        QDialog* dialog = find_dialog("Device Owner Setup");
        if (!dialog) {
            if (tries > 1) arm(tries - 1);
            return;
        }
        ++shown;
        size = dialog->size();
        auto edits = dialog->findChildren<QLineEdit*>();
        // What the dialog suggested is read before the script types over it. The name must be the
        // first line edit and the phone the second.
        shown_name = edits[0]->text();
        selected = edits[0]->selectedText();
        shown_phone = edits[1]->text();
        if (!keep_name) edits[0]->setText(name);
        edits[1]->setText(phone);
        if (escape) {
            QTest::keyClick(dialog, Qt::Key_Escape);
        } else {
            button(dialog, ok ? "OK" : "Cancel")->click();
        }
    });
}

QPushButton* button(QWidget* root, const QString& text) {
    for (auto* b : root->findChildren<QPushButton*>()) {
        if (b->text() == text) return b;
    }
    return nullptr;
}

void click_cell(QTreeWidget* tree, int row_index, int column) {
    const QRect rect = tree->visualItemRect(tree->topLevelItem(row_index));
    // Five pixels inside the column's left edge, in viewport coordinates like the row's rectangle,
    // so the click follows horizontal scrolling.
    const int x = tree->header()->sectionViewportPosition(column) + 5;
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, QPoint(x, rect.center().y()));
}

QString export_and_close(sms_gui::SMSConverterGUI& gui, FakeWorld& world, std::chrono::milliseconds limit,
                         const std::function<void(QDialog*)>& while_open) {
    // Yes to each question the press may ask: the unknown contacts, an earlier export in the folder.
    world.yes_no_answers = {true, true};
    QString dialog_text;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QDialog* d = find_dialog("Export Complete");
        if (!d) d = find_dialog("Export Incomplete");
        if (!d) return;
        // Stopped before while_open runs, since that callback may process events and the timer
        // would otherwise handle the same dialog again.
        poll.stop();
        dialog_text = d->findChild<QTextEdit*>(QStringLiteral("completion_text"))->toPlainText();
        if (while_open) while_open(d);
        button(d, "Close")->click();
    });
    // Started before the click, so the poll also fires if the click runs a nested event loop.
    poll.start(20);
    gui.export_btn->click();
    EXPECT_FALSE(gui.export_btn->isEnabled());
    const bool ended = wait_until([&] { return !dialog_text.isEmpty() && gui.export_btn->isEnabled(); }, limit);
    // An unused Yes must not answer a question in a later step of the test.
    world.yes_no_answers.clear();
    return ended ? dialog_text : QString();
}

::testing::AssertionResult export_refused(sms_gui::SMSConverterGUI& gui, FakeWorld& world, const QString& text) {
    // Leaves the count below to this press alone.
    world.messages.clear();
    gui.export_btn->click();
    if (world.messages.size() != 1) {
        return ::testing::AssertionFailure() << world.messages.size() << " boxes shown, not one";
    }
    const ShownMessage& box = world.messages[0];
    if (box.kind != sms_gui::MessageKind::warning || box.title != "Export" || box.text != text) {
        return ::testing::AssertionFailure() << "the box " << box.title.toStdString() << ": " << box.text.toStdString()
                                             << (box.kind == sms_gui::MessageKind::warning ? "" : " (not a warning)");
    }
    if (sms_gui::running_export_runs() != 0) return ::testing::AssertionFailure() << "an export run started";
    if (!gui.export_btn->isEnabled()) return ::testing::AssertionFailure() << "the button went off";
    return ::testing::AssertionSuccess();
}

namespace {

// Qt's offscreen screen is 800x600 by default, smaller than the window's minimum size: give it
// the size of a common desktop screen (or OBRINTH_TEST_SCREEN, "WxH").
class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
            int width = 1920, height = 1200;
            // Numbers that cannot be read keep their defaults: "1280x" gives 1280 by 1200.
            if (const char* size = std::getenv("OBRINTH_TEST_SCREEN")) std::sscanf(size, "%dx%d", &width, &height);
            config_dir_ = std::make_unique<obrinth_test::TempDir>("obrinth-qpa");
            const auto config = config_dir_->path() / "offscreen.json";
            // OBRINTH_TEST_FRAME=1 gives windows a frame, as a window manager would.
            const char* frame = std::getenv("OBRINTH_TEST_FRAME");
            const bool framed = frame != nullptr && std::string(frame) == "1";
            // The temporary stream closes at the end of this statement, so the file is complete
            // before the application reads it.
            std::ofstream(config) << R"({"synchronousWindowSystemEvents": false, "windowFrameMargins": )"
                                  << (framed ? "true," : "false,")
                                  << R"( "screens": [{"name": "screen", "x": 0, "y": 0, "width": )" << width
                                  << R"(, "height": )" << height
                                  << R"(, "logicalDpiX": 96, "logicalDpiY": 96, "dpr": 1}]})";
            // The platform plugin is chosen when the application is constructed, so the variable
            // has to be set by then.
            const std::string platform = "offscreen:configfile=" + config.string();
            ::setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
        }
        // Nothing a test does may reach the outside network.
        dur_id_ave::settings().vendor_base_url = "https://127.0.0.1:1";
        sms_gui::link_settings().app_store_base_url = "https://127.0.0.1:1";
        sms_gui::link_settings().vendor_support_base_url = "https://127.0.0.1:1";
        // Qt keeps referring to argc and argv for the application's whole life, hence static
        // storage.
        static int argc = 1;
        static char name[] = "gui_tests";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<sms_gui::GuardedApplication>(argc, argv);
        // Hiding one test's last window must not make the application quit before the next test.
        QApplication::setQuitOnLastWindowClosed(false);
    }
    void TearDown() override {
        // Widgets and workers need a live application, so they are dealt with before it is
        // destroyed.
        close_all_windows();
        app_.reset();
        config_dir_.reset();
    }

private:
    std::unique_ptr<obrinth_test::TempDir> config_dir_;
    std::unique_ptr<sms_gui::GuardedApplication> app_;
};

// GoogleTest takes ownership of the environment and deletes it; the variable exists so that the
// registration runs before main.
[[maybe_unused]] ::testing::Environment* const qt_environment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

}  // namespace gui_test
