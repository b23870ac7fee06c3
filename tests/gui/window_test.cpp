// The main window: start-up with and without a package argument, its sections and their texts at
// start, the Help menu and the log folder, and the window's size on small screens.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QSplitter>
#include <QTest>
#include <QTreeWidget>
#include <QToolButton>
#include <QImage>

#include "dur_id_ave/core/app_logger.hpp"
#include "sms_gui/date_picker.hpp"
#include "sms_gui/main_window.hpp"
#include "sms_gui/startup.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/package_zip.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/gui/gui_test_support.hpp"
#include "tests/support/test_util.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using gui_test::FakeWorld;

using Window = gui_test::TestWindow;

// Searches all descendants of `root`, hidden ones included, for the first `W` whose text equals
// `text` exactly. It gives null when there is none, and several callers use the result without a
// check, so a changed caption has to be changed here too.
template <typename W>
W* find_by_text(QWidget* root, const QString& text) {
    for (W* w : root->findChildren<W*>()) {
        if (w->text() == text) return w;
    }
    return nullptr;
}

// Titles come in the order of findChildren, which follows the object tree and not the screen, so
// callers may only ask whether a title is present.
QStringList group_titles(QWidget* root) {
    QStringList titles;
    for (auto* box : root->findChildren<QGroupBox*>()) titles << box->title();
    return titles;
}

