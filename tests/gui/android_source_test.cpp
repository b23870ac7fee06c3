// Loading an Android backup by Return and by the chooser, its scan and preview, the checklist with
// its ticks and summary, the source switch with its stashes, and a stale scan dropped.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include "dur_id_ave/core/contact_manager.hpp"
#include "dur_id_ave/core/settings_manager.hpp"
#include "sms_gui/date_picker.hpp"
#include "sms_gui/main_window.hpp"
#include "tests/fixtures/android_backup.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/gui/gui_test_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using gui_test::FakeWorld;
using Window = gui_test::TestWindow;
using obrinth_test::AndroidSms;
using obrinth_test::android_millis;

// Builds one message dated in January 2024, so a test only picks the day. With a null name the
// contact_name field stays unset, which is how a number ends up as unknown in the scan.
AndroidSms sms(const std::string& address, int day, const std::string& body, const char* name = nullptr,
               const char* type = "1") {
    AndroidSms m;
    m.date = android_millis(2024, 1, day);
    m.address = address;
    if (name) m.contact_name = name;
    m.type = type;
    m.body = body;
    return m;
}

// A contacts file whose owner prompt has already run, so loading shows no dialog.
void prompt_done(const fs::path& folder, const std::string& owner_phone = "5559990000") {
    // The folder is made here because callers pass ones that do not exist yet; the failed-scan
    // test relies on this and writes its backup into the folder only after this call.
    fs::create_directories(folder);
    dur_id_ave::ContactManager store(folder / "contacts.json");
    store.set_owner_phone(owner_phone);
    store.set_owner_setup_complete(true);
}

// A backup of three conversations (3, 2 and 1 messages; Alice is named in the backup), beside a
// contacts file whose owner prompt has already run.
// Settings are kept per file name for the whole test program: each test names its backup apart.
fs::path write_backup(const fs::path& folder, const std::string& file,
                      std::vector<AndroidSms> messages = {}) {
    fs::create_directories(folder);
    // An empty list stands for the default set, so this helper cannot write a backup without
    // messages. Many expectations below are counted from these six: 5550000001 has days 5, 7 and
    // 20, 5550000002 has days 6 and 9, 5550000003 has day 8.
    if (messages.empty()) {
        messages = {sms("5550000001", 5, "hello", "Alice"), sms("5550000002", 6, "hi there"),
                    sms("5550000001", 7, "again", "Alice"), sms("5550000003", 8, "third"),
                    sms("5550000002", 9, "more"), sms("5550000001", 20, "last", "Alice", "2")};
    }
    const fs::path path = folder / file;
    // The stream is a temporary that ends with this statement, so the file is flushed and closed
    // before the path is handed to a window.
    std::ofstream(path, std::ios::binary) << obrinth_test::android_backup_xml(messages, {});
    prompt_done(folder);
    return path;
}

// True for either ending, good or bad, so a test that cares which one must check status_var
// afterwards. It looks only at the current text: a status left by an earlier scan satisfies it at
// once, so clear status_var before loading a second file in the same window.
bool scanned(sms_gui::SMSConverterGUI& gui) {
    return gui_test::wait_until([&] { return gui.status_var.get().startsWith("Scan complete") ||
                                             gui.status_var.get() == "Error scanning XML"; },
                                20s);
}

// Reads the cells of one top-level row, left to right. The index must exist, since topLevelItem
// gives null past the end; callers assert the row count first.
QStringList row(QTreeWidget* tree, int i) {
    QStringList values;
    for (int c = 0; c < tree->columnCount(); ++c) values << tree->topLevelItem(i)->text(c);
    return values;
}

