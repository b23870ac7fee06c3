// The iPhone source in the window: the backup list and its choice, browsing, encrypted backups
// with their password, packages (open, replace, a broken one), the preview, and what is removed
// when the source changes or the window closes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <QApplication>
#include <QComboBox>
#include <QInputDialog>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTreeWidget>

#include "dur_id_ave/core/contact_manager.hpp"
#include "dur_id_ave/core/settings_manager.hpp"
#include "sms_gui/main_window.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/package_zip.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/gui/iphone_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace iphone_test;
namespace fx = obrinth_test::iphone;
using Window = gui_test::TestWindow;

QStringList combo_entries(QComboBox* combo) {
    QStringList out;
    for (int i = 0; i < combo->count(); ++i) out << combo->itemText(i);
    return out;
}

void choose(sms_gui::SMSConverterGUI& gui, int index) {
    gui.status_var.set(QString());
    gui.backup_combo->setCurrentIndex(index);
    emit gui.backup_combo->activated(index);
}

QString name_column(QTreeWidget* tree, int row) { return tree->topLevelItem(row)->text(1); }

struct PlainAndLocked {
    fs::path plain, locked;
};

// A plain backup ("Plain Phone") and an encrypted one ("Locked Phone") under `dir`; `n` names their
// devices apart from other tests'.
PlainAndLocked write_plain_and_locked(const fs::path& dir, int n, std::uint32_t key_rounds = 10) {
    const std::string tag = std::to_string(n);
    fx::Backup locked_spec = small_backup("LOCKED0" + tag, "Locked Phone");
    locked_spec.password = kPassword;
    locked_spec.key_rounds = key_rounds;
    return {write_small_backup(dir / "plain", small_backup("PLAIN00" + tag, "Plain Phone")),
            write_small_backup(dir / "locked", locked_spec)};
}

// The default backup location under the test's home folder, removed at the end.
struct BackupLocation {
    BackupLocation() : path(fs::path(std::getenv("HOME")) / "Apple" / "MobileSync" / "Backup") {}
    ~BackupLocation() {
        std::error_code ec;
        fs::remove_all(path.parent_path().parent_path(), ec);
    }
    fs::path path;
};

