/*
 * Builds and shows two windows: an offer to download a newer version, and a box describing the
 * program. The offer is modeless and lives on the heap, so its show() returns at once and its
 * handlers work on copies. The about box lives on the stack and blocks in exec() until it is
 * closed. Both set their dialog pointer before placing themselves over the parent, because
 * placement does nothing without it. Opening links and recording a dismissal go through the
 * OutsideWorld given at construction, which must outlive the windows.
 */
#include "sms_gui/dialogs.hpp"

#include <functional>
#include <utility>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QKeyEvent>
#include <QVBoxLayout>

#include "dur_id_ave/core/version.hpp"
#include "dur_id_ave/update/update_checker.hpp"
#include "sms_gui/dialog_placement.hpp"
#include "sms_gui/guard.hpp"
#include "sms_gui/link_label.hpp"
#include "sms_gui/urls.hpp"

namespace sms_gui {

namespace {

// Size and weight are changed on a copy of the label's own font, which keeps the family the label
// already had.
QLabel* plain_label(const QString& text, int point_size, bool bold, QWidget* parent) {
    auto* label = new QLabel(parent);
    // Version texts come from the network: never read them as markup.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    QFont f = label->font();
    f.setPointSize(point_size);
    f.setBold(bold);
    label->setFont(f);
    return label;
}

// Measures in widths of the digit 0 in the widget's font: with a digit 8 pixels wide, 16
// characters give 128 pixels.
int char_width(const QWidget* widget, int chars) { return widget->fontMetrics().horizontalAdvance(QLatin1Char('0')) * chars; }

// The update window: Escape, wherever the focus lies inside it, puts the offer off (QDialog's own
// Escape would only close it). The title bar's close button still closes without recording.
class UpdateWindow : public QDialog {
public:
    explicit UpdateWindow(QWidget* parent) : QDialog(parent) {}
    std::function<void()> on_escape;

protected:
    void keyPressEvent(QKeyEvent* event) override {
        // Escape with a modifier, or with no handler set, falls through to QDialog. The event is
        // accepted before the handler runs and nothing follows the call, since the handler may
        // close this window.
        if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier && on_escape) {
            event->accept();
            on_escape();
            return;
        }
        QDialog::keyPressEvent(event);
    }
};

void place_over(QDialog* dialog, QWidget* parent, int width, int height) {
    QRect parent_rect = parent ? parent->geometry() : QRect(0, 0, width, height);
    QRect rect = dialog_geometry(parent_rect, width, height);
    dialog->setFixedSize(width, height);
    dialog->setGeometry(rect);
}

}  // namespace

// Only stores its arguments; no window exists until show(). The world is kept by address, not
// copied.
UpdateAvailableDialog::UpdateAvailableDialog(QWidget* parent_window, std::string display_name, std::string name,
                                             std::string current, std::string latest, OutsideWorld& world)
    : parent(parent_window),
      app_display_name(std::move(display_name)),
      app_name(std::move(name)),
      current_version(std::move(current)),
      latest_version(std::move(latest)),
      world_(&world) {}

