/*
 * Reads the address book of an iPhone backup into a map from normalized phone number to contact
 * name. The manifest decides the path: a plain backup's database is opened where it lies, while an
 * encrypted one is first decrypted into a private temporary folder. Both paths meet in one query,
 * whose rows are named, normalized and filtered. The temporary folder lives as long as the call,
 * and a standard exception ends the reading early with the entries gathered up to then.
 */
#include "dur_id_ave/iphone/iphone_contacts.hpp"

#include <memory>

#include "backup_crypto/encrypted_backup.hpp"
#include "dur_id_ave/core/app_logger.hpp"
#include "dur_id_ave/core/phone_utils.hpp"
#include "dur_id_ave/iphone/iphone_backup.hpp"
#include "dur_id_ave/iphone/iphone_plist.hpp"
#include "dur_id_ave/iphone/iphone_strings.hpp"
#include "dur_id_ave/iphone/sqlite_util.hpp"
#include "platform/temp_files.hpp"

namespace dur_id_ave {

namespace fs = std::filesystem;

namespace {

// Removes a private temporary folder and what is in it on every way out.
struct TempFolder {
    std::optional<fs::path> dir;
    // The decrypted address book, removed by an interrupted program on its way out.
    std::unique_ptr<obrinth_platform::TempNameGuard> stop_removes;
    // The body runs before the members are destroyed, so the folder goes first and the guard after
    // it. The error_code overload keeps a failed removal from throwing out of a destructor.
    ~TempFolder() {
        if (dir) {
            std::error_code ec;
            fs::remove_all(*dir, ec);
        }
    }
};

}  // namespace

AddressBookMap extract_contacts_from_backup(const fs::path& backup_path, const std::optional<std::string>& password) {
    AddressBookMap contacts;
    // Declared outside the try block so that it outlives the database handle and the decryption
    // context, which are gone before the folder is removed.
    TempFolder temp;
    try {
        bool encrypted = false;
        // A backup without a manifest, or whose manifest lacks the flag, is treated as
        // unencrypted.
        if (fs::exists(backup_path / "Manifest.plist")) {
            auto manifest = read_plist_dict(backup_path / "Manifest.plist");
            encrypted = plist_dict_bool(manifest.get(), "IsEncrypted").value_or(false);
        }

        fs::path db_path;
        if (encrypted) {
            if (!password || password->empty()) return contacts;
            if (!ENCRYPTION_SUPPORTED) return contacts;
            temp.dir = make_private_temp_dir("obrinth-contacts-");
            db_path = make_private_temp_file(*temp.dir, ".db");
            temp.stop_removes = std::make_unique<obrinth_platform::TempNameGuard>(db_path);
            // The context lives for this call only; its warning lines are dropped.
            backup_crypto::EncryptedBackup decryption(backup_path, *password, [](const std::string&) {});
            backup_crypto::EncryptedBackup::ExtractFileOptions options;
            options.relative_path = backup_crypto::RelativePath::ADDRESS_BOOK;
            options.output_filename = db_path;
            decryption.extract_file(options);
        } else {
            // A plain backup keeps the file in a folder named after the first two characters of
            // its hash.
            db_path = backup_path / std::string(CONTACTS_DB_HASH).substr(0, 2) / CONTACTS_DB_HASH;
            if (!fs::exists(db_path)) return contacts;
        }

        // The address book of a backup is evidence: read-only, immutable, nothing written beside it.
        auto db = sqlite::Database::open_read_only(db_path, true);
        auto stmt = db.prepare(
            "SELECT p.First, p.Last, p.Organization, mv.value FROM ABPerson p "
            "JOIN ABMultiValue mv ON p.ROWID = mv.record_id "
            "WHERE mv.property = 3 AND mv.value IS NOT NULL");
        while (stmt.step()) {
            auto first = stmt.get_text(0), last = stmt.get_text(1), organization = stmt.get_text(2);
            std::string name;
            // A personal name wins over the organization. First "Ann" with a NULL last name gives
            // "Ann ", which stripping turns into "Ann".
            if ((first && !first->empty()) || (last && !last->empty())) {
                name = strip_white_space(first.value_or("") + " " + last.value_or(""));
            } else if (organization && !organization->empty()) {
                name = *organization;
            } else {
                continue;
            }
            const std::string key = normalize_phone(stmt.get_text(3).value_or(""));
            if (key.size() < 7) continue;
            // The first row with a number keeps it; later contacts sharing that number are
            // ignored.
            if (contacts.contains(key)) continue;
            contacts[key] = name;
        }
    } catch (const std::exception& e) {
        get_logger()->warn(std::string("Could not read contacts database: ") + e.what());
    }
    return contacts;
}

}  // namespace dur_id_ave
