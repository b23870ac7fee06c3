#include "sms_gui/startup.hpp"

#include <cstdlib>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QTimer>

#include "dur_id_ave/core/app_logger.hpp"
#include "dur_id_ave/core/version.hpp"
#include "platform/file_size_limit.hpp"
#include "platform/process_folders.hpp"
#include "platform/temp_files.hpp"
#include "sms_gui/export_run.hpp"
#include "sms_gui/guard.hpp"
#include "sms_gui/worker.hpp"

namespace sms_gui {

void RootWindow::closeEvent(QCloseEvent* event) {
    if (may_close && !may_close()) {
        event->ignore();
        return;
    }
    event->accept();
    QCoreApplication::quit();
}

bool probe_calendar() {
    // The calendar is part of Qt Widgets, which the window cannot run without.
    return true;
}

std::optional<QString> package_argument(const QStringList& arguments) {
    if (arguments.isEmpty()) return std::nullopt;
    const QString& first = arguments.front();
    if (!first.toLower().endsWith(QStringLiteral(".obrinth"))) return std::nullopt;
    if (!QFileInfo(first).isFile()) return std::nullopt;
    return first;
}

MainWindowParts build_main_window(OutsideWorld& world, const QStringList& arguments) {
    MainWindowParts parts;
    parts.root = new RootWindow();
    parts.gui = new SMSConverterGUI(parts.root, world);
    SMSConverterGUI* window = parts.gui;
    parts.root->may_close = [window] { return window->_may_close(); };
    set_error_box_target(parts.root, &world);
    if (auto package = package_argument(arguments)) {
        SMSConverterGUI* gui = parts.gui;
        QString path = *package;
        // The timer belongs to the window object: a window closed before it fires opens nothing.
        QTimer::singleShot(PACKAGE_OPEN_DELAY_MS, gui,
                           [gui, path] { guarded("opening the package", [gui, &path] { gui->_load_package(path); }); });
    }
    parts.root->show();
    return parts;
}

int run(int argc, char** argv) {
    // The log opens here, then the error handlers go in before any worker thread can exist
    // (every worker's body runs inside the library's thread wrapper, which logs what escapes it).
    auto logger = dur_id_ave::get_logger();
    dur_id_ave::install_uncaught_exception_handler();
    obrinth_platform::make_file_size_limit_an_error();
    // A logout or a kill ends the window as it ends the converter: the decrypted copies of a
    // backup and the files in the making are removed first. What a kill -9 left behind is removed
    // at the next start of either program.
    obrinth_platform::install_interrupt_cleanup();
    obrinth_platform::remove_folders_of_ended_processes();
    dur_id_ave::log_startup_info(std::string(dur_id_ave::VERSION));
    CALENDAR_AVAILABLE = probe_calendar();

    GuardedApplication app(argc, argv);
    QtOutsideWorld world;
    QStringList arguments = QCoreApplication::arguments();
    if (!arguments.isEmpty()) arguments.removeFirst();
    MainWindowParts parts = build_main_window(world, arguments);
    const int status = QApplication::exec();

    // Closing the window ends the program at once: a worker still running is abandoned where it
    // stands rather than waited for, except an export, which is told to stop and given the time to
    // finish the file it is writing and remove its temporary files.
    if (running_export_runs() > 0 && !stop_export_runs_and_wait(std::chrono::seconds(120))) {
        logger->warn("An export did not stop in time");
    }
    if (running_workers() > 0) {
        logger->flush();
        std::_Exit(status);
    }
    set_error_box_target(nullptr, nullptr);
    delete parts.root;
    return status;
}

}  // namespace sms_gui
