// The export options and their capture and apply per source, the date picker, the owner prompt
// and the device fields.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <QAbstractItemView>
#include <QCalendarWidget>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include "dur_id_ave/core/contact_manager.hpp"
#include "dur_id_ave/core/settings_manager.hpp"
#include "sms_gui/date_picker.hpp"
#include "sms_gui/main_window.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/gui/gui_test_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using gui_test::FakeWorld;
using Window = gui_test::TestWindow;

// The calendar flag is decided at start-up; a test that wants the date pickers sets it for the
// windows it builds.
struct CalendarFlag {
    explicit CalendarFlag(bool on) : saved(sms_gui::CALENDAR_AVAILABLE) { sms_gui::CALENDAR_AVAILABLE = on; }
    ~CalendarFlag() { sms_gui::CALENDAR_AVAILABLE = saved; }
    bool saved;
};

template <typename W>
W* find_by_text(QWidget* root, const QString& text) {
    for (W* w : root->findChildren<W*>()) {
        if (w->text() == text) return w;
    }
    return nullptr;
}

TEST(ExportOptions, CaptureAndApplyRoundTripPerSourceWithPlainEntries) {
    FakeWorld world;
    Window w(world);
    auto& gui = w.gui();
    obrinth_test::TempDir dir("options");

    // Nothing is saved before a source is current.
    gui._save_current_settings();
    EXPECT_FALSE(gui.settings_manager->all_settings().contains("android:first.xml"));

    gui._load_settings_for_source((dir.path() / "first.xml").string());
    EXPECT_TRUE(gui.export_all_dates.get());
    find_by_text<QCheckBox>(w.root(), "Export all dates")->click();
    find_by_text<QCheckBox>(w.root(), "Bates numbering:")->click();
    find_by_text<QCheckBox>(w.root(), "Zip output files")->click();
    gui.bates_prefix.set("CASE");
    gui.start_date->setText("not a date");
    gui.end_date->setText("2024-02-30");
    const auto record = gui._get_current_settings();
    EXPECT_EQ(record.size(), 14u);
    // Plain entries are kept exactly as typed.
    EXPECT_EQ(record["start_date"], "not a date");
    EXPECT_EQ(record["end_date"], "2024-02-30");
    gui._save_current_settings();

    // Another source starts from the defaults: all dates, Bates on, the date row hidden.
    gui._load_settings_for_source((dir.path() / "second.xml").string());
    EXPECT_TRUE(gui.export_all_dates.get());
    EXPECT_FALSE(gui.date_frame->isVisibleTo(w.root()));
    EXPECT_TRUE(gui.bates_prefix_entry->isEnabled());
    EXPECT_EQ(gui.bates_prefix.get(), "DOC");
    EXPECT_FALSE(gui.zip_output.get());
    // All dates exported: the record has no dates, and the fields keep what they show.
    EXPECT_EQ(gui._get_current_settings().size(), 12u);
    EXPECT_EQ(gui.start_date->text(), "not a date");

    // Back to the first: everything as it was, toggles run.
    gui._load_settings_for_source((dir.path() / "first.xml").string());
    EXPECT_FALSE(gui.export_all_dates.get());
    EXPECT_TRUE(gui.date_frame->isVisibleTo(w.root()));
    EXPECT_FALSE(gui.bates_prefix_entry->isEnabled());
    EXPECT_FALSE(gui.bates_start_entry->isEnabled());
    EXPECT_EQ(gui.bates_prefix_entry->text(), "CASE");
    EXPECT_TRUE(gui.zip_output.get());
    EXPECT_EQ(gui.start_date->text(), "not a date");
    EXPECT_EQ(gui.end_date->text(), "2024-02-30");
}

