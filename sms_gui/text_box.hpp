// Texts that wrap wherever they must: completion texts, errors and questions often hold a long path
// or folder name with no blank in it, which a label would only show cut off at its edge.
#pragma once

#include <QMessageBox>
#include <QString>

class QTextEdit;
class QWidget;

namespace sms_gui {

// A read-only text that looks like a label, breaks between words or, inside a word too long for a
// line, anywhere; as wide as its lines (at least `min_width`, at most two thirds of the screen) and
// as tall as they make it (a text taller than half the screen scrolls). It can be selected to be
// copied. Named `object_name` for tests.
QTextEdit* wrapping_text_box(QWidget* dialog, const QString& text, int min_width, const QString& object_name);

// A modal box like QMessageBox (its icon, its text, its buttons) whose text wraps as above; returns
// the button pressed, or QMessageBox::NoButton when closed otherwise.
QMessageBox::StandardButton show_text_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                          const QString& text, QMessageBox::StandardButtons buttons,
                                          QMessageBox::StandardButton default_button);

}  // namespace sms_gui