TEST(Startup, WithoutArgumentShowsEverySectionWithItsDefaults) {
    FakeWorld world;
    Window w(world);
    auto& gui = w.gui();
    QWidget* root = w.parts.root;

    EXPECT_EQ(root->windowTitle(), "Obrinth by Harwend");
    // The opening height equals the minimum height, so on a screen with enough room the window can
    // be made narrower than it opens but not lower.
    EXPECT_EQ(root->size(), QSize(1280, 1100));
    EXPECT_EQ(root->minimumSize(), QSize(1100, 1100));

    // Sections, top to bottom in the left panel, then the preview.
    const QStringList titles = group_titles(root);
    // Hidden group boxes count as well, so the sections of both sources are expected here although
    // `iphone_frame` is not visible yet.
    for (const char* title : {"Source Type", "File Selection", "iPhone Backup / Package Selection", "Device Information",
                              "Contact Management", "Conversations to Export", "Export Options", "Preview"}) {
        EXPECT_TRUE(titles.contains(title)) << title;
    }
    // Maps the widget's own corner into window coordinates, so that widgets with different parents
    // can be compared. y grows downwards, so a smaller value lies higher up.
    auto top_of = [&](QWidget* widget) { return widget->mapTo(root, QPoint(0, 0)).y(); };
    EXPECT_LT(top_of(gui.android_frame), top_of(gui.owner_frame));
    EXPECT_LT(top_of(gui.owner_frame), top_of(gui.contact_frame));
    EXPECT_LT(top_of(gui.contact_frame), top_of(gui.conversation_frame));
    EXPECT_LT(top_of(gui.conversation_frame), top_of(gui.time_frame));
    EXPECT_LT(top_of(gui.time_frame), top_of(gui.export_btn));
    EXPECT_TRUE(gui.android_frame->isVisible());
    EXPECT_FALSE(gui.iphone_frame->isVisible());
    EXPECT_TRUE(gui.preview_frame->isVisible());

    // Values when the window opens.
    EXPECT_EQ(gui.source_type.get(), "android");
    EXPECT_EQ(gui.xml_path.get(), "");
    EXPECT_EQ(gui.output_dir.get(), "output_pdfs");
    // Each session keeps its own output folder. `output_dir` above shows the Android one because
    // that source is selected at start, while the iPhone session begins with none.
    EXPECT_EQ(gui.android_session.output_dir, "output_pdfs");
    EXPECT_EQ(gui.iphone_session.output_dir, "");
    EXPECT_TRUE(gui.export_all_dates.get());
    EXPECT_TRUE(gui.use_bates_numbering.get());
    EXPECT_EQ(gui.bates_prefix.get(), "DOC");
    EXPECT_EQ(gui.bates_start.get(), "1");
    for (auto* on : {&gui.use_emoji_images, &gui.extract_images, &gui.extract_videos, &gui.extract_audio,
                     &gui.generate_hash_report, &gui.show_footer}) {
        EXPECT_TRUE(on->get());
    }
    for (auto* off : {&gui.zip_output, &gui.filter_contacts_to_selected, &gui.header_on_all_pages}) {
        EXPECT_FALSE(off->get());
    }
    // The contacts store is opened with a backup, so before one is chosen there is no manager, and
    // code that runs this early must expect null.
    EXPECT_EQ(gui.contact_manager, nullptr);
    EXPECT_FALSE(gui.android_session.settings_key.has_value());
    EXPECT_FALSE(gui.iphone_session.settings_key.has_value());
    EXPECT_TRUE(gui.android_session.conversations.empty());
    EXPECT_TRUE(gui.available_backups.empty());
    EXPECT_TRUE(gui.iphone_session.conversations.empty());
    EXPECT_TRUE(gui.selected_conversations.empty());
    // The count is exact: tying one more widget or handler to either value changes the number
    // expected here.
    EXPECT_EQ(gui.source_type.trace_count(), 3u);  // the handler and the two radio buttons
    EXPECT_EQ(gui.xml_path.trace_count(), 2u);     // the handler and the entry

    // Texts and states the sections show at start.
    EXPECT_EQ(gui.status_var.get(), "Ready");
    EXPECT_NE(find_by_text<QLabel>(root, "Ready"), nullptr);
    EXPECT_EQ(gui.conv_summary_var.get(), "No conversations selected");
    EXPECT_EQ(gui.backup_info_var.get(),
              "Click 'Scan' to find local backups or 'Open Package' to load a client file");
    EXPECT_EQ(gui.export_btn->text(), "Export to PDFs");
    EXPECT_EQ(gui.progress->value(), 0);
    // A maximum of 100 shows that no load is pending. While a store loads the maximum is 0, which
    // Qt draws as a busy bar.
    EXPECT_EQ(gui.progress->maximum(), 100);
    EXPECT_TRUE(gui.preview_text->toPlainText().isEmpty());
    EXPECT_TRUE(gui.preview_text->isReadOnly());
    EXPECT_FALSE(gui.date_frame->isVisible());
    // Both fields start on one fixed day whenever the test runs, so the date cannot come from the
    // system clock.
    EXPECT_EQ(gui.start_date->text(), "2024-03-15");
    EXPECT_EQ(gui.end_date->text(), "2024-03-15");
    EXPECT_TRUE(gui.bates_prefix_entry->isEnabled());
    EXPECT_EQ(gui.bates_prefix_entry->text(), "DOC");
    EXPECT_EQ(gui.bates_start_entry->text(), "1");
    EXPECT_FALSE(gui.filter_contacts_btn->isEnabled());
    EXPECT_EQ(gui.contact_tree->topLevelItemCount(), 0);
    EXPECT_EQ(gui.conv_tree->topLevelItemCount(), 0);
    EXPECT_EQ(gui.conv_tree->headerItem()->text(0), "Export");
    EXPECT_EQ(gui.conv_tree->headerItem()->text(4), "Date Range");
    EXPECT_EQ(gui.contact_tree->headerItem()->text(0), "Phone Number");
    EXPECT_EQ(gui.contact_tree->headerItem()->text(1), "Name");
    EXPECT_EQ(gui.package_label_prefix->text(), "Open a ");
    // The captions stop at the opening parenthesis because the rest of each phrase sits in
    // separate labels beside the button, so the lookup needs exactly this text.
    EXPECT_EQ(find_by_text<QRadioButton>(root, "Android (")->isChecked(), true);
    EXPECT_EQ(find_by_text<QRadioButton>(root, "iPhone (")->isChecked(), false);
    for (const char* text : {"Export all dates", "Android-style emojis", "Extract images", "Extract videos",
                             "Extract voice messages", "Generate hash report", "Zip output files", "Bates numbering:",
                             "Show device info in PDF footer", "Show header on all pages",
                             "Filter to Selected Conversation Participants"}) {
        EXPECT_NE(find_by_text<QCheckBox>(root, text), nullptr) << text;
    }
    EXPECT_NE(find_by_text<QLabel>(root, "(e.g., DOC-000001)"), nullptr);

    // Only the update check runs: nothing is shown, the source stays as it is.
    gui_test::spin(700ms);
    EXPECT_TRUE(world.messages.empty());
    EXPECT_EQ(gui.source_type.get(), "android");
}

// The window grows by 500 pixels in width alone. Shared three to two, that is 500 * 3/5 = 300 for
// the left pane and 500 * 2/5 = 200 for the right, with 2 pixels allowed for rounding and the
// handle.
TEST(Startup, PanesShareExtraWidthThreeToTwo) {
    FakeWorld world;
    Window w(world);
    auto& gui = w.gui();
    // Lets pending layout events run first. Sizes read before the splitter has settled would mix
    // the first layout into the difference.
    gui_test::spin(50ms);
    const QList<int> before = gui.paned->sizes();
    w.parts.root->resize(1280 + 500, 1100);
    gui_test::spin(50ms);
    const QList<int> after = gui.paned->sizes();
    EXPECT_NEAR(after[0] - before[0], 300, 2);
    EXPECT_NEAR(after[1] - before[1], 200, 2);
}