TEST(IphoneSource, ScanListsBackupsNewestFirstAndLoadsTheFirst) {
    BackupLocation location;
    PromptWorld world;
    Window w(world);
    auto& gui = w.gui();
    gui.source_type.set("iphone");

    // Nothing there yet.
    gui.scan_backups_btn->click();
    EXPECT_EQ(combo_entries(gui.backup_combo), QStringList{"No backups found"});
    EXPECT_EQ(gui.backup_var.get(), "No backups found");
    EXPECT_EQ(gui.backup_info_var.get(),
              dur_id_ave::no_backups_info_text(dur_id_ave::build_operating_system()));
    choose(gui, 0);
    EXPECT_FALSE(gui.iphone_session.selected_backup);

    fx::Backup old_spec = small_backup("OLD00001", "Old Phone");
    old_spec.date = 1672574400;  // 2023-01-01
    old_spec.product_version = "16.0";
    write_small_backup(location.path, old_spec);
    fx::Backup new_spec = small_backup("NEW00001", "New Phone");
    new_spec.serial_number = "SERIALNEW";
    write_small_backup(location.path, new_spec);

    gui.status_var.set(QString());
    gui.scan_backups_btn->click();
    EXPECT_EQ(combo_entries(gui.backup_combo),
              (QStringList{"New Phone (iOS 17.4) - 2024-06-01", "Old Phone (iOS 16.0) - 2023-01-01"}));
    EXPECT_EQ(gui.backup_var.get(), "New Phone (iOS 17.4) - 2024-06-01");
    // No password asked for a plain backup; the export button waits for the load.
    EXPECT_TRUE(world.prompts.empty());
    ASSERT_TRUE(loaded(gui, world, 0));
    EXPECT_TRUE(world.messages.empty());
    EXPECT_EQ(gui.status_var.get(), "Loaded 3 conversations");
    EXPECT_TRUE(gui.export_btn->isEnabled());
    ASSERT_TRUE(gui.iphone_session.selected_backup);
    EXPECT_EQ(gui.iphone_session.selected_backup->path, location.path / "NEW00001");
    EXPECT_FALSE(gui.iphone_session.password);
    EXPECT_EQ(gui.backup_info_var.get(), "iPhone14,2 - Not encrypted");
    EXPECT_EQ(gui.output_dir.get(), QString::fromStdString((location.path / "output_pdfs").string()));
    EXPECT_EQ(gui.iphone_session.settings_key, (location.path / "NEW00001").string());
    EXPECT_EQ(gui.device_name.get(), "New Phone");
    EXPECT_EQ(gui.device_serial.get(), "SERIALNEW");
    EXPECT_EQ(gui.owner_phone.get(), "5559990000");

    // Newest last message first; the names come from the address book or are placeholders.
    ASSERT_EQ(gui.conv_tree->topLevelItemCount(), 3);
    EXPECT_EQ(name_column(gui.conv_tree, 0), "(Unknown: +15550000002)");
    EXPECT_EQ(name_column(gui.conv_tree, 1), "Alice Book, (Unknown: +15550000002)");
    EXPECT_EQ(name_column(gui.conv_tree, 2), "Alice Book");
    dur_id_ave::ContactManager reread(location.path / "contacts.json");
    EXPECT_EQ(reread.get_name("5550000001"), "Alice Book");

    EXPECT_EQ(gui.preview_text->toPlainText(),
              "Device: New Phone\niOS Version: 17.4\nBackup Date: Jun 01, 2024 12:00 PM\nEncrypted: No\n\n"
              "Total messages: 6\nTotal attachments: 0\nConversations: 3\nDate range: Mar 01, 2024 - May 01, 2024\n\n"
              "Contacts: 1 known, 1 unknown\n\nConversations (by message count):\n"
              "  Alice Book: 3 msgs\n  Alice Book, (Unknown: +1555...: 2 msgs\n  (Unknown: +15550000002): 1 msgs");

    // Choosing the older one: the device fields are the older backup's own.
    choose(gui, 1);
    ASSERT_TRUE(loaded(gui, world, 0));
    EXPECT_EQ(gui.iphone_session.selected_backup->path, location.path / "OLD00001");
    EXPECT_EQ(gui.device_name.get(), "Old Phone");
    EXPECT_EQ(gui.device_serial.get(), "F2LXK0TESTSN");
    EXPECT_TRUE(gui.preview_text->toPlainText().startsWith("Device: Old Phone\niOS Version: 16.0\n"));
}

TEST(IphoneSource, BrowseChecksTheFolderAndListsItFirst) {
    obrinth_test::TempDir dir("iphone-browse");
    PromptWorld world;
    Window w(world);
    auto& gui = w.gui();
    gui.source_type.set("iphone");

    gui.browse_backup_btn->click();
    EXPECT_EQ(world.chooser_titles.back(), "Select iPhone Backup Folder");
    EXPECT_TRUE(world.messages.empty());

    const fs::path empty = dir.path() / "empty";
    fs::create_directories(empty);
    world.next_folder = QString::fromStdString(empty.string());
    gui.browse_backup_btn->click();
    ASSERT_EQ(world.messages.size(), 1u);
    EXPECT_EQ(world.messages[0].title, "Error");
    EXPECT_EQ(world.messages[0].text, QString::fromStdString("Could not load backup: Manifest.plist not found in " + empty.string()));

    fx::Backup no_db = small_backup("NODB0001");
    no_db.messages.reset();
    world.next_folder = QString::fromStdString(write_small_backup(dir.path() / "nodb", no_db).string());
    gui.browse_backup_btn->click();
    ASSERT_EQ(world.messages.size(), 2u);
    EXPECT_EQ(world.messages[1].kind, sms_gui::MessageKind::warning);
    EXPECT_EQ(world.messages[1].title, "Invalid Backup");
    EXPECT_EQ(world.messages[1].text, "No messages database found in this backup.");
    EXPECT_TRUE(gui.available_backups.empty());

    const fs::path good = write_small_backup(dir.path() / "case", small_backup("GOOD0001"));
    world.next_folder = QString::fromStdString(good.string());
    gui.browse_backup_btn->click();
    gui.browse_backup_btn->click();  // the same folder again: listed twice, both at the head
    ASSERT_TRUE(loaded(gui, world, 2));
    EXPECT_EQ(world.messages.size(), 2u);
    // Entries that would read alike name their folder.
    EXPECT_EQ(combo_entries(gui.backup_combo), (QStringList{"Test iPhone (iOS 17.4) - 2024-06-01 - folder GOOD0001",
                                                            "Test iPhone (iOS 17.4) - 2024-06-01 - folder GOOD0001"}));
    ASSERT_TRUE(gui.iphone_session.selected_backup);
    EXPECT_EQ(gui.iphone_session.selected_backup->path, good);
    // A browsed record carries no serial number.
    EXPECT_FALSE(gui.iphone_session.selected_backup->serial_number);
    EXPECT_EQ(gui.device_serial.get(), "");
    EXPECT_EQ(gui.conv_tree->topLevelItemCount(), 3);
}

