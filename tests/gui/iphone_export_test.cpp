// The export button on an iPhone source, end to end: a plain backup, an encrypted one and a package
// made by the library's extractor, each loaded in the window and exported to PDFs, report and
// archive, with the evidence left untouched and no decrypted copy left behind.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <QComboBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>

#include "sms_gui/main_window.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/gui/iphone_test_support.hpp"
#include "tests/support/test_util.hpp"

namespace {

using namespace std::chrono_literals;
using namespace iphone_test;
namespace fx = obrinth_test::iphone;
using Window = gui_test::TestWindow;

// Every file under a folder (or the one file) with its bytes and modification time.
std::map<std::string, std::pair<std::string, std::int64_t>> snapshot(const fs::path& root) {
    // Comparing two of these maps shows added, removed, renamed and rewritten files, and also a
    // file rewritten with the same bytes, through its modification time. Directories themselves
    // are not recorded.
    std::map<std::string, std::pair<std::string, std::int64_t>> out;
    auto add = [&](const fs::path& p) {
        // Zeroed first, so a failed stat yields time 0 rather than garbage.
        struct stat st {};
        ::stat(p.c_str(), &st);
        std::ifstream in(p, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        // Seconds and nanoseconds are joined into one integer: 1717243200 s and 5 ns become
        // 1717243200000000005, which fits in 64 bits.
        out[p.string()] = {bytes.str(),
                           static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    };
    if (fs::is_regular_file(root)) {
        add(root);
        return out;
    }
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) add(e.path());
    }
    return out;
}

TEST(IphoneExport, PlainEncryptedAndPackageSourcesEndInPdfsReportAndArchive) {
    enum class Kind { plain, encrypted, package };
    // Each pass builds its own folder, world and window, so a loaded source or a queued answer
    // does not carry over to the next kind.
    for (Kind kind : {Kind::plain, Kind::encrypted, Kind::package}) {
        SCOPED_TRACE(static_cast<int>(kind));
        obrinth_test::TempDir dir("iphone-export");
        fx::Backup spec = small_backup("EXPORT01", "Evidence Phone");
        if (kind == Kind::encrypted) spec.password = kPassword;
        const fs::path backup = write_small_backup(dir.path() / "case", spec);
        fs::path package_file;
        // The package goes into a folder of its own, which is why the expected output folder
        // further down differs for this kind.
        if (kind == Kind::package) package_file = make_package(backup, dir.path() / "client", {});
        // Taken once the fixture is fully written and before any window exists, so every later
        // difference comes from loading or exporting.
        const auto evidence = snapshot(kind == Kind::package ? package_file : backup);
        // Declared before the window, so it is still in force while the window is being destroyed.
        const TempFolderScope temp(dir.path() / "tmp");

        PromptWorld world;
        Window w(world);
        auto& gui = w.gui();
        if (kind == Kind::package) {
            gui._load_package(QString::fromStdString(package_file.string()));
        } else {
            gui.source_type.set("iphone");
            // The password and the folder are queued before the click, because the world must have
            // its answers ready when the load asks for them.
            if (kind == Kind::encrypted) world.text_answers = {QString::fromUtf8(kPassword)};
            world.next_folder = QString::fromStdString(backup.string());
            gui.browse_backup_btn->click();
        }
        // The status text is the sign that the load has finished; the button is waited for
        // separately because it may come on a little later.
        ASSERT_TRUE(gui_test::wait_until([&] { return gui.status_var.get() == "Loaded 3 conversations"; }, 60s))
            << gui.status_var.get().toStdString();
        ASSERT_TRUE(gui_test::wait_until([&] { return gui.export_btn->isEnabled(); }, 10s));
        // Listed after the load, as the loaded source may keep temporary files while it is open.
        // The comparison at the end therefore judges what the export itself leaves behind.
        const std::set<std::string> temp_after_load = entries_of(dir.path() / "tmp");
        gui.select_all_btn->click();
        ASSERT_EQ(gui.ticked_keys().size(), 3u);
        gui.zip_output.set(true);

        const QString text = gui_test::export_and_close(gui, world, 180s);
        ASSERT_FALSE(text.isEmpty()) << gui.status_var.get().toStdString();
        // export_and_close queues two Yes answers, but this output folder is new, so the question
        // about an earlier export must not come up.
        ASSERT_EQ(world.questions.size(), 1u);
        EXPECT_EQ(world.questions[0].title, "Unknown Contacts");
        // The streamed text is evaluated only when the expectation fails, and then messages[0]
        // exists.
        EXPECT_TRUE(world.messages.empty()) << world.messages[0].text.toStdString();
        EXPECT_EQ(gui.progress->value(), 0);
        // The test does not set the output folder, so this checks the one the window chose from
        // the source's location.
        const fs::path out = fs::path(gui.output_dir.get().toStdString());
        EXPECT_EQ(out, (kind == Kind::package ? dir.path() / "client" : dir.path() / "case") / "output_pdfs");
        EXPECT_TRUE(text.startsWith(QString::fromStdString("Successfully created 3 PDF file(s) in:\n" + out.string())))
            << text.toStdString();
        EXPECT_TRUE(text.contains("Verification report: verification_report.pdf"));

        // One archive holding the PDFs and the report.
        fs::path zip;
        for (const auto& name : entries_of(out)) {
            if (name.size() > 4 && name.substr(name.size() - 4) == ".zip") zip = out / name;
        }
        ASSERT_FALSE(zip.empty());
        const fs::path unpacked = dir.path() / "unpacked";
        ASSERT_EQ(obrinth_test::run_command({"unzip", "-q", zip.string(), "-d", unpacked.string()}).exit_code, 0);
        std::string all_text;
        int pdfs = 0;
        for (const auto& name : entries_of(unpacked)) {
            // The report is left out of the count, so pdfs equals the number of ticked
            // conversations.
            if (name == "verification_report.pdf" || name.size() < 4 || name.substr(name.size() - 4) != ".pdf") continue;
            ++pdfs;
            // The "-" makes pdftotext write to standard output, where run_command collects it. The
            // texts are joined because the checks below do not care which PDF holds a line.
            all_text += obrinth_test::run_command({"pdftotext", (unpacked / name).string(), "-"}).out;
        }
        EXPECT_EQ(pdfs, 3);
        EXPECT_TRUE(fs::exists(unpacked / "verification_report.pdf"));
        for (const char* line : {"Alpha line 0", "Alpha line 1", "Alpha line 2", "Group line 0", "Group line 1",
                                 "Bravo line 0"}) {
            EXPECT_NE(all_text.find(line), std::string::npos) << line;
        }
        // The footer names the device as the backup records it.
        EXPECT_NE(all_text.find("Evidence Phone"), std::string::npos);

        // Evidence untouched; nothing decrypted left behind by the run.
        EXPECT_EQ(snapshot(kind == Kind::package ? package_file : backup), evidence);
        EXPECT_EQ(entries_of(dir.path() / "tmp"), temp_after_load);
    }
}

// Before a load the source's refusal comes first (see Export.RefusedBeforeASourceIsLoaded).
TEST(IphoneExport, ALoadedBackupWithNothingTickedIsRefused) {
    obrinth_test::TempDir dir("iphone-export-refusals");
    const fs::path backup = write_small_backup(dir.path() / "case", small_backup("REFUSE01"));
    PromptWorld world;
    Window w(world);
    auto& gui = w.gui();
    gui.source_type.set("iphone");
    // The load leaves every conversation unticked, so the refusal below is about the selection and
    // not about a missing source.
    ASSERT_TRUE(load_by_browse(gui, world, backup, 0));
    EXPECT_TRUE(gui_test::export_refused(gui, world, "Please select at least one conversation to export."));
}

// Two custodians' backups in the default backup folder, sharing its contacts file: Sam's prompt is
// answered, Jordan's asked for in turn and escaped. Each backup's exhibits carry its own owner,
// device name and serial, none of the other's, and Jordan, escaped or not, is no unknown contact
// of his own export.
TEST(IphoneExport, EachBackupOfOneFolderIsExportedWithItsOwnOwnerAndDevice) {
    const fs::path location = fs::path(std::getenv("HOME")) / "Apple" / "MobileSync" / "Backup";
    // Two parent steps lead from HOME/Apple/MobileSync/Backup to HOME/Apple, so the exports
    // written beside Backup are removed too. As a destructor it also runs when an ASSERT leaves
    // the test early, and being declared before the window it runs after the window is gone.
    struct Cleanup {
        fs::path apple;
        ~Cleanup() {
            std::error_code ec;
            // The error_code overload reports a failure without throwing, which matters inside a
            // destructor.
            fs::remove_all(apple, ec);
        }
    } cleanup{location.parent_path().parent_path()};
    auto custodian = [](const std::string& udid, const std::string& device, const std::string& serial,
                        const std::string& phone, std::int64_t date) {
        fx::Backup b;
        b.udid = udid;
        b.device_name = device;
        b.serial_number = serial;
        b.phone_number = phone;
        b.date = date;
        fx::Chat alice;
        alice.chat_identifier = kAlice;
        alice.participants = {kAlice};
        for (int i = 0; i < 2; ++i) {
            fx::Message m;
            m.guid = udid + std::to_string(i);
            // The text starts with the backup's identifier, so a line found in a PDF tells which
            // backup it came from.
            m.text = udid + " line " + std::to_string(i);
            m.is_from_me = i == 1;
            if (i == 0) m.handle = kAlice;
            m.date = fx::apple_ns(2024, 3, 1 + i, 10);
            alice.messages.push_back(m);
        }
        fx::MessagesDb db;
        db.chats.push_back(alice);
        b.messages = db;
        fx::Contact card;
        card.first = "Alice";
        card.last = "Example";
        card.phones = {"(555) 000-0001"};
        b.contacts = std::vector<fx::Contact>{card};
        return b;
    };
    fx::Backup sam = custodian("SAM00001", "Sam's iPhone", "F2LXK0ABCD12", "+1 555 123 4567", 1717243200);
    // This date is 86400 seconds, one day, before Sam's, which puts Sam's backup at index 0 of the
    // list and Jordan's at index 1.
    fx::Backup jordan = custodian("JRDN0001", "Jordan's iPhone", "JRDN00000001", "+1 555 777 8888", 1717156800);
    // A note to self: Jordan's own number as a sender, which the load names with a placeholder.
    fx::Chat self;
    self.chat_identifier = "+15557778888";
    self.participants = {"+15557778888"};
    fx::Message note;
    note.guid = "JRDNSELF";
    note.text = "Note to self";
    note.handle = "+15557778888";
    note.date = fx::apple_ns(2024, 4, 1, 9);
    self.messages.push_back(note);
    // Added before write_backup is called, since the fixture on disk is made from the structure as
    // it stands then.
    jordan.messages->chats.push_back(self);
    fx::write_backup(location, sam);
    fx::write_backup(location, jordan);

    PromptWorld world;
    Window w(world);
    auto& gui = w.gui();
    // The footer carries the owner and device details that the text searches below look for.
    gui.show_footer.set(true);
    gui.zip_output.set(false);
    // Exports the loaded backup into a folder of its own beside Backup and returns the text of its
    // conversation PDFs. Separate folders keep the question about earlier output from arising.
    auto export_text = [&](const std::string& name) {
        gui.output_dir.set(QString::fromStdString((location.parent_path() / name).string()));
        gui.select_all_btn->click();
        // Cleared for each export, so a check of world.questions after the call concerns that
        // export alone.
        world.questions.clear();
        const QString done = gui_test::export_and_close(gui, world, 120s);
        // An ASSERT would need a void return, so a failed export is recorded here and the text
        // searches that follow still run.
        EXPECT_FALSE(done.isEmpty()) << gui.status_var.get().toStdString();
        std::string text;
        for (const auto& file : entries_of(location.parent_path() / name)) {
            if (file.ends_with(".pdf") && file != "verification_report.pdf")
                text += obrinth_test::run_command({"pdftotext", (location.parent_path() / name / file).string(), "-"}).out;
        }
        return text;
    };

    // Sam's, the newest, loads first and asks for its owner.
    gui_test::PromptScript sam_prompt("Sam", "+1 555 123 4567");
    // Armed before the load starts: 400 looks, 50 ms apart, cover about 20 seconds.
    sam_prompt.arm(400);
    gui.source_type.set("iphone");
    gui.scan_backups_btn->click();
    ASSERT_TRUE(gui_test::wait_until([&] { return sam_prompt.shown == 1; }, 30s));
    EXPECT_EQ(sam_prompt.shown_name, "Sam");
    ASSERT_TRUE(loaded(gui, world, 0));
    // The owner's number is held without country code or punctuation: "+1 555 123 4567" becomes
    // "5551234567".
    EXPECT_EQ(gui.owner_phone.get(), "5551234567");

    // Jordan's asks too, with his own number and name; the prompt is escaped.
    gui_test::PromptScript jordan_prompt({}, {}, false, false, true);
    jordan_prompt.arm(400);
    // Clears the text left by the previous load, so it cannot be taken for the result of the next
    // one.
    gui.status_var.set(QString());
    gui.backup_combo->setCurrentIndex(1);
    // setCurrentIndex does not emit activated, which Qt reserves for a choice made by the user, so
    // the signal is sent by hand.
    emit gui.backup_combo->activated(1);
    ASSERT_TRUE(loaded(gui, world, 0));
    // Awaited after the load, because the prompt may show only once the conversations are in.
    ASSERT_TRUE(gui_test::wait_until([&] { return jordan_prompt.shown == 1; }, 10s)) << "no owner prompt";
    EXPECT_EQ(jordan_prompt.shown_name, "Jordan");
    EXPECT_EQ(jordan_prompt.shown_phone, "+1 555 777 8888");
    EXPECT_EQ(gui.device_name.get(), "Jordan's iPhone");
    EXPECT_EQ(gui.device_serial.get(), "JRDN00000001");
    const std::string jordans = export_text("jordan_pdfs");
    // The note to self has Jordan's number as its sender; if that counted as an unknown contact,
    // the question would be recorded here.
    EXPECT_TRUE(world.questions.empty()) << world.questions[0].text.toStdString();
    EXPECT_NE(jordans.find("JRDN0001 line 1"), std::string::npos);
    EXPECT_NE(jordans.find("555-777-8888"), std::string::npos) << jordans;
    EXPECT_NE(jordans.find("JRDN00000001"), std::string::npos) << jordans;
    EXPECT_NE(jordans.find("Jordan"), std::string::npos) << jordans;
    // These are case-sensitive substring searches, so any fixed wording in the PDFs that contains
    // "Sam", even "Same", would fail here.
    for (const char* other : {"Sam", "555-123-4567", "F2LXK0ABCD12"})
        EXPECT_EQ(jordans.find(other), std::string::npos) << other << "\n" << jordans;

    // Back to Sam's: no prompt, Sam's own details again.
    gui_test::PromptScript no_prompt;
    // Twenty looks end after about 1000 ms, and the 1200 ms spin below outlasts them, so a prompt
    // that comes shortly after the load is still noticed.
    no_prompt.arm(20);
    gui.status_var.set(QString());
    gui.backup_combo->setCurrentIndex(0);
    emit gui.backup_combo->activated(0);
    ASSERT_TRUE(loaded(gui, world, 0));
    gui_test::spin(1200ms);
    EXPECT_EQ(no_prompt.shown, 0);
    EXPECT_EQ(gui.device_name.get(), "Sam's iPhone");
    const std::string sams = export_text("sam_pdfs");
    EXPECT_NE(sams.find("SAM00001 line 1"), std::string::npos);
    // The stored digits 5551234567 are printed in groups, after the name confirmed in Sam's prompt
    // earlier.
    EXPECT_NE(sams.find("Sam (555-123-4567)"), std::string::npos) << sams;
    EXPECT_NE(sams.find("Sam's iPhone"), std::string::npos) << sams;
    EXPECT_NE(sams.find("F2LXK0ABCD12"), std::string::npos) << sams;
    for (const char* other : {"Jordan", "555-777-8888", "JRDN00000001"})
        EXPECT_EQ(sams.find(other), std::string::npos) << other << "\n" << sams;
    // The world has lived through all three loads and both exports, so this covers message boxes
    // from any of them.
    EXPECT_TRUE(world.messages.empty()) << world.messages[0].text.toStdString();
}

}  // namespace
