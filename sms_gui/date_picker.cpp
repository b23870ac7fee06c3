#include "sms_gui/date_picker.hpp"

#include <QCalendarWidget>
#include <QDialog>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "dur_id_ave/export/export_checks.hpp"
#include "dur_id_ave/sources/window_rules.hpp"
#include "sms_gui/widget_binding.hpp"

namespace sms_gui {

namespace {

int chars(const QWidget* widget, int n) { return widget->fontMetrics().horizontalAdvance(QLatin1Char('0')) * n + 8; }

}  // namespace

QDate parse_iso_date(const QString& text) {
    const auto day = dur_id_ave::parse_iso_day(text.toStdString());
    if (!day) return {};
    return QDate(day->year, day->month, day->day);
}

DatePicker::DatePicker(QWidget* parent, std::function<QDate()> today, bool with_calendar, int plain_width_chars)
    : QWidget(parent), today_(std::move(today)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    entry = new QLineEdit(this);
    entry->setFixedWidth(chars(entry, with_calendar ? 12 : plain_width_chars));
    bind_line_edit(entry, date_var);
    row->addWidget(entry);
    if (with_calendar) {
        btn = new QPushButton(QStringLiteral("..."), this);
        btn->setFixedWidth(chars(btn, 3));
        row->addSpacing(2);
        row->addWidget(btn);
        connect(btn, &QPushButton::clicked, this, [this] { open_calendar(); });
    }
    date_var.set(today_().toString(QStringLiteral("yyyy-MM-dd")));
}

QString DatePicker::text() const { return date_var.get(); }

QDate DatePicker::get_date() const {
    const QDate date = parse_iso_date(date_var.get());
    return date.isValid() ? date : today_();
}

void DatePicker::set_date(const QDate& date) { date_var.set(date.toString(QStringLiteral("yyyy-MM-dd"))); }
void DatePicker::set_date(const QDateTime& date_time) { set_date(date_time.date()); }
void DatePicker::set_date(const QString& text) { date_var.set(text); }

void DatePicker::configure_state(bool enabled) {
    entry->setEnabled(enabled);
    if (btn) btn->setEnabled(enabled);
}

void DatePicker::open_calendar() {
    // A pop-up still open is closed (and deleted, see WA_DeleteOnClose) before a fresh one opens.
    if (popup) popup->close();
    auto* dialog = new QDialog(this, Qt::Dialog);
    popup = dialog;
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("Select Date"));
    // The rest of the application takes no input while the calendar is open.
    dialog->setWindowModality(Qt::ApplicationModal);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(10, 10, 10, 10);
    calendar = new QCalendarWidget(dialog);
    calendar->setSelectionMode(QCalendarWidget::SingleSelection);
    const QDate start = get_date();
    calendar->setCurrentPage(start.year(), start.month());
    calendar->setSelectedDate(start);
    layout->addWidget(calendar);
    auto* ok = new QPushButton(QStringLiteral("OK"), dialog);
    layout->addWidget(ok, 0, Qt::AlignHCenter);
    QCalendarWidget* cal = calendar;
    // The calendar reports its day as month/day/year, which the field turns back into its own
    // pattern; the year keeps its four digits so that a day before 1969 keeps its century.
    auto accept = [this, cal] { select_date(cal->selectedDate().toString(QStringLiteral("M/d/yyyy"))); };
    connect(ok, &QPushButton::clicked, dialog, accept);
    // Return (or a double click) on a day takes it, as OK does.
    connect(calendar, &QCalendarWidget::activated, dialog, accept);
    ok->setDefault(true);
    dialog->move(mapToGlobal(QPoint(0, height())));
    dialog->show();
}

void DatePicker::select_date(const QString& reported) {
    date_var.set(reported);
    if (auto iso = dur_id_ave::calendar_report_to_iso(reported.toStdString())) {
        date_var.set(QString::fromStdString(*iso));
    }
    if (popup) popup->close();
    popup = nullptr;
    calendar = nullptr;
}

}  // namespace sms_gui
