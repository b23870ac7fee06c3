// What the main window decides about an iPhone source (the backup list, a browsed folder, an opened
// package, the loaded conversations, the preview), as plain functions: the window only shows what
// these return.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dur_id_ave/core/app_logger.hpp"
#include "dur_id_ave/core/contact_manager.hpp"
#include "dur_id_ave/core/datetime.hpp"
#include "dur_id_ave/iphone/iphone_backup.hpp"
#include "dur_id_ave/iphone/iphone_contacts.hpp"
#include "dur_id_ave/iphone/iphone_messages.hpp"
#include "dur_id_ave/packages/package_reader.hpp"

namespace dur_id_ave {

inline constexpr const char* NO_BACKUPS_FOUND_TEXT = "No backups found";
inline constexpr const char* NO_BACKUPS_INFO_TEXT = "No iTunes/Finder backups found. Create one using iTunes or Finder.";
// Linux has neither program: the hint says where Scan looks and what the user can do instead.
inline constexpr const char* NO_BACKUPS_LINUX_INFO_TEXT =
    "No backups found in Apple/MobileSync/Backup in your home folder. Make one on a Mac or Windows PC, "
    "then copy its folder there or choose it with Browse...";
// The line under the backup list when the backup chosen was not loaded and none is: the backup
// stays listed and chosen, and the line says why nothing is loaded and what to do.
inline constexpr const char* BACKUP_NOT_LOADED_NO_PASSWORD_TEXT =
    "Not loaded: this backup is encrypted and no password was given. Choose it again to enter the password.";
inline constexpr const char* BACKUP_NOT_LOADED_FAILED_TEXT =
    "Not loaded: this backup could not be read. Choose it again to retry.";
// The hint for the system the program runs on.
const char* no_backups_info_text(OperatingSystem os);

// "Test iPhone (iOS 17.4) - 2024-06-01"; "Unknown date" without a date.
std::string backup_combo_entry(const BackupInfo& info);
// The list's entries in order: entries that would read alike (the same device and day) also say
// whether the backup is encrypted and name its folder, so no two read the same.
std::vector<std::string> backup_combo_entries(const std::vector<BackupInfo>& backups);
// "iPhone14,2 - Encrypted" / "... - Not encrypted".
std::string chosen_backup_info_line(const BackupInfo& info);
// The record of a folder picked by hand, from the loaded backup: no serial and no phone number.
BackupInfo browsed_backup_info(const iPhoneBackup& backup);

// The manifest's backup date as `parse_iso_datetime` reads it (in local time); none for anything
// else, including a value that is not text.
std::optional<LocalDateTime> parse_package_backup_date(const nlohmann::ordered_json& value);
// The record of an opened package, from its manifest's source_backup (defaults for absent keys).
BackupInfo package_backup_info(const OpenedPackage& package);
// "Test iPhone (S/N: F2L) - 3 conversations, 4 attachments" (the serial part only when there is one).
std::string package_info_line(const BackupInfo& info, const nlohmann::ordered_json& metadata);
// "Package: <file name without its extension>".
std::string package_hint_text(const std::filesystem::path& package_file);
// The chat ids a package's manifest names (empty: every conversation of the package).
std::set<std::int64_t> package_chat_ids(const nlohmann::ordered_json& metadata);

// The loaded list: only the chats in `keep` when it is not empty, then the latest last message
// first (stable; undated ones last).
std::vector<ConversationRecord> order_loaded_conversations(std::vector<ConversationRecord> records,
                                                           const std::set<std::int64_t>& keep);
// Files the address book's names in the store: a number without a name, or with a placeholder
// name, gets the address book's; any other name stays. Each change saves the store.
void merge_address_book(ContactManager& store, const AddressBookMap& names);
// "(Unknown: <handle>)" for every sender handle the store does not name.
void add_placeholder_names(ContactManager& store, const PhoneCounts& counts);

// The preview of a loaded backup or package; none for an empty conversation list.
std::optional<std::string> iphone_preview_text(const BackupInfo& info, const std::vector<ConversationRecord>& records,
                                               const ContactManager* store);
// "Loaded: 1,234 messages in 5 conversations".
std::string iphone_preview_status(const std::vector<ConversationRecord>& records);
// "Loaded 5 conversations".
std::string iphone_loaded_status(std::size_t conversations);
// `text` cut to 27 code points and "..." when it has more than 30.
std::string cut_display_name(const std::string& text);

// The owner-row edit: the new number (trimmed, normalized) and name (trimmed), or none when either
// is empty.
struct OwnerEdit {
    std::string phone;
    std::string name;
};
std::optional<OwnerEdit> owner_edit(const std::string& phone_answer, const std::string& name_answer);

}  // namespace dur_id_ave
