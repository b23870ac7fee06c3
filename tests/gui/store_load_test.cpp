// The window's stores are read on a worker: a test hook holds a load so that the test sees the
// window while it is pending (shown, handling events, refusing what needs the store) and what the
// window takes from the store once it is released.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <mutex>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>

#include "dur_id_ave/core/contact_manager.hpp"
#include "dur_id_ave/core/settings_manager.hpp"
#include "dur_id_ave/sources/store_loads.hpp"
#include "sms_gui/main_window.hpp"
#include "tests/fixtures/android_backup.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/gui/gui_test_support.hpp"
#include "tests/gui/iphone_test_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using gui_test::FakeWorld;
using Window = gui_test::TestWindow;

// Holds the loads of one store (at most `limit`, so that a load on the window's own thread fails
// the test instead of hanging it) until released.
class HeldLoads {
public:
    HeldLoads(std::string store, std::chrono::milliseconds limit) : store_(std::move(store)), limit_(limit) {
        sms_gui::set_store_load_hook([this](const std::string& store) {
            if (store == store_) hold();
        });
    }
    ~HeldLoads() {
        release();
        sms_gui::set_store_load_hook({});
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }
    bool entered() {
        std::lock_guard lock(mutex_);
        return entered_;
    }
    bool entered_on_window_thread() {
        std::lock_guard lock(mutex_);
        return on_window_thread_;
    }

private:
    void hold() {
        std::unique_lock lock(mutex_);
        entered_ = true;
        on_window_thread_ = on_window_thread_ || QThread::currentThread() == qApp->thread();
        changed_.wait_for(lock, limit_, [this] { return released_; });
    }

    std::string store_;
    std::chrono::milliseconds limit_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool on_window_thread_ = false;
    bool released_ = false;
};

// Runs `start` (which begins a load the hook holds): the window must come back at once, with the
// load held on a thread of its own.
::testing::AssertionResult held_off_the_window_thread(HeldLoads& held, const std::function<void()>& start) {
    QElapsedTimer timer;
    timer.start();
    start();
    if (timer.elapsed() > 5000) return ::testing::AssertionFailure() << "the window waited for the load";
    if (!gui_test::wait_until([&] { return held.entered(); }, 5s)) return ::testing::AssertionFailure() << "no load";
    if (held.entered_on_window_thread()) return ::testing::AssertionFailure() << "loaded on the window thread";
    return ::testing::AssertionSuccess();
}

// The window handles events: a queued timer fires and a check button takes a click.
bool responsive(QCheckBox* check) {
    bool fired = false;
    QTimer::singleShot(0, [&fired] { fired = true; });
    if (!gui_test::wait_until([&] { return fired; }, 2s)) return false;
    const bool before = check->isChecked();
    check->click();
    const bool toggled = check->isChecked() != before;
    check->click();
    return toggled;
}

QCheckBox* check_box(QWidget* root, const QString& text) {
    for (auto* box : root->findChildren<QCheckBox*>())
        if (box->text() == text) return box;
    return nullptr;
}

// A backup of two conversations beside a contacts file that names one number and whose owner
// prompt has run.
fs::path write_backup(const fs::path& folder, const std::string& file) {
    fs::create_directories(folder);
    std::vector<obrinth_test::AndroidSms> messages(3);
    for (int i = 0; i < 3; ++i) {
        messages[i].date = obrinth_test::android_millis(2024, 2, 3 + i);
        messages[i].address = i == 2 ? "5550000002" : "5550000001";
        messages[i].type = "1";
        messages[i].body = "message " + std::to_string(i);
    }
    const fs::path path = folder / file;
    std::ofstream(path, std::ios::binary) << obrinth_test::android_backup_xml(messages, {});
    dur_id_ave::ContactManager store(folder / "contacts.json");
    store.set_owner_phone("5559990000");
    store.set_owner_setup_complete(true);
    store.add_contact("5550000001", "Held Alice");
    return path;
}

bool scanned(sms_gui::SMSConverterGUI& gui) {
    return gui_test::wait_until([&] { return gui.status_var.get().startsWith("Scan complete"); }, 20s);
}