TEST(AndroidSource, ChooserLoadsScansAndFillsEverySection) {
    obrinth_test::TempDir dir("android-load");
    const fs::path folder = dir.path() / "case1";
    const fs::path xml = write_backup(folder, "chooser.xml");
    FakeWorld world;
    Window w(world);
    auto& gui = w.gui();

    // A cancelled chooser changes nothing.
    gui.browse_xml_btn->click();
    EXPECT_EQ(world.chooser_titles.back(), "Select SMS Backup XML");
    // Fatal, unlike the checks around it, because the next lines index into the list.
    ASSERT_EQ(world.last_file_types.size(), 2u);
    EXPECT_EQ(world.last_file_types[0].name, "XML files");
    EXPECT_EQ(world.last_file_types[0].pattern, "*.xml");
    EXPECT_EQ(world.last_file_types[1].pattern, "*.*");
    EXPECT_EQ(gui.contact_manager, nullptr);

    // From here the fake chooser answers with a real file; the click before had no answer set and
    // so counted as cancelled.
    world.next_file = QString::fromStdString(xml.string());
    gui.browse_xml_btn->click();
    EXPECT_EQ(gui.xml_entry->text(), QString::fromStdString(xml.string()));
    // The title takes the name of the folder that holds the backup, not the file's own name.
    EXPECT_EQ(w.root()->windowTitle(), "Obrinth - case1");
    EXPECT_EQ(gui.output_dir.get(), QString::fromStdString((folder / "output_pdfs").string()));
    // The key is the full path as chosen. The source switch test reads the saved settings back
    // under this same key.
    EXPECT_EQ(gui.android_session.settings_key, xml.string());
    // The contacts file is read on a worker; the owner it names comes with it, before the scan.
    ASSERT_TRUE(scanned(gui));
    // This is the default number prompt_done wrote into the contacts file, so it proves the file
    // beside the backup was the one read.
    EXPECT_EQ(gui.owner_phone.get(), "5559990000");
    EXPECT_EQ(gui.status_var.get(), "Scan complete: 6 messages found");
    // A QProgressBar with a range of 0 to 0 shows endless activity; a maximum of 100 means the bar
    // is not left in that state once the scan is over.
    EXPECT_EQ(gui.progress->maximum(), 100);

    const QString preview = gui.preview_text->toPlainText();
    // 3 + 2 + 1 messages make 6, and the range runs from the earliest day, 5, to the latest, 20,
    // across all conversations.
    EXPECT_TRUE(preview.startsWith("Total messages: 6\nDate range: Jan 05, 2024 - Jan 20, 2024\n\nPhone numbers found: 3"))
        << preview.toStdString();
    EXPECT_TRUE(preview.contains("\nAuto-populated from XML:\n  5550000001: Alice")) << preview.toStdString();
    // 5550000002 and 5550000003 carry no name in the backup, which makes two.
    EXPECT_TRUE(preview.contains("\nUnknown numbers: 2"));
    EXPECT_TRUE(preview.contains("\nConversations found: 3\n  Alice: 3 messages (Jan 2024 - Jan 2024)"));
    // The month list belongs to backups with a single conversation;
    // ReturnLoadsOnlyAnExistingFileAndKeystrokesLoadNothing checks that side.
    EXPECT_FALSE(preview.contains("Messages by month"));

    // Contacts: the backup's name stored, placeholders for the others.
    dur_id_ave::ContactManager reread(folder / "contacts.json");
    // Read through a second manager on the same file, so the names must have reached the disk and
    // not just the window's own store.
    EXPECT_EQ(reread.get_name("5550000001"), "Alice");
    EXPECT_EQ(reread.get_name("5550000002"), "(Unknown: 5550000002)");

    // Checklist: most messages first, all ticked (fewer than ten), the summary line.
    ASSERT_EQ(gui.conv_tree->topLevelItemCount(), 3);
    // The columns are the tick, the name, the message count, the attachment count and the date
    // range.
    EXPECT_EQ(row(gui.conv_tree, 0), (QStringList{"☑", "Alice", "3", "0", "2024-01-05 to 2024-01-20"}));
    // Row ids are "android_" plus the position from 0, so android_2 is the third row, the
    // conversation with one message. The map leads from the row back to the conversation's key.
    EXPECT_EQ(gui.tree_iid_to_conv_key.at("android_2"), "5550000003");
    EXPECT_EQ(gui.conv_summary_var.get(), "Selected: 3 conversations, 6 messages, 0 attachments");
    EXPECT_TRUE(gui.filter_contacts_btn->isEnabled());

    // Only the Export cell toggles.
    gui_test::click_cell(gui.conv_tree, 0, 1);
    EXPECT_EQ(gui.conv_tree->topLevelItem(0)->text(0), "☑");
    gui_test::click_cell(gui.conv_tree, 0, 0);
    EXPECT_EQ(row(gui.conv_tree, 0), (QStringList{"☐", "Alice", "3", "0", "2024-01-05 to 2024-01-20"}));
    // Without Alice's 3 messages, 2 + 1 = 3 remain in two conversations.
    EXPECT_EQ(gui.conv_summary_var.get(), "Selected: 2 conversations, 3 messages, 0 attachments");

    // The filter lists the people of the ticked conversations, and a contact refresh keeps the ticks.
    gui.filter_contacts_btn->click();
    EXPECT_TRUE(gui.filter_contacts_to_selected.get());
    QStringList phones;
    for (int i = 0; i < gui.contact_tree->topLevelItemCount(); ++i) phones << gui.contact_tree->topLevelItem(i)->text(0);
    // The owner comes first although no ticked conversation is needed for it, and Alice's number
    // is gone because her conversation was unticked above.
    EXPECT_EQ(phones, (QStringList{"5559990000", "5550000002", "5550000003"}));
    gui.refresh_contacts();
    EXPECT_EQ(gui.conv_tree->topLevelItem(0)->text(0), "☐");
    // The tick is held twice, as text in the tree and as a value keyed by the conversation. Both
    // are checked, since a refresh that restored just one would let the screen and the selection
    // disagree.
    EXPECT_FALSE(gui.selected_conversations.at("5550000001")->get());

    gui.select_none_btn->click();
    EXPECT_EQ(gui.conv_summary_var.get(), "Selected: 0 conversations, 0 messages, 0 attachments");
    // With nothing ticked the filter would have nobody to list, so the button is disabled and the
    // filter that was on is switched off as well.
    EXPECT_FALSE(gui.filter_contacts_btn->isEnabled());
    EXPECT_FALSE(gui.filter_contacts_to_selected.get());
    gui.select_all_btn->click();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(gui.conv_tree->topLevelItem(i)->text(0), "☑");
    EXPECT_EQ(gui.conv_summary_var.get(), "Selected: 3 conversations, 6 messages, 0 attachments");
}