// Only the first argument is considered: a package followed by another word is taken, but a
// package that follows notes.txt is not. The extension matches in any case, and the path must be a
// file, so a folder with the right name does not count.
TEST(Startup, PackageArgumentIsTakenOnlyForAnExistingFileNamedLikeAPackage) {
    obrinth_test::TempDir dir;
    obrinth_test::package::write_zip(dir / "case.OBRINTH", obrinth_test::package::minimal_package_members());
    obrinth_test::write_file(dir / "notes.txt", "text");
    fs::create_directories(dir / "folder.obrinth");
    const QString package = QString::fromStdString((dir / "case.OBRINTH").string());
    struct Case {
        QStringList args;
        std::optional<QString> taken;
    };
    // An empty `taken` means that the window starts as if it had been given no argument.
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{package}, package},
        {{package, "other"}, package},
        {{QString::fromStdString((dir / "folder.obrinth").string())}, std::nullopt},
        {{QString::fromStdString((dir / "missing.obrinth").string())}, std::nullopt},
        {{QString::fromStdString((dir / "notes.txt").string()), package}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(sms_gui::package_argument(c.args), c.taken) << c.args.join(" ").toStdString();
}

TEST(Startup, PackageInCapitalsIsOpenedAfterHalfASecond) {
    obrinth_test::TempDir dir;
    obrinth_test::package::write_zip(dir / "case.OBRINTH", obrinth_test::package::minimal_package_members());
    FakeWorld world;
    // The half second counts from the window's start, not from its settings file being read.
    Window w(world, {QString::fromStdString((dir / "case.OBRINTH").string())}, false);
    auto& gui = w.gui();
    // 300 ms lies well inside the half second, so the source must still be unchanged. The wait
    // that follows allows up to 2 s, so a slow machine does not fail the test.
    gui_test::spin(300ms);
    EXPECT_EQ(gui.source_type.get(), "android");  // not before the timer
    ASSERT_TRUE(gui_test::wait_until([&] { return gui.source_type.get() == "iphone"; }, 2s));
    EXPECT_TRUE(gui.iphone_frame->isVisible());
    EXPECT_FALSE(gui.android_frame->isVisible());
    // The package opens; it holds no messages database, which its load reports.
    ASSERT_TRUE(gui_test::wait_until([&] { return !world.messages.empty(); }, 5s));
    EXPECT_EQ(world.messages[0].title, "Error");
    // rfind with position 0 succeeds only when the text starts with the given words. What follows
    // them is left open, since it depends on the temporary folder of this run.
    EXPECT_EQ(world.messages[0].text.toStdString().rfind("Failed to load conversations: Messages database not found: ", 0), 0u)
        << world.messages[0].text.toStdString();
    // A load that fails must not leave its package behind in the session.
    EXPECT_FALSE(gui.iphone_session.package);
}

TEST(Startup, FileWithThePackageExtensionThatIsNoPackageIsRejected) {
    obrinth_test::TempDir dir;
    obrinth_test::write_file(dir / "fake.obrinth", "not a zip");
    FakeWorld world;
    Window w(world, {QString::fromStdString((dir / "fake.obrinth").string())});
    // The box appears only after the start-up delay, so the test waits for it before it reads
    // `messages[0]`, which does not exist until then.
    ASSERT_TRUE(gui_test::wait_until([&] { return !world.messages.empty(); }, 2s));
    EXPECT_EQ(world.messages[0].kind, sms_gui::MessageKind::error);
    EXPECT_EQ(world.messages[0].title, "Invalid Package");
    EXPECT_EQ(world.messages[0].text, "The selected file is not a valid .obrinth package.");
    // The source has already switched to iPhone when the file is checked, and the rejection does
    // not switch it back.
    EXPECT_EQ(w.gui().source_type.get(), "iphone");
}

