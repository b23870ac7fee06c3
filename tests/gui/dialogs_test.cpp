// The update window after a newer version from a local HTTPS server, the About box, and where
// dialogs go over the main window.
#include <gtest/gtest.h>

#include <filesystem>

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "dur_id_ave/core/settings.hpp"
#include "dur_id_ave/update/update_checker.hpp"
#include "sms_gui/dialog_placement.hpp"
#include "sms_gui/dialogs.hpp"
#include "sms_gui/startup.hpp"
#include "tests/fixtures/https_server.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/gui/gui_test_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using gui_test::FakeWorld;

// Searches nested widgets too and keeps the order Qt lists the children in, which the About box
// test compares.
QStringList label_texts(QWidget* widget) {
    QStringList texts;
    for (auto* label : widget->findChildren<QLabel*>()) texts << label->text();
    return texts;
}

TEST(DialogPlacement, CentredAcrossAndAThirdDownWithFloorDivision) {
    struct Case {
        QRect parent;
        int width, height;
        QPoint expected;
    };
    // Across, x is the parent's left plus half of the spare width; down, y is its top plus a third
    // of the spare height. The first case gives 100 + (1280 - 400) / 2 = 540 and 50 + (1100 - 200)
    // / 3 = 350. Plain C++ division would round -1 / 2 to 0, so the cases with a dialog one pixel
    // too large tell the two roundings apart.
    const std::vector<Case> cases = {
        {{100, 50, 1280, 1100}, 400, 200, {540, 350}},
        {{100, 50, 1280, 1100}, 380, 300, {550, 316}},
        {{100, 0, 300, 300}, 400, 200, {50, 33}},
        {{100, 0, 399, 200}, 400, 200, {99, 0}},   // -1 / 2 rounds down to -1
        {{0, 0, 400, 199}, 400, 200, {0, -1}},     // -1 / 3 rounds down to -1
        {{-20, -10, 100, 100}, 400, 400, {-170, -110}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sms_gui::dialog_geometry(c.parent, c.width, c.height), QRect(c.expected, QSize(c.width, c.height)))
            << c.parent.x() << "," << c.parent.width();
    }
}

class UpdateCheck : public ::testing::Test {
protected:
    void SetUp() override {
        // A dismissal recorded by an earlier test would hide the offer, so the state folder is
        // emptied first. All of this has to happen before a test builds its window, as the update
        // check starts with the window.
        fs::remove_all(dur_id_ave::_get_state_path().parent_path());
        saved_ = dur_id_ave::settings();
        dur_id_ave::settings().vendor_base_url = server_.base_url();
        // The check goes over HTTPS, and this bundle lets it accept the local server's
        // certificate.
        dur_id_ave::settings().ca_bundle = server_.ca_bundle_path();
        world_.update_result.reset();  // the real check, against the local server
    }
    void TearDown() override {
        // Windows go first, while the settings still point to the local server; the global
        // settings are put back after that.
        gui_test::close_all_windows();
        dur_id_ave::settings() = saved_;
    }
    void serve(const std::string& latest) {
        // The text is pasted into the JSON unescaped, so pass a plain version such as 1.2.0.
        server_.set_route("/version.json", obrinth_test::HttpsRoute::ok(R"({"obrinth": ")" + latest + R"("})"));
    }

    obrinth_test::HttpsServer server_;
    FakeWorld world_;
    dur_id_ave::Settings saved_;
};