// Keyboard only: Space ticks the focused conversation, Return presses the focused button, and the
// focused Export button shows a mark.
TEST(AndroidSource, TheChecklistAndTheButtonsWorkFromTheKeyboard) {
    obrinth_test::TempDir dir("android-keys");
    const fs::path xml = write_backup(dir.path() / "keys", "keys.xml");
    FakeWorld world;
    Window w(world);
    auto& gui = w.gui();
    // Setting xml_path starts the load just as the chooser does. Most tests below take this way in
    // and skip the widgets.
    gui.xml_path.set(QString::fromStdString(xml.string()));
    ASSERT_TRUE(scanned(gui));
    ASSERT_EQ(gui.conv_tree->topLevelItem(1)->text(0), "☑");

    gui.conv_tree->setFocus();
    // Space acts on the current item, so focus on the tree alone does not say which conversation
    // is meant.
    gui.conv_tree->setCurrentItem(gui.conv_tree->topLevelItem(1));
    QTest::keyClick(gui.conv_tree, Qt::Key_Space);
    EXPECT_EQ(gui.conv_tree->topLevelItem(1)->text(0), "☐");
    // Row 1 is 5550000002 with 2 messages; taking it off leaves 6 - 2 = 4 in two conversations.
    EXPECT_EQ(gui.conv_summary_var.get(), "Selected: 2 conversations, 4 messages, 0 attachments");
    QTest::keyClick(gui.conv_tree, Qt::Key_Space);
    EXPECT_EQ(gui.conv_tree->topLevelItem(1)->text(0), "☑");
    // Toggling must not move the current item, or a keyboard user would lose the place in the list
    // after each tick.
    EXPECT_EQ(gui.conv_tree->currentItem(), gui.conv_tree->topLevelItem(1));

    // Return on Select None, then on Export (which refuses: nothing is ticked).
    QTest::keyClick(gui.select_none_btn, Qt::Key_Return);
    // Waits instead of checking at once, so the test holds whether the button acts inside the key
    // event or a little later from the event loop.
    ASSERT_TRUE(gui_test::wait_until([&] { return gui.conv_summary_var.get().startsWith("Selected: 0 "); }, 2s));
    // Cleared so that the first message seen afterwards can only be Export's refusal.
    world.messages.clear();
    gui.export_btn->setFocus();
    QTest::keyClick(gui.export_btn, Qt::Key_Return);
    ASSERT_TRUE(gui_test::wait_until([&] { return !world.messages.empty(); }, 2s));
    EXPECT_EQ(world.messages[0].title, "Export");

    // The focused button looks different from the same button without the focus.
    const QImage focused = gui.export_btn->grab().toImage();
    gui.conv_tree->setFocus();
    // Gives the focus change time to be handled and painted before the second picture is taken.
    gui_test::spin(20ms);
    const QImage unfocused = gui.export_btn->grab().toImage();
    // The loop below reads both pictures at the same positions, which needs equal sizes.
    ASSERT_EQ(focused.size(), unfocused.size());
    int differing = 0;
    // Compares the pixel row at y = 1, just inside the top edge. More than half of its width must
    // differ, so a mark that runs along the edge passes and a few stray pixels do not.
    for (int x = 0; x < focused.width(); ++x) differing += focused.pixel(x, 1) != unfocused.pixel(x, 1);
    EXPECT_GT(differing, focused.width() / 2);
}

