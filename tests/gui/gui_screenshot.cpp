// Draws the main window on the display it is given and saves a picture of the screen:
//   gui_screenshot OUT.png [about|update]
// With "about" or "update" the About box or the update window is open over the main window.
// Run it under Xvfb (scripts/window-screenshot). It never reaches the network.
#include <cstdio>
#include <string>

#include <QApplication>
#include <QPixmap>
#include <QScreen>
#include <QTimer>

#include "dur_id_ave/core/settings.hpp"
#include "sms_gui/dialogs.hpp"
#include "sms_gui/guard.hpp"
#include "sms_gui/startup.hpp"
#include "sms_gui/urls.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: gui_screenshot OUT.png\n", stderr);
        return 2;
    }
    dur_id_ave::settings().vendor_base_url = "https://127.0.0.1:1";
    sms_gui::GuardedApplication app(argc, argv);
    sms_gui::QtOutsideWorld world;
    sms_gui::MainWindowParts parts = sms_gui::build_main_window(world, {});
    parts.root->move(0, 0);
    const QString out = QString::fromLocal8Bit(argv[1]);
    const std::string mode = argc > 2 ? argv[2] : "";
    if (mode == "update") {
        QTimer::singleShot(300, &app, [&] {
            sms_gui::UpdateAvailableDialog(parts.root, "Obrinth", "obrinth", "1.1.0", "1.2.0", world).show();
        });
    } else if (mode == "about") {
        QTimer::singleShot(300, &app, [&] { parts.gui->_show_about(); });
    }
    int status = 1;
    QTimer::singleShot(1500, &app, [&] {
        QPixmap shot = parts.root->screen()->grabWindow(0, parts.root->frameGeometry().x(),
                                                       parts.root->frameGeometry().y(),
                                                       parts.root->frameGeometry().width(),
                                                       parts.root->frameGeometry().height());
        status = shot.save(out) ? 0 : 1;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w != parts.root) w->close();
        }
        QApplication::quit();
    });
    QApplication::exec();
    delete parts.root;
    return status;
}
