// No error may cross the Qt event loop. Slots that call the library run through guarded(); the
// application object catches whatever still reaches QApplication::notify. Both log the error at
// ERROR and show it in a box titled "Error"; the event loop goes on.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include <QApplication>
#include <QPointer>
#include <QWidget>

#include "sms_gui/outside_world.hpp"

namespace sms_gui {

// The window and the world that error boxes go to. Until it is set, errors are only logged.
void set_error_box_target(QWidget* parent, OutsideWorld* world);

// The error's own text, as the error box shows it.
QString error_text(std::exception_ptr error);

// Logs "Unhandled error in <where>" with the error's description at ERROR and shows the error's text
// in a modal box titled "Error". Never throws.
void report_unhandled_error(const std::string& where, std::exception_ptr error);

// Runs `fn`; an error is reported as above and then `on_error` runs (to reset busy and enabled
// states). Returns whether `fn` completed.
bool guarded(const std::string& where, const std::function<void()>& fn, const std::function<void()>& on_error = {});

// Wraps a slot so that it runs under guarded().
inline std::function<void()> guarded_slot(std::string where, std::function<void()> fn,
                                          std::function<void()> on_error = {}) {
    return [where = std::move(where), fn = std::move(fn), on_error = std::move(on_error)] {
        guarded(where, fn, on_error);
    };
}

class GuardedApplication : public QApplication {
public:
    GuardedApplication(int& argc, char** argv) : QApplication(argc, argv) {}
    bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace sms_gui
