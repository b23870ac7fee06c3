// The export button end to end: checks and their refusals, the unknown-contacts question, the
// Android export worker with Bates numbers, report and archive, the completion dialog, and a run
// told to stop when the window closes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QTreeWidget>

#include "dur_id_ave/core/contact_manager.hpp"
#include "dur_id_ave/export/pdf_run.hpp"
#include "sms_gui/date_picker.hpp"
#include "dur_id_ave/sources/source_session.hpp"
#include "sms_gui/export_run.hpp"
#include "sms_gui/main_window.hpp"
#include "tests/fixtures/android_backup.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/gui/gui_test_support.hpp"
#include "tests/support/test_util.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using gui_test::FakeWorld;
using Window = gui_test::TestWindow;
using obrinth_test::AndroidSms;
using obrinth_test::android_millis;

AndroidSms sms(const std::string& address, const std::string& date, const std::string& body,
               const char* name = nullptr, bool sent = false) {
    AndroidSms m;
    m.date = date;
    m.address = address;
    if (name) m.contact_name = name;
    m.type = sent ? "2" : "1";
    m.body = body;
    return m;
}

// Alice: 120 messages over January and February 2024 (one PDF per month); 5550000002: three
// messages (one PDF), unnamed; 5550000003: two messages, left unticked.
struct Backup {
    fs::path folder, xml;
    std::vector<std::string> exported_texts;
    std::vector<std::string> other_texts;
};

// Settings are kept per file name for the whole test program: each test names its backup apart.
Backup write_backup(const fs::path& folder, const std::string& file_name) {
    Backup b;
    b.folder = folder;
    fs::create_directories(folder);
    std::vector<AndroidSms> messages;
    for (int i = 0; i < 120; ++i) {
        const std::string body = "Alpha message " + std::to_string(i);
        messages.push_back(sms("5550000001", android_millis(2024, 1 + i / 60, 1 + (i % 60) / 3, 10, i % 60), body,
                               "Alice", i % 2));
        b.exported_texts.push_back(body);
    }
    for (int i = 0; i < 3; ++i) {
        const std::string body = "Beta message " + std::to_string(i);
        messages.push_back(sms("5550000002", android_millis(2024, 3, 1 + i), body));
        b.exported_texts.push_back(body);
    }
    for (int i = 0; i < 2; ++i) {
        const std::string body = "Gamma message " + std::to_string(i);
        messages.push_back(sms("5550000003", android_millis(2024, 3, 10 + i), body));
        b.other_texts.push_back(body);
    }
    b.xml = folder / file_name;
    std::ofstream(b.xml, std::ios::binary) << obrinth_test::android_backup_xml(messages, {});
    dur_id_ave::ContactManager store(folder / "contacts.json");
    store.set_owner_phone("5559990000");
    store.set_owner_name("Olive");
    store.set_owner_setup_complete(true);
    return b;
}

bool scanned(sms_gui::SMSConverterGUI& gui) {
    return gui_test::wait_until([&] { return gui.status_var.get().startsWith("Scan complete"); }, 20s);
}

std::string pdf_text(const fs::path& pdf) {
    return obrinth_test::run_command({"pdftotext", "-layout", pdf.string(), "-"}).out;
}

std::string without_space(std::string text) {
    text.erase(std::remove_if(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); }), text.end());
    return text;
}

// Loads the backup and leaves the two first conversations ticked.
void load(Window& w, const Backup& backup) {
    auto& gui = w.gui();
    gui.xml_path.set(QString::fromStdString(backup.xml.string()));
    ASSERT_TRUE(scanned(gui));
    ASSERT_EQ(gui.conv_tree->topLevelItemCount(), 3);
    gui_test::click_cell(gui.conv_tree, 2);
    ASSERT_EQ(gui.conv_summary_var.get(), "Selected: 2 conversations, 123 messages, 0 attachments");
}

