#include "sms_gui/outside_world.hpp"

#include "sms_gui/text_box.hpp"

#include <algorithm>
#include <stdexcept>

#include <QDesktopServices>
#include <QFileDialog>
#include <QHeaderView>
#include <QListView>
#include <QScreen>
#include <QSplitter>
#include <QTreeView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QStringList>
#include <QStyle>
#include <QUrl>

#include "sms_gui/dialog_placement.hpp"

namespace sms_gui {

namespace {

// Qt's own chooser opens too small for its columns (dates and long names are cut): it gets room on
// the screen it opens on, the name column the rest of the width and the others their contents.
// A chooser of the desktop's own (when the platform has one) has no such widgets to size.
void size_file_dialog(QFileDialog& dialog, QWidget* parent) {
    QScreen* screen = parent ? parent->screen() : dialog.screen();
    const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 1366, 768);
    dialog.resize(std::min(FILE_DIALOG_WIDTH, available.width() * 9 / 10),
                  std::min(FILE_DIALOG_HEIGHT, available.height() * 9 / 10));
    dialog.setViewMode(QFileDialog::Detail);
    for (QTreeView* tree : dialog.findChildren<QTreeView*>()) {
        QHeaderView* header = tree->header();
        header->setStretchLastSection(false);
        header->setSectionResizeMode(QHeaderView::ResizeToContents);
        header->setSectionResizeMode(0, QHeaderView::Stretch);
    }
    auto* splitter = dialog.findChild<QSplitter*>(QStringLiteral("splitter"));
    auto* sidebar = dialog.findChild<QListView*>(QStringLiteral("sidebar"));
    if (splitter && sidebar && splitter->count() == 2) {
        const int side = std::min(sidebar->sizeHintForColumn(0) + 2 * sidebar->frameWidth() + 8, dialog.width() / 4);
        splitter->setSizes({side, std::max(0, dialog.width() - side)});
    }
    if (parent) {
        const QRect main(parent->x(), parent->y(), parent->width(), parent->height());
        dialog.move(dialog_geometry(main, dialog.width(), dialog.height()).topLeft());
    }
}

std::optional<QString> run_file_dialog(QFileDialog& dialog, QWidget* parent) {
    size_file_dialog(dialog, parent);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty() || chosen.front().isEmpty()) return std::nullopt;
    return chosen.front();
}

}  // namespace

std::optional<QString> QtOutsideWorld::choose_file(QWidget* parent, const QString& title,
                                                   const std::vector<FileType>& types) {
    QStringList filters;
    for (const auto& type : types) filters << type.name + " (" + type.pattern + ")";
    QFileDialog dialog(parent, title, QString(), filters.join(";;"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    return run_file_dialog(dialog, parent);
}

std::optional<QString> QtOutsideWorld::choose_folder(QWidget* parent, const QString& title) {
    QFileDialog dialog(parent, title);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    return run_file_dialog(dialog, parent);
}

void QtOutsideWorld::show_message(QWidget* parent, MessageKind kind, const QString& title, const QString& text) {
    const QMessageBox::Icon icon = kind == MessageKind::error     ? QMessageBox::Critical
                                   : kind == MessageKind::warning ? QMessageBox::Warning
                                                                  : QMessageBox::Information;
    // Texts can carry names and paths from backups: shown as plain text, never as markup, wrapped
    // inside a long path, and selectable so that paths and addresses can be copied.
    show_text_box(parent, icon, title, text, QMessageBox::Ok, QMessageBox::Ok);
}

bool QtOutsideWorld::ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
    return show_text_box(parent, QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No,
                         QMessageBox::Yes) == QMessageBox::Yes;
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
    // A short prompt would leave the title cut short in the title bar. The prompt's layout sets the
    // dialog's size from its contents, so the room goes to the field.
    const int margins = 2 * dialog.style()->pixelMetric(QStyle::PM_LayoutLeftMargin, nullptr, &dialog);
    for (QLineEdit* edit : dialog.findChildren<QLineEdit*>())
        edit->setMinimumWidth(std::max(edit->minimumWidth(), title_bar_width(&dialog, title) - margins));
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