TEST(AndroidSource, ReturnLoadsOnlyAnExistingFileAndKeystrokesLoadNothing) {
    obrinth_test::TempDir dir("android-return");
    const fs::path folder = dir.path() / "typed";
    const fs::path xml = write_backup(folder, "one.xml", {sms("5550000001", 5, "only one")});
    FakeWorld world;
    Window w(world);
    auto& gui = w.gui();

    gui.xml_entry->setFocus();
    // Typed as far as "typ", the start of the real folder's name "typed", so the text looks like a
    // path on its way but names nothing that exists.
    QTest::keyClicks(gui.xml_entry, QString::fromStdString((dir.path() / "typ").string()));
    // Keystrokes change the entry's text alone; xml_path, whose change starts a load, stays empty
    // until Return on an existing file.
    EXPECT_EQ(gui.xml_path.get(), "");
    QTest::keyClick(gui.xml_entry, Qt::Key_Return);  // names no file
    EXPECT_EQ(gui.contact_manager, nullptr);
    // Had the half-typed path been accepted, its parent would be this folder, and a contacts file
    // would have turned up here.
    EXPECT_FALSE(fs::exists(dir.path() / "contacts.json"));

    gui.xml_entry->setText(QString::fromStdString(xml.string()));
    QTest::keyClick(gui.xml_entry, Qt::Key_Return);
    ASSERT_TRUE(scanned(gui));
    ASSERT_NE(gui.contact_manager, nullptr);
    // One conversation: the months instead of the conversation list.
    EXPECT_TRUE(gui.preview_text->toPlainText().endsWith("\nMessages by month:\n  2024-01: 1 messages"));
    // write_backup got its own list here, so the default conversations are not in play.
    EXPECT_EQ(gui.conv_tree->topLevelItemCount(), 1);
}

