/*
 * Styles a label as an underlined, coloured link and turns a left press on it into a call of the
 * stored callback.
 */
#include "sms_gui/link_label.hpp"

#include <utility>

#include <QMouseEvent>

namespace sms_gui {

LinkLabel::LinkLabel(const QString& text, int point_size, std::function<void()> on_click, QWidget* parent)
    : QLabel(parent), on_click_(std::move(on_click)) {
    setTextFormat(Qt::PlainText);
    setText(text);
    QFont f = font();
    if (point_size > 0) f.setPointSize(point_size);
    f.setUnderline(true);
    setFont(f);
    QPalette p = palette();
    p.setColor(QPalette::WindowText, QColor(LINK_COLOUR));
    setPalette(p);
    setCursor(Qt::PointingHandCursor);
}

void LinkLabel::mousePressEvent(QMouseEvent* event) {
    // Other buttons, and a label given an empty callback, fall through to QLabel's own press
    // handling.
    if (event->button() == Qt::LeftButton && on_click_) {
        on_click_();
        event->accept();
        return;
    }
    QLabel::mousePressEvent(event);
}

}  // namespace sms_gui
