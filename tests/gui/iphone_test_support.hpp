// Shared pieces of the iPhone window tests: a world that answers text prompts from a script, small
// backups from the project's generator, packages made by the library's extractor, and a private
// temporary folder.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QString>

#include "sms_gui/main_window.hpp"
#include "tests/fixtures/iphone_backup_fixture.hpp"
#include "tests/gui/gui_test_support.hpp"

namespace iphone_test {

namespace fs = std::filesystem;

struct Prompt {
    QString title, prompt, initial;
    bool masked = false;
};

// Text prompts answer from `text_answers` in order (then cancel) and are recorded.
class PromptWorld : public gui_test::FakeWorld {
public:
    std::optional<QString> ask_text(QWidget*, const QString& title, const QString& prompt, const QString& initial,
                                    bool masked) override;
    std::vector<std::optional<QString>> text_answers;
    std::vector<Prompt> prompts;
};

inline constexpr const char* kPassword = "correct horse";
inline constexpr const char* kAlice = "+15550000001";
inline constexpr const char* kBob = "+15550000002";

// Alice (3 messages, named in the address book), a group chat of Alice and Bob (2 messages) and
// Bob (1 message, unnamed), dated 2024; the backup itself 2024-06-01 12:00 UTC.
obrinth_test::iphone::Backup small_backup(const std::string& udid, const std::string& device_name = "Test iPhone");

// Writes the backup and a contacts file beside it whose owner prompt has already run for it (owner
// 5559990000).
fs::path write_small_backup(const fs::path& parent, const obrinth_test::iphone::Backup& spec);

// A package of the backup holding the chats at these positions of the extractor's list (all when
// empty), written into `folder`.
fs::path make_package(const fs::path& backup, const fs::path& folder, const std::vector<std::size_t>& positions,
                      const std::string& client_name = "Client");

// Points the system's temporary folder somewhere private for the length of a test.
class TempFolderScope {
public:
    explicit TempFolderScope(const fs::path& dir);
    ~TempFolderScope();
    TempFolderScope(const TempFolderScope&) = delete;
    TempFolderScope& operator=(const TempFolderScope&) = delete;

private:
    std::optional<std::string> old_;
};

// Waits until the status line reads "Loaded ..." or an error box appeared.
bool loaded(sms_gui::SMSConverterGUI& gui, gui_test::FakeWorld& world, std::size_t messages_before);

// Chooses `backup` with the Browse button and waits as loaded() does.
bool load_by_browse(sms_gui::SMSConverterGUI& gui, gui_test::FakeWorld& world, const fs::path& backup,
                    std::size_t messages_before);

// The names in a folder; none when it does not exist.
std::set<std::string> entries_of(const fs::path& dir);

}  // namespace iphone_test
