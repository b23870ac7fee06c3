/*
 * Describes small iPhone backups with fixed content, writes them to disk, and drives the window or
 * the extractor on the result. small_backup only fills a description in memory; write_small_backup
 * turns it into files, and the path it returns is what make_package and load_by_browse take. Both
 * make_package and write_small_backup also mark the owner setup complete in the contacts file next
 * to what they write. The loading helpers wait on the window's status text and on the fake world's
 * message list.
 */
#include "tests/gui/iphone_test_support.hpp"

#include <QPushButton>

#include "dur_id_ave/core/contact_manager.hpp"
#include "dur_id_ave/packages/backup_extractor.hpp"

namespace iphone_test {

namespace fx = obrinth_test::iphone;
using namespace std::chrono_literals;

namespace {

fx::Message text_message(const std::string& guid, const std::string& handle, std::int64_t date, bool from_me,
                         const std::string& text) {
    fx::Message m;
    m.guid = guid;
    m.text = text;
    if (!from_me) m.handle = handle;
    m.is_from_me = from_me;
    m.date = date;
    return m;
}

}  // namespace

fx::Backup small_backup(const std::string& udid, const std::string& device_name) {
    fx::Backup b;
    b.udid = udid;
    b.device_name = device_name;
    b.date = 1717243200;  // 2024-06-01 12:00 UTC
    fx::MessagesDb db;
    fx::Chat alice;
    alice.chat_identifier = kAlice;
    alice.participants = {kAlice};
    for (int i = 0; i < 3; ++i) {
        // Gives days 1, 2 and 3 March at hour 10, with the middle message sent by the owner. The
        // udid prefix keeps guids apart between backups: udid "U" yields UA0, UA1 and UA2.
        alice.messages.push_back(text_message(udid + "A" + std::to_string(i), kAlice, fx::apple_ns(2024, 3, 1 + i, 10),
                                              i == 1, "Alpha line " + std::to_string(i)));
    }
    db.chats.push_back(alice);
    fx::Chat group;
    group.chat_identifier = "chat700";
    group.participants = {kAlice, kBob};
    group.messages.push_back(text_message(udid + "G0", kAlice, fx::apple_ns(2024, 4, 1, 9), false, "Group line 0"));
    group.messages.push_back(text_message(udid + "G1", kBob, fx::apple_ns(2024, 4, 2, 9), false, "Group line 1"));
    db.chats.push_back(group);
    fx::Chat bob;
    bob.chat_identifier = kBob;
    bob.participants = {kBob};
    bob.messages.push_back(text_message(udid + "B0", kBob, fx::apple_ns(2024, 5, 1, 9), false, "Bravo line 0"));
    db.chats.push_back(bob);
    b.messages = db;
    fx::Contact alice_card;
    alice_card.first = "Alice";
    alice_card.last = "Book";
    // Written in another form than kAlice, so the name is found only where numbers are matched by
    // their digits and not as raw text.
    alice_card.phones = {"(555) 000-0001"};
    b.contacts = std::vector<fx::Contact>{alice_card};
    return b;
}

fs::path write_small_backup(const fs::path& parent, const fx::Backup& spec) {
    fs::create_directories(parent);
    // The backup's own record, which the window reads (the folder's values stay as an older
    // version would have left them).
    for (const bool own : {false, true}) {
        std::optional<dur_id_ave::BackupScope> scope;
        // The first pass leaves the scope empty and writes the folder's values; the second writes
        // under this backup's udid, with an empty string for an absent phone number.
        if (own) scope = dur_id_ave::BackupScope{spec.udid, spec.phone_number.value_or("")};
        dur_id_ave::ContactManager store(parent / "contacts.json", scope);
        store.set_owner_phone("5559990000");
        store.set_owner_setup_complete(true);
    }
    return fx::write_backup(parent, spec);
}

fs::path make_package(const fs::path& backup, const fs::path& folder, const std::vector<std::size_t>& positions,
                      const std::string& client_name) {
    dur_id_ave::BackupExtractor extractor(backup);
    extractor.load();
    const auto conversations = extractor.get_conversations();
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < conversations.size(); ++i) {
        // Positions are turned into chat ids in list order, so {2, 0} selects chat 0, then chat 2.
        // A repeated position counts once and one past the end selects nothing.
        if (positions.empty() || std::find(positions.begin(), positions.end(), i) != positions.end()) {
            ids.push_back(conversations[i].chat_id);
        }
    }
    extractor.set_selected_conversations(ids);
    dur_id_ave::CreatePackageOptions options;
    options.client_name = client_name;
    const fs::path file = extractor.create_package(folder, options);
    extractor.close();
    // The contacts file beside the package has had its owner prompt.
    dur_id_ave::ContactManager store(folder / "contacts.json");
    store.set_owner_setup_complete(true);
    return file;
}

std::optional<QString> PromptWorld::ask_text(QWidget*, const QString& title, const QString& prompt,
                                             const QString& initial, bool masked) {
    // Recorded before an answer is looked for, so cancelled prompts are listed too.
    prompts.push_back({title, prompt, initial, masked});
    if (text_answers.empty()) return std::nullopt;
    // The front answer is copied out before erase destroys it. A scripted nullopt is used up like
    // a text: {"a", nullopt} gives "a", then a cancel.
    const bool answered = text_answers.front().has_value();
    const QString text = answered ? *text_answers.front() : QString();
    text_answers.erase(text_answers.begin());
    if (!answered) return std::nullopt;
    return text;
}

TempFolderScope::TempFolderScope(const fs::path& dir) {
    // Copied into a string because setenv may invalidate the pointer. old_ stays empty when the
    // variable was unset, which lets the destructor unset it again.
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    fs::create_directories(dir);
    ::setenv("TMPDIR", dir.c_str(), 1);
}

TempFolderScope::~TempFolderScope() {
    if (old_) {
        ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}

// True means the load has ended, not that it worked. Callers take messages_before ahead of the
// load, or a box it raises early would go uncounted.
bool loaded(sms_gui::SMSConverterGUI& gui, gui_test::FakeWorld& world, std::size_t messages_before) {
    return gui_test::wait_until(
        [&] { return gui.status_var.get().startsWith("Loaded ") || world.messages.size() > messages_before; }, 60s);
}

bool load_by_browse(sms_gui::SMSConverterGUI& gui, gui_test::FakeWorld& world, const fs::path& backup,
                    std::size_t messages_before) {
    // The fake world needs its folder before the click that asks for one.
    world.next_folder = QString::fromStdString(backup.string());
    gui.browse_backup_btn->click();
    return loaded(gui, world, messages_before);
}

std::set<std::string> entries_of(const fs::path& dir) {
    std::set<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

}  // namespace iphone_test
