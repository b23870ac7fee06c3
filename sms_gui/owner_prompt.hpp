// The "Device Owner Setup" dialog: the owner's name and number, asked once per contacts file.
#pragma once

#include <QString>

class QWidget;

namespace sms_gui {

struct OwnerPromptResult {
    bool confirmed = false;
    QString name;   // trimmed
    QString phone;  // trimmed
};

inline constexpr int OWNER_PROMPT_WIDTH = 350;
inline constexpr int OWNER_PROMPT_HEIGHT = 180;

// Shows the modal dialog over `root` and returns when it has been closed. OK or Return confirm;
// Cancel, Escape and the close control do not.
OwnerPromptResult run_owner_prompt(QWidget* root, const QString& name_suggestion, const QString& phone);

}  // namespace sms_gui