// A cancelled password with nothing loaded: the backup stays listed and chosen, and the line under
// the list says why nothing is loaded instead of the "no backups" hint of an earlier scan.
TEST(IphoneSource, ACancelledPasswordLeavesTheBackupListedAndSaysWhy) {
    BackupLocation location;
    PromptWorld world;
    Window w(world);
    auto& gui = w.gui();
    gui.source_type.set("iphone");
    gui.scan_backups_btn->click();
    ASSERT_EQ(gui.backup_info_var.get(), dur_id_ave::no_backups_info_text(dur_id_ave::build_operating_system()));

    fx::Backup spec = small_backup("LOCKED09", "Locked Phone");
    spec.password = kPassword;
    spec.key_rounds = 10;
    write_small_backup(location.path, spec);
    const QString entry = "Locked Phone (iOS 17.4) - 2024-06-01";
    world.text_answers = {std::nullopt};
    gui.scan_backups_btn->click();
    ASSERT_EQ(world.prompts.size(), 1u);
    EXPECT_EQ(combo_entries(gui.backup_combo), QStringList{entry});
    EXPECT_EQ(gui.backup_combo->currentIndex(), 0);
    EXPECT_EQ(gui.backup_var.get(), entry);
    EXPECT_EQ(gui.backup_info_var.get(), dur_id_ave::BACKUP_NOT_LOADED_NO_PASSWORD_TEXT);
    EXPECT_FALSE(gui.iphone_session.selected_backup);

    // Chosen again, with the password: it loads.
    world.text_answers = {QString::fromUtf8(kPassword)};
    choose(gui, 0);
    ASSERT_TRUE(gui_test::wait_until([&] { return gui.status_var.get() == "Loaded 3 conversations"; }, 60s));
    EXPECT_EQ(gui.backup_info_var.get(), "iPhone14,2 - Encrypted");
}