TEST(ExportOptions, DatesApplyOnlyAsAPairAndAValueOfTheWrongKindTakesTheDefault) {
    CalendarFlag calendar(true);
    FakeWorld world;
    Window w(world);
    auto& gui = w.gui();
    struct Case {
        nlohmann::ordered_json start, end;
        QString shown_start, shown_end;
    };
    const std::vector<Case> cases = {
        {"2023-01-05", "2023-12-31", "2023-01-05", "2023-12-31"},
        {"2023-01-05", nullptr, "2024-03-15", "2024-03-15"},  // one date only: neither
        {"", "2023-12-31", "2024-03-15", "2024-03-15"},      // an empty one: neither
        {"2023-02-30", "2023-12-31", "2024-03-15", "2024-03-15"},  // no such start day: neither
        {"2023-01-05", "2023-13-01", "2023-01-05", "2024-03-15"},  // bad end: the start only
        {"2023-1-5", "2023-2-7", "2023-01-05", "2023-02-07"},      // one-digit month and day
    };
    for (const auto& c : cases) {
        gui.start_date->set_date(QString("2024-03-15"));
        gui.end_date->set_date(QString("2024-03-15"));
        nlohmann::ordered_json record = {{"export_all_dates", "no"}, {"use_bates_numbering", false},
                                         {"start_date", c.start}, {"end_date", c.end}};
        gui._apply_settings(record);
        EXPECT_EQ(gui.start_date->text(), c.shown_start) << c.start.dump();
        EXPECT_EQ(gui.end_date->text(), c.shown_end) << c.end.dump();
        EXPECT_TRUE(gui.export_all_dates.get());  // "no" is not a boolean: the default
        EXPECT_FALSE(gui.bates_prefix_entry->isEnabled());
    }
    // With the calendar, a field that is not a day is saved as today.
    gui.export_all_dates.set(false);
    gui.start_date->set_date(QString("garbage"));
    EXPECT_EQ(gui._get_current_settings()["start_date"], "2024-03-15");
}

// A typed day that does not exist stops the export, with or without the calendar: it is never
// read as today.
TEST(ExportOptions, AnImpossibleTypedDateIsRefusedWhateverTheDateWidget) {
    for (const bool with_calendar : {true, false}) {
        SCOPED_TRACE(with_calendar ? "calendar" : "plain entries");
        CalendarFlag calendar(with_calendar);
        FakeWorld world;
        Window w(world);
        auto& gui = w.gui();
        gui.export_all_dates.set(false);
        struct Case {
            QString start, end;
            const char* refusal;  // none: the range is taken
        };
        const std::vector<Case> cases = {
            {"2024-02-30", "2024-03-10", dur_id_ave::EXPORT_BAD_START_DATE_TEXT},
            {"2024-02-01", "2023-02-29", dur_id_ave::EXPORT_BAD_END_DATE_TEXT},
            {"2024-02-01", "not a day", dur_id_ave::EXPORT_BAD_END_DATE_TEXT},
            {"2024-02-29", "2024-03-10", nullptr},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.start.toStdString() + " " + c.end.toStdString());
            gui.start_date->set_date(c.start);
            gui.end_date->set_date(c.end);
            if (c.refusal) {
                try {
                    gui.get_date_range();
                    ADD_FAILURE() << "taken";
                } catch (const dur_id_ave::ExportCheckError& e) {
                    EXPECT_STREQ(e.what(), c.refusal);
                }
            } else {
                const dur_id_ave::DateRange range = gui.get_date_range();
                ASSERT_TRUE(range.start);
                EXPECT_EQ(range.start->month, 2);
                EXPECT_EQ(range.start->day, 29);
            }
        }
    }
}

TEST(DatePicker, TypedDatesPopUpAndTheCalendarsReport) {
    FakeWorld world;
    QWidget holder;
    sms_gui::DatePicker picker(&holder, [] { return QDate(2024, 3, 15); }, true);
    holder.show();
    EXPECT_EQ(picker.text(), "2024-03-15");
    EXPECT_EQ(picker.get_date(), QDate(2024, 3, 15));
    ASSERT_NE(picker.btn, nullptr);
    EXPECT_EQ(picker.btn->text(), "...");

    picker.entry->clear();
    QTest::keyClicks(picker.entry, "2024-3-5");
    EXPECT_EQ(picker.get_date(), QDate(2024, 3, 5));
    picker.entry->selectAll();
    QTest::keyClicks(picker.entry, "March 5");
    EXPECT_EQ(picker.get_date(), QDate(2024, 3, 15));

    // The pop-up opens on today for a text that is not a day, below the picker.
    picker.btn->click();
    ASSERT_TRUE(picker.popup);
    EXPECT_EQ(picker.popup->windowTitle(), "Select Date");
    EXPECT_EQ(picker.calendar->selectedDate(), QDate(2024, 3, 15));
    EXPECT_EQ(picker.popup->pos(), picker.mapToGlobal(QPoint(0, picker.height())));
    // Escape leaves the field alone.
    QTest::keyClick(picker.popup, Qt::Key_Escape);
    EXPECT_FALSE(picker.popup && picker.popup->isVisible());
    EXPECT_EQ(picker.text(), "March 5");

    // A fresh pop-up; OK takes the chosen day in the field's own pattern.
    picker.set_date(QDate(2024, 3, 7));
    picker.open_calendar();
    picker.calendar->setSelectedDate(QDate(2024, 3, 5));
    find_by_text<QPushButton>(picker.popup, "OK")->click();
    EXPECT_EQ(picker.text(), "2024-03-05");
    EXPECT_FALSE(picker.popup);

    // A day before 1969 keeps its century, by OK and by Return on the calendar.
    for (const bool by_return : {false, true}) {
        picker.open_calendar();
        picker.calendar->setSelectedDate(QDate(1968, 5, 5));
        if (by_return) {
            QTest::keyClick(picker.calendar->findChild<QAbstractItemView*>(), Qt::Key_Return);
        } else {
            find_by_text<QPushButton>(picker.popup, "OK")->click();
        }
        EXPECT_EQ(picker.text(), "1968-05-05") << (by_return ? "Return" : "OK");
        EXPECT_FALSE(picker.popup);
        picker.set_date(QDate(2024, 3, 7));
    }

    // The two-digit year's pivot and a report in another form.
    picker.select_date("1/2/68");
    EXPECT_EQ(picker.text(), "2068-01-02");
    picker.select_date("1/2/69");
    EXPECT_EQ(picker.text(), "1969-01-02");
    picker.select_date("2024-01-02T00:00");
    EXPECT_EQ(picker.text(), "2024-01-02T00:00");

    picker.set_date(QDateTime(QDate(2024, 3, 7), QTime(14, 30)));
    EXPECT_EQ(picker.text(), "2024-03-07");
    picker.configure_state(false);
    EXPECT_FALSE(picker.entry->isEnabled());
    EXPECT_FALSE(picker.btn->isEnabled());
}