TEST(AndroidSource, TenConversationsStartUntickedAndTheCalendarTakesTheBackupsDates) {
    obrinth_test::TempDir dir("android-ten");
    std::vector<AndroidSms> messages;
    // Gives ten numbers, 5550000010 to 5550000019, with one message each on days 2 to 11. Those
    // two days come back below as the start and end dates.
    for (int i = 0; i < 10; ++i) messages.push_back(sms("55500000" + std::to_string(10 + i), 2 + i, "m"));
    const fs::path xml = write_backup(dir.path() / "ten", "ten.xml", messages);
    const bool saved = sms_gui::CALENDAR_AVAILABLE;
    // This is a global switch, so it is set before the window is built and the old value is put
    // back at the end. The inner block makes the window go first, so it never sees the value
    // change.
    sms_gui::CALENDAR_AVAILABLE = true;
    {
        FakeWorld world;
        Window w(world);
        auto& gui = w.gui();
        gui.xml_path.set(QString::fromStdString(xml.string()));
        ASSERT_TRUE(scanned(gui));
        ASSERT_EQ(gui.conv_tree->topLevelItemCount(), 10);
        // Ten is the first count that starts unticked; the three conversations of the default
        // backup start ticked.
        for (int i = 0; i < 10; ++i) EXPECT_EQ(gui.conv_tree->topLevelItem(i)->text(0), "☐");
        EXPECT_EQ(gui.conv_summary_var.get(), "Selected: 0 conversations, 0 messages, 0 attachments");
        EXPECT_EQ(gui.start_date->text(), "2024-01-02");
        EXPECT_EQ(gui.end_date->text(), "2024-01-11");
    }
    sms_gui::CALENDAR_AVAILABLE = saved;
}

TEST(AndroidSource, OwnerIsDetectedOnTheWorkerAndThePromptFollows) {
    obrinth_test::TempDir dir("android-owner");
    const fs::path folder = dir.path() / "owner";
    obrinth_test::AndroidMms mms;
    mms.date = android_millis(2024, 1, 3);
    mms.msg_box = "2";
    // The address marked 137 is the one expected to come out as the owner. Its "+1" and spaces are
    // dropped on the way: "+1 555 777 8888" becomes 5557778888.
    mms.addrs = std::vector<obrinth_test::AndroidAddr>{{"+1 555 777 8888", "137"}, {"5550000001", "151"}};
    mms.parts = std::vector<obrinth_test::AndroidPart>{{std::string("text/plain"), std::string("sent"), {}, {}, {}, false}};
    // Makes just the folder and does not call prompt_done: with no finished owner setup on record,
    // the load has to ask.
    fs::create_directories(folder);
    const fs::path xml = folder / "owner.xml";
    std::ofstream(xml, std::ios::binary) << obrinth_test::android_backup_xml({sms("5550000001", 5, "hi")}, {mms});
    FakeWorld world;
    Window w(world);
    auto& gui = w.gui();

    QString shown_phone;
    // Queued before the load starts. The timer fires from whichever event loop is running by then,
    // the dialog's own included, so the dialog can be answered while the test is still waiting in
    // scanned.
    QTimer::singleShot(300, [&] {
        if (QDialog* d = gui_test::find_dialog("Device Owner Setup")) {
            // Of the two line edits the first takes the name and the second the phone. The phone
            // is copied before OK, as the dialog may be gone once the test goes on.
            shown_phone = d->findChildren<QLineEdit*>()[1]->text();
            d->findChildren<QLineEdit*>()[0]->setText("Olivia");
            if (QPushButton* ok = gui_test::button(d, "OK")) ok->click();
        }
    });
    gui.xml_path.set(QString::fromStdString(xml.string()));
    ASSERT_TRUE(scanned(gui));
    EXPECT_EQ(shown_phone, "5557778888");
    dur_id_ave::ContactManager reread(folder / "contacts.json");
    EXPECT_EQ(reread.get_owner_phone(), "5557778888");
    EXPECT_EQ(reread.get_owner_name(), "Olivia");
    // The owner is also stored as a contact under the detected number, beside the separate owner
    // fields.
    EXPECT_EQ(reread.get_name("5557778888"), "Olivia");
    EXPECT_TRUE(reread.get_owner_setup_complete());
    // The owner's row comes first. The " (Owner)" suffix exists only on screen; the stored name
    // above is plain "Olivia".
    EXPECT_EQ(gui.contact_tree->topLevelItem(0)->text(1), "Olivia (Owner)");
}

