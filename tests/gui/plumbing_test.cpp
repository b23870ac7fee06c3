// Bound values, the worker helper and the guards that keep errors from crossing the event loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFileDialog>
#include <QHeaderView>
#include <QScreen>
#include <QTreeView>
#include <QLineEdit>
#include <QMenu>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QPushButton>
#include <QTest>

#include "sms_gui/bound_value.hpp"
#include "sms_gui/guard.hpp"
#include "sms_gui/startup.hpp"
#include "sms_gui/widget_binding.hpp"
#include "sms_gui/worker.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/gui/gui_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using gui_test::FakeWorld;

TEST(BoundValue, EveryWriteNotifiesEvenWithoutAChange) {
    sms_gui::BoundText value(QStringLiteral("android"));
    std::vector<QString> seen;
    // Added after construction, so the initial "android" is not reported. The three writes below
    // give three entries, two of them repeating the value already held.
    value.add_trace([&](const QString& v) { seen.push_back(v); });
    value.set(QStringLiteral("android"));
    value.set(QStringLiteral("iphone"));
    value.set(QStringLiteral("iphone"));
    EXPECT_EQ(seen, (std::vector<QString>{"android", "iphone", "iphone"}));
}

TEST(BoundValue, WidgetsEditAndShowTheValue) {
    QWidget parent;
    sms_gui::BoundText text;
    auto* edit = new QLineEdit(&parent);
    sms_gui::bind_line_edit(edit, text);
    // Counted from after the binding, so only the typed letters add to it.
    int writes = 0;
    text.add_trace([&](const QString&) { ++writes; });
    QTest::keyClicks(edit, "ab");
    EXPECT_EQ(text.get(), "ab");
    EXPECT_EQ(writes, 2);  // one write per keystroke
    text.set("xyz");
    EXPECT_EQ(edit->text(), "xyz");

    sms_gui::BoundBool flag(true);
    int actions = 0;
    auto* box = new QCheckBox("box", &parent);
    // The flag starts true, so the click unticks the box, writes false to the flag and only then
    // runs the action.
    sms_gui::bind_check_box(box, flag, [&] {
        ++actions;
        EXPECT_FALSE(flag.get());  // the action sees the changed tick
    });
    EXPECT_TRUE(box->isChecked());
    box->click();
    EXPECT_FALSE(flag.get());
    EXPECT_EQ(actions, 1);
    flag.set(true);  // a write from code shows, and runs no action
    EXPECT_TRUE(box->isChecked());
    EXPECT_EQ(actions, 1);
}

TEST(Worker, ResultIsAppliedOnTheUiThreadWhileTheContextLives) {
    QObject context;
    auto gate = std::make_shared<sms_gui::WorkerGate>(&context);
    const auto ui_thread = std::this_thread::get_id();
    std::thread::id job_thread, apply_thread;
    // Zero stands for "not applied yet", which works because the job returns 42.
    int applied = 0;
    sms_gui::run_in_worker<int>(
        gate,
        [&] {
            // Written on the worker's thread and read by the test only after the result has been
            // applied.
            job_thread = std::this_thread::get_id();
            return 42;
        },
        [&](int value) {
            apply_thread = std::this_thread::get_id();
            applied = value;
        },
        std::string("Test-Worker"));
    // The result is applied on this same thread, so the wait has to keep events running; a plain
    // blocking wait would hold the result back.
    ASSERT_TRUE(gui_test::wait_until([&] { return applied != 0; }, 5s));
    EXPECT_EQ(applied, 42);
    EXPECT_NE(job_thread, ui_thread);
    EXPECT_EQ(apply_thread, ui_thread);
    // The thread may still be finishing after its result is applied, so its end is waited for
    // separately.
    EXPECT_TRUE(gui_test::wait_until([] { return sms_gui::running_workers() == 0; }, 5s));
}

