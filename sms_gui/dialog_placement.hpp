// Where a dialog goes over its parent: centred across, one third of the way down.
#pragma once

#include <QFontMetrics>
#include <QRect>
#include <QString>
#include <QWidget>

namespace sms_gui {

// Integer division rounded towards minus infinity (also for a negative difference).
constexpr int floor_div(int a, int b) {
    int q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// The dialog's geometry for a parent at `parent` (position and size on the screen).
constexpr QRect dialog_geometry(const QRect& parent, int width, int height) {
    return QRect(parent.x() + floor_div(parent.width() - width, 2), parent.y() + floor_div(parent.height() - height, 3),
                 width, height);
}

// The width a dialog needs for its title to be read whole in the title bar the window manager
// draws: the title in the dialog's font with room to spare for the bar's own font, and room
// for the bar's icon and buttons.
inline int title_bar_width(const QWidget* dialog, const QString& title) {
    constexpr int bar_buttons = 160;
    return QFontMetrics(dialog->font()).horizontalAdvance(title) * 6 / 5 + bar_buttons;
}

}  // namespace sms_gui
