/*
 * Checks how iPhoneBackup reads a backup folder: which fields it loads, how an attachment name
 * becomes a stored file, and what it refuses to read. The tests write a made-up backup into a
 * temporary folder, construct an iPhoneBackup on it and call load() before they query it. Several
 * then delete or replace files in that folder and look at the result through a new object.
 * Expected failures show up in two ways, as an exception or as an empty optional, and LogCapture
 * counts the warnings that go with the latter. The settings are shared by the whole process, so
 * the test that lowers a limit puts it back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "dur_id_ave/core/settings.hpp"
#include "dur_id_ave/iphone/iphone_backup.hpp"
#include "dur_id_ave/iphone/iphone_contacts.hpp"
#include "dur_id_ave/iphone/iphone_messages.hpp"
#include "tests/fixtures/iphone_backup_fixture.hpp"
#include "tests/iphone/iphone_test_util.hpp"

using namespace dur_id_ave;
namespace fs = std::filesystem;
namespace fx = obrinth_test::iphone;

namespace {

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(BackupFolder, LoadsDeviceFieldsAndNamesItsFiles) {
    obrinth_test::TempDir dir;
    auto folder = fx::write_backup(dir.path(), fx::sample_backup());
    // The trailing slash matters: fs::path::filename() is empty for such a path, yet udid must
    // hold the folder's name right after construction, before load() has read anything.
    iPhoneBackup backup(folder.string() + "/");
    EXPECT_EQ(backup.udid, "00008030-000A1B2C3D4E5F60");
    backup.load();
    EXPECT_EQ(backup.udid, "00008030-000A1B2C3D4E5F60");
    EXPECT_FALSE(backup.is_encrypted);
    EXPECT_EQ(backup.device_name, "Test iPhone");
    EXPECT_EQ(backup.product_type, "iPhone14,2");
    EXPECT_EQ(backup.ios_version, "17.4");
    EXPECT_EQ(backup.serial_number, "F2LXK0TESTSN");
    EXPECT_EQ(backup.phone_number, "+1 (555) 000-0000");
    EXPECT_EQ(backup.backup_date, (LocalDateTime{2024, 6, 1, 12, 0, 0, 0}));
    EXPECT_NE(backup.manifest, nullptr);
    // A stored file lies in a subfolder named after the first two characters of its identifier,
    // here 3d. The path is spelled out rather than built from MESSAGES_DB_HASH, so a wrong
    // constant cannot agree with itself.
    EXPECT_EQ(backup.get_messages_db_path(),
              folder / "3d" / "3d0d7e5fb2ce288813306e4d4636395e047a3d28");
    // The fixture works out identifiers from domain and relative path, while the library has these
    // two as constants. If they disagreed, the fixture would store the databases where the library
    // does not look.
    EXPECT_EQ(fx::file_id("HomeDomain", "Library/SMS/sms.db"), MESSAGES_DB_HASH);
    EXPECT_EQ(fx::file_id("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb"), CONTACTS_DB_HASH);
    EXPECT_TRUE(backup.has_messages_db());
    EXPECT_TRUE(backup.get_messages_db_modified_time().has_value());
    backup.close();
    backup.close();  // twice is harmless
}

TEST(BackupFolder, WithoutInfoPlistOrMessagesOrManifest) {
    obrinth_test::TempDir dir;
    fx::Backup spec;
    spec.write_info_plist = false;
    // This date does not depend on Info.plist: backup_date must still have a value below, while
    // the device name, serial number and phone number stay empty.
    spec.date = 1700000000;
    auto folder = fx::write_backup(dir.path(), spec);
    iPhoneBackup backup(folder);
    backup.load();
    EXPECT_FALSE(backup.device_name.has_value());
    EXPECT_FALSE(backup.serial_number.has_value());
    EXPECT_FALSE(backup.phone_number.has_value());
    EXPECT_TRUE(backup.backup_date.has_value());
    EXPECT_FALSE(backup.has_messages_db());
    EXPECT_FALSE(backup.get_messages_db_modified_time().has_value());

    // Constructing the parser on a backup without messages must succeed; only open() reports the
    // missing database.
    iPhoneMessageParser parser(backup);
    try {
        parser.open();
        FAIL() << "opened a missing database";
    } catch (const NotFoundError& e) {
        EXPECT_EQ(std::string(e.what()), "Messages database not found: " + backup.get_messages_db_path().string());
    }
    // A failed open() leaves the parser closed, and a query on a closed parser is a logic_error
    // rather than an empty list.
    EXPECT_FALSE(parser.is_open());
    EXPECT_THROW(parser.get_conversations(), std::logic_error);

    fs::remove(folder / "Manifest.plist");
    // The constructor stands outside the try block because it must accept a folder without
    // Manifest.plist; the error belongs to load().
    iPhoneBackup gone(folder);
    try {
        gone.load();
        FAIL() << "loaded without Manifest.plist";
    } catch (const NotFoundError& e) {
        EXPECT_EQ(std::string(e.what()), "Manifest.plist not found in " + folder.string());
    }
}

TEST(BackupFolder, AttachmentNamesAndMissingFiles) {
    obrinth_test::TempDir dir;
    fx::Backup spec;
    const std::string jpeg_relative = "Library/SMS/Attachments/ab/12/IMG_0001.jpeg";
    // Each row gives identifier, domain, relative path and content. With std::nullopt as content
    // the manifest lists the file but nothing is stored for it, which is the last case of the
    // table below.
    spec.extra_manifest_rows = {
        {fx::file_id("MediaDomain", jpeg_relative), "MediaDomain", jpeg_relative, std::string("JPEG")},
        {fx::file_id("MediaDomain", "Library/x"), "MediaDomain", "Library/x", std::string("X")},
        {fx::file_id("MediaDomain", "Library/stored-nowhere"), "MediaDomain", "Library/stored-nowhere", std::nullopt},
    };
    auto folder = fx::write_backup(dir.path(), spec);
    iPhoneBackup backup(folder);
    backup.load();
    struct Case {
        const char* name;
        std::optional<std::string> expected;
    };
    // A leading "~/" or "//" is dropped before the manifest is searched, so "//Library/x" and
    // "Library/x" both yield "X". The last two cases fail at different steps, one for want of a
    // manifest row and the other for want of the stored file, and both give an empty result.
    for (const Case& c : {Case{"~/Library/SMS/Attachments/ab/12/IMG_0001.jpeg", "JPEG"},
                          Case{"//Library/x", "X"},
                          Case{"Library/x", "X"},
                          Case{"~/Library/not-in-manifest", std::nullopt},
                          Case{"Library/stored-nowhere", std::nullopt}}) {
        auto data = backup.get_attachment_data(c.name);
        EXPECT_EQ(data ? std::optional<std::string>(text_of(*data)) : std::nullopt, c.expected) << c.name;
    }
    EXPECT_EQ(backup.lookup_file_hash(jpeg_relative), fx::file_id("MediaDomain", jpeg_relative));
    // The relative path alone is not enough once a domain is given: the row is in MediaDomain, so
    // asking for HomeDomain finds nothing.
    EXPECT_FALSE(backup.lookup_file_hash(jpeg_relative, "HomeDomain").has_value());

    // Manifest.db is not needed by load(). Without it each lookup comes back empty instead of
    // throwing.
    fs::remove(folder / "Manifest.db");
    iPhoneBackup without_manifest(folder);
    without_manifest.load();
    EXPECT_FALSE(without_manifest.lookup_file_hash(jpeg_relative).has_value());
    EXPECT_FALSE(without_manifest.get_attachment_data("Library/x").has_value());
}

// Runs `read` on a thread of its own and gives up waiting after a while, so that a read that
// hangs (a FIFO) fails the test instead of stopping the suite; `unblock` then frees the thread.
std::optional<std::optional<Bytes>> within_seconds(int seconds, std::function<std::optional<Bytes>()> read,
                                                   const std::function<void()>& unblock) {
    // The promise is shared because the thread may outlive this call: after a timeout the function
    // returns while the thread still has to store its result.
    auto done = std::make_shared<std::promise<std::optional<Bytes>>>();
    auto result = done->get_future();
    // The thread is detached because joining it would wait for the very read that may never end.
    std::thread([done, read = std::move(read)] {
        // An exception that left the thread function would end the whole process. Stored in the
        // promise, it is thrown again by result.get() in the caller.
        try {
            done->set_value(read());
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    }).detach();
    // The two levels of optional keep two outcomes apart: an empty outer one means the read did
    // not end in time, an empty inner one means it ended without data.
    if (result.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
        unblock();
        return std::nullopt;
    }
    return result.get();
}

// A stored file is read only when it is a regular file of the backup folder itself, of a size the
// settings allow. Anything else in its place is the attachment's placeholder, never an error of
// the export, never a hang, never bytes from elsewhere on the disk.
TEST(BackupFolder, OnlyRegularFilesInsideTheBackupAreRead) {
    obrinth_test::TempDir dir;
    const fs::path outside = dir / "elsewhere";
    fs::create_directories(outside);
    obrinth_test::write_file(outside / "secret.jpg", "SECRET");

    struct Case {
        std::string name;  // also the attachment's relative path below Library/
        std::function<void(const fs::path& stored)> place;  // turns the stored file into the case
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"regular", [](const fs::path&) {}, "BYTES-regular"},
        {"link_out", [&](const fs::path& f) { fs::remove(f); fs::create_symlink(outside / "secret.jpg", f); }, std::nullopt},
        // Even a link to a file of the backup: stored files are never links.
        {"link_in", [](const fs::path& f) { fs::remove(f); fs::create_symlink(f.parent_path().parent_path() / "Manifest.plist", f); }, std::nullopt},
        {"dev_zero", [](const fs::path& f) { fs::remove(f); fs::create_symlink("/dev/zero", f); }, std::nullopt},
        {"fifo", [](const fs::path& f) { fs::remove(f); ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0); }, std::nullopt},
        {"folder", [](const fs::path& f) { fs::remove(f); fs::create_directory(f); }, std::nullopt},
        {"folder_link", [&](const fs::path& f) {
             // The two-digit folder itself leads out of the backup, to a file of the same name.
             obrinth_test::write_file(outside / f.filename(), "SECRET");
             // The link replaces the whole two-digit folder, so the stored path now ends in an
             // ordinary file, the SECRET one written above. Looking only at the last part of the
             // path would not notice that it lies outside.
             fs::remove_all(f.parent_path());
             fs::create_directory_symlink(outside, f.parent_path());
         }, std::nullopt},
        {"too_large", [](const fs::path& f) { obrinth_test::write_file(f, std::string(65, 'x')); }, std::nullopt},
    };
    fx::Backup spec;
    // Every case starts as a proper manifest row with real content, so a refusal can only come
    // from what place() does to the file afterwards.
    for (const auto& c : cases)
        spec.extra_manifest_rows.push_back(
            {fx::file_id("MediaDomain", "Library/" + c.name), "MediaDomain", "Library/" + c.name, "BYTES-" + c.name});
    auto folder = fx::write_backup(dir.path(), spec);
    // This has to follow write_backup, because place() works on the stored file the fixture has
    // just created.
    for (const auto& c : cases) {
        const std::string id = fx::file_id("MediaDomain", "Library/" + c.name);
        c.place(folder / id.substr(0, 2) / id);
    }

    const auto saved_limit = settings().max_stored_file_bytes;
    // The too_large file has 65 bytes, one more than this limit, while "BYTES-regular" has 13 and
    // must still be read.
    settings().max_stored_file_bytes = 64;
    iPhoneBackup backup(folder);
    backup.load();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case keeps its warning count separate from those of the cases
        // before it.
        obrinth_test::LogCapture log;
        const std::string id = fx::file_id("MediaDomain", "Library/" + c.name);
        const fs::path stored = folder / id.substr(0, 2) / id;
        std::optional<std::optional<Bytes>> data;
        try {
            data = within_seconds(
                10, [&backup, name = "~/Library/" + c.name] { return backup.get_attachment_data(name); },
                [stored] { std::ofstream writer(stored); });  // a FIFO's open returns once a writer comes
        } catch (const std::exception& e) {
            // ADD_FAILURE with continue is used because FAIL or ASSERT would return from the test,
            // skipping the remaining cases and the line that restores the limit.
            ADD_FAILURE() << "the read failed: " << e.what();
            continue;
        }
        if (!data) {
            ADD_FAILURE() << "the read did not end";
            continue;
        }
        EXPECT_EQ(*data ? std::optional<std::string>(text_of(**data)) : std::nullopt, c.expected);
        // A refused file must leave exactly one warning, so that the gap can be traced in the log;
        // a normal read leaves none.
        EXPECT_EQ(log.warnings().size(), c.expected ? 0u : 1u);
    }
    settings().max_stored_file_bytes = saved_limit;
}

TEST(BackupFolder, HostileFileIdentifierIsNotFoundWithAWarning) {
    obrinth_test::TempDir dir;
    // A secret outside the backup that a crafted identifier would reach.
    obrinth_test::write_file(dir / "secret.txt", "do not read");
    fx::Backup spec;
    // Each identifier breaks the expected form in its own way: one is a relative path, one has
    // upper-case digits, and one has 39 characters instead of 40.
    spec.extra_manifest_rows = {
        {"../../secret.txt", "MediaDomain", "Library/SMS/Attachments/evil.jpg", std::nullopt},
        {"3D0D7E5FB2CE288813306E4D4636395E047A3D28", "MediaDomain", "Library/upper", std::nullopt},
        {"3d0d7e5fb2ce288813306e4d4636395e047a3d2", "MediaDomain", "Library/short", std::nullopt},
    };
    auto folder = fx::write_backup(dir.path(), spec);
    iPhoneBackup backup(folder);
    backup.load();
    // The capture starts after load(), so the three warnings counted below are one for each of the
    // three lookups.
    obrinth_test::LogCapture log;
    EXPECT_FALSE(backup.get_attachment_data("~/Library/SMS/Attachments/evil.jpg").has_value());
    EXPECT_FALSE(backup.lookup_file_hash("Library/upper").has_value());
    EXPECT_FALSE(backup.lookup_file_hash("Library/short").has_value());
    EXPECT_EQ(log.warnings().size(), 3u);
    // An identifier passed in directly by the caller is an argument error and throws, whereas the
    // same text found in the manifest only led to a warning and an empty result.
    EXPECT_THROW(backup.get_file_path("../../secret.txt"), std::invalid_argument);
    // This backup has no address book, so the path is worked out from the identifier alone,
    // without a check that the file exists.
    EXPECT_EQ(backup.get_file_path(CONTACTS_DB_HASH), folder / "31" / CONTACTS_DB_HASH);
}

TEST(BackupFolder, ReadingLeavesEveryFileOfTheBackupUntouched) {
    obrinth_test::TempDir dir;
    auto folder = fx::write_backup(dir.path(), fx::sample_backup());
    // Make every source file read-only-looking old, so a rewrite would show in its time.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) fs::last_write_time(entry.path(), old_time);
    // The snapshot has to come after the times are set back, or the change of times itself would
    // count as a difference.
    const auto before = obrinth_test::snapshot(folder);

    {
        iPhoneBackup backup(folder);
        backup.load();
        iPhoneMessageParser parser(backup);
        ParserScope scope(parser);
        for (const auto& conversation : scope->get_conversations()) scope->get_messages(conversation.chat_id);
        scope->get_all_phone_numbers();
        backup.get_messages_db_modified_time();
        EXPECT_FALSE(extract_contacts_from_backup(folder).empty());
        // Still open here: no journal or shared-memory file may appear beside the databases.
        EXPECT_EQ(obrinth_test::snapshot(folder), before);
    }
    // The second comparison runs once parser and backup are destroyed, which catches anything
    // written while closing.
    EXPECT_EQ(obrinth_test::snapshot(folder), before);
}

TEST(BackupFolder, EncryptedWithoutPasswordLoadsButCannotBeRead) {
    obrinth_test::TempDir dir;
    auto folder = fx::write_backup(dir.path(), fx::sample_backup());
    // Only the flag matters before any decryption is attempted.
    obrinth_test::write_file(folder / "Manifest.plist",
                             "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                             "<key>IsEncrypted</key><true/></dict></plist>");
    // A missing password and an empty one must behave alike: the backup loads and reports its
    // messages database as present, but asking for the path throws and the modification time is
    // empty.
    for (const std::optional<std::string>& password : {std::optional<std::string>(), std::optional<std::string>("")}) {
        iPhoneBackup backup(folder, password);
        backup.load();
        EXPECT_TRUE(backup.is_encrypted);
        EXPECT_TRUE(backup.has_messages_db());
        try {
            backup.get_messages_db_path();
            FAIL() << "no password, yet a path";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "Backup not decrypted - password required");
        }
        EXPECT_FALSE(backup.get_messages_db_modified_time().has_value());
    }
    obrinth_test::LogCapture log;
    EXPECT_TRUE(extract_contacts_from_backup(folder).empty());
    EXPECT_TRUE(extract_contacts_from_backup(folder, "").empty());
    // An encrypted backup without a usable password is an expected situation for the contacts, so
    // the result is empty and nothing is logged.
    EXPECT_TRUE(log.warnings().empty());
}

}  // namespace