TEST_F(UpdateCheck, NewerVersionShowsTheWindowAndEscapeRecordsTheDismissal) {
    serve("1.2.0");
    obrinth_test::LogCapture capture;
    gui_test::TestWindow window(world_);
    QWidget* root = window.root();
    // The same parent rectangle as the first placement case, which is where the 540, 350 expected
    // below comes from.
    root->setGeometry(100, 50, 1280, 1100);

    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(gui_test::wait_until([] { return gui_test::find_dialog("Update Available") != nullptr; }, 10s));
    // The offer is held back for 3 seconds. The clock starts only once the window exists, so an
    // early dialog cannot pass.
    EXPECT_GE(clock.elapsed(), 3000);
    QDialog* dialog = gui_test::find_dialog("Update Available");
    EXPECT_FALSE(dialog->isModal());
    EXPECT_EQ(dialog->parentWidget(), root);
    EXPECT_EQ(dialog->geometry(), QRect(540, 350, 400, 200));
    // Equal minimum and maximum sizes mean the window cannot be resized.
    EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize());
    const QStringList texts = label_texts(dialog);
    EXPECT_TRUE(texts.contains("A new version of Obrinth is available."));
    EXPECT_TRUE(texts.contains("Version 1.2.0 is available. You are running 1.1.0."));
    EXPECT_TRUE(texts.contains("Download Update"));
    ASSERT_EQ(dialog->findChildren<QPushButton*>().size(), 1);
    EXPECT_EQ(dialog->findChildren<QPushButton*>()[0]->text(), "Remind Me Later");

    // The link opens the download page and leaves the window open.
    for (auto* label : dialog->findChildren<QLabel*>()) {
        if (label->text() == "Download Update") QTest::mouseClick(label, Qt::LeftButton);
    }
    EXPECT_EQ(world_.urls, (std::vector<std::string>{server_.base_url() + "/download/"}));
    EXPECT_TRUE(dialog->isVisible());
    // Following the link does not count as putting the offer off.
    EXPECT_TRUE(dur_id_ave::should_show_update_dialog("obrinth", "1.2.0"));

    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_TRUE(gui_test::wait_until([] { return gui_test::find_dialog("Update Available") == nullptr; }, 2s));
    EXPECT_FALSE(dur_id_ave::should_show_update_dialog("obrinth", "1.2.0"));
    // A dismissal covers just the version that was offered; a later one is shown again.
    EXPECT_TRUE(dur_id_ave::should_show_update_dialog("obrinth", "1.3.0"));
    EXPECT_TRUE(world_.messages.empty());

    // The next start logs that the offer was put off, and shows nothing.
    gui_test::TestWindow second(world_);
    ASSERT_TRUE(gui_test::wait_until(
        [&] { return !capture.find("info", "Update available (1.2.0) but dialog dismissed recently").empty(); }, 10s));
    // Longer than the 3 second delay, since a check made sooner would pass without proving
    // anything.
    gui_test::spin(3500ms);
    EXPECT_EQ(gui_test::find_dialog("Update Available"), nullptr);
}

TEST_F(UpdateCheck, SameOrOlderVersionIsLoggedAndNothingShown) {
    for (const char* latest : {"1.1.0", "1.0.9"}) {
        serve(latest);
        // A fresh capture for each version, so the line logged for the first cannot satisfy the
        // wait for the second.
        obrinth_test::LogCapture capture;
        gui_test::TestWindow window(world_);
        EXPECT_TRUE(gui_test::wait_until(
            [&] { return !capture.find("info", "Running latest version (1.1.0)").empty(); }, 10s))
            << latest;
    }
    gui_test::spin(3200ms);
    EXPECT_EQ(gui_test::find_dialog("Update Available"), nullptr);
}

TEST_F(UpdateCheck, UnreachableEndpointShowsAndLogsNothing) {
    // A local port that the test's server does not use. It is set before the window is built,
    // because the check reads it from there on.
    dur_id_ave::settings().vendor_base_url = "https://127.0.0.1:1";
    obrinth_test::LogCapture capture;
    gui_test::TestWindow window(world_);
    gui_test::spin(1500ms);
    // A failed check stays silent: neither a log line nor a message box.
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_TRUE(world_.messages.empty());
}

TEST_F(UpdateCheck, ClosingTheWindowBeforeTheDelayShowsNothing) {
    serve("1.2.0");
    server_.set_route("/version.json", obrinth_test::HttpsRoute::ok(R"({"obrinth": "1.2.0"})"));
    {
        gui_test::TestWindow window(world_);
        // Makes sure the check really went out; otherwise the window could close before there was
        // any offer to suppress. The 300 ms after it leave time for the reply and stay well short
        // of the 3 second delay.
        ASSERT_TRUE(gui_test::wait_until([&] { return server_.request_count("/version.json") > 0; }, 5s));
        gui_test::spin(300ms);
    }
    // Outlasts the rest of the delay, so a timer that survived its window would be caught here.
    gui_test::spin(3500ms);
    EXPECT_EQ(gui_test::find_dialog("Update Available"), nullptr);
}

