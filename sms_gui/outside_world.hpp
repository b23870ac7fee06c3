// Everything the window asks of the world outside it: choosers, message boxes, prompts, the web
// browser, the file manager, the update check and today's date. The window reaches them only through
// this interface, so tests put a scripted one in its place.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <QDate>
#include <QString>

#include "dur_id_ave/core/app_logger.hpp"
#include "dur_id_ave/update/update_checker.hpp"

class QWidget;

namespace sms_gui {

enum class MessageKind { information, warning, error };

// The file chooser's size where the screen has room for it.
inline constexpr int FILE_DIALOG_WIDTH = 960;
inline constexpr int FILE_DIALOG_HEIGHT = 600;

// A file type offered by a file chooser: its name and its pattern ("*.xml").
struct FileType {
    QString name;
    QString pattern;
};

class OutsideWorld {
public:
    virtual ~OutsideWorld() = default;

    // A chosen file's path, or none when the chooser was cancelled.
    virtual std::optional<QString> choose_file(QWidget* parent, const QString& title,
                                               const std::vector<FileType>& types) = 0;
    virtual std::optional<QString> choose_folder(QWidget* parent, const QString& title) = 0;
    // A modal box; returns when it is closed. Texts are shown as plain text.
    virtual void show_message(QWidget* parent, MessageKind kind, const QString& title, const QString& text) = 0;
    virtual bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) = 0;
    // A one-line prompt; none when cancelled. `masked` hides what is typed.
    virtual std::optional<QString> ask_text(QWidget* parent, const QString& title, const QString& prompt,
                                            const QString& initial, bool masked) = 0;
    // Opens a page in the default browser; false when nothing took it.
    virtual bool open_url(const std::string& url) = 0;
    // Opens a folder with the system's default handler; throws std::runtime_error when that fails.
    virtual void open_folder(const std::filesystem::path& folder) = 0;
    // Starts the file manager with these arguments, detached (never waited on). Throws
    // std::runtime_error with the reason when it cannot be started.
    virtual void start_file_manager(const std::vector<std::string>& argv) = 0;
    virtual dur_id_ave::UpdateCheckResult check_for_update(const std::string& app_name,
                                                           const std::string& current_version) = 0;
    virtual bool should_show_update_dialog(const std::string& app_name, const std::string& latest_version) = 0;
    virtual void record_update_dismissed(const std::string& app_name, const std::string& version) = 0;
    virtual QDate today() = 0;
};

// The real world: Qt's dialogs, QDesktopServices, a detached child process, the library's update
// check and the local clock.
class QtOutsideWorld : public OutsideWorld {
public:
    std::optional<QString> choose_file(QWidget* parent, const QString& title,
                                       const std::vector<FileType>& types) override;
    std::optional<QString> choose_folder(QWidget* parent, const QString& title) override;
    void show_message(QWidget* parent, MessageKind kind, const QString& title, const QString& text) override;
    bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) override;
    std::optional<QString> ask_text(QWidget* parent, const QString& title, const QString& prompt,
                                    const QString& initial, bool masked) override;
    bool open_url(const std::string& url) override;
    void open_folder(const std::filesystem::path& folder) override;
    void start_file_manager(const std::vector<std::string>& argv) override;
    dur_id_ave::UpdateCheckResult check_for_update(const std::string& app_name,
                                                   const std::string& current_version) override;
    bool should_show_update_dialog(const std::string& app_name, const std::string& latest_version) override;
    void record_update_dismissed(const std::string& app_name, const std::string& version) override;
    QDate today() override;
};

// The command that shows the log file selected in the file manager (when it exists) or opens its
// folder: "explorer /select,<file>" or "explorer <folder>" on Windows, "open -R <file>" or
// "open <folder>" on macOS, "xdg-open <folder>" elsewhere (no common way to select a file there).
std::vector<std::string> file_manager_command(dur_id_ave::OperatingSystem os, const std::filesystem::path& log_file,
                                              bool log_file_exists);

// Opens `url` in the default browser; where nothing takes it (no browser installed), the address
// is shown in a box the user can copy it from.
void open_url_or_show_it(OutsideWorld& world, QWidget* parent, const std::string& url);

}  // namespace sms_gui
