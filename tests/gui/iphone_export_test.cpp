// The export button on an iPhone source, end to end: a plain backup, an encrypted one and a package
// made by the library's extractor, each loaded in the window and exported to PDFs, report and
// archive, with the evidence left untouched and no decrypted copy left behind.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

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
    std::map<std::string, std::pair<std::string, std::int64_t>> out;
    auto add = [&](const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        std::ifstream in(p, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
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
    for (Kind kind : {Kind::plain, Kind::encrypted, Kind::package}) {
        SCOPED_TRACE(static_cast<int>(kind));
        obrinth_test::TempDir dir("iphone-export");
        fx::Backup spec = small_backup("EXPORT01", "Evidence Phone");
        if (kind == Kind::encrypted) spec.password = kPassword;
        const fs::path backup = write_small_backup(dir.path() / "case", spec);
        fs::path package_file;
        if (kind == Kind::package) package_file = make_package(backup, dir.path() / "client", {});
        const auto evidence = snapshot(kind == Kind::package ? package_file : backup);
        const TempFolderScope temp(dir.path() / "tmp");

        PromptWorld world;
        Window w(world);
        auto& gui = w.gui();
        if (kind == Kind::package) {
            gui._load_package(QString::fromStdString(package_file.string()));
        } else {
            gui.source_type.set("iphone");
            if (kind == Kind::encrypted) world.text_answers = {QString::fromUtf8(kPassword)};
            world.next_folder = QString::fromStdString(backup.string());
            gui.browse_backup_btn->click();
        }
        ASSERT_TRUE(gui_test::wait_until([&] { return gui.status_var.get() == "Loaded 3 conversations"; }, 60s))
            << gui.status_var.get().toStdString();
        ASSERT_TRUE(gui_test::wait_until([&] { return gui.export_btn->isEnabled(); }, 10s));
        const std::set<std::string> temp_after_load = entries_of(dir.path() / "tmp");
        gui.select_all_btn->click();
        ASSERT_EQ(gui.ticked_keys().size(), 3u);
        gui.zip_output.set(true);

        const QString text = gui_test::export_and_close(gui, world, 180s);
        ASSERT_FALSE(text.isEmpty()) << gui.status_var.get().toStdString();
        ASSERT_EQ(world.questions.size(), 1u);
        EXPECT_EQ(world.questions[0].title, "Unknown Contacts");
        EXPECT_TRUE(world.messages.empty()) << world.messages[0].text.toStdString();
        EXPECT_EQ(gui.progress->value(), 0);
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
            if (name == "verification_report.pdf" || name.size() < 4 || name.substr(name.size() - 4) != ".pdf") continue;
            ++pdfs;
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
    ASSERT_TRUE(load_by_browse(gui, world, backup, 0));
    EXPECT_TRUE(gui_test::export_refused(gui, world, "Please select at least one conversation to export."));
}

}  // namespace