TEST(IphoneSource, EncryptedBackupAsksForThePasswordAndLoadsOnAWorker) {
    obrinth_test::TempDir dir("iphone-encrypted");
    const TempFolderScope temp(dir.path() / "tmp");
    obrinth_test::LogCapture log;
    PromptWorld world;
    Window w(world);
    auto& gui = w.gui();
    gui.source_type.set("iphone");
    QStringList statuses;
    gui.status_var.add_trace([&](const QString& text) { statuses << text; });

    const auto [plain, locked] = write_plain_and_locked(dir.path(), 1);
    ASSERT_TRUE(load_by_browse(gui, world, plain, 0));

    // Cancelled prompt: nothing changes and the box shows the loaded backup again.
    world.next_folder = QString::fromStdString(locked.string());
    world.text_answers = {std::nullopt};
    gui.browse_backup_btn->click();
    ASSERT_EQ(world.prompts.size(), 1u);
    EXPECT_EQ(world.prompts[0].title, "Encrypted Backup");
    EXPECT_EQ(world.prompts[0].prompt, "Enter password for 'Locked Phone':");
    EXPECT_TRUE(world.prompts[0].masked);
    EXPECT_EQ(gui.status_var.get(), "Password required for encrypted backup");
    EXPECT_EQ(gui.backup_combo->currentIndex(), 1);
    EXPECT_EQ(gui.iphone_session.selected_backup->path, plain);

    // An empty answer counts as a cancel.
    world.text_answers = {QString()};
    choose(gui, 0);
    EXPECT_EQ(gui.status_var.get(), "Password required for encrypted backup");

    // A wrong password: the error box, and the plain backup stays the loaded source.
    world.text_answers = {QStringLiteral("wrong password")};
    statuses.clear();
    choose(gui, 0);
    EXPECT_FALSE(gui.export_btn->isEnabled());
    EXPECT_EQ(gui.progress->maximum(), 0);  // moving
    ASSERT_TRUE(gui_test::wait_until([&] { return !world.messages.empty() && gui.progress->maximum() == 100; }, 60s));
    EXPECT_EQ(world.messages[0].title, "Error");
    EXPECT_TRUE(world.messages[0].text.startsWith("Failed to load conversations: ")) << world.messages[0].text.toStdString();
    statuses.removeAll(QString());
    EXPECT_EQ(statuses, (QStringList{"Decrypting backup...", "Decrypting contacts database...",
                                     "Decrypting messages database...", "Loading conversations..."}));
    EXPECT_EQ(gui.iphone_session.selected_backup->path, plain);
    EXPECT_FALSE(gui.iphone_session.password);
    EXPECT_EQ(gui.conv_tree->topLevelItemCount(), 3);
    EXPECT_TRUE(gui.preview_text->toPlainText().startsWith("Device: Plain Phone"));
    EXPECT_EQ(gui.backup_combo->currentIndex(), 1);
    EXPECT_TRUE(gui.export_btn->isEnabled());

    // The right password.
    world.text_answers = {QString::fromUtf8(kPassword)};
    statuses.clear();
    choose(gui, 0);
    ASSERT_TRUE(gui_test::wait_until([&] { return gui.status_var.get() == "Loaded 3 conversations"; }, 60s));
    ASSERT_TRUE(gui_test::wait_until([&] { return gui.progress->maximum() == 100; }, 10s));
    EXPECT_EQ(world.messages.size(), 1u);
    statuses.removeAll(QString());
    EXPECT_EQ(statuses.mid(0, 4), (QStringList{"Decrypting backup...", "Decrypting contacts database...",
                                               "Decrypting messages database...", "Loading conversations..."}));
    EXPECT_EQ(gui.iphone_session.selected_backup->path, locked);
    EXPECT_EQ(gui.iphone_session.password, std::string(kPassword));
    EXPECT_EQ(gui.backup_info_var.get(), "iPhone14,2 - Encrypted");
    EXPECT_TRUE(gui.preview_text->toPlainText().contains("\nEncrypted: Yes\n"));
    EXPECT_EQ(name_column(gui.conv_tree, 2), "Alice Book");
    EXPECT_TRUE(gui.export_btn->isEnabled());
    // The decrypted copies are gone once the load is over.
    EXPECT_TRUE(entries_of(dir.path() / "tmp").empty());

    // Another source drops the password.
    choose(gui, 1);
    ASSERT_TRUE(loaded(gui, world, 1));
    EXPECT_EQ(gui.iphone_session.selected_backup->path, plain);
    EXPECT_FALSE(gui.iphone_session.password);

    // The password never reaches the log.
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.message.find(kPassword), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("wrong password"), std::string::npos) << line.message;
    }
}

// The iPhone source with the plain backup loaded, then the encrypted one chosen by Browse: its
// load runs on a worker when start_encrypted_load() returns.
struct EncryptedLoadScene {
    EncryptedLoadScene(const std::string& name, int n, std::uint32_t key_rounds = 10)
        : dir(name), temp(dir.path() / "tmp"), w(world), gui(w.gui()),
          backups(write_plain_and_locked(dir.path(), n, key_rounds)) {
        gui.source_type.set("iphone");
    }
    ::testing::AssertionResult start_encrypted_load() {
        if (!load_by_browse(gui, world, backups.plain, 0))
            return ::testing::AssertionFailure() << "the plain backup did not load";
        world.next_folder = QString::fromStdString(backups.locked.string());
        world.text_answers = {QString::fromUtf8(kPassword)};
        gui.browse_backup_btn->click();
        return ::testing::AssertionSuccess();
    }

    obrinth_test::TempDir dir;
    const TempFolderScope temp;
    PromptWorld world;
    Window w;
    sms_gui::SMSConverterGUI& gui;
    const PlainAndLocked backups;
};