TEST(StoreLoads, WindowWorksWhileTheSettingsFileLoadsAndTakesItsOptionsAfter) {
    obrinth_test::TempDir dir("store-load-settings");
    const fs::path xml = write_backup(dir.path() / "case", "held_settings.xml");
    {
        dur_id_ave::SettingsManager saved;
        auto record = nlohmann::ordered_json::object();
        record["bates_prefix"] = "HELD";
        record["extract_images"] = false;
        saved.save_settings("android", xml.string(), record);
    }
    HeldLoads held("settings", 10s);
    FakeWorld world;
    std::optional<Window> w;
    ASSERT_TRUE(held_off_the_window_thread(held, [&] { w.emplace(world, QStringList{}, false); }));
    auto& gui = w->gui();

    // Shown and working while the load is pending.
    EXPECT_TRUE(w->root()->isVisible());
    EXPECT_FALSE(gui.settings_load.loaded());
    EXPECT_EQ(gui.status_var.get(), dur_id_ave::LOADING_SETTINGS_STATUS);
    EXPECT_EQ(gui.progress->maximum(), 0);
    QCheckBox* images = check_box(w->root(), "Extract images");
    ASSERT_NE(images, nullptr);
    EXPECT_TRUE(responsive(images));

    // A backup chosen meanwhile loads; its saved options wait for the file, and Export says why.
    world.next_file = QString::fromStdString(xml.string());
    gui.browse_xml_btn->click();
    ASSERT_TRUE(scanned(gui));
    EXPECT_EQ(gui.conv_tree->topLevelItemCount(), 2);
    EXPECT_EQ(gui.bates_prefix.get(), "DOC");
    EXPECT_TRUE(gui.extract_images.get());
    EXPECT_FALSE(gui.settings_load.loaded());
    EXPECT_TRUE(gui_test::export_refused(gui, world, dur_id_ave::EXPORT_SETTINGS_LOADING_TEXT));

    // Released: the options saved for the backup are applied, kept in the file, and Export runs.
    held.release();
    ASSERT_TRUE(gui_test::wait_until([&] { return gui.settings_load.loaded(); }, 10s));
    EXPECT_EQ(gui.bates_prefix.get(), "HELD");
    EXPECT_FALSE(gui.extract_images.get());
    EXPECT_EQ(gui.progress->maximum(), 100);
    EXPECT_EQ(gui.settings_manager->get_settings("android", xml.string())["bates_prefix"], "HELD");
    gui.output_dir.set(QString::fromStdString((dir.path() / "out").string()));
    world.yes_no_answers = {true};
    const QString done = gui_test::export_and_close(gui, world, 60s);
    EXPECT_TRUE(done.contains("HELD")) << done.toStdString();
}

TEST(StoreLoads, ContactsFileIsReadOffTheWindowThreadAndItsButtonsWaitForIt) {
    obrinth_test::TempDir dir("store-load-contacts");
    const fs::path xml = write_backup(dir.path() / "case", "held_contacts.xml");
    FakeWorld world;
    Window w(world);
    auto& gui = w.gui();
    HeldLoads held("contacts", 10s);

    world.next_file = QString::fromStdString(xml.string());
    ASSERT_TRUE(held_off_the_window_thread(held, [&] { gui.browse_xml_btn->click(); }));

    EXPECT_EQ(gui.status_var.get(), dur_id_ave::LOADING_CONTACTS_STATUS);
    EXPECT_FALSE(gui.export_btn->isEnabled());
    EXPECT_EQ(gui.contact_tree->topLevelItemCount(), 0);
    EXPECT_EQ(gui.owner_phone.get(), "");
    QCheckBox* footer = check_box(w.root(), "Show device info in PDF footer");
    ASSERT_NE(footer, nullptr);
    EXPECT_TRUE(responsive(footer));
    world.messages.clear();
    gui.add_contact_btn->click();
    ASSERT_EQ(world.messages.size(), 1u);
    EXPECT_EQ(world.messages[0].title, "Add Contact");
    EXPECT_EQ(world.messages[0].text, dur_id_ave::CONTACTS_LOADING_TEXT);

    held.release();
    ASSERT_TRUE(scanned(gui));
    EXPECT_EQ(gui.owner_phone.get(), "5559990000");
    EXPECT_TRUE(gui.export_btn->isEnabled());
    ASSERT_TRUE(gui.contact_manager);
    EXPECT_EQ(gui.contact_manager->get_name("5550000001"), "Held Alice");
    bool named = false;
    for (int i = 0; i < gui.contact_tree->topLevelItemCount(); ++i)
        named = named || gui.contact_tree->topLevelItem(i)->text(1) == "Held Alice";
    EXPECT_TRUE(named);
}

TEST(StoreLoads, AnUnencryptedBackupIsReadOffTheWindowThread) {
    obrinth_test::TempDir dir("store-load-iphone");
    iphone_test::TempFolderScope temp(dir.path() / "tmp");
    const fs::path backup = iphone_test::write_small_backup(dir.path() / "backups", iphone_test::small_backup("held-udid"));
    iphone_test::PromptWorld world;
    Window w(world);
    auto& gui = w.gui();
    gui.source_type.set(QStringLiteral("iphone"));
    HeldLoads held("contacts", 10s);

    world.next_folder = QString::fromStdString(backup.string());
    ASSERT_TRUE(held_off_the_window_thread(held, [&] { gui.browse_backup_btn->click(); }));
    EXPECT_EQ(gui.status_var.get(), dur_id_ave::LOADING_CONTACTS_STATUS);
    EXPECT_FALSE(gui.export_btn->isEnabled());
    QCheckBox* footer = check_box(w.root(), "Show device info in PDF footer");
    ASSERT_NE(footer, nullptr);
    EXPECT_TRUE(responsive(footer));

    held.release();
    ASSERT_TRUE(iphone_test::loaded(gui, world, 0));
    EXPECT_EQ(gui.status_var.get(), "Loaded 3 conversations");
    EXPECT_EQ(gui.conv_tree->topLevelItemCount(), 3);
    EXPECT_TRUE(gui.export_btn->isEnabled());
}

}  // namespace