TEST(UpdateWindow, CloseButtonRecordsNothingAndAFailedRecordKeepsTheWindowOpen) {
    FakeWorld world;
    // Dismissals go to the list in the fake world, where they can be counted and made to fail.
    world.fake_dismissals = true;
    gui_test::TestWindow window(world);

    // The object is a temporary and is gone after this line, yet the dialog it showed stays open,
    // so it has to be looked up by its title.
    sms_gui::UpdateAvailableDialog(window.root(), "Obrinth", "obrinth", "1.1.0", "<b>2.0</b>", world).show();
    QDialog* dialog = gui_test::find_dialog("Update Available");
    ASSERT_NE(dialog, nullptr);
    // A version text from the network is shown as it came, never as markup.
    EXPECT_TRUE(label_texts(dialog).contains("Version <b>2.0</b> is available. You are running 1.1.0."));
    // Closing the window is not the same as Escape or the button: the offer goes away and nothing
    // is recorded.
    dialog->close();
    EXPECT_TRUE(gui_test::wait_until([] { return gui_test::find_dialog("Update Available") == nullptr; }, 2s));
    EXPECT_TRUE(world.dismissals.empty());

    obrinth_test::LogCapture capture;
    world.dismissal_fails = true;
    sms_gui::UpdateAvailableDialog(window.root(), "Obrinth", "obrinth", "1.1.0", "1.2.0", world).show();
    dialog = gui_test::find_dialog("Update Available");
    ASSERT_NE(dialog, nullptr);
    dialog->findChildren<QPushButton*>()[0]->click();
    // If the window closed here, the user would believe the choice had been kept. It stays open,
    // and the same button works once recording succeeds.
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(capture.find("error", "Unhandled error in Remind Me Later").size(), 1u);

    world.dismissal_fails = false;
    dialog->findChildren<QPushButton*>()[0]->click();
    EXPECT_TRUE(gui_test::wait_until([] { return gui_test::find_dialog("Update Available") == nullptr; }, 2s));
    // One entry, although the button was pressed twice: the failed attempt left none behind.
    EXPECT_EQ(world.dismissals, (std::vector<std::string>{"obrinth 1.2.0"}));
}

TEST(AboutBox, TextsSizeAndPlaceOverTheMainWindow) {
    FakeWorld world;
    gui_test::TestWindow window(world);
    window.root()->setGeometry(100, 50, 1280, 1100);
    gui_test::spin(50ms);

    QRect geometry;
    QStringList texts;
    bool modal = false;
    int opened = 0;
    // Runs from a timer while the modal box holds _show_about. Everything is copied out, because
    // the box is closed when the checks run, and the link is clicked before OK for the same
    // reason. If no box is found, opened stays unchanged and the count below fails.
    auto inspect_and_close = [&] {
        QDialog* box = gui_test::find_dialog("About Obrinth");
        if (!box) return;
        ++opened;
        geometry = box->geometry();
        modal = box->isModal();
        texts = label_texts(box);
        for (auto* label : box->findChildren<QLabel*>()) {
            if (label->text() == "127.0.0.1") QTest::mouseClick(label, Qt::LeftButton);
        }
        for (auto* button : box->findChildren<QPushButton*>()) {
            if (button->text() == "OK") button->click();
        }
    };
    QTimer::singleShot(100, inspect_and_close);
    window.gui()._show_about();
    EXPECT_EQ(opened, 1);
    // Worked from the parent set above: 100 + (1280 - 380) / 2 = 550 across and 50 + (1100 - 300)
    // / 3 = 316 down, with the third rounded down.
    EXPECT_EQ(geometry, QRect(550, 316, 380, 300));
    EXPECT_TRUE(modal);
    EXPECT_EQ(texts, (QStringList{"Obrinth", "Version 1.1.0", "SMS/MMS to Court-Ready PDF Converter", "by Harwend",
                                  "127.0.0.1"}));
    // Checked before the second opening, which clicks the link again and adds another entry.
    EXPECT_EQ(world.urls, (std::vector<std::string>{"https://127.0.0.1:1/"}));

    // It can be opened again once closed.
    QTimer::singleShot(100, inspect_and_close);
    window.gui()._show_about();
    EXPECT_EQ(opened, 2);
}

}  // namespace