TEST(ExportOptions, WithTheCalendarTheDateRowHoldsTwoPickersAndNoNote) {
    CalendarFlag calendar(true);
    FakeWorld world;
    Window w(world);
    auto& gui = w.gui();
    find_by_text<QCheckBox>(w.root(), "Export all dates")->click();
    EXPECT_TRUE(gui.date_frame->isVisible());
    EXPECT_NE(gui.start_date->btn, nullptr);
    EXPECT_EQ(find_by_text<QLabel>(w.root(), "(calendar widget not installed)"), nullptr);
    EXPECT_EQ(gui.start_date->text(), "2024-03-15");
}

using gui_test::PromptScript;

TEST(OwnerPrompt, OkCancelAndTheOwnersName) {
    FakeWorld world;
    Window w(world);
    auto& gui = w.gui();
    obrinth_test::TempDir dir("owner");

    struct Case {
        const char* label;
        std::string hint;
        PromptScript script;
        QString expect_suggestion;
        std::string owner_name, owner_phone;
        std::optional<std::string> owner_entry;
        QString window_phone;
    };
    std::vector<Case> cases;
    cases.push_back({"typographic", "Sam\xE2\x80\x99s iPhone", {"", " +1 (555) 123-4567 ", true}, "Sam", "Sam",
                     "5551234567", "Sam", "5551234567"});
    cases.push_back({"ascii", "Sam's iPhone", {"Ann", "555 123 4567"}, "Sam", "Ann", "5551234567", "Ann",
                     "5551234567"});
    cases.push_back({"still Me", "iPhone", {"", "+1 (555) 123-4567"}, "", "Me", "5551234567", std::nullopt,
                     "5551234567"});
    cases.push_back({"no digits", "Sams iPhone", {"", "none"}, "", "Me", "", std::nullopt, ""});
    cases.push_back({"cancel", "Sam's", {"Ann", "5551234567", false, false}, "", "Me", "", std::nullopt, "start"});
    cases.push_back({"escape", "", {"Ann", "5551234567", false, true, true}, "", "Me", "", std::nullopt, "start"});
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path folder = dir.path() / std::to_string(n++);
        fs::create_directories(folder);
        gui.contact_manager = std::make_shared<dur_id_ave::ContactManager>(folder / "contacts.json");
        gui.owner_phone.set("start");
        c.script.arm();
        gui._prompt_owner_info_if_needed(c.hint);
        EXPECT_EQ(c.script.shown, 1);
        EXPECT_EQ(c.script.size, QSize(350, 180));
        EXPECT_EQ(c.script.shown_name, c.expect_suggestion);
        EXPECT_EQ(c.script.selected, c.expect_suggestion);
        EXPECT_EQ(c.script.shown_phone, "start");
        dur_id_ave::ContactManager reread(folder / "contacts.json");
        EXPECT_TRUE(reread.get_owner_setup_complete());
        EXPECT_EQ(reread.get_owner_name(), c.owner_name);
        EXPECT_EQ(reread.get_owner_phone(), c.owner_phone);
        EXPECT_EQ(reread.get_name("5551234567"), c.owner_entry);
        EXPECT_EQ(gui.owner_phone.get(), c.window_phone);

        // Once per contacts file.
        PromptScript again;
        again.arm();
        gui._prompt_owner_info_if_needed(c.hint);
        gui_test::spin(100ms);
        EXPECT_EQ(again.shown, 0);
    }
    // The owner's row heads the contact table after the prompt (the first case's store has an owner;
    // the last case's has none, so its table has no owner row).
    EXPECT_EQ(gui.contact_tree->topLevelItemCount(), 0);
    gui.contact_manager = std::make_shared<dur_id_ave::ContactManager>(dir.path() / "0" / "contacts.json");
    gui.refresh_contacts();
    ASSERT_GE(gui.contact_tree->topLevelItemCount(), 1);
    EXPECT_EQ(gui.contact_tree->topLevelItem(0)->data(0, Qt::UserRole).toString(), "owner");
    EXPECT_EQ(gui.contact_tree->topLevelItem(0)->text(0), "5551234567");
    const QString owner_name = gui.contact_tree->topLevelItem(0)->text(1);
    EXPECT_TRUE(owner_name.contains("Sam")) << owner_name.toStdString();
}