TEST(IphoneSource, AnEncryptedLoadEndingAfterASwitchOrANewerChoice) {
    EncryptedLoadScene scene("iphone-overlap", 2);
    auto& [dir, temp, world, w, gui, backups] = scene;
    const auto& [plain, locked] = backups;
    // The Android source is shown when the load ends: its sections stay as they are, and the
    // iPhone source shows the new backup once switched back.
    ASSERT_TRUE(scene.start_encrypted_load());
    gui.source_type.set("android");
    ASSERT_TRUE(gui_test::wait_until(
        [&] { return gui.iphone_session.loads_running == 0 && gui.progress->maximum() == 100; }, 60s));
    EXPECT_TRUE(world.messages.empty());
    EXPECT_EQ(gui.conv_tree->topLevelItemCount(), 0);
    EXPECT_FALSE(gui.status_var.get().startsWith("Loaded"));
    EXPECT_EQ(gui.iphone_session.selected_backup->path, locked);
    EXPECT_TRUE(gui.export_btn->isEnabled());
    gui.source_type.set("iphone");
    EXPECT_EQ(gui.conv_tree->topLevelItemCount(), 3);
    EXPECT_TRUE(gui.preview_text->toPlainText().startsWith("Device: Locked Phone"));
    EXPECT_EQ(gui.output_dir.get(), QString::fromStdString((dir.path() / "locked" / "output_pdfs").string()));

    // A newer choice made while the encrypted load runs wins; the older result is dropped.
    world.text_answers = {QString::fromUtf8(kPassword)};
    choose(gui, 0);  // the encrypted backup, on a worker
    choose(gui, 1);  // the plain one, read at once
    ASSERT_TRUE(gui_test::wait_until(
        [&] { return gui.iphone_session.loads_running == 0 && gui.progress->maximum() == 100; }, 60s));
    gui_test::spin(std::chrono::milliseconds(50));
    EXPECT_TRUE(world.messages.empty());
    EXPECT_EQ(gui.iphone_session.selected_backup->path, plain);
    EXPECT_FALSE(gui.iphone_session.password);
    EXPECT_TRUE(gui.preview_text->toPlainText().startsWith("Device: Plain Phone"));
    EXPECT_EQ(gui.status_var.get(), "Loaded 3 conversations");
    EXPECT_TRUE(entries_of(dir.path() / "tmp").empty());
}

TEST(IphoneSource, ALoadEndingWhileTheSettingsErrorOfASwitchIsShownStaysWithTheIphoneSource) {
    EncryptedLoadScene scene("iphone-switch-box", 3);
    auto& [dir, temp, world, w, gui, backups] = scene;
    const auto& locked = backups.locked;
    // The encrypted load ends inside the box that tells the switch's settings could not be written
    // (a folder that is a file), with the radio button on Android and the iPhone fields still shown.
    ASSERT_TRUE(scene.start_encrypted_load());
    std::ofstream(dir.path() / "blocked") << "x";
    gui.settings_manager = std::make_shared<dur_id_ave::SettingsManager>(dir.path() / "blocked" / "ui_settings.json");
    bool load_ended_inside = false;
    world.during_next_message = [&] {
        load_ended_inside = gui_test::wait_until([&] { return gui.iphone_session.loads_running == 0; }, 60s);
    };
    gui.source_type.set("android");
    ASSERT_TRUE(load_ended_inside);
    ASSERT_EQ(world.messages.size(), 1u);
    EXPECT_TRUE(world.messages[0].text.startsWith("Could not save settings: "));
    EXPECT_EQ(gui.conv_tree->topLevelItemCount(), 0);
    EXPECT_EQ(gui.output_dir.get(), "output_pdfs");

    gui.source_type.set("iphone");
    EXPECT_EQ(gui.iphone_session.selected_backup->path, locked);
    EXPECT_EQ(gui.conv_tree->topLevelItemCount(), 3);
    EXPECT_TRUE(gui.preview_text->toPlainText().startsWith("Device: Locked Phone")) << gui.preview_text->toPlainText().toStdString();
    EXPECT_EQ(gui.output_dir.get(), QString::fromStdString((dir.path() / "locked" / "output_pdfs").string()));
    ASSERT_TRUE(gui.contact_manager);
    EXPECT_EQ(gui.contact_manager, gui.iphone_session.contacts);
}