TEST(Worker, ResultOfAClosedWindowIsDropped) {
    auto context = std::make_unique<QObject>();
    auto gate = std::make_shared<sms_gui::WorkerGate>(context.get());
    // Holds the job until the context is gone, so the result surely comes too late. It is atomic
    // because the worker polls it while the test writes it.
    std::atomic<bool> release{false};
    bool applied = false;
    sms_gui::run_in_worker<int>(
        gate,
        [&] {
            while (!release) std::this_thread::sleep_for(1ms);
            return 1;
        },
        [&](int) { applied = true; });
    // The gate closes while its context still exists, then the context goes, and only then may the
    // job finish.
    gate->close();
    context.reset();
    release = true;
    ASSERT_TRUE(gui_test::wait_until([] { return sms_gui::running_workers() == 0; }, 5s));
    // The worker's end alone proves little, as a result could still be queued for this thread.
    // Running events for a while would let it show up.
    gui_test::spin(100ms);
    EXPECT_FALSE(applied);
}

TEST(Worker, ErrorEndsOnlyItsThreadAndIsLogged) {
    // Set up before the worker starts, so its log line cannot be missed.
    obrinth_test::LogCapture capture;
    QObject context;
    auto gate = std::make_shared<sms_gui::WorkerGate>(&context);
    bool applied = false;
    // The job only throws, so its int return type is spelled out; it would otherwise be deduced as
    // void.
    sms_gui::run_in_worker<int>(
        gate, []() -> int { throw std::runtime_error("scan broke"); }, [&](int) { applied = true; },
        std::string("Scan-Worker"));
    ASSERT_TRUE(gui_test::wait_until(
        [&] { return !capture.find("error", "Uncaught exception in thread 'Scan-Worker'").empty(); }, 5s));
    const auto lines = capture.find("error", "Uncaught exception in thread 'Scan-Worker'");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("scan broke"), std::string::npos);
    gui_test::spin(50ms);
    EXPECT_FALSE(applied);
}

// A widget whose events fail, to reach the application-level guard.
class FailingWidget : public QWidget {
protected:
    bool event(QEvent* e) override {
        // Only the User event fails; the others go to QWidget, so the widget can live in the
        // window like a normal child.
        if (e->type() == QEvent::User) throw std::runtime_error("event handler broke");
        return QWidget::event(e);
    }
};

TEST(Guard, ErrorInASlotIsLoggedShownAndTheWindowGoesOn) {
    FakeWorld world;
    gui_test::TestWindow window(world);
    QWidget* root = window.root();
    auto& gui = window.gui();
    obrinth_test::LogCapture capture;

    bool reset = false;
    auto* button = new QPushButton("fails", root);
    // The slot gets a name for the log, a body that throws and a step to run after the failure,
    // which here records that it ran.
    QObject::connect(button, &QPushButton::clicked, button,
                     sms_gui::guarded_slot(
                         "the test button", [] { throw std::runtime_error("slot broke"); }, [&] { reset = true; }));
    button->click();
    EXPECT_TRUE(reset);
    const auto lines = capture.find("error", "Unhandled error in the test button");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("slot broke"), std::string::npos);
    // The reset and the log line are checked as soon as click() returns, but the box is waited for
    // with events running.
    ASSERT_TRUE(gui_test::wait_until([&] { return !world.messages.empty(); }, 2s));
    EXPECT_EQ(world.messages[0].kind, sms_gui::MessageKind::error);
    EXPECT_EQ(world.messages[0].title, "Error");
    EXPECT_EQ(world.messages[0].text, "slot broke");

    // An error that reaches the event loop itself is caught there.
    auto* failing = new FailingWidget();
    // The window becomes the owner and deletes the widget with itself.
    failing->setParent(root);
    // Posted and not sent, so the error is thrown while the event loop delivers the event, outside
    // any guarded slot. The queue owns the event.
    QCoreApplication::postEvent(failing, new QEvent(QEvent::User));
    ASSERT_TRUE(gui_test::wait_until([&] { return world.messages.size() == 2; }, 2s));
    EXPECT_EQ(world.messages[1].text, "event handler broke");
    EXPECT_EQ(capture.find("error", "Unhandled error in an event handler").size(), 1u);

    // The window still works.
    for (auto* box : root->findChildren<QCheckBox*>()) {
        // A click on a real widget shows that bindings still work after both errors.
        if (box->text() == "Zip output files") box->click();
    }
    EXPECT_TRUE(gui.zip_output.get());
    gui.help_menu->actions()[0]->trigger();
    EXPECT_EQ(world.urls.size(), 1u);
}

}  // namespace

