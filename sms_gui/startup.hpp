// The window program's start-up and main.
#pragma once

#include <functional>
#include <optional>

#include <QString>
#include <QStringList>
#include <QWidget>

#include "sms_gui/main_window.hpp"
#include "sms_gui/outside_world.hpp"

namespace sms_gui {

inline constexpr int PACKAGE_OPEN_DELAY_MS = 500;

// The main window itself: closing it ends the event loop, once `may_close` (when set) agrees.
class RootWindow : public QWidget {
public:
    RootWindow() = default;

    // Asked before the window closes; false keeps it open.
    std::function<bool()> may_close;

protected:
    void closeEvent(QCloseEvent* event) override;
};

// Whether the date picker is there; fixed at build time, decided once before the window is built.
bool probe_calendar();

// The package named by the first command-line argument (the program itself not included): taken
// when it ends in ".obrinth" in any letter case and names an existing regular file; every other
// argument is ignored.
std::optional<QString> package_argument(const QStringList& arguments);

struct MainWindowParts {
    RootWindow* root = nullptr;
    SMSConverterGUI* gui = nullptr;
};

// Makes the main window and the window object on it, arms the package timer for an accepted first
// argument, and shows the window. The caller owns `root`.
MainWindowParts build_main_window(OutsideWorld& world, const QStringList& arguments);

// Everything from the log's start to the end of the event loop; the process's exit status.
int run(int argc, char** argv);

}  // namespace sms_gui
