#include "sms_gui/outside_world.hpp"

#include <stdexcept>

#include <QDesktopServices>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QStringList>
#include <QUrl>

namespace sms_gui {

std::optional<QString> QtOutsideWorld::choose_file(QWidget* parent, const QString& title,
                                                   const std::vector<FileType>& types) {
    QStringList filters;
    for (const auto& type : types) filters << type.name + " (" + type.pattern + ")";
    QString chosen = QFileDialog::getOpenFileName(parent, title, QString(), filters.join(";;"));
    if (chosen.isEmpty()) return std::nullopt;
    return chosen;
}

std::optional<QString> QtOutsideWorld::choose_folder(QWidget* parent, const QString& title) {
    QString chosen = QFileDialog::getExistingDirectory(parent, title);
    if (chosen.isEmpty()) return std::nullopt;
    return chosen;
}

void QtOutsideWorld::show_message(QWidget* parent, MessageKind kind, const QString& title, const QString& text) {
    QMessageBox::Icon icon = kind == MessageKind::error     ? QMessageBox::Critical
                             : kind == MessageKind::warning ? QMessageBox::Warning
                                                            : QMessageBox::Information;
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    // Texts can carry names and paths from backups: never let them be read as markup.
    box.setTextFormat(Qt::PlainText);
    // Paths and addresses in a box are there to be copied.
    box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    box.exec();
}

bool QtOutsideWorld::ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setTextFormat(Qt::PlainText);
    return box.exec() == QMessageBox::Yes;
}

std::optional<QString> QtOutsideWorld::ask_text(QWidget* parent, const QString& title, const QString& prompt,
                                                const QString& initial, bool masked) {
    QInputDialog dialog(parent);
    dialog.setWindowTitle(title);
    dialog.setLabelText(prompt);
    dialog.setTextValue(initial);
    dialog.setTextEchoMode(masked ? QLineEdit::Password : QLineEdit::Normal);
    if (masked) {
        // Every typed character shows as "*", whatever the style's own mask character.
        for (QLineEdit* edit : dialog.findChildren<QLineEdit*>()) {
            edit->setStyleSheet(QStringLiteral("lineedit-password-character: 42;"));
        }
    }
    // Prompts carry numbers and names from backups: plain text only.
    for (QLabel* label : dialog.findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.textValue();
}

bool QtOutsideWorld::open_url(const std::string& url) {
    return QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

void open_url_or_show_it(OutsideWorld& world, QWidget* parent, const std::string& url) {
    if (world.open_url(url)) return;
    world.show_message(parent, MessageKind::information, QStringLiteral("Open Link"),
                       QStringLiteral("No web browser opened this address; copy it into one:\n") +
                           QString::fromStdString(url));
}

void QtOutsideWorld::open_folder(const std::filesystem::path& folder) {
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())))) {
        throw std::runtime_error("no handler opened " + folder.string());
    }
}

void QtOutsideWorld::start_file_manager(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::runtime_error("no file manager command");
    QStringList args;
    for (std::size_t i = 1; i < argv.size(); ++i) args << QString::fromStdString(argv[i]);
    QProcess process;
    process.setProgram(QString::fromStdString(argv[0]));
    process.setArguments(args);
    // Detached: the window never waits for the file manager to end.
    if (!process.startDetached()) {
        throw std::runtime_error("cannot start " + argv[0] + ": " + process.errorString().toStdString());
    }
}

dur_id_ave::UpdateCheckResult QtOutsideWorld::check_for_update(const std::string& app_name,
                                                               const std::string& current_version) {
    return dur_id_ave::check_for_update(app_name, current_version);
}

bool QtOutsideWorld::should_show_update_dialog(const std::string& app_name, const std::string& latest_version) {
    return dur_id_ave::should_show_update_dialog(app_name, latest_version);
}

void QtOutsideWorld::record_update_dismissed(const std::string& app_name, const std::string& version) {
    dur_id_ave::record_update_dismissed(app_name, version);
}

QDate QtOutsideWorld::today() { return QDate::currentDate(); }

std::vector<std::string> file_manager_command(dur_id_ave::OperatingSystem os, const std::filesystem::path& log_file,
                                              bool log_file_exists) {
    const std::string folder = log_file.parent_path().string();
    switch (os) {
        case dur_id_ave::OperatingSystem::windows:
            if (log_file_exists) return {"explorer", "/select,", log_file.string()};
            return {"explorer", folder};
        case dur_id_ave::OperatingSystem::macos:
            if (log_file_exists) return {"open", "-R", log_file.string()};
            return {"open", folder};
        case dur_id_ave::OperatingSystem::linux_:
            break;
    }
    return {"xdg-open", folder};
}

}  // namespace sms_gui