// An encrypted load that ends while the Android source is shown brings all of its backup when the
// iPhone source is shown again: the info line, the settings key with the options saved for it, and
// the options typed afterwards are filed under it.
TEST(IphoneSource, AnEncryptedLoadEndingBehindTheAndroidSourceBringsItsOwnSettings) {
    EncryptedLoadScene scene("iphone-behind", 4);
    auto& [dir, temp, world, w, gui, backups] = scene;
    const auto& [plain, locked] = backups;
    gui.settings_manager->save_settings("iphone", locked.string(), {{"bates_prefix", "LOCKED"}});
    ASSERT_TRUE(scene.start_encrypted_load());
    gui.source_type.set("android");
    ASSERT_TRUE(gui_test::wait_until(
        [&] { return gui.iphone_session.loads_running == 0 && gui.progress->maximum() == 100; }, 60s));
    gui.source_type.set("iphone");
    EXPECT_EQ(gui.iphone_session.selected_backup->path, locked);
    EXPECT_EQ(gui.backup_info_var.get(), "iPhone14,2 - Encrypted");
    EXPECT_EQ(gui.iphone_session.settings_key, locked.string());
    EXPECT_EQ(gui.bates_prefix.get(), "LOCKED");

    gui.bates_prefix.set("TYPED");
    gui.source_type.set("android");
    EXPECT_EQ(gui.settings_manager->get_settings("iphone", locked.string())["bates_prefix"], "TYPED");
    EXPECT_NE(gui.settings_manager->get_settings("iphone", plain.string())["bates_prefix"], "TYPED");
}

// Choosing a backup while the settings file cannot be written is told as for a source switch, and
// the backup loads.
TEST(IphoneSource, ASettingsFileThatCannotBeWrittenIsShownAndTheChoiceGoesOn) {
    EncryptedLoadScene scene("iphone-settings-fail", 5);
    auto& [dir, temp, world, w, gui, backups] = scene;
    ASSERT_TRUE(load_by_browse(gui, world, backups.plain, 0));
    std::ofstream(dir.path() / "blocked") << "x";
    gui.settings_manager = std::make_shared<dur_id_ave::SettingsManager>(dir.path() / "blocked" / "ui_settings.json");
    gui.status_var.set(QString());
    world.next_folder = QString::fromStdString(backups.locked.string());
    world.text_answers = {QString::fromUtf8(kPassword)};
    gui.browse_backup_btn->click();
    ASSERT_TRUE(gui_test::wait_until([&] { return gui.status_var.get() == "Loaded 3 conversations"; }, 60s))
        << gui.status_var.get().toStdString();
    ASSERT_EQ(world.messages.size(), 1u);
    EXPECT_EQ(world.messages[0].title, "Error");
    EXPECT_TRUE(world.messages[0].text.startsWith("Could not save settings: ")) << world.messages[0].text.toStdString();
    EXPECT_EQ(gui.iphone_session.selected_backup->path, backups.locked);
}

// The Android scan and an encrypted iPhone load each hold the busy bar: the end of one leaves the
// other's bar moving.
TEST(IphoneSource, TheBusyBarMovesUntilTheLastJobEnds) {
    // A key that takes a while to derive keeps the decryption going while the scan ends.
    EncryptedLoadScene scene("iphone-busy", 6, 1'000'000);
    auto& [dir, temp, world, w, gui, backups] = scene;
    fs::create_directories(dir.path() / "android");
    {
        dur_id_ave::ContactManager store(dir.path() / "android" / "contacts.json");
        store.set_owner_phone("5559990000");
        store.set_owner_setup_complete(true);
    }
    const fs::path bad = dir.path() / "android" / "busy.xml";
    std::ofstream(bad) << "<smses><sms address=";
    ASSERT_TRUE(scene.start_encrypted_load());
    gui.source_type.set("android");
    // The scan fails at once; its error box opens while the decryption still runs.
    int running_then = -1, bar_then = -1;
    world.during_next_message = [&] {
        running_then = gui.iphone_session.loads_running;
        bar_then = gui.progress->maximum();
    };
    gui.xml_path.set(QString::fromStdString(bad.string()));
    ASSERT_TRUE(gui_test::wait_until([&] { return !world.messages.empty(); }, 20s));
    ASSERT_EQ(running_then, 1) << "the decryption ended before the scan";
    EXPECT_EQ(bar_then, 0);  // still moving
    ASSERT_TRUE(gui_test::wait_until([&] { return gui.iphone_session.loads_running == 0; }, 60s));
    EXPECT_EQ(gui.progress->maximum(), 100);
}

