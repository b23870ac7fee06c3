/*
 * Checks how the address book of a backup becomes a map from normalized phone number to display
 * name, and what happens when that database is absent or unusable. Each test writes a backup,
 * calls extract_contacts_from_backup on the folder and compares the entries and the number of
 * warnings. An absent database gives an empty map silently; a damaged one gives an empty map and
 * one warning.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "dur_id_ave/iphone/iphone_backup.hpp"
#include "dur_id_ave/iphone/iphone_contacts.hpp"
#include "dur_id_ave/iphone/sqlite_util.hpp"
#include "tests/fixtures/iphone_backup_fixture.hpp"
#include "tests/iphone/iphone_test_util.hpp"

using namespace dur_id_ave;
namespace fs = std::filesystem;
namespace fx = obrinth_test::iphone;

namespace {

std::vector<std::pair<std::string, std::string>> entries(const AddressBookMap& map) {
    return {map.begin(), map.end()};
}

TEST(AddressBook, RowsBecomeNamesByNormalizedNumber) {
    obrinth_test::TempDir dir;
    fx::Backup spec = fx::sample_backup();
    // Normalizing keeps the digits and drops the leading country code 1: "+1 (555) 123-4567"
    // becomes 5551234567, the same key as "555-123-4567", so Alicia's row is dropped in favour of
    // Alice's.
    spec.contacts = std::vector<fx::Contact>{
        {"Alice", "Smith", std::nullopt, {"+1 (555) 123-4567"}},
        {"Alicia", "Other", std::nullopt, {"555-123-4567"}},  // same number: the first row wins
        {"Bob", std::nullopt, std::nullopt, {"555.987.6543"}},  // First alone, no trailing blank
        {std::nullopt, "Jones", std::nullopt, {"5550002222"}},
        {std::nullopt, std::nullopt, "Acme Corp", {"555-000-1111"}},
        {std::nullopt, std::nullopt, std::nullopt, {"555-222-3333"}},  // no name: skipped
        {"Short", std::nullopt, std::nullopt, {"12-34-56"}},           // 6 digits: skipped
        {"Seven", std::nullopt, std::nullopt, {"123-4567"}},           // 7 digits: kept
        {" ", std::nullopt, "Blank First Inc", {"555-444-5555"}},     // a blank First wins over Organization
    };
    auto folder = fx::write_backup(dir.path(), spec);
    obrinth_test::LogCapture log;
    auto contacts = extract_contacts_from_backup(folder);
    // The order is compared too. It follows the rows and not the keys, as 1234567 comes after
    // 5550001111. The blank first name is trimmed to an empty name, but its entry stays.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"5551234567", "Alice Smith"}, {"5559876543", "Bob"},       {"5550002222", "Jones"},
        {"5550001111", "Acme Corp"},   {"1234567", "Seven"},        {"5554445555", ""},
    };
    EXPECT_EQ(entries(contacts), expected);
    EXPECT_TRUE(log.warnings().empty());

    // Without "Manifest.plist" the folder is read as a plain backup.
    fs::remove(folder / "Manifest.plist");
    EXPECT_EQ(entries(extract_contacts_from_backup(folder)), expected);
}

TEST(AddressBook, MissingOrDamagedAddressBook) {
    obrinth_test::TempDir dir;
    fx::Backup spec;  // no address book
    auto folder = fx::write_backup(dir.path(), spec);
    {
        obrinth_test::LogCapture log;
        EXPECT_TRUE(extract_contacts_from_backup(folder).empty());
        EXPECT_TRUE(log.warnings().empty());
    }
    const fs::path book = folder / "31" / CONTACTS_DB_HASH;
    fs::create_directories(book.parent_path());
    obrinth_test::write_file(book, std::string(4096, 'x'));
    {
        obrinth_test::LogCapture log;
        EXPECT_TRUE(extract_contacts_from_backup(folder).empty());
        auto warnings = log.warnings();
        ASSERT_EQ(warnings.size(), 1u);
        // rfind with position 0 tests for a prefix; the rest of the message is left open.
        EXPECT_EQ(warnings[0].rfind("Could not read contacts database: ", 0), 0u) << warnings[0];
    }
    // A database without the address-book tables.
    fs::remove(book);
    // The file is valid SQLite this time, so the failure comes from the missing tables and not
    // from opening it.
    sqlite::Database::open_read_write(book).execute("CREATE TABLE other (x)");
    {
        obrinth_test::LogCapture log;
        EXPECT_TRUE(extract_contacts_from_backup(folder).empty());
        EXPECT_EQ(log.warnings().size(), 1u);
    }
}

}  // namespace