TEST(Export, EndToEndWithBatesReportArchiveAndTheCompletionDialog) {
    obrinth_test::TempDir dir("export-e2e");
    const Backup backup = write_backup(dir.path() / "case", "export-e2e.xml");
    FakeWorld world;
    Window w(world);
    auto& gui = w.gui();
    load(w, backup);
    gui.zip_output.set(true);
    const fs::path out = backup.folder / "output_pdfs";

    // No to the question: nothing starts.
    world.yes_no_answers = {false};
    gui.export_btn->click();
    ASSERT_EQ(world.questions.size(), 1u);
    EXPECT_EQ(world.questions[0].title, "Unknown Contacts");
    EXPECT_EQ(world.questions[0].text,
              "Selected conversations include an unknown contact:\n\n5550000002\n\nWould you like to proceed anyway? "
              "Select No to edit contacts and associate names.");
    EXPECT_TRUE(gui.export_btn->isEnabled());
    EXPECT_FALSE(fs::exists(out));
    // The press saved the source's settings first.
    EXPECT_TRUE(gui.settings_manager->get_settings("android", backup.xml.string())["zip_output"].get<bool>());

    // Yes: the run goes through to the completion dialog.
    bool disabled_while_open = false;
    const QString dialog_text = gui_test::export_and_close(gui, world, 120s, [&](QDialog* d) {
        disabled_while_open = !gui.export_btn->isEnabled();
        gui_test::button(d, "Open Folder")->click();
    });
    ASSERT_FALSE(dialog_text.isEmpty());
    EXPECT_TRUE(disabled_while_open);
    EXPECT_EQ(gui.progress->value(), 0);
    EXPECT_EQ(gui.status_var.get(), "Export complete! 3 PDF(s) created.");
    ASSERT_EQ(world.opened_folders.size(), 1u);
    EXPECT_EQ(world.opened_folders[0], out);

    const QRegularExpression text_pattern(
        "^Successfully created 3 PDF file\\(s\\) in:\n" + QRegularExpression::escape(QString::fromStdString(out.string())) +
        "\n\nBates range: DOC-000001 to DOC-(\\d{6})\n\nVerification report: verification_report.pdf\n\nZip archive: "
        "(sms_export_\\d{8}_\\d{6}\\.zip)$");
    const auto m = text_pattern.match(dialog_text);
    ASSERT_TRUE(m.hasMatch()) << dialog_text.toStdString();
    const int last_bates = m.captured(1).toInt();
    const fs::path zip = out / m.captured(2).toStdString();
    ASSERT_TRUE(fs::exists(zip));

    // The archive holds this export's PDFs, then the report; the loose files are gone.
    const std::vector<std::string> pdfs = {"Alice_2024_01_January.pdf", "Alice_2024_02_February.pdf",
                                           "5550000002_2024_03.pdf"};
    const auto listing = obrinth_test::run_command({"unzip", "-Z1", zip.string()});
    ASSERT_EQ(listing.exit_code, 0);
    std::vector<std::string> members = pdfs;
    members.push_back("verification_report.pdf");
    std::string expected_listing;
    for (const auto& name : members) expected_listing += name + "\n";
    EXPECT_EQ(listing.out, expected_listing);
    for (const auto& name : members) EXPECT_FALSE(fs::exists(out / name)) << name;
    const fs::path unpacked = dir.path() / "unpacked";
    ASSERT_EQ(obrinth_test::run_command({"unzip", "-q", zip.string(), "-d", unpacked.string()}).exit_code, 0);

    // Every exported message is in the PDFs' text, the unticked conversation's are not; Bates
    // numbers run on across the files without a gap.
    std::string all_text;
    std::vector<int> stamps;
    const QRegularExpression stamp("DOC-(\\d{6})");
    for (const auto& name : pdfs) {
        const std::string t = pdf_text(unpacked / name);
        for (auto it = stamp.globalMatch(QString::fromStdString(t)); it.hasNext();) {
            stamps.push_back(it.next().captured(1).toInt());
        }
        all_text += t;
    }
    for (const auto& body : backup.exported_texts) EXPECT_NE(all_text.find(body + "\n"), std::string::npos) << body;
    for (const auto& body : backup.other_texts) EXPECT_EQ(all_text.find(body), std::string::npos) << body;
    ASSERT_FALSE(stamps.empty());
    for (std::size_t i = 0; i < stamps.size(); ++i) EXPECT_EQ(stamps[i], static_cast<int>(i) + 1);
    EXPECT_EQ(stamps.back(), last_bates);
    EXPECT_EQ(all_text.find("Alpha message 60\n"), pdf_text(unpacked / pdfs[0]).size() +
                                                         pdf_text(unpacked / pdfs[1]).find("Alpha message 60\n"));

    // The report names each file with its digest.
    const std::string report = without_space(pdf_text(unpacked / "verification_report.pdf"));
    for (const auto& name : pdfs) {
        const auto sum = obrinth_test::run_command({"sha256sum", (unpacked / name).string()}).out.substr(0, 64);
        EXPECT_NE(report.find(name), std::string::npos) << name;
        EXPECT_NE(report.find(sum), std::string::npos) << name;
    }
}

