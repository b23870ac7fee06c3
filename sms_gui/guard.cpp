/*
 * Turns exceptions that escape window code into a log entry and an error box. Both guarded() and
 * GuardedApplication::notify end in report_unhandled_error(), which logs first and then queues the
 * box on the event loop. Where the box goes is shared state that set_error_box_target() fills;
 * while the world is null, reporting ends after the log.
 */
#include "sms_gui/guard.hpp"

#include <cstdio>
#include <stdexcept>

#include <QTimer>

#include "dur_id_ave/core/app_logger.hpp"

namespace sms_gui {

namespace {

QPointer<QWidget> error_parent;
OutsideWorld* error_world = nullptr;

}  // namespace

// The pointer must hold an exception, since rethrowing a null one is undefined.
QString error_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

void set_error_box_target(QWidget* parent, OutsideWorld* world) {
    error_parent = parent;
    error_world = world;
}

void report_unhandled_error(const std::string& where, std::exception_ptr error) {
    try {
        dur_id_ave::get_logger()->error(
            spdlog::string_view_t("Unhandled error in " + where + "\n" + dur_id_ave::describe_exception(error)));
    } catch (...) {
        std::fputs(("Unhandled error in " + where + " (the application log could not be written)\n").c_str(), stderr);
    }
    if (!error_world) return;
    try {
        // Shown from the event loop, not from inside the handler that failed: the failed handler's
        // widget may be half-way through its own event.
        QString text = error_text(error);
        // Becomes null if the window is destroyed before the timer fires. The world is a plain
        // pointer and must still exist then.
        QPointer<QWidget> parent = error_parent;
        OutsideWorld* world = error_world;
        QTimer::singleShot(0, qApp, [parent, world, text] {
            try {
                world->show_message(parent, MessageKind::error, QStringLiteral("Error"), text);
            } catch (...) {
                std::fputs("the error box could not be shown\n", stderr);
            }
        });
    } catch (...) {
        std::fputs("the error box could not be shown\n", stderr);
    }
}

bool guarded(const std::string& where, const std::function<void()>& fn, const std::function<void()>& on_error) {
    try {
        fn();
        return true;
    } catch (...) {
        report_unhandled_error(where, std::current_exception());
    }
    // Runs only after a failure. Its own failure is reported apart, as in "the export (reset)",
    // and the result is still false.
    if (on_error) {
        try {
            on_error();
        } catch (...) {
            report_unhandled_error(where + " (reset)", std::current_exception());
        }
    }
    return false;
}

bool GuardedApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        report_unhandled_error("an event handler", std::current_exception());
        return false;
    }
}

}  // namespace sms_gui