TEST(AndroidSource, MalformedBackupEndsInTheErrorBox) {
    obrinth_test::TempDir dir("android-bad");
    // With the owner prompt already answered, the error box is the one message expected, which the
    // count below relies on.
    prompt_done(dir.path());
    const fs::path xml = dir.path() / "bad.xml";
    // Ends in the middle of an attribute, so no XML parser can accept it.
    std::ofstream(xml) << "<smses><sms address=";
    FakeWorld world;
    Window w(world);
    auto& gui = w.gui();
    gui.xml_path.set(QString::fromStdString(xml.string()));
    ASSERT_TRUE(scanned(gui));
    EXPECT_EQ(gui.status_var.get(), "Error scanning XML");
    ASSERT_EQ(world.messages.size(), 1u);
    EXPECT_EQ(world.messages[0].title, "Error");
    EXPECT_TRUE(world.messages[0].text.startsWith("Failed to scan XML: "));
    // The bar must leave its working state after a failure just as it does after a good scan.
    EXPECT_EQ(gui.progress->maximum(), 100);
}

// A file that fails to scan takes the place of the one before: nothing of the old file stays on
// screen under the new name, and Export says why it cannot run.
TEST(AndroidSource, AFailedScanLeavesNothingOfTheFileBefore) {
    obrinth_test::TempDir dir("android-failed-after-good");
    const fs::path good = write_backup(dir.path() / "good", "failed-after-good.xml");
    const fs::path bad = dir.path() / "bad" / "truncated.xml";
    // Has to come before the write below, as it creates the folder the truncated file goes into.
    prompt_done(bad.parent_path());
    const std::string whole = obrinth_test::android_backup_xml({sms("5550000009", 5, "cut short")}, {});
    // The first half of a valid backup: it starts as a proper file and breaks off later, unlike
    // the few characters of the malformed one above.
    std::ofstream(bad, std::ios::binary) << whole.substr(0, whole.size() / 2);
    FakeWorld world;
    Window w(world);
    auto& gui = w.gui();
    gui.xml_path.set(QString::fromStdString(good.string()));
    ASSERT_TRUE(scanned(gui));
    ASSERT_EQ(gui.conv_tree->topLevelItemCount(), 3);

    // The good file's "Scan complete" is still there and would end the next wait before the bad
    // file had been scanned.
    gui.status_var.set("");
    gui.xml_path.set(QString::fromStdString(bad.string()));
    ASSERT_TRUE(scanned(gui));
    EXPECT_EQ(gui.status_var.get(), "Error scanning XML");
    ASSERT_EQ(world.messages.size(), 1u);
    EXPECT_TRUE(world.messages[0].text.startsWith("Failed to scan XML: "));
    // The title already follows the new file although its scan failed, which is why old rows or an
    // old preview under it would mislead.
    EXPECT_EQ(w.root()->windowTitle(), "Obrinth - bad");
    EXPECT_EQ(gui.conv_tree->topLevelItemCount(), 0);
    EXPECT_TRUE(gui.preview_text->toPlainText().isEmpty());
    EXPECT_TRUE(gui.android_session.conversations.empty());
    EXPECT_FALSE(gui.android_session.loaded_path);
    // Takes the reason out of the error box by cutting the fixed opening. Export must then refuse
    // with its own text followed by exactly this reason.
    const QString refusal = world.messages[0].text.mid(QStringLiteral("Failed to scan XML: ").size());
    EXPECT_TRUE(gui_test::export_refused(gui, world, QString(dur_id_ave::EXPORT_LOAD_FAILED_TEXT) + refusal));
}

