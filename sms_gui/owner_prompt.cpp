/*
 * Builds a small modal form for a name and a phone number, blocks until it is closed and hands
 * back what was typed. The result starts out unconfirmed and only the OK handler fills it, so any
 * other way of closing returns empty texts. The dialog lives on the stack and owns its widgets, so
 * the texts are copied into the result before both go at the end of the call.
 */
#include "sms_gui/owner_prompt.hpp"

#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "sms_gui/dialog_placement.hpp"

namespace sms_gui {

namespace {

int chars(const QWidget* widget, int n) { return widget->fontMetrics().horizontalAdvance(QLatin1Char('0')) * n + 8; }

QLabel* plain_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

}  // namespace

OwnerPromptResult run_owner_prompt(QWidget* root, const QString& name_suggestion, const QString& phone) {
    QDialog dialog(root);
    dialog.setWindowTitle(QStringLiteral("Device Owner Setup"));
    dialog.setModal(true);
    dialog.setFixedSize(OWNER_PROMPT_WIDTH, OWNER_PROMPT_HEIGHT);

    auto* layout = new QVBoxLayout(&dialog);
    layout->setContentsMargins(15, 15, 15, 15);
    layout->setSpacing(0);
    layout->addWidget(plain_label(QStringLiteral("Please verify device owner information:"), &dialog), 0, Qt::AlignLeft);
    layout->addSpacing(10);

    auto field_row = [&](const QString& text, const QString& value) {
        auto* row = new QHBoxLayout();
        auto* label = plain_label(text, &dialog);
        label->setFixedWidth(chars(label, 12));
        row->addWidget(label);
        auto* edit = new QLineEdit(&dialog);
        // The fixed dialog has 350 - 30 px between its margins. With digits 7 px wide the caption
        // takes 92 px and 30 characters take 218, which fits in the remaining 228; with 9 px
        // digits the caption takes 116 and the field is held to 204 instead of 278.
        edit->setMinimumWidth(std::min(chars(edit, 30), OWNER_PROMPT_WIDTH - 30 - chars(label, 12)));
        edit->setText(value);
        row->addWidget(edit, 1);
        layout->addLayout(row);
        return edit;
    };
    QLineEdit* name = field_row(QStringLiteral("Name:"), name_suggestion);
    layout->addSpacing(8);
    QLineEdit* phone_edit = field_row(QStringLiteral("Phone:"), phone);
    layout->addSpacing(15);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), &dialog);
    auto* ok = new QPushButton(QStringLiteral("OK"), &dialog);
    // A dialog's buttons are auto-default: without this, Cancel would answer Return while it holds
    // the focus.
    cancel->setAutoDefault(false);
    ok->setDefault(true);  // Return anywhere in the dialog confirms
    buttons->addWidget(cancel);
    buttons->addSpacing(5);
    buttons->addWidget(ok);
    layout->addLayout(buttons);
    layout->addStretch(1);

    OwnerPromptResult result;
    // Capturing locals by reference works because exec() below keeps this function running until
    // the dialog closes. Blank fields are not refused: they come back as confirmed empty texts.
    QObject::connect(ok, &QPushButton::clicked, &dialog, [&] {
        result.confirmed = true;
        result.name = name->text().trimmed();
        result.phone = phone_edit->text().trimmed();
        dialog.accept();
    });
    QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);

    if (root) {
        const QRect main(root->x(), root->y(), root->width(), root->height());
        dialog.move(dialog_geometry(main, OWNER_PROMPT_WIDTH, OWNER_PROMPT_HEIGHT).topLeft());
    }
    name->setFocus();
    // Selected, the suggestion is replaced by the first key typed.
    if (!name_suggestion.isEmpty()) name->selectAll();
    dialog.exec();
    return result;
}

}  // namespace sms_gui
