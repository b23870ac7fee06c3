// Draws the main window on the display it is given and saves a picture of the screen:
//   gui_screenshot OUT.png [WIDTHxHEIGHT]
// Run it under Xvfb (scripts/window-screenshot). It never reaches the network.
#include <cstdio>
#include <string>

#include <QApplication>
#include <QPixmap>
#include <QScreen>
#include <QTimer>

#include "dur_id_ave/core/settings.hpp"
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
    int status = 1;
    QTimer::singleShot(1500, &app, [&] {
        QPixmap shot = parts.root->screen()->grabWindow(0, parts.root->frameGeometry().x(),
                                                       parts.root->frameGeometry().y(),
                                                       parts.root->frameGeometry().width(),
                                                       parts.root->frameGeometry().height());
        status = shot.save(out) ? 0 : 1;
        QApplication::quit();
    });
    QApplication::exec();
    delete parts.root;
    return status;
}