TEST(AndroidSource, AStaleScanIsDroppedAndItsNamesStayOutOfTheNewStore) {
    obrinth_test::TempDir dir("android-stale");
    const fs::path first = write_backup(dir.path() / "first", "stale-first.xml");
    // One named contact that the first backup lacks, so each store shows whose names reached it.
    const fs::path second = write_backup(dir.path() / "second", "stale-second.xml", {sms("5550000042", 5, "x", "Zed")});
    FakeWorld world;
    Window w(world);
    auto& gui = w.gui();
    // Both loads start before either scan result reaches the UI thread.
    gui.xml_path.set(QString::fromStdString(first.string()));
    // No event loop runs between the two calls, so the first scan cannot deliver its result before
    // the second load replaces it.
    gui.xml_path.set(QString::fromStdString(second.string()));
    ASSERT_TRUE(scanned(gui));
    // The second scan may finish first. Waiting for all workers, then spinning briefly for results
    // still queued, gives the stale one every chance to do harm before the checks.
    gui_test::wait_until([] { return sms_gui::running_workers() == 0; }, 20s);
    gui_test::spin(50ms);
    ASSERT_EQ(gui.android_session.conversations.size(), 1u);
    EXPECT_EQ(gui.android_session.conversations[0].conv_key, "5550000042");
    dur_id_ave::ContactManager second_store(dir.path() / "second" / "contacts.json");
    EXPECT_FALSE(second_store.get_name("5550000001").has_value());
    EXPECT_EQ(second_store.get_name("5550000042"), "Zed");
    // Alice's name is missing from the first folder's file too: the dropped scan stored its names
    // nowhere, not even beside its own backup.
    EXPECT_FALSE(dur_id_ave::ContactManager(dir.path() / "first" / "contacts.json").get_name("5550000001"));
}

TEST(AndroidSource, ExportIsOffWhileTheScanRuns) {
    obrinth_test::TempDir dir("android-scan-export");
    const fs::path path = write_backup(dir.path(), "scan-export.xml");
    FakeWorld world;
    Window w(world);
    auto& gui = w.gui();
    // Export is enabled with nothing loaded, so the change seen below comes from the load.
    ASSERT_TRUE(gui.export_btn->isEnabled());
    gui.xml_path.set(QString::fromStdString(path.string()));
    // The scan's result reaches the UI thread only through the event loop, so it cannot be in yet.
    EXPECT_FALSE(gui.export_btn->isEnabled());
    ASSERT_TRUE(scanned(gui));
    EXPECT_TRUE(gui.export_btn->isEnabled());
}

