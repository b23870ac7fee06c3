// The update window and the About box.
#pragma once

#include <string>

#include <QDialog>
#include <QPointer>
#include <QWidget>

#include "sms_gui/outside_world.hpp"

namespace sms_gui {

// The non-modal window that offers a newer version. The object only builds the window; the window's
// handlers keep what they need, so the object may go away once show() has returned.
class UpdateAvailableDialog {
public:
    UpdateAvailableDialog(QWidget* parent, std::string app_display_name, std::string app_name,
                          std::string current_version, std::string latest_version, OutsideWorld& world);

    // Builds and shows the window and returns at once.
    void show();
    // Sizes and places the window over the parent.
    void _center_dialog(int width, int height);
    // Records the dismissal of the latest version, then closes the window. When recording fails the
    // window stays open.
    void _on_dismiss();

    QWidget* parent;
    std::string app_display_name;
    std::string app_name;
    std::string current_version;
    std::string latest_version;
    QPointer<QDialog> dialog;

private:
    OutsideWorld* world_;
};

// The modal About box.
class AboutDialog {
public:
    AboutDialog(QWidget* parent, OutsideWorld& world);

    // Builds the box, shows it and returns once it has been closed.
    void show();
    void _center_dialog(int width, int height);

    QWidget* parent;
    QPointer<QDialog> dialog;

private:
    OutsideWorld* world_;
};

// The maker's line of the About box.
inline constexpr const char* ABOUT_MAKER_LINE = "by Harwend";
inline constexpr const char* ABOUT_DESCRIPTION = "SMS/MMS to Court-Ready PDF Converter";

}  // namespace sms_gui