TEST(Export, AnEarlierExportInTheFolderIsNamedAndANewFolderIsMadeWithItsParents) {
    obrinth_test::TempDir dir("export-again");
    const Backup backup = write_backup(dir.path() / "case", "export-again.xml");
    FakeWorld world;
    Window w(world);
    auto& gui = w.gui();
    load(w, backup);
    const fs::path out = backup.folder / "output_pdfs";
    ASSERT_FALSE(gui_test::export_and_close(gui, world, 120s).isEmpty());

    // The same folder again: the earlier files are named, and No offers another folder.
    world.questions.clear();
    world.yes_no_answers = {false};
    const fs::path nested = dir.path() / "new" / "two levels" / "out";
    world.next_folder = QString::fromStdString(nested.string());
    gui.export_btn->click();
    ASSERT_EQ(world.questions.size(), 1u);
    EXPECT_EQ(world.questions[0].title, "Export");
    EXPECT_EQ(world.questions[0].text.toStdString(),
              "The output folder already holds 3 PDFs and a verification report from an earlier export:\n" +
                  out.string() +
                  "\n\nFiles of the same name will be replaced; the others stay beside the new ones and are not "
                  "listed in the new verification report.\n\nExport into this folder anyway? Choose No to pick "
                  "another folder.");
    EXPECT_EQ(sms_gui::running_export_runs(), 0);
    EXPECT_EQ(gui.output_dir.get().toStdString(), nested.string());

    // A folder whose parents are missing is made with them.
    const QString text = gui_test::export_and_close(gui, world, 120s);
    ASSERT_TRUE(text.startsWith("Successfully created 3 PDF file(s) in:\n" + QString::fromStdString(nested.string())))
        << text.toStdString();
    EXPECT_TRUE(fs::exists(nested / "verification_report.pdf"));
    for (const auto& m : world.messages) ADD_FAILURE() << m.title.toStdString() << ": " << m.text.toStdString();
}

TEST(Export, RefusedBeforeASourceIsLoaded) {
    // The source's own refusal comes first, even with no output folder either.
    struct Case {
        const char* source;
        const char* text;
    };
    for (const auto& c : std::vector<Case>{{"android", "Please select an XML file first."},
                                           {"iphone", "Please select an iPhone backup first."}}) {
        FakeWorld world;
        Window w(world);
        auto& gui = w.gui();
        gui.source_type.set(c.source);
        gui.output_dir.set("");
        EXPECT_TRUE(gui_test::export_refused(gui, world, c.text)) << c.source;
    }
}

TEST(Export, RefusalsComeFirstAndNothingStarts) {
    obrinth_test::TempDir dir("export-refuse");
    FakeWorld world;
    Window w(world);
    auto& gui = w.gui();
    const Backup backup = write_backup(dir.path() / "case", "export-refuse.xml");
    load(w, backup);
    struct Case {
        const char* start;
        const char* end;
        const char* bates;
        const char* text;
    };
    for (const auto& c : std::vector<Case>{{"2024-13-01", "2024-03-01", "1", "Please enter a valid start date (YYYY-MM-DD)."},
                                           {"2024-03-01", "", "1", "Please enter a valid end date (YYYY-MM-DD)."},
                                           {"2024-03-02", "2024-03-01", "1", "The start date is after the end date."},
                                           {"2024-03-01", "2024-03-02", "0", "Please enter a Bates start number of 1 or more."},
                                           {"2024-03-01", "2024-03-02", "x", "Please enter a Bates start number of 1 or more."}}) {
        gui.export_all_dates.set(false);
        gui.start_date->setText(c.start);
        gui.end_date->setText(c.end);
        gui.bates_start.set(c.bates);
        gui.output_dir.set("out");
        EXPECT_TRUE(gui_test::export_refused(gui, world, c.text)) << c.text;
    }
    gui.bates_start.set("1");
    gui.export_all_dates.set(true);
    gui.select_none_btn->click();
    EXPECT_TRUE(gui_test::export_refused(gui, world, "Please select at least one conversation to export."));
    gui.select_all_btn->click();
    gui.output_dir.set("");
    EXPECT_TRUE(gui_test::export_refused(gui, world, "Please select an output directory."));
    EXPECT_TRUE(world.questions.empty());
}