TEST(DeviceFields, FocusOutSavesTrimmedTextForAnAndroidFileOrAnIphoneBackupOnly) {
    FakeWorld world;
    Window w(world);
    auto& gui = w.gui();
    obrinth_test::TempDir dir("device");
    gui.contact_manager = std::make_shared<dur_id_ave::ContactManager>(dir.path() / "contacts.json");
    w.root()->show();
    QApplication::setActiveWindow(w.root());

    gui.device_name_entry->setFocus();
    gui.device_name.set("  Work phone  ");
    gui.device_serial_entry->setFocus();  // the name entry loses the focus
    gui_test::spin(20ms);
    EXPECT_EQ(dur_id_ave::ContactManager(dir.path() / "contacts.json").get_device_name(), "Work phone");
    EXPECT_EQ(gui.device_name.get(), "  Work phone  ");
    gui.device_serial.set(" SN1 ");
    gui.device_name_entry->setFocus();
    gui_test::spin(20ms);
    EXPECT_EQ(dur_id_ave::ContactManager(dir.path() / "contacts.json").get_device_serial(), "SN1");

    gui.source_type.set("iphone");
    gui.contact_manager = std::make_shared<dur_id_ave::ContactManager>(dir.path() / "contacts.json");
    gui.device_name.set("Other");
    gui._on_device_name_focus_out();
    EXPECT_EQ(dur_id_ave::ContactManager(dir.path() / "contacts.json").get_device_name(), "Work phone");

    // An iPhone backup's store keeps what was typed in that backup's own record.
    const dur_id_ave::BackupScope backup{"UDID0001", ""};
    gui.contact_manager = std::make_shared<dur_id_ave::ContactManager>(dir.path() / "contacts.json", backup);
    gui._on_device_name_focus_out();
    EXPECT_EQ(dur_id_ave::ContactManager(dir.path() / "contacts.json", backup).get_device_name(), "Other");
    EXPECT_EQ(dur_id_ave::ContactManager(dir.path() / "contacts.json").get_device_name(), "Work phone");
    // The folder goes before the window, whose closing takes the focus away: nothing is saved then.
    gui.contact_manager.reset();
}

}  // namespace

namespace {

TEST(ExportOptions, ASettingsFileThatCannotBeWrittenIsShownAndTheSwitchGoesOn) {
    FakeWorld world;
    Window w(world);
    auto& gui = w.gui();
    obrinth_test::TempDir dir("settings-fail");
    // A folder that is a file: no settings file can be made under it.
    std::ofstream(dir.path() / "blocked") << "x";
    gui.settings_manager = std::make_shared<dur_id_ave::SettingsManager>(dir.path() / "blocked" / "ui_settings.json");
    gui._load_settings_for_source((dir.path() / "kept.xml").string());
    gui.zip_output.set(true);
    gui.source_type.set("iphone");
    ASSERT_EQ(world.messages.size(), 1u);
    EXPECT_EQ(world.messages[0].title, "Error");
    EXPECT_TRUE(world.messages[0].text.startsWith("Could not save settings: "));
    EXPECT_TRUE(gui.iphone_frame->isVisibleTo(w.root()));
    // The record is kept in memory.
    EXPECT_TRUE(gui.settings_manager->get_settings("android", (dir.path() / "kept.xml").string())["zip_output"].get<bool>());
}

}  // namespace
