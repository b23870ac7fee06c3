/*
 * Checks the search for backups in the standard locations below HOME and in extra folders given by
 * the caller, the order and fields of the records it returns, and the permission error. The
 * fixture derives both locations from HOME and deletes them after each test, so every test creates
 * the ones it needs. One unreadable backup costs a warning and is skipped, while a folder that
 * cannot be listed ends the search with an exception.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "dur_id_ave/iphone/iphone_backup.hpp"
#include "tests/fixtures/iphone_backup_fixture.hpp"
#include "tests/iphone/iphone_test_util.hpp"

using namespace dur_id_ave;
namespace fs = std::filesystem;
namespace fx = obrinth_test::iphone;

namespace {

// Turns a calendar day into seconds since 1970. Apple time counts from 2001-01-01, which is
// 978307200 seconds later: 725760000000000000 ns become 725760000 s and then 1704067200, the start
// of 2024-01-01 in UTC.
std::int64_t posix(int y, int m, int d) { return fx::apple_ns(y, m, d) / 1000000000 + 978307200; }

class Discovery : public ::testing::Test {
protected:
    // HOME must be set, as a path cannot be built from a null pointer, and it must name a scratch
    // folder, because TearDown deletes whole trees below it.
    fs::path home = std::getenv("HOME");
    fs::path mac_location = home / "Apple" / "MobileSync" / "Backup";
    fs::path windows_location = home / "AppData" / "Roaming" / "Apple Computer" / "MobileSync" / "Backup";
    // Without this, backups left by one test would be found by the next, and the tests that expect
    // an empty list or an exact count would fail.
    void TearDown() override {
        fs::remove_all(home / "Apple");
        fs::remove_all(home / "AppData" / "Roaming");
    }
    fx::Backup bare(const std::string& udid, std::optional<std::int64_t> date) {
        fx::Backup b;
        b.udid = udid;
        b.date = date;
        return b;
    }
};

TEST_F(Discovery, NothingToFindIsAnEmptyListWithoutWarnings) {
    obrinth_test::LogCapture log;
    EXPECT_TRUE(get_backup_locations().empty());
    EXPECT_TRUE(find_available_backups().empty());
    EXPECT_TRUE(log.warnings().empty());
}

TEST_F(Discovery, LocationsInTheirFixedOrder) {
    // The folder that comes second in the result is created first, which shows that the order does
    // not depend on creation. A location that does not exist is left out.
    fs::create_directories(windows_location);
    EXPECT_EQ(get_backup_locations(), std::vector<fs::path>{windows_location});
    fs::create_directories(mac_location);
    EXPECT_EQ(get_backup_locations(), (std::vector<fs::path>{mac_location, windows_location}));
}

TEST_F(Discovery, NewestFirstUndatedLastEqualDatesInDiscoveryOrder) {
    fs::create_directories(mac_location);
    fs::create_directories(windows_location);
    // Found in this order: mac location first, then the other; dates 2024-05-01, none, 2024-06-01.
    fx::write_backup(mac_location, bare("a-may", posix(2024, 5, 1)));
    fx::write_backup(windows_location, bare("b-undated", std::nullopt));
    fx::write_backup(windows_location, bare("c-june", posix(2024, 6, 1)));
    obrinth_test::TempDir extra;
    fx::write_backup(extra.path(), bare("d-may-too", posix(2024, 5, 1)));
    fx::write_backup(extra.path(), bare("e-undated-too", std::nullopt));

    // Extra folders are scanned after the standard locations, and one that does not exist is
    // passed over. Sorting must keep the found order among equals, so a-may stays ahead of
    // d-may-too and b-undated ahead of e-undated-too.
    auto backups = find_available_backups(std::vector<fs::path>{extra.path(), extra.path() / "does-not-exist"});
    std::vector<std::string> order;
    for (const auto& b : backups) order.push_back(b.udid);
    // Listing order inside one folder is the file system's: compare the two undated and the two
    // May backups as pairs whose folder order is fixed.
    ASSERT_EQ(order.size(), 5u);
    EXPECT_EQ(order[0], "c-june");
    EXPECT_EQ(order[1], "a-may");
    EXPECT_EQ(order[2], "d-may-too");
    EXPECT_EQ(order[3], "b-undated");
    EXPECT_EQ(order[4], "e-undated-too");
    EXPECT_EQ(backups[0].backup_date, (LocalDateTime{2024, 6, 1, 0, 0, 0, 0}));
    EXPECT_FALSE(backups[3].backup_date.has_value());
}

TEST_F(Discovery, RecordFieldsFromBothPropertyLists) {
    fs::create_directories(mac_location);
    fx::Backup full = bare("full", std::nullopt);
    full.binary_plists = false;  // XML form is read too
    full.phone_number = "";
    full.phone_number_2 = "+15550002222";
    // The backup has no date of its own, so this one from Info.plist has to step in. It also makes
    // the record older than the other, which fixes the order of the two results.
    full.last_backup_date = posix(2023, 12, 24);
    fx::write_backup(mac_location, full);

    fx::Backup no_info = bare("no-info", posix(2024, 1, 2));
    no_info.write_info_plist = false;
    fx::write_backup(mac_location, no_info);

    auto backups = find_available_backups();
    ASSERT_EQ(backups.size(), 2u);
    const BackupInfo& without = backups[0];  // dated 2024-01-02, newer than the fallback date
    EXPECT_EQ(without.udid, "no-info");
    EXPECT_EQ(without.path, mac_location / "no-info");
    // The record gets a placeholder name here, whereas iPhoneBackup leaves device_name empty when
    // Info.plist is absent.
    EXPECT_EQ(without.device_name, "Unknown Device");
    EXPECT_EQ(without.product_type, "");
    EXPECT_EQ(without.ios_version, "");
    EXPECT_FALSE(without.is_encrypted);
    EXPECT_FALSE(without.serial_number.has_value());
    EXPECT_FALSE(without.phone_number.has_value());

    const BackupInfo& with = backups[1];
    EXPECT_EQ(with.device_name, "Test iPhone");
    EXPECT_EQ(with.product_type, "iPhone14,2");
    EXPECT_EQ(with.ios_version, "17.4");
    EXPECT_EQ(with.serial_number, "F2LXK0TESTSN");
    EXPECT_EQ(with.phone_number, "+15550002222");  // "Phone Number" empty: the second one
    EXPECT_EQ(with.backup_date, (LocalDateTime{2023, 12, 24, 0, 0, 0, 0}));  // "Last Backup Date"
}

TEST_F(Discovery, UnreadableBackupIsLoggedAndSkippedStrayEntriesSilently) {
    fs::create_directories(mac_location);
    fx::write_backup(mac_location, bare("good", posix(2024, 1, 1)));
    fs::create_directories(mac_location / "broken");
    obrinth_test::write_file(mac_location / "broken" / "Manifest.plist", "this is no property list");
    // The folder "broken" counts as a backup because it has a Manifest.plist. This one has none,
    // and the stray file is no folder, so neither may cause a warning.
    fs::create_directories(mac_location / "not-a-backup");
    obrinth_test::write_file(mac_location / "stray.txt", "x");

    obrinth_test::LogCapture log;
    auto backups = find_available_backups();
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(backups[0].udid, "good");
    auto warnings = log.warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("Could not read backup at " + (mac_location / "broken").string() + ": ", 0), 0u)
        << warnings[0];
}

TEST_F(Discovery, AFolderGivenTwiceIsScannedTwice) {
    fs::create_directories(mac_location);
    fx::write_backup(mac_location, bare("only", posix(2024, 1, 1)));
    // The location is already searched as a standard one, and the extra list is not compared with
    // it, so the same backup comes back twice.
    auto backups = find_available_backups(std::vector<fs::path>{mac_location});
    ASSERT_EQ(backups.size(), 2u);
    EXPECT_EQ(backups[0].udid, "only");
    EXPECT_EQ(backups[1].udid, "only");
}

TEST_F(Discovery, AFolderThatCannotBeListedEndsTheScanWithItsError) {
    fs::create_directories(mac_location);
    fx::write_backup(mac_location, bare("only", posix(2024, 1, 1)));
    // An additional "folder" that exists but cannot be listed (a file).
    obrinth_test::TempDir extra;
    obrinth_test::write_file(extra / "not-a-folder", "x");
    // Unlike a path that does not exist, one that exists but is no folder throws, and the backup
    // already found in the standard location is not returned either.
    EXPECT_THROW(find_available_backups(std::vector<fs::path>{extra / "not-a-folder"}), fs::filesystem_error);

    // Permission bits do not stop root, so the rest of the test would fail for that user.
    if (::geteuid() == 0) GTEST_SKIP() << "root lists every folder";
    fs::permissions(mac_location, fs::perms::none);
    try {
        find_available_backups();
        // FAIL would return at once and leave the folder locked.
        ADD_FAILURE() << "listed a folder without permission";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::make_error_code(std::errc::permission_denied));
    }
    // TearDown has to list this folder to delete it, so the permissions must be back before the
    // test ends.
    fs::permissions(mac_location, fs::perms::owner_all);
}

TEST(FullDiskAccess, PermissionErrorWithFixedMessage) {
    EXPECT_TRUE(check_full_disk_access());
    EXPECT_FALSE(open_full_disk_access_settings());
    const std::string expected =
        "Full Disk Access permission required.\n\nmacOS restricts access to iPhone backups for privacy.\n"
        "To allow this app to read backups, grant Full Disk Access in System Settings.";
    try {
        // The error is caught as its base class, so code that handles filesystem_error receives it
        // as well.
        throw FullDiskAccessError("/some/where");
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::make_error_code(std::errc::permission_denied));
        // A plain filesystem_error may add the path and the system's text to what(); here the
        // message must be exactly this one, with the path available only through its own field.
        EXPECT_EQ(std::string(e.what()), expected);
        EXPECT_EQ(dynamic_cast<const FullDiskAccessError&>(e).path, "/some/where");
    }
    EXPECT_EQ(std::string(FullDiskAccessError().what()), expected);
}

}  // namespace