TEST(IphoneSource, PackagesOpenReplaceAndABrokenOneKeepsTheSource) {
    obrinth_test::TempDir dir("iphone-packages");
    const fs::path backup = write_small_backup(dir.path() / "source", small_backup("PKGSRC01"));
    const fs::path first = make_package(backup, dir.path() / "first", {0, 2}, "First Client");
    const fs::path second = make_package(backup, dir.path() / "second", {}, "Second Client");
    const TempFolderScope temp(dir.path() / "tmp");
    PromptWorld world;
    auto w = std::make_unique<Window>(world);
    auto& gui = w->gui();

    // A cancelled chooser changes nothing, not even the source type.
    gui.open_package_btn->click();
    EXPECT_EQ(world.chooser_titles.back(), "Open Obrinth Package");
    ASSERT_EQ(world.last_file_types.size(), 2u);
    EXPECT_EQ(world.last_file_types[0].name, "Obrinth Package");
    EXPECT_EQ(world.last_file_types[0].pattern, "*.obrinth");
    EXPECT_EQ(gui.source_type.get(), "android");

    // Open the first package while the Android source is shown.
    world.next_file = QString::fromStdString(first.string());
    gui.open_package_btn->click();
    EXPECT_EQ(gui.source_type.get(), "iphone");
    ASSERT_TRUE(loaded(gui, world, 0));
    ASSERT_TRUE(world.messages.empty()) << world.messages[0].text.toStdString();
    ASSERT_TRUE(gui.iphone_session.package);
    const fs::path first_folder = gui.iphone_session.package->path;
    EXPECT_TRUE(fs::exists(first_folder / "Manifest.plist"));
    EXPECT_EQ(gui.package_label_prefix->text(), QString::fromStdString("Package: " + first.stem().string()));
    EXPECT_TRUE(gui.package_label_link->isHidden());
    EXPECT_TRUE(gui.package_label_suffix->isHidden());
    EXPECT_EQ(gui.backup_info_var.get(), "Test iPhone (S/N: F2LXK0TESTSN) - 2 conversations, 0 attachments");
    EXPECT_EQ(gui.backup_combo->count(), 0);
    EXPECT_EQ(gui.output_dir.get(), QString::fromStdString((dir.path() / "first" / "output_pdfs").string()));
    EXPECT_EQ(gui.device_name.get(), "Test iPhone");
    EXPECT_EQ(gui.device_serial.get(), "F2LXK0TESTSN");
    ASSERT_EQ(gui.conv_tree->topLevelItemCount(), 2);
    EXPECT_EQ(name_column(gui.conv_tree, 0), "(Unknown: +15550000002)");
    EXPECT_EQ(name_column(gui.conv_tree, 1), "Alice Book");
    // A small package comes ticked, with the contact filter on.
    EXPECT_EQ(gui.ticked_keys().size(), 2u);
    EXPECT_TRUE(gui.filter_contacts_to_selected.get());
    EXPECT_TRUE(gui.preview_text->toPlainText().startsWith("Device: Test iPhone\niOS Version: 17.4\nBackup Date: "
                                                           "Jun 01, 2024 12:00 PM\nEncrypted: No\n"));

    // Not a package at all.
    const fs::path text_file = dir.path() / "notes.obrinth";
    std::ofstream(text_file) << "not a zip";
    world.next_file = QString::fromStdString(text_file.string());
    gui.open_package_btn->click();
    ASSERT_EQ(world.messages.size(), 1u);
    EXPECT_EQ(world.messages[0].title, "Invalid Package");
    EXPECT_EQ(world.messages[0].text, "The selected file is not a valid .obrinth package.");

    // A package that opens but cannot be read: the loaded package stays, the broken one's folder goes.
    const fs::path broken = dir.path() / "broken" / "broken.obrinth";
    fs::create_directories(broken.parent_path());
    obrinth_test::package::write_zip(broken, obrinth_test::package::minimal_package_members());
    world.next_file = QString::fromStdString(broken.string());
    gui.open_package_btn->click();
    ASSERT_TRUE(gui_test::wait_until([&] { return world.messages.size() == 2; }, 20s));
    EXPECT_EQ(world.messages[1].title, "Error");
    EXPECT_EQ(gui.iphone_session.package->path, first_folder);
    EXPECT_TRUE(fs::exists(first_folder / "Manifest.plist"));
    EXPECT_EQ(entries_of(dir.path() / "tmp"), std::set<std::string>{first_folder.filename().string()});
    EXPECT_EQ(gui.conv_tree->topLevelItemCount(), 2);
    EXPECT_EQ(gui.package_label_prefix->text(), QString::fromStdString("Package: " + first.stem().string()));
    EXPECT_EQ(gui.output_dir.get(), QString::fromStdString((dir.path() / "first" / "output_pdfs").string()));

    // The second package replaces the first, whose folder is removed.
    world.next_file = QString::fromStdString(second.string());
    gui.status_var.set(QString());
    gui.open_package_btn->click();
    ASSERT_TRUE(loaded(gui, world, 2));
    EXPECT_EQ(world.messages.size(), 2u);
    EXPECT_FALSE(fs::exists(first_folder));
    const fs::path second_folder = gui.iphone_session.package->path;
    EXPECT_TRUE(fs::exists(second_folder));
    EXPECT_EQ(gui.conv_tree->topLevelItemCount(), 3);
    EXPECT_EQ(gui.backup_info_var.get(), "Test iPhone (S/N: F2LXK0TESTSN) - 3 conversations, 0 attachments");

    // A local backup afterwards removes the package's folder.
    gui.status_var.set(QString());
    ASSERT_TRUE(load_by_browse(gui, world, backup, 2));
    EXPECT_FALSE(gui.iphone_session.package);
    EXPECT_FALSE(gui.iphone_session.package_metadata);
    EXPECT_FALSE(fs::exists(second_folder));
    EXPECT_FALSE(gui.iphone_session.selected_backup->is_package.value_or(false));

    // Closing the window removes the package that is open.
    world.next_file = QString::fromStdString(first.string());
    gui.status_var.set(QString());
    gui.open_package_btn->click();
    ASSERT_TRUE(loaded(gui, world, 2));
    const fs::path last_folder = gui.iphone_session.package->path;
    EXPECT_TRUE(fs::exists(last_folder));
    w.reset();
    EXPECT_FALSE(fs::exists(last_folder));
    EXPECT_TRUE(entries_of(dir.path() / "tmp").empty());
}

}  // namespace

