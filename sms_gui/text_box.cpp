/*
 * Builds a read-only text field that is sized to its own text, and a modal dialog that shows such
 * a field beside an icon and above buttons. The field is measured and given a fixed size while
 * still hidden, so the dialog around it can then be sized and placed before it appears. The dialog
 * lives on the stack of the call that shows it and owns every widget put in it, so nothing is left
 * once the pressed button has been returned.
 */
#include "sms_gui/text_box.hpp"

#include <algorithm>
#include <cmath>

#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextOption>
#include <QVBoxLayout>

#include "sms_gui/dialog_placement.hpp"

namespace sms_gui {

QTextEdit* wrapping_text_box(QWidget* dialog, const QString& text, int min_width, const QString& object_name) {
    auto* box = new QTextEdit(dialog);
    box->setObjectName(object_name);
    box->setReadOnly(true);
    box->setAcceptRichText(false);
    box->setPlainText(text);
    box->setFrameShape(QFrame::NoFrame);
    box->setLineWrapMode(QTextEdit::WidgetWidth);
    // Has to match the wrap mode of the measuring document below, or the height worked out there
    // would not fit the lines shown here.
    box->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    box->setFocusPolicy(Qt::NoFocus);
    QPalette palette = box->palette();
    palette.setColor(QPalette::Base, palette.color(QPalette::Window));
    box->setPalette(palette);

    const QScreen* screen = dialog->screen();
    // The fixed size stands in when the dialog has no screen, so the limits below still have
    // something to work from.
    const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 1366, 768);
    // Measured on a document of its own in the box's font: the box lays its own out only once shown.
    box->ensurePolished();
    QTextDocument measure;
    measure.setDefaultFont(box->font());
    measure.setDocumentMargin(box->document()->documentMargin());
    QTextOption wrap;
    wrap.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    measure.setDefaultTextOption(wrap);
    measure.setPlainText(text);
    // Rounded up with two pixels to spare, so that a fraction lost here does not wrap the longest
    // line.
    const int widest = static_cast<int>(std::ceil(measure.idealWidth())) + 2;
    // With 1366 pixels available the cap is 910: text 1200 wide gets 910 and wraps, text 120 wide
    // gets `min_width`. The inner max keeps the upper bound from falling below the lower one,
    // which std::clamp does not allow.
    const int width = std::clamp(widest, min_width, std::max(min_width, available.width() * 2 / 3));
    measure.setTextWidth(width);
    const int tall = static_cast<int>(std::ceil(measure.size().height())) + 2;
    // With 768 pixels available the cap is 384: text 500 tall is cut to that and scrolls, text 300
    // tall keeps its height and gets no bar.
    const int height = std::min(tall, available.height() / 2);
    const bool scrolls = height < tall;
    box->setVerticalScrollBarPolicy(scrolls ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    const int bar = scrolls ? box->verticalScrollBar()->sizeHint().width() : 0;
    // The box's own lines are as wide as the measured ones: its document is laid out at the
    // viewport's width, which the frame and a scroll bar would otherwise narrow.
    box->setFixedSize(width + bar + 2 * box->frameWidth(), height);
    return box;
}

QMessageBox::StandardButton show_text_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                          const QString& text, QMessageBox::StandardButtons buttons,
                                          QMessageBox::StandardButton default_button) {
    QDialog dialog(parent);
    dialog.setWindowTitle(title);
    dialog.setModal(true);
    auto* layout = new QVBoxLayout(&dialog);
    layout->setContentsMargins(15, 15, 15, 15);
    auto* row = new QHBoxLayout();
    row->setSpacing(12);
    const QStyle::StandardPixmap pixmap = icon == QMessageBox::Critical   ? QStyle::SP_MessageBoxCritical
                                          : icon == QMessageBox::Warning  ? QStyle::SP_MessageBoxWarning
                                          : icon == QMessageBox::Question ? QStyle::SP_MessageBoxQuestion
                                                                          : QStyle::SP_MessageBoxInformation;
    if (icon != QMessageBox::NoIcon) {
        auto* picture = new QLabel(&dialog);
        const int size = dialog.style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, &dialog);
        picture->setPixmap(dialog.style()->standardIcon(pixmap, nullptr, &dialog).pixmap(size, size));
        row->addWidget(picture, 0, Qt::AlignTop);
    }
    row->addWidget(wrapping_text_box(&dialog, text, 250, QStringLiteral("message_text")), 1);
    layout->addLayout(row);
    // The casts here and below rely on both Qt classes giving their standard buttons the same
    // numbers.
    auto* box = new QDialogButtonBox(QDialogButtonBox::StandardButtons(static_cast<int>(buttons)), &dialog);
    layout->addWidget(box);
    QMessageBox::StandardButton pressed = QMessageBox::NoButton;
    // Every button ends the dialog through accept(), Cancel included, so the answer travels in
    // `pressed` and exec()'s result is ignored. Closing by Escape or the title bar skips this and
    // leaves NoButton.
    QObject::connect(box, &QDialogButtonBox::clicked, &dialog, [&](QAbstractButton* button) {
        pressed = static_cast<QMessageBox::StandardButton>(box->standardButton(button));
        dialog.accept();
    });
    // button() gives null when the default is not among `buttons`; then none is preselected here.
    if (auto* chosen = box->button(QDialogButtonBox::StandardButton(static_cast<int>(default_button)))) {
        chosen->setDefault(true);
        chosen->setFocus();
    }
    dialog.setMinimumWidth(title_bar_width(&dialog, title));
    dialog.adjustSize();
    if (parent) {
        const QWidget* window = parent->window();
        // Needs the final width and height, so it comes after adjustSize().
        dialog.move(dialog_geometry(window->geometry(), dialog.width(), dialog.height()).topLeft());
    }
    dialog.exec();
    return pressed;
}

}  // namespace sms_gui