// A package whose messages database is not the one it was made with is no package to open.
TEST(Startup, PackageChangedSinceItWasMadeIsRejectedAsInvalid) {
    obrinth_test::TempDir dir;
    // The digest recorded is that of other bytes than the member holds.
    auto members = obrinth_test::package::minimal_package_members(
        R"({"version": "1.0", "checksums": {"sms_db_sha256": ")" + std::string(64, '0') + R"("}})");
    // Gives the package a database member, so that there are bytes to hold against the recorded
    // digest.
    members.push_back({"3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28", "replaced database"});
    obrinth_test::package::write_zip(dir / "changed.obrinth", members);
    FakeWorld world;
    Window w(world, {QString::fromStdString((dir / "changed.obrinth").string())});
    ASSERT_TRUE(gui_test::wait_until([&] { return !world.messages.empty(); }, 5s));
    EXPECT_EQ(world.messages[0].kind, sms_gui::MessageKind::error);
    EXPECT_EQ(world.messages[0].title, "Invalid Package");
    // The title is the same as for a file that is no zip at all, so it is this phrase that shows
    // which check rejected the package.
    EXPECT_NE(world.messages[0].text.toStdString().find("changed since it was made"), std::string::npos)
        << world.messages[0].text.toStdString();
    EXPECT_FALSE(w.gui().iphone_session.package);
}