namespace {

TEST(IphoneSource, ThePasswordPromptShowsStars) {
    sms_gui::QtOutsideWorld world;
    QWidget parent;
    QString shown;
    QTimer::singleShot(50, [&] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QInputDialog*>(top);
            if (!dialog) continue;
            auto* edit = dialog->findChild<QLineEdit*>();
            QTest::keyClicks(edit, "abc");
            shown = edit->displayText();
            dialog->accept();
        }
    });
    const auto answer = world.ask_text(&parent, "Encrypted Backup", "Enter password for 'X':", QString(), true);
    EXPECT_EQ(answer, QString("abc"));
    EXPECT_EQ(shown, "***");
}

}  // namespace

namespace {

// Registered for the small and full HD screens too (SmallScreen.*): the hint of a scan that found
// nothing wraps in the panel and leaves Scan and both Browse... buttons in view.
TEST(SmallScreen, AScanThatFindsNoBackupsKeepsTheButtonsItNamesInView) {
    BackupLocation location;
    gui_test::FakeWorld world;
    Window w(world);
    auto& gui = w.gui();
    gui.source_type.set("iphone");
    gui._scan_for_backups();
    ASSERT_EQ(gui.backup_info_var.get(), dur_id_ave::no_backups_info_text(dur_id_ave::build_operating_system()));
    gui_test::spin(50ms);
    EXPECT_EQ(gui.left_scroll->horizontalScrollBar()->maximum(), 0);
    const QRect view = gui.left_scroll->viewport()->rect();
    std::vector<QPushButton*> buttons{gui.scan_backups_btn, gui.browse_backup_btn};
    for (auto* b : gui.iphone_frame->findChildren<QPushButton*>()) {
        if (b->text() == "Browse..." && b != gui.browse_backup_btn) buttons.push_back(b);
    }
    ASSERT_EQ(buttons.size(), 3u);
    for (QPushButton* b : buttons) {
        const QRect at(b->mapTo(gui.left_scroll->viewport(), QPoint(0, 0)), b->size());
        EXPECT_TRUE(view.contains(at)) << b->text().toStdString() << " at x " << at.x() << ".." << at.right()
                                       << ", view to " << view.right();
    }
}

}  // namespace
