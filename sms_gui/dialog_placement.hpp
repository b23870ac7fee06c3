// Where a dialog goes over its parent: centred across, one third of the way down.
#pragma once

#include <QRect>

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

}  // namespace sms_gui
