// A label that reads like a web link and runs an action on a click of the first mouse button.
#pragma once

#include <functional>

#include <QLabel>

namespace sms_gui {

inline constexpr const char* LINK_COLOUR = "#2196F3";

class LinkLabel : public QLabel {
public:
    // `point_size` 0 keeps the default font's size.
    LinkLabel(const QString& text, int point_size, std::function<void()> on_click, QWidget* parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    std::function<void()> on_click_;
};

}  // namespace sms_gui
