/*
 * Keeps widgets and bound values in step: each function shows the current value, adds a trace that
 * carries later writes to the widget and, except for the label, connects a signal that carries the
 * user's input back. The signal handlers hold the value by reference, so it must outlive the
 * widget; the widget may go first, since the traces check a guarded pointer.
 */
#include "sms_gui/widget_binding.hpp"

#include <utility>

namespace sms_gui {

void bind_line_edit(QLineEdit* edit, BoundText& value) {
    edit->setText(value.get());
    QPointer<QLineEdit> guard(edit);
    value.add_trace([guard](const QString& text) {
        // Setting equal text again would throw the cursor to the end while the user types
        // mid-line.
        if (guard && guard->text() != text) guard->setText(text);
    });
    // textEdited is not sent for setText(), so a trace cannot echo back.
    QObject::connect(edit, &QLineEdit::textEdited, edit, [&value](const QString& text) { value.set(text); });
}

void bind_check_box(QCheckBox* box, BoundBool& value, std::function<void()> on_click) {
    box->setChecked(value.get());
    QPointer<QCheckBox> guard(box);
    value.add_trace([guard](const bool& on) {
        if (guard && guard->isChecked() != on) guard->setChecked(on);
    });
    // `clicked` comes from the user only; setChecked above does not run the action.
    QObject::connect(box, &QCheckBox::clicked, box, [&value, on_click = std::move(on_click)](bool checked) {
        value.set(checked);
        if (on_click) on_click();
    });
}

void bind_radio_button(QRadioButton* button, BoundText& value, const QString& choice) {
    button->setChecked(value.get() == choice);
    QPointer<QRadioButton> guard(button);
    value.add_trace([guard, choice](const QString& text) {
        if (guard) guard->setChecked(text == choice);
    });
    QObject::connect(button, &QRadioButton::clicked, button, [&value, choice](bool) { value.set(choice); });
}

void bind_label(QLabel* label, BoundText& value) {
    label->setTextFormat(Qt::PlainText);
    label->setText(value.get());
    QPointer<QLabel> guard(label);
    value.add_trace([guard](const QString& text) {
        if (guard) guard->setText(text);
    });
}

}  // namespace sms_gui