TEST(SourceSwitch, StashesTravelWithTheSourceType) {
    obrinth_test::TempDir dir("switch");
    const fs::path folder = dir.path() / "case";
    const fs::path xml = write_backup(folder, "switch.xml");
    FakeWorld world;
    Window w(world);
    auto& gui = w.gui();

    // Back and forth before anything is loaded.
    gui.source_type.set("iphone");
    // isVisibleTo asks whether the frame would show if the root did, so the answer does not depend
    // on the root being on screen.
    EXPECT_TRUE(gui.iphone_frame->isVisibleTo(w.root()));
    EXPECT_FALSE(gui.android_frame->isVisibleTo(w.root()));
    EXPECT_EQ(gui.output_dir.get(), "output_pdfs");
    gui.source_type.set("android");
    EXPECT_EQ(gui.contact_manager, nullptr);
    EXPECT_TRUE(gui.preview_text->toPlainText().isEmpty());

    gui.xml_path.set(QString::fromStdString(xml.string()));
    ASSERT_TRUE(scanned(gui));
    // The next three lines change a text, an option and a tick, so that the switch has something
    // to carry away, or, for the tick, to lose.
    gui.device_name.set("Pixel");
    gui.zip_output.set(true);
    gui_test::click_cell(gui.conv_tree, 1, 0);
    // Kept to compare identity: after the round trip the very same store must be back, not a
    // second one read from the file.
    const auto android_store = gui.contact_manager;
    const QString android_output = gui.output_dir.get();
    const QString preview = gui.preview_text->toPlainText();

    gui.source_type.set("iphone");
    // The settings of the source left are saved under its own key.
    EXPECT_TRUE(gui.settings_manager->get_settings("android", xml.string())["zip_output"].get<bool>());
    // The first trip left the Android folder of that moment in the iPhone stash.
    EXPECT_EQ(gui.output_dir.get(), "output_pdfs");
    EXPECT_EQ(gui.contact_manager, android_store);    // no iPhone store yet: the store stays
    EXPECT_EQ(gui.owner_phone.get(), "");
    EXPECT_EQ(gui.device_name.get(), "");
    EXPECT_EQ(gui.conv_tree->topLevelItemCount(), 0);
    EXPECT_TRUE(gui.preview_text->toPlainText().isEmpty());
    // The same type again changes nothing.
    gui.output_dir.set("elsewhere");
    gui.source_type.set("iphone");
    EXPECT_EQ(gui.output_dir.get(), "elsewhere");

    gui.source_type.set("android");
    EXPECT_EQ(gui.output_dir.get(), android_output);
    EXPECT_EQ(gui.contact_manager, android_store);
    EXPECT_EQ(gui.owner_phone.get(), "5559990000");
    EXPECT_EQ(gui.device_name.get(), "Pixel");
    // The preview comes back without the white space at its ends, so the expected text is trimmed
    // as well.
    EXPECT_EQ(gui.preview_text->toPlainText(), preview.trimmed());
    ASSERT_EQ(gui.conv_tree->topLevelItemCount(), 3);
    // The refill after a switch starts from the preselection.
    EXPECT_EQ(gui.conv_tree->topLevelItem(1)->text(0), "☑");
    // Leaving the iPhone source stored the folder typed there, even though no backup was ever
    // loaded on that side.
    EXPECT_EQ(gui.iphone_session.output_dir, "elsewhere");
}

TEST(SourceSwitch, AScanEndingWhileTheSettingsErrorIsShownStaysWithItsSource) {
    obrinth_test::TempDir dir("switch-box");
    const fs::path xml = write_backup(dir.path() / "case", "switch-box.xml");
    FakeWorld world;
    Window w(world);
    auto& gui = w.gui();
    gui.xml_path.set(QString::fromStdString(xml.string()));
    // The scan's result reaches the UI thread only through the event loop: here, the loop of the
    // box that tells the settings could not be written (a folder that is a file).
    std::ofstream(dir.path() / "blocked") << "x";
    // "blocked" is an ordinary file, so nothing can be created beneath it and the save made by the
    // switch has to fail. The manager is swapped after the load has begun.
    gui.settings_manager = std::make_shared<dur_id_ave::SettingsManager>(dir.path() / "blocked" / "ui_settings.json");
    bool scan_ended_inside = false;
    // Runs while the box is up, in the middle of the switch. Waiting in scanned turns the event
    // loop, so the Android result arrives when its source is already being left.
    world.during_next_message = [&] { scan_ended_inside = scanned(gui); };
    gui.source_type.set("iphone");
    ASSERT_EQ(world.messages.size(), 1u);
    EXPECT_TRUE(world.messages[0].text.startsWith("Could not save settings: "));
    ASSERT_TRUE(scan_ended_inside);
    // The result must not be painted on the iPhone side that is now showing; it goes to the
    // Android session and appears on the way back.
    EXPECT_TRUE(gui.preview_text->toPlainText().isEmpty());
    EXPECT_EQ(gui.conv_tree->topLevelItemCount(), 0);

    gui.source_type.set("android");
    EXPECT_TRUE(gui.preview_text->toPlainText().startsWith("Total messages: 6")) << gui.preview_text->toPlainText().toStdString();
    EXPECT_EQ(gui.owner_phone.get(), "5559990000");
    EXPECT_EQ(gui.conv_tree->topLevelItemCount(), 3);
}

}  // namespace