namespace {

TEST(RealWorld, PromptsAndBoxesShowTextsAsPlainText) {
    sms_gui::QtOutsideWorld world;
    Qt::TextFormat prompt_format = Qt::AutoText;
    // The timer is armed first because ask_text blocks until its dialog closes; the callback runs
    // inside the dialog's own event loop and closes it.
    QTimer::singleShot(50, [&] {
        auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        for (QLabel* label : dialog->findChildren<QLabel*>()) {
            // The format is taken only from a label holding the whole prompt with its tags. If
            // none matches, prompt_format stays AutoText and the check below fails.
            if (label->text() == "Name for <b>5551234</b>:") prompt_format = label->textFormat();
        }
        dialog->setTextValue("Ann");
        dialog->accept();
    });
    EXPECT_EQ(world.ask_text(nullptr, "Add Contact", "Name for <b>5551234</b>:", "", false), QString("Ann"));
    EXPECT_EQ(prompt_format, Qt::PlainText);

    QString box_text;
    QTimer::singleShot(50, [&] {
        QWidget* box = QApplication::activeModalWidget();
        ASSERT_NE(box, nullptr);
        auto* text = box->findChild<QTextEdit*>(QStringLiteral("message_text"));
        ASSERT_NE(text, nullptr);
        box_text = text->toPlainText();
        EXPECT_TRUE(text->isReadOnly());
        // Closes the box, which lets show_message return.
        box->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    });
    world.show_message(nullptr, sms_gui::MessageKind::error, "Error", "<i>name</i>");
    // Read as rich text, the box would give back just "name"; the tags survive only when the text
    // was set as plain.
    EXPECT_EQ(box_text, "<i>name</i>");
}

// A path too long for a line breaks inside it: the box stays on the screen and shows all of it.
TEST(RealWorld, BoxesAndQuestionsWrapALongPathWithinTheScreen) {
    sms_gui::QtOutsideWorld world;
    // The start has 24 characters and each round adds 45, so the path ends at 429 after nine
    // rounds. It has no spaces, so wrapping at words alone could not break it.
    QString path = QStringLiteral("/home/paralegal/Exhibits");
    while (path.size() < 400) path += QStringLiteral("/Matter_2024_0417_Smith_v_Jones_Text_Messages");
    const QString text = QStringLiteral("Export failed: cannot create the output folder ") + path +
                         QStringLiteral(": Permission denied");
    for (const bool question : {false, true}) {
        SCOPED_TRACE(question ? "question" : "message");
        // Set at the end of the callback's checks, because a failed ASSERT inside it leaves only
        // the callback and not the test.
        bool checked = false;
        QTimer::singleShot(50, [&] {
            QWidget* box = QApplication::activeModalWidget();
            ASSERT_NE(box, nullptr);
            auto* shown = box->findChild<QTextEdit*>(QStringLiteral("message_text"));
            ASSERT_NE(shown, nullptr);
            const QRect screen = box->screen()->availableGeometry();
            EXPECT_LE(box->width(), screen.width());
            EXPECT_EQ(shown->toPlainText(), text);
            // Every line fits the box: nothing is cut at its right edge, and nothing scrolls sideways.
            shown->document()->setTextWidth(shown->viewport()->width());
            // The ideal width is that of the widest laid-out line, so a piece that could not be
            // broken would exceed the viewport here.
            EXPECT_LE(shown->document()->idealWidth(), shown->viewport()->width());
            // Proves that the text really wrapped to several lines: with a line height of 20 the
            // document must pass 50, more than two lines of text take up.
            EXPECT_GT(shown->document()->size().height(), 2.5 * shown->fontMetrics().height());
            // The whole document is visible without scrolling down, give or take two pixels.
            EXPECT_GE(shown->viewport()->height(), static_cast<int>(shown->document()->size().height()) - 2);
            checked = true;
            auto* buttons = box->findChild<QDialogButtonBox*>();
            ASSERT_NE(buttons, nullptr);
            // Answering No makes ask_yes_no return false, as expected below.
            buttons->button(question ? QDialogButtonBox::No : QDialogButtonBox::Ok)->click();
        });
        if (question) {
            EXPECT_FALSE(world.ask_yes_no(nullptr, "Export", text));
        } else {
            world.show_message(nullptr, sms_gui::MessageKind::error, "Error", text);
        }
        EXPECT_TRUE(checked);
    }
}

// The password prompt leaves its title room in the title bar beside the bar's buttons (about
// 150 px in common window managers); the file chooser's columns show their contents whole.
TEST(RealWorld, PromptTitlesAndChooserColumnsAreNotCut) {
    sms_gui::QtOutsideWorld world;
    const QString title = QStringLiteral("Encrypted Backup");
    // Both widths are taken inside the callback, while the dialog still exists.
    int prompt_width = 0, title_width = 0;
    QTimer::singleShot(50, [&] {
        auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        prompt_width = dialog->width();
        title_width = dialog->fontMetrics().horizontalAdvance(title);
        // Rejecting is a cancel, so ask_text returns no value.
        dialog->reject();
    });
    EXPECT_FALSE(world.ask_text(nullptr, title, "Enter password for 'iPhone':", "", true));
    EXPECT_GE(prompt_width, title_width + 150);

    obrinth_test::TempDir dir("chooser");
    const QString long_name = QStringLiteral("Exhibit_A_Text_Messages_Between_The_Parties_Volume_One.xml");
    // The only file in the folder, which is why one row below means that the listing is complete.
    std::ofstream((dir.path() / long_name.toStdString()).string()) << "<smses/>";
    // Collects the header of each column that is too narrow, plus a phrase for each layout
    // problem, so that a failure prints what was wrong.
    std::vector<std::string> cut;
    QTimer::singleShot(50, [&] {
        auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(chooser, nullptr);
        chooser->setDirectory(QString::fromStdString(dir.path().string()));
        auto* tree = chooser->findChild<QTreeView*>(QStringLiteral("treeView"));
        ASSERT_NE(tree, nullptr);
        // The chooser fills its list in the background, so measuring right after setDirectory
        // could see an empty one.
        ASSERT_TRUE(gui_test::wait_until([&] { return tree->model()->rowCount(tree->rootIndex()) == 1; }, 5s));
        // Leaves time for the columns to be resized once the row is there.
        gui_test::spin(100ms);
        const QRect screen = chooser->screen()->availableGeometry();
        if (!screen.contains(chooser->frameGeometry())) cut.push_back("the chooser leaves the screen");
        QHeaderView* header = tree->header();
        int total = 0;
        for (int i = 0; i < header->count(); ++i) {
            if (header->isSectionHidden(i)) continue;
            total += header->sectionSize(i);
            // A column needs the larger of its contents and its heading: 300 for the cells and 80
            // for the heading make 300. The cast is there because QTreeView makes
            // sizeHintForColumn protected, while the base class has it public.
            const int needed = std::max(static_cast<QAbstractItemView*>(tree)->sizeHintForColumn(i), header->sectionSizeHint(i));
            if (header->sectionSize(i) < needed)
                cut.push_back(header->model()->headerData(i, Qt::Horizontal).toString().toStdString());
        }
        // Columns that each fit their contents could still run past the list together, so their
        // sum is checked as well.
        if (total > tree->viewport()->width()) cut.push_back("the columns are wider than the list");
        chooser->reject();
    });
    EXPECT_FALSE(world.choose_file(nullptr, "Select SMS Backup XML", {{"XML files", "*.xml"}}));
    EXPECT_EQ(cut, std::vector<std::string>{});
}

}  // namespace
