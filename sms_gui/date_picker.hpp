// The date field of the export options: a text entry holding "%Y-%m-%d" and, with the calendar, a
// "..." button that opens a calendar pop-up below it.
#pragma once

#include <functional>

#include <QDate>
#include <QDateTime>
#include <QPointer>
#include <QWidget>

#include "sms_gui/bound_value.hpp"

class QCalendarWidget;
class QDialog;
class QLineEdit;
class QPushButton;

namespace sms_gui {

class DatePicker : public QWidget {
public:
    // `today` answers the local date. Without the calendar the picker is a plain entry of
    // `plain_width_chars` characters and no button (it then has no pop-up).
    DatePicker(QWidget* parent, std::function<QDate()> today, bool with_calendar, int plain_width_chars = 15);

    void open_calendar();
    // The field's text read as "%Y-%m-%d", or today when it does not read.
    QDate get_date() const;
    void set_date(const QDate& date);
    void set_date(const QDateTime& date_time);
    void set_date(const QString& text);
    // Only the state is honoured: disabled makes the entry and the button inert.
    void configure_state(bool enabled);
    // The calendar's choice reported as text; "%m/%d/%y" is turned into "%Y-%m-%d".
    void select_date(const QString& reported);

    QString text() const;
    void setText(const QString& text) { set_date(text); }

    BoundText date_var;
    QLineEdit* entry = nullptr;
    QPushButton* btn = nullptr;
    QPointer<QDialog> popup;
    QCalendarWidget* calendar = nullptr;

private:
    std::function<QDate()> today_;
};

// "%Y-%m-%d" (month and day with one or two digits) as a date; invalid when it names no day.
QDate parse_iso_date(const QString& text);

}  // namespace sms_gui