TEST(Export, NoMessagesInTheRangeEndsInTheInformationBox) {
    obrinth_test::TempDir dir("export-none");
    const Backup backup = write_backup(dir.path() / "case", "export-none.xml");
    FakeWorld world;
    Window w(world);
    auto& gui = w.gui();
    load(w, backup);
    world.yes_no_answers = {true};
    gui.export_all_dates.set(false);
    gui.start_date->setText("2020-01-01");
    gui.end_date->setText("2020-12-31");
    gui.export_btn->click();
    ASSERT_TRUE(gui_test::wait_until([&] { return !world.messages.empty() && gui.export_btn->isEnabled(); }, 60s));
    EXPECT_EQ(world.messages[0].kind, sms_gui::MessageKind::information);
    EXPECT_EQ(world.messages[0].title, "Export");
    EXPECT_EQ(world.messages[0].text, "No messages found for the selected date range.");
    EXPECT_EQ(gui.status_var.get(), "No messages found");
    EXPECT_FALSE(fs::exists(backup.folder / "output_pdfs" / "Alice_2024_01_January.pdf"));
}

// With Bates numbers on several workers each PDF is counted and numbered as the ones before it are
// counted: the window shows every step in turn and the bar rises with each PDF, never standing at
// 0 for a pass that only counts pages.
TEST(Export, TheBarMovesWithEachPdfAndEveryStepIsShownInOrder) {
    if (dur_id_ave::export_render_workers(0) < 2) GTEST_SKIP() << "one processor";
    obrinth_test::TempDir dir("export-steps");
    const Backup backup = write_backup(dir.path() / "case", "export-steps.xml");
    FakeWorld world;
    Window w(world);
    auto& gui = w.gui();
    load(w, backup);
    ASSERT_TRUE(gui.use_bates_numbering.get());
    // What the window shows, in the order it shows it: statuses, and the bar's value as "%N".
    std::vector<QString> shown;
    gui.status_var.add_trace([&](const QString& text) { shown.push_back(text); });
    QObject::connect(gui.progress, &QProgressBar::valueChanged,
                     [&](int value) { shown.push_back(QStringLiteral("%") + QString::number(value)); });
    ASSERT_FALSE(gui_test::export_and_close(gui, world, 120s).isEmpty());

    std::vector<QString> steps;
    for (const auto& s : shown)
        if (s.startsWith("Counting pages (") || s.startsWith("Creating ")) steps.push_back(s);
    EXPECT_EQ(steps, (std::vector<QString>{"Creating Alice_2024_01_January.pdf (1/3)...",
                                           "Creating Alice_2024_02_February.pdf (2/3)...",
                                           "Creating 5550000002_2024_03.pdf (3/3)..."}));
    // The bar takes a value for each PDF written before the report's 95 and never goes back
    // (up to its 100: the window clears the bar once the run is over)
    std::vector<int> bar;
    for (const auto& s : shown) {
        if (!s.startsWith("%")) continue;
        bar.push_back(s.mid(1).toInt());
        if (bar.back() == 100) break;
    }
    EXPECT_TRUE(std::is_sorted(bar.begin(), bar.end()));
    EXPECT_GE(std::count_if(bar.begin(), bar.end(), [](int v) { return v > 0 && v <= 90; }), 3);
}