// Each call makes a new window, which deletes itself when closed.
void UpdateAvailableDialog::show() {
    auto* window_widget = new UpdateWindow(parent);
    dialog = window_widget;
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("Update Available"));
    dialog->setModal(false);
    _center_dialog(400, 200);

    auto* content = new QVBoxLayout(dialog);
    content->setContentsMargins(20, 20, 20, 20);
    content->setSpacing(0);
    content->addWidget(plain_label(
        QString::fromStdString("A new version of " + app_display_name + " is available."), 11, true, dialog));
    content->addSpacing(12);
    content->addWidget(plain_label(QString::fromStdString("Version " + latest_version + " is available. You are running " +
                                                          current_version + "."),
                                   10, false, dialog));
    content->addSpacing(15);
    OutsideWorld* world = world_;
    // The handler just opens the address: it neither closes the window nor records a dismissal.
    auto* link = new LinkLabel(QStringLiteral("Download Update"), 14,
                               [world, window = dialog] {
                                   guarded("Download Update",
                                           [&] { open_url_or_show_it(*world, window, dur_id_ave::DOWNLOAD_URL()); });
                               },
                               dialog);
    content->addWidget(link, 0, Qt::AlignLeft);
    content->addSpacing(15);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* remind = new QPushButton(QStringLiteral("Remind Me Later"), dialog);
    remind->setMinimumWidth(char_width(remind, 16));
    // Buttons in a QDialog are auto-default unless told otherwise, and Return would then press
    // this one and put the offer off by accident.
    remind->setAutoDefault(false);
    buttons->addWidget(remind);
    content->addLayout(buttons);
    content->addStretch(1);

    // The handlers hold copies: the window may outlive this object.
    QPointer<QDialog> window = dialog;
    std::string name = app_name;
    std::string latest = latest_version;
    // Shared by the button and Escape. The dismissal is recorded before closing, because closing
    // alone records nothing. The guarded pointer turns null once the window is deleted, hence the
    // test.
    auto dismiss = [window, world, name, latest] {
        guarded("Remind Me Later", [&] {
            world->record_update_dismissed(name, latest);
            if (window) window->close();
        });
    };
    QObject::connect(remind, &QPushButton::clicked, dialog, dismiss);
    window_widget->on_escape = dismiss;

    // Not modal, no focus asked for: the main window stays usable.
    dialog->setAttribute(Qt::WA_ShowWithoutActivating);
    // The attribute above has to be set before this call, as it is read when the window is shown.
    dialog->show();
}

void UpdateAvailableDialog::_center_dialog(int width, int height) {
    if (dialog) place_over(dialog, parent, width, height);
}

// Does the same as the handler in show(), but through the members, so it needs this object to be
// alive.
void UpdateAvailableDialog::_on_dismiss() {
    world_->record_update_dismissed(app_name, latest_version);
    if (dialog) dialog->close();
}

AboutDialog::AboutDialog(QWidget* parent_window, OutsideWorld& world) : parent(parent_window), world_(&world) {}

// Since exec() does not return before the box closes, the link's handler can hold the box's plain
// address. The labels, link and button are children of the box and are destroyed with it.
void AboutDialog::show() {
    QDialog box(parent);
    dialog = &box;
    box.setWindowTitle(QStringLiteral("About Obrinth"));
    box.setModal(true);
    _center_dialog(380, 300);

    auto* content = new QVBoxLayout(&box);
    content->setContentsMargins(30, 30, 30, 30);
    content->setSpacing(0);
    content->addWidget(plain_label(QStringLiteral("Obrinth"), 20, true, &box), 0, Qt::AlignHCenter);
    content->addSpacing(5);
    content->addWidget(plain_label(QStringLiteral("Version ") + QString::fromUtf8(dur_id_ave::VERSION), 12, false, &box),
                       0, Qt::AlignHCenter);
    content->addSpacing(15);
    content->addWidget(plain_label(QString::fromUtf8(ABOUT_DESCRIPTION), 11, false, &box), 0, Qt::AlignHCenter);
    content->addSpacing(15);
    content->addWidget(plain_label(QString::fromUtf8(ABOUT_MAKER_LINE), 11, false, &box), 0, Qt::AlignHCenter);
    content->addSpacing(10);
    OutsideWorld* world = world_;
    auto* link = new LinkLabel(QString::fromStdString(vendor_domain()), 11,
                               [world, box = &box] {
                                   guarded("About link", [&] { open_url_or_show_it(*world, box, HOME_URL()); });
                               },
                               &box);
    content->addWidget(link, 0, Qt::AlignHCenter);
    content->addSpacing(20 + 10);
    auto* ok = new QPushButton(QStringLiteral("OK"), &box);
    ok->setMinimumWidth(char_width(ok, 12));
    QObject::connect(ok, &QPushButton::clicked, &box, &QDialog::accept);
    content->addWidget(ok, 0, Qt::AlignHCenter);
    content->addStretch(1);

    box.exec();
    // The box ends with this method, so the member must not go on pointing to it; _center_dialog
    // tests it for null.
    dialog = nullptr;
}

void AboutDialog::_center_dialog(int width, int height) {
    if (dialog) place_over(dialog, parent, width, height);
}

}  // namespace sms_gui
