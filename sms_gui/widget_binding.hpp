// Ties widgets to bound values both ways.
#pragma once

#include <functional>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QRadioButton>

#include "sms_gui/bound_value.hpp"

namespace sms_gui {

// Every edit of the text (typed or pasted) writes the value; every write shows in the entry.
void bind_line_edit(QLineEdit* edit, BoundText& value);

// A click writes the value and then runs `on_click` (after the tick has changed); setting the
// value shows in the box without running `on_click`.
void bind_check_box(QCheckBox* box, BoundBool& value, std::function<void()> on_click = {});

// Choosing the button writes `choice` into the value; the button shows as chosen while the value
// holds `choice`.
void bind_radio_button(QRadioButton* button, BoundText& value, const QString& choice);

// The label shows the value as plain text.
void bind_label(QLabel* label, BoundText& value);

}  // namespace sms_gui