TEST(Export, CompletionDialogOpenFolderFallsBackToTheFileManager) {
    FakeWorld world;
    Window w(world);
    world.open_folder_fails = true;
    int shown = 0;
    QTimer::singleShot(100, [&] {
        QDialog* d = gui_test::find_dialog("Export Complete");
        if (!d) return;
        ++shown;
        EXPECT_EQ(d->findChild<QTextEdit*>("completion_text")->toPlainText(),
                  "Successfully created 1 PDF file(s) in:\nout/./");
        gui_test::button(d, "Open Folder")->click();
        EXPECT_TRUE(d->isVisible());  // the dialog stays open
        d->close();
    });
    w.gui()._show_export_complete_dialog("Export Complete", dur_id_ave::export_complete_text(1, "out/./", "", ""),
                                         "out/./");
    EXPECT_EQ(shown, 1);
    ASSERT_EQ(world.file_manager_calls.size(), 1u);
    EXPECT_EQ(world.file_manager_calls[0].back(), (fs::current_path() / "out").string());
    EXPECT_TRUE(world.messages.empty());

    // Nothing opens folders at all: the folder is shown in a box to copy.
    world.file_manager_fails = true;
    QTimer::singleShot(100, [&] {
        QDialog* d = gui_test::find_dialog("Export Complete");
        if (!d) return;
        gui_test::button(d, "Open Folder")->click();
        d->close();
    });
    w.gui()._show_export_complete_dialog("Export Complete", dur_id_ave::export_complete_text(1, "out/./", "", ""),
                                         "out/./");
    ASSERT_EQ(world.messages.size(), 1u);
    EXPECT_EQ(world.messages[0].title, "Output Folder");
    EXPECT_TRUE(world.messages[0].text.endsWith(QString::fromStdString("\n" + (fs::current_path() / "out").string())))
        << world.messages[0].text.toStdString();
}

TEST(Export, ARunToldToStopLeavesOnlyWholeFiles) {
    obrinth_test::TempDir dir("export-stop");
    const Backup backup = write_backup(dir.path() / "case", "export-stop.xml");
    FakeWorld world;
    Window w(world);
    auto& gui = w.gui();
    load(w, backup);
    world.yes_no_answers = {true};
    gui.export_btn->click();
    ASSERT_EQ(sms_gui::running_export_runs(), 1);
    // Closing the window asks first; No keeps the window and the run.
    world.questions.clear();
    world.yes_no_answers = {false};
    EXPECT_FALSE(w.root()->close());
    ASSERT_EQ(world.questions.size(), 1u);
    EXPECT_EQ(world.questions[0].title, "Export");
    EXPECT_TRUE(world.questions[0].text.startsWith("An export is still running.")) << world.questions[0].text.toStdString();
    EXPECT_TRUE(w.root()->isVisible());
    // What closing the window does before the program ends, once the user said Yes.
    world.yes_no_answers = {true};
    EXPECT_TRUE(gui._may_close());
    EXPECT_TRUE(sms_gui::stop_export_runs_and_wait(120s));
    EXPECT_EQ(sms_gui::running_export_runs(), 0);
    ASSERT_TRUE(gui_test::wait_until([&] { return gui.export_btn->isEnabled(); }, 30s));
    for (const auto& m : world.messages) ADD_FAILURE() << m.title.toStdString() << ": " << m.text.toStdString();
    // The window says what the stopped run left.
    ASSERT_TRUE(gui_test::wait_until([&] { return gui.status_var.get().startsWith("Export stopped: "); }, 10s))
        << gui.status_var.get().toStdString();
    EXPECT_TRUE(gui.status_var.get().endsWith("; no verification report, no archive")) << gui.status_var.get().toStdString();
    // With no export running the window closes without a question.
    EXPECT_TRUE(gui._may_close());
    const fs::path out = backup.folder / "output_pdfs";
    if (fs::exists(out)) {
        for (const auto& entry : fs::recursive_directory_iterator(out)) {
            if (!entry.is_regular_file()) continue;
            EXPECT_EQ(entry.path().extension(), ".pdf") << entry.path();
            EXPECT_EQ(obrinth_test::run_command({"pdfinfo", entry.path().string()}).exit_code, 0) << entry.path();
        }
    }
    // A later run starts afresh.
    EXPECT_FALSE(sms_gui::begin_export_run().stop_requested());
    sms_gui::end_export_run();
}

}  // namespace