// The window program as the user's session ends it: it removes what a killed earlier run left in
// the temporary folder when it starts, and SIGTERM ends it as it ends the converter.
TEST(Startup, WindowProgramClearsLeftoversAndEndsOnSigterm) {
    obrinth_test::TempDir dir;
    const fs::path tmp = dir / "tmp", home = dir / "home";
    fs::create_directories(tmp);
    fs::create_directories(home);
    // A process that has ended: its id names nobody now.
    const pid_t gone = ::fork();
    // _exit ends the forked copy at once, without running the exit handlers or flushing the
    // buffers it inherited from the test process.
    if (gone == 0) ::_exit(0);
    // A failed fork gives -1, which must not reach waitpid as an id. The wait then reaps the
    // child: until that is done it stays a zombie and its id is still in use.
    ASSERT_GT(gone, 0);
    ::waitpid(gone, nullptr, 0);
    // The folder's name carries the id of the process that made it. If the child was 4321, this is
    // "obrinth-4321.1-backup-AbC123".
    const fs::path leftover = tmp / ("obrinth-" + std::to_string(gone) + ".1-backup-AbC123");
    fs::create_directories(leftover);
    obrinth_test::write_file(leftover / "sms.db", "SQLite format 3");

    // This is the program's whole environment, since execve passes on nothing else. TMPDIR and
    // HOME keep it inside the test's folder, away from the real temporary files and settings, and
    // the offscreen platform lets it run without a display.
    std::vector<std::string> env = {"TMPDIR=" + tmp.string(), "HOME=" + home.string(),
                                    "LOCALAPPDATA=" + home.string(), "QT_QPA_PLATFORM=offscreen", "TZ=UTC",
                                    "PATH=/usr/bin:/bin"};
    std::vector<std::string> args = {OBRINTH_WINDOW_EXE};
    // The pointers refer to the characters held by `args` and `env`, so neither vector may change
    // from here on. Both arrays end in null, as execve requires, and are built before the fork so
    // that the child allocates nothing: in a process with several threads, only async-signal-safe
    // calls are allowed between fork and exec.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The close-on-exec flag applies to this descriptor alone. The copies dup2 makes as 1 and 2 do
    // not inherit it, so the program keeps its output on /dev/null without an extra open file.
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t child = ::fork();
    // If execve succeeds it does not return. The 127 after it is therefore reached only when the
    // program could not be started, and it cannot be mistaken for the status expected below.
    if (child == 0) {
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(null_fd);
    ASSERT_GT(child, 0);
    // The result is stored and checked only after the child has been stopped and reaped. An
    // assertion that returned here would leave the program running.
    const bool cleared = gui_test::wait_until([&] { return !fs::exists(leftover); }, 60s);
    // Past the start-up, where the stop handling goes in, before the leftovers are looked at.
    std::this_thread::sleep_for(500ms);
    ::kill(child, SIGTERM);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(cleared);
    // WIFEXITED is true only if the program handled the signal and exited by itself. With the
    // default action it would be reported as killed by SIGTERM, and the message then names that
    // signal.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    // By shell convention, ending on a signal gives 128 plus its number: SIGTERM is 15, so 128 +
    // 15 = 143.
    EXPECT_EQ(WEXITSTATUS(status), 143);
}

TEST(Startup, FolderNamedLikeAPackageIsIgnored) {
    obrinth_test::TempDir dir;
    fs::create_directories(dir / "folder.obrinth");
    FakeWorld world;
    Window w(world, {QString::fromStdString((dir / "folder.obrinth").string())});
    // Longer than the half-second delay, so an attempt to open the folder would have shown by now
    // as a changed source or a message.
    gui_test::spin(800ms);
    EXPECT_EQ(w.gui().source_type.get(), "android");
    EXPECT_TRUE(world.messages.empty());
}

TEST(Startup, ClosingBeforeHalfASecondOpensNothing) {
    obrinth_test::TempDir dir;
    obrinth_test::write_file(dir / "fake.obrinth", "not a zip");
    // Declared outside the block so that it outlives the window and can still record a message
    // that arrives after the window is gone.
    FakeWorld world;
    {
        // With `false` the constructor can return while the settings file is still loading, so the
        // close at about 100 ms falls before the package timer is due.
        Window w(world, {QString::fromStdString((dir / "fake.obrinth").string())}, false);
        gui_test::spin(100ms);
        w.parts.root->close();
    }
    // Runs past the moment the timer was due. Had it survived the window, the fake package would
    // have produced an "Invalid Package" box.
    gui_test::spin(800ms);
    EXPECT_TRUE(world.messages.empty());
}

TEST(Startup, IconIsTakenFromTheFirstReadableCandidate) {
    obrinth_test::TempDir dir;
    fs::create_directories(dir / "installer");
    // A candidate that exists but cannot be decoded comes first. The search has to go on to the
    // installer folder instead of stopping at the first file found.
    obrinth_test::write_file(dir / "obrinth.ico", "not an image");
    QImage image(32, 32, QImage::Format_ARGB32);
    image.fill(Qt::blue);
    ASSERT_TRUE(image.save(QString::fromStdString((dir / "installer" / "obrinth.ico").string()), "ICO"));
    // The folder is set for the whole process, not for one window, so it has to be in place before
    // a window is built and is cleared again at the end for the tests that follow.
    sms_gui::set_program_dir_for_icon(QString::fromStdString(dir.path().string()));
    FakeWorld world;
    {
        Window w(world);
        EXPECT_FALSE(w.parts.root->windowIcon().isNull());
    }
    // Leaves only the undecodable file. A new window is built because the icon is looked up at
    // construction, and it must then have no icon at all.
    fs::remove(dir / "installer" / "obrinth.ico");
    {
        Window w(world);
        EXPECT_TRUE(w.parts.root->windowIcon().isNull());
    }
    sms_gui::set_program_dir_for_icon({});
}

TEST(Startup, TheBundledIconIsReadWithEverySize) {
    obrinth_test::TempDir dir;
    fs::copy_file(fs::path(OBRINTH_TEST_RESOURCES_DIR) / "obrinth.ico", dir / "obrinth.ico");
    sms_gui::set_program_dir_for_icon(QString::fromStdString(dir.path().string()));
    FakeWorld world;
    {
        Window w(world);
        const QIcon icon = w.parts.root->windowIcon();
        ASSERT_FALSE(icon.isNull());
        // An icon file holds several pictures, and availableSizes lists those that were taken in.
        // If only one picture were read, the other sides would be absent.
        const QList<QSize> sizes = icon.availableSizes();
        for (const int side : {16, 32, 48, 256}) EXPECT_TRUE(sizes.contains(QSize(side, side))) << side;
        // Drawn, not empty: the 32-pixel picture holds the white bubble on blue.
        const QImage small = icon.pixmap(QSize(32, 32)).toImage();
        EXPECT_EQ(small.pixelColor(16, 8).rgb(), QColor(Qt::white).rgb());
        EXPECT_EQ(small.pixelColor(3, 16).rgb(), QColor(0x00, 0x78, 0xD4).rgb());
    }
    sms_gui::set_program_dir_for_icon({});
}

TEST(HelpMenu, FourEntriesThreeSeparatorsAndTheirActions) {
    FakeWorld world;
    Window w(world);
    auto& gui = w.gui();
    EXPECT_EQ(gui.help_btn->text(), "Help");
    EXPECT_FALSE(gui.help_menu->isTearOffEnabled());
    QStringList entries;
    for (QAction* action : gui.help_menu->actions()) entries << (action->isSeparator() ? "-" : action->text());
    EXPECT_EQ(entries, (QStringList{"Online Documentation", "-", "Open Log Folder", "-", "Privacy Policy", "-",
                                    "About Obrinth"}));
    // The bar lies above every section, the button at its right end.
    EXPECT_LT(gui.menubar_frame->geometry().bottom(), gui.main_frame->geometry().top() + 1);
    EXPECT_GT(gui.help_btn->geometry().left(), gui.menubar_frame->width() / 2);

    // Separators count as actions, so the entries have the even indexes: 0 for the documentation,
    // 2 for the log folder, 4 for the privacy policy and 6 for the about box.
    gui.help_menu->actions()[0]->trigger();
    gui.help_menu->actions()[4]->trigger();
    EXPECT_EQ(world.urls, (std::vector<std::string>{"https://127.0.0.1:1/docs/", "https://127.0.0.1:1/docs/privacy"}));
}

// Where no browser takes a page, its address is shown in a box to copy, whichever link was used.
TEST(HelpMenu, WithoutABrowserEveryLinkShowsItsAddress) {
    FakeWorld world;
    world.open_url_fails = true;
    Window w(world);
    auto& gui = w.gui();
    gui.help_menu->actions()[0]->trigger();
    gui.help_menu->actions()[4]->trigger();
    // A label has no click(), so the mouse press and release are sent to it. This covers a link in
    // the window itself besides the two menu entries.
    QTest::mouseClick(find_by_text<QLabel>(w.parts.root, "Finder"), Qt::LeftButton);
    ASSERT_EQ(world.messages.size(), 3u);
    ASSERT_EQ(world.urls.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(world.messages[i].title, "Open Link");
        // The address must stand last and on a line of its own. `urls` records the attempts that
        // fail too, which gives the text to compare with.
        EXPECT_TRUE(world.messages[i].text.endsWith(QString::fromStdString("\n" + world.urls[i])))
            << world.messages[i].text.toStdString();
    }
}

TEST(HelpMenu, LogFolderIsShownInTheFileManagerOrItsPathInABox) {
    FakeWorld world;
    Window w(world);
    auto& gui = w.gui();
    const fs::path log = fs::absolute(dur_id_ave::get_log_path());

    gui.help_menu->actions()[2]->trigger();
    ASSERT_EQ(world.file_manager_calls.size(), 1u);
    // Expects whatever the command builder gives for this system and the log's present state, so
    // the test runs on any platform. The builder's own results are checked in the
    // FileManagerCommand table.
    EXPECT_EQ(world.file_manager_calls[0],
              sms_gui::file_manager_command(dur_id_ave::build_operating_system(), log, fs::exists(log)));
    EXPECT_TRUE(world.messages.empty());

    // The folder is made again when it has gone.
    obrinth_test::LogCapture capture;
    // From here the file manager fails to start. That is logged as a warning, while the user gets
    // a plain information box with the full path, so the log can still be found.
    world.file_manager_fails = true;
    gui.help_menu->actions()[2]->trigger();
    EXPECT_EQ(capture.find("warning", "Failed to open log folder: "),
              (std::vector<std::string>{"Failed to open log folder: no file manager here"}));
    ASSERT_EQ(world.messages.size(), 1u);
    EXPECT_EQ(world.messages[0].kind, sms_gui::MessageKind::information);
    EXPECT_EQ(world.messages[0].title, "Log Location");
    EXPECT_EQ(world.messages[0].text.toStdString(), "Log file location:\n" + log.string());
}

// Windows and macOS can highlight the file itself, so they get its path if it exists and its
// folder if not. xdg-open has no way to select a file and gets the folder in both cases. `exists`
// is passed in, so nothing is looked up on disk.
TEST(FileManagerCommand, Table) {
    using OS = dur_id_ave::OperatingSystem;
    const fs::path log = "/data/Obrinth/obrinth.log";
    struct Case {
        OS os;
        bool exists;
        std::vector<std::string> argv;
    };
    const std::vector<Case> cases = {
        {OS::windows, true, {"explorer", "/select,", "/data/Obrinth/obrinth.log"}},
        {OS::windows, false, {"explorer", "/data/Obrinth"}},
        {OS::macos, true, {"open", "-R", "/data/Obrinth/obrinth.log"}},
        {OS::macos, false, {"open", "/data/Obrinth"}},
        {OS::linux_, true, {"xdg-open", "/data/Obrinth"}},
        {OS::linux_, false, {"xdg-open", "/data/Obrinth"}},
    };
    for (const auto& c : cases) EXPECT_EQ(sms_gui::file_manager_command(c.os, log, c.exists), c.argv);
}

TEST(Sections, OptionTogglesFollowTheirCheckButtons) {
    FakeWorld world;
    Window w(world);
    auto& gui = w.gui();
    QWidget* root = w.parts.root;
    auto* all_dates = find_by_text<QCheckBox>(root, "Export all dates");
    // click() acts like the user: it toggles the box and runs its action, which here shows the row
    // of date fields.
    all_dates->click();
    EXPECT_FALSE(gui.export_all_dates.get());
    EXPECT_TRUE(gui.date_frame->isVisible());
    // Without the date picker the fields are plain entries with a note beside them.
    ASSERT_FALSE(sms_gui::CALENDAR_AVAILABLE);
    EXPECT_TRUE(find_by_text<QLabel>(root, "(calendar widget not installed)")->isVisible());
    all_dates->click();
    EXPECT_FALSE(gui.date_frame->isVisible());
    EXPECT_EQ(gui.start_date->text(), "2024-03-15");

    find_by_text<QCheckBox>(root, "Bates numbering:")->click();
    EXPECT_FALSE(gui.bates_prefix_entry->isEnabled());
    EXPECT_FALSE(gui.bates_start_entry->isEnabled());
    // Switching numbering off disables the entries but keeps what was typed, so it is there again
    // when numbering is switched back on.
    EXPECT_EQ(gui.bates_prefix_entry->text(), "DOC");

    // A value written by code shows in its box without running the box's action.
    gui.use_bates_numbering.set(true);
    EXPECT_TRUE(find_by_text<QCheckBox>(root, "Bates numbering:")->isChecked());
    // The entries are enabled by the box's click action and not by the value. Code that sets the
    // value has to update the entries itself.
    EXPECT_FALSE(gui.bates_prefix_entry->isEnabled());
}

TEST(Sections, SourceTypeSwapsTheFileSectionsAndBothOutputRowsShareOneValue) {
    FakeWorld world;
    Window w(world);
    auto& gui = w.gui();
    QWidget* root = w.parts.root;
    // Measured relative to the left panel, so that the iPhone section can be shown to take exactly
    // the place the Android section leaves.
    const int android_top = gui.android_frame->mapTo(gui.left_panel, QPoint(0, 0)).y();
    find_by_text<QRadioButton>(root, "iPhone (")->click();
    EXPECT_EQ(gui.source_type.get(), "iphone");
    gui_test::spin(50ms);
    EXPECT_TRUE(gui.iphone_frame->isVisible());
    EXPECT_FALSE(gui.android_frame->isVisible());
    EXPECT_EQ(gui.iphone_frame->mapTo(gui.left_panel, QPoint(0, 0)).y(), android_top);

    world.next_folder = "/tmp/chosen";
    auto browse = root->findChildren<QPushButton*>();
    int clicked = 0;
    for (QPushButton* b : browse) {
        // Several buttons share this caption. Those of the hidden Android section drop out as not
        // visible, and the one that picks a backup is excluded by name, which leaves the output
        // folder's button of the iPhone section.
        if (b->text() == "Browse..." && b != gui.browse_backup_btn && b->isEnabled() && b->isVisible()) {
            b->click();
            ++clicked;
        }
    }
    EXPECT_EQ(clicked, 1);
    EXPECT_EQ(world.chooser_titles, (std::vector<QString>{"Select Output Directory"}));
    EXPECT_EQ(gui.output_dir.get(), "/tmp/chosen");
    int showing = 0;
    // Each match adds 1. The count of 2 includes the entry in the hidden Android section, which
    // follows the shared value even while it is not shown.
    for (QLineEdit* e : root->findChildren<QLineEdit*>()) showing += e->text() == "/tmp/chosen";
    EXPECT_EQ(showing, 2);

    find_by_text<QRadioButton>(root, "Android (")->click();
    EXPECT_TRUE(gui.android_frame->isVisible());
    EXPECT_FALSE(gui.iphone_frame->isVisible());
}

TEST(Sections, HelpLinksOpenTheirPagesWithoutChoosingTheSource) {
    FakeWorld world;
    Window w(world);
    QWidget* root = w.parts.root;
    for (const char* text : {"SMS Backup & Restore", "Apple Devices", "Finder"}) {
        QLabel* link = find_by_text<QLabel>(root, text);
        ASSERT_NE(link, nullptr) << text;
        QTest::mouseClick(link, Qt::LeftButton);
    }
    // Two of the links stand in the iPhone group, so the source would have changed if a click on a
    // link also reached the radio button.
    EXPECT_EQ(w.gui().source_type.get(), "android");
    // Each group reads as one phrase; its closing words are the labels' whole texts.
    QStringList labels;
    QWidget* source_frame = find_by_text<QRadioButton>(root, "Android (")->parentWidget();
    for (QLabel* l : source_frame->findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) {
        // The slash label is picked by its trimmed text but stored untrimmed, so stray spaces
        // around it fail the comparison below.
        if (l->text().contains(')') || l->text().trimmed() == "/") labels << l->text();
    }
    EXPECT_EQ(labels, (QStringList{"XML File )", "/", "Backup )"}));
    EXPECT_EQ(world.urls, (std::vector<std::string>{
                              "https://127.0.0.1:1/store/apps/details?id=com.riteshsahu.SMSBackupRestore&hl=en_US",
                              "https://127.0.0.1:1/en-us/108967",
                              "https://127.0.0.1:1/guide/iphone/back-up-iphone-iph3ecf67d29/ios#iphe656b274c"}));
}

TEST(Startup, AtItsOwnSizeTheLeftPaneShowsEverythingDownToTheStatusLine) {
    FakeWorld world;
    Window w(world);
    auto& gui = w.gui();
    ASSERT_EQ(w.parts.root->size(), QSize(1280, 1100));
    for (const char* source : {"iphone", "android"}) {
        SCOPED_TRACE(source);
        // Setting the value is enough to swap the sections, since its handler does that. The short
        // spin lets the new layout settle before the scroll bar is read.
        gui.source_type.set(source);
        gui_test::spin(50ms);
        // A maximum of 0 means that the content is no taller than the visible area, so there is
        // nothing to scroll to.
        EXPECT_EQ(gui.left_scroll->verticalScrollBar()->maximum(), 0);
    }
}

TEST(SmallScreen, WindowFitsTheScreenAndTheExportButtonStaysReachable) {
    FakeWorld world;
    Window w(world);
    auto& gui = w.gui();
    const QRect available = w.parts.root->screen()->availableGeometry();
    // With 1100 pixels or more available, the window keeps its full minimum height and this test
    // has nothing to check.
    if (available.height() >= 1100) GTEST_SKIP() << "screen is large enough for the full minimum size";
    EXPECT_LE(w.parts.root->minimumHeight(), available.height());
    EXPECT_LE(w.parts.root->height(), available.height());
    // The minimum width shrinks only when the screen demands it: 1024 available pixels give 1024,
    // while 1366 still give 1100.
    EXPECT_EQ(w.parts.root->minimumWidth(), std::min(1100, available.width()));
    gui_test::spin(50ms);
    // The sections scroll; the export button stays below them, in the window.
    EXPECT_FALSE(gui.left_scroll->isAncestorOf(gui.export_btn));
    // The position is taken relative to the window, so adding the button's height gives its lower
    // edge, which may not pass the window's own height.
    const QPoint in_window = gui.export_btn->mapTo(w.parts.root, QPoint(0, 0));
    EXPECT_LE(in_window.y() + gui.export_btn->height(), w.parts.root->height());
}

// Registered once per screen size (tests/gui/CMakeLists.txt): with nothing scrolled, the export
// button and the status line are inside the screen's available area and the window's frame is on
// the screen.
TEST(SmallScreen, ExportButtonAndStatusLineStartInViewAndTheWindowFits) {
    FakeWorld world;
    Window w(world);
    auto& gui = w.gui();
    QWidget* root = w.parts.root;
    // Gives the status line a text that nothing else shows, so that its label can be found by it.
    gui.status_var.set(QStringLiteral("status line"));
    gui_test::spin(50ms);
    QLabel* status = nullptr;
    for (auto* l : root->findChildren<QLabel*>()) {
        if (l->text() == "status line") status = l;
    }
    ASSERT_NE(status, nullptr);
    const QScreen* screen = root->screen();
    const QRect available = screen->availableGeometry();
    EXPECT_LE(root->minimumWidth(), available.width());
    EXPECT_LE(root->minimumHeight(), available.height());
    // frameGeometry includes the title bar and borders, which may reach under a desktop panel, so
    // it is held against the whole screen. The widgets below must fit the smaller available area.
    EXPECT_TRUE(screen->geometry().contains(root->frameGeometry())) << screen->geometry().height() << " "
                                                                      << root->frameGeometry().bottom();
    for (QWidget* widget : {static_cast<QWidget*>(gui.export_btn), static_cast<QWidget*>(gui.progress),
                            static_cast<QWidget*>(status)}) {
        // Converted to global coordinates because the available area is given in those. On a
        // second screen or beside a panel its origin need not be 0, 0.
        const QRect global(widget->mapToGlobal(QPoint(0, 0)), widget->size());
        EXPECT_TRUE(widget->isVisible());
        EXPECT_TRUE(available.contains(global)) << widget->metaObject()->className() << " at " << global.y()
                                                 << ".." << global.bottom() << ", screen to " << available.bottom();
        // Inside the window too, not scrolled away below its visible part.
        EXPECT_TRUE(root->rect().contains(QRect(widget->mapTo(root, QPoint(0, 0)), widget->size())));
        // Being in view now could depend on the scroll position. Lying outside the scroll area is
        // what keeps the widget in view however far the sections are scrolled.
        EXPECT_FALSE(gui.left_scroll->isAncestorOf(widget)) << "scrolls away with the sections";
    }
}

}  // namespace