namespace {

// What the "XML File" field names is what Export reads: a path typed without Return, or one that
// names no file, is refused instead of exporting the file loaded before.
TEST(Export, RefusedWhenTheFileFieldNoLongerNamesTheLoadedFile) {
    obrinth_test::TempDir dir("export-field");
    const Backup first = write_backup(dir.path() / "first", "export-field-1.xml");
    const Backup second = write_backup(dir.path() / "second", "export-field-2.xml");
    FakeWorld world;
    Window w(world);
    auto& gui = w.gui();
    load(w, first);
    auto refusal = [&](const fs::path& typed) {
        return QString::fromStdString(std::string(dur_id_ave::EXPORT_FIELD_NOT_LOADED_TEXT) + typed.string() +
                                      "\nLoaded: " + first.xml.string());
    };

    // Typed, never taken with Return.
    world.yes_no_answers = {true};
    gui.xml_entry->setText(QString::fromStdString(second.xml.string()));
    EXPECT_TRUE(gui_test::export_refused(gui, world, refusal(second.xml)));
    gui_test::spin(200ms);
    EXPECT_FALSE(fs::exists(first.folder / "output_pdfs"));

    // A path that names no file, with Return: said at once, and the loaded file stays loaded.
    const fs::path missing = dir.path() / "missing.xml";
    gui.xml_entry->setText(QString::fromStdString(missing.string()));
    world.messages.clear();
    emit gui.xml_entry->returnPressed();
    ASSERT_EQ(world.messages.size(), 1u);
    EXPECT_EQ(world.messages[0].kind, sms_gui::MessageKind::warning);
    EXPECT_TRUE(world.messages[0].text.contains(QString::fromStdString(missing.string())));
    EXPECT_EQ(w.root()->windowTitle(), "Obrinth - first");
    EXPECT_TRUE(gui_test::export_refused(gui, world, refusal(missing)));

    // The field names the loaded file again (written another way): the export runs.
    gui.xml_entry->setText(QString::fromStdString((first.folder / "." / first.xml.filename()).string()));
    world.yes_no_answers = {true};
    const QString text = gui_test::export_and_close(gui, world, 60s);
    EXPECT_TRUE(text.startsWith("Successfully created 3 PDF file(s)")) << text.toStdString();
}

// An attachment the run could not save makes the export incomplete, not a success: the dialog
// and the result say how many and which.
TEST(Export, UnsavedPicturesAreCountedAndNamedInTheCompletion) {
    obrinth_test::TempDir dir("export-unsaved");
    const fs::path folder = dir.path() / "case";
    fs::create_directories(folder);
    obrinth_test::AndroidMms mms;
    mms.date = android_millis(2024, 3, 5, 14, 7, 9);
    mms.address = "5551234567";
    mms.msg_box = "1";
    mms.addrs = std::vector<obrinth_test::AndroidAddr>{{"5551234567", "137"}};
    mms.parts.emplace();
    for (int i = 0; i < 2; ++i) {
        obrinth_test::AndroidPart picture;
        picture.ct = "image/jpeg";
        picture.data = obrinth_test::base64_encode(obrinth_test::make_jpeg(40 + i, 30));
        mms.parts->push_back(picture);
    }
    const fs::path xml = folder / "export-unsaved.xml";
    std::ofstream(xml, std::ios::binary) << obrinth_test::android_backup_xml({}, {mms});
    dur_id_ave::ContactManager store(folder / "contacts.json");
    store.set_owner_phone("5559990000");
    store.set_name("5551234567", "Alice");
    store.set_owner_setup_complete(true);
    // Something in the way of the first picture's file: as good as a full disk for that save.
    fs::create_directories(folder / "output_pdfs" / "images" / "image_20240305_140709_001.jpg" / "x");

    FakeWorld world;
    Window w(world);
    auto& gui = w.gui();
    gui.xml_path.set(QString::fromStdString(xml.string()));
    ASSERT_TRUE(scanned(gui));
    ASSERT_EQ(gui.conv_tree->topLevelItemCount(), 1);
    bool incomplete = false;
    const QString text = gui_test::export_and_close(gui, world, 60s, [&](QDialog* dialog) {
        incomplete = dialog->windowTitle() == "Export Incomplete";
    });
    EXPECT_TRUE(incomplete);
    EXPECT_FALSE(text.contains("Successfully")) << text.toStdString();
    EXPECT_TRUE(text.startsWith("Created 1 PDF file(s) in:\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("\n\n1 attachment(s) could not be saved; the PDFs show them without a file:\n"
                              "- image image_20240305_140709_001.jpg of the message of Mar 05, 2024 02:07:09 PM: "))
        << text.toStdString();
    EXPECT_TRUE(fs::is_regular_file(folder / "output_pdfs" / "images" / "image_20240305_140709_002.jpg"));
}

}  // namespace
