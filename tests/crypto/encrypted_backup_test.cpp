#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "backup_crypto/encrypted_backup.hpp"
#include "tests/fixtures/crypto_backup.hpp"
#include "tests/support/test_util.hpp"

using backup_crypto::EncryptedBackup;
using obrinth_test::CryptoFixtureFile;
using obrinth_test::TempDir;

namespace {

std::string as_string(const backup_crypto::Bytes& b) { return std::string(b.begin(), b.end()); }

// Collects the warning lines instead of printing them.
struct Lines {
    std::vector<std::string> lines;
    backup_crypto::DiagnosticSink sink() {
        return [this](const std::string& l) { lines.push_back(l); };
    }
};

}  // namespace

TEST(EncryptedBackupRoundTrip, RightPasswordDecryptsManifestAndFilesByteForByte) {
    TempDir dir;
    const std::string sms = "SQLite format 3" + std::string(5000, 'x');
    const std::string attachment = obrinth_test::crypto_random_bytes(70000);
    auto built = obrinth_test::build_encrypted_backup(dir / "backup", "pässwörd",
                                                      {{"HomeDomain", "Library/SMS/sms.db", sms},
                                                       {"MediaDomain", "Library/SMS/Attachments/a/IMG_1.jpg", attachment},
                                                       {"HomeDomain", "empty.txt", ""}});
    Lines diag;
    EncryptedBackup backup({.backup_directory = dir / "backup", .passphrase = "pässwörd", .diagnostics = diag.sink()});
    EXPECT_TRUE(backup.test_decryption());

    backup.save_manifest_file(dir / "out" / "Manifest.db");
    const std::string saved = obrinth_test::read_file(dir / "out" / "Manifest.db");
    // The decrypted copy keeps the trailing CBC padding of the whole-file decryption.
    ASSERT_GE(saved.size(), built.manifest_db_plaintext.size());
    EXPECT_EQ(saved.substr(0, built.manifest_db_plaintext.size()), built.manifest_db_plaintext);
    backup.save_manifest_file(dir / "out");  // an existing folder receives "Manifest.db"
    EXPECT_EQ(obrinth_test::read_file(dir / "out" / "Manifest.db"), saved);

    backup.extract_file({.relative_path = backup_crypto::RelativePath::TEXT_MESSAGES, .output_filename = dir / "sms.db"});
    EXPECT_EQ(obrinth_test::read_file(dir / "sms.db"), sms);
    EXPECT_EQ(as_string(backup.extract_file_as_bytes("Library/SMS/Attachments/a/IMG_1.jpg")), attachment);
    EXPECT_EQ(as_string(backup.extract_file_as_bytes("empty.txt")), "");
    EXPECT_TRUE(diag.lines.empty());
}

namespace {

template <class E>
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("other error: ") + e.what();
    }
    return "no error";
}

std::vector<std::string> entries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        names.push_back(std::filesystem::relative(e.path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(EncryptedBackupErrors, WrongPasswordFailsAtFirstUseAndAgainLater) {
    TempDir dir;
    obrinth_test::build_encrypted_backup(dir / "b", "right", {{"HomeDomain", "Library/SMS/sms.db", "data"}});
    EncryptedBackup backup(dir / "b", "wrong", nullptr);
    // No argument: reported before the password is tried.
    EXPECT_EQ(error_of<backup_crypto::ValueError>([&] { backup.extract_file_as_bytes(std::nullopt); }),
              "A relative_path must be provided!");
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(error_of<backup_crypto::ValueError>([&] { backup.test_decryption(); }),
                  "Failed to decrypt keys: incorrect passphrase?");
    EXPECT_EQ(error_of<backup_crypto::ValueError>(
                  [&] { backup.extract_file({.relative_path = "Library/SMS/sms.db", .output_filename = dir / "o"}); }),
              "Failed to decrypt keys: incorrect passphrase?");
    EXPECT_FALSE(std::filesystem::exists(dir / "o"));
}

TEST(EncryptedBackupErrors, CorruptOrMissingKeybag) {
    struct Case {
        const char* name;
        std::function<void(plist_t)> change;
        std::string expected;
    };
    const std::string class_tag_first = obrinth_test::keybag_block("WPKY", std::string(40, 'x'));
    const Case cases[] = {
        {"class tag before any class key",
         [&](plist_t m) { plist_dict_set_item(m, "BackupKeyBag", plist_new_data(class_tag_first.data(), class_tag_first.size())); },
         "keybag: WPKY block before the first class key"},
        {"truncated keybag (no DPSL)", [](plist_t m) { plist_dict_set_item(m, "BackupKeyBag", plist_new_data("VERS\0\0\0\4", 8)); },
         "DPSL"},
        {"no keybag", [](plist_t m) { plist_dict_remove_item(m, "BackupKeyBag"); }, "BackupKeyBag"},
        {"manifest key of wrong length", [](plist_t m) { plist_dict_set_item(m, "ManifestKey", plist_new_data("\4\0\0\0abc", 7)); },
         "Invalid key length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        obrinth_test::build_encrypted_backup(dir / "b", "pw", {{"HomeDomain", "a.txt", "data"}}, {.manifest_extras = c.change});
        EncryptedBackup backup(dir / "b", "pw", nullptr);
        EXPECT_EQ(error_of<backup_crypto::Error>([&] { backup.test_decryption(); }), c.expected);
    }
    // A keybag whose iteration count the derivation cannot take is an error, not a crash.
    TempDir dir;
    obrinth_test::build_encrypted_backup(dir / "b", "pw", {{"HomeDomain", "a.txt", "data"}}, {.dpic = 0});
    EncryptedBackup backup(dir / "b", "pw", nullptr);
    EXPECT_EQ(error_of<backup_crypto::ValueError>([&] { backup.test_decryption(); }), "Invalid PBKDF2 iteration count");
}

TEST(EncryptedBackupErrors, TruncatedFileLeavesNoPartialOutput) {
    TempDir dir;
    const std::string content = obrinth_test::crypto_random_bytes(3 * 1048576 + 100);
    auto built = obrinth_test::build_encrypted_backup(dir / "b", "pw", {{"HomeDomain", "big.bin", content}});
    const auto stored = dir / "b" / built.file_ids[0].substr(0, 2) / built.file_ids[0];
    const std::string full = obrinth_test::read_file(stored);
    EncryptedBackup backup(dir / "b", "pw", nullptr);
    std::filesystem::create_directories(dir / "out");

    // Cut inside a block: refused before anything is written.
    obrinth_test::write_file(stored, full.substr(0, full.size() - 7));
    EXPECT_EQ(error_of<backup_crypto::ValueError>(
                  [&] { backup.extract_file({.relative_path = "big.bin", .output_filename = dir / "out" / "big.bin"}); }),
              "AES decrypt: data length not /16!");
    EXPECT_TRUE(entries(dir / "out").empty());
    EXPECT_THROW(backup.extract_file_as_bytes("big.bin"), backup_crypto::Error);

    // Cut at a block boundary: the padding of the new last block is garbage (or, by chance, a
    // valid count that gives the wrong size); either way no file with the wrong content stays
    // unnoticed.
    obrinth_test::write_file(stored, full.substr(0, 1048576 * 2));
    std::vector<std::string> warnings;
    EncryptedBackup second(dir / "b", "pw", [&](const std::string& l) { warnings.push_back(l); });
    try {
        second.extract_file({.relative_path = "big.bin", .output_filename = dir / "out" / "big.bin"});
        EXPECT_EQ(warnings.size(), 1u);
    } catch (const backup_crypto::ValueError& e) {
        EXPECT_STREQ(e.what(), "AES decrypt: invalid CBC padding");
        EXPECT_TRUE(entries(dir / "out").empty());
    }
    EXPECT_THROW(second.extract_file_as_bytes("big.bin"), backup_crypto::Error);
}

TEST(EncryptedBackupErrors, HostileFileIdentifiersNeverBecomePaths) {
    const std::string ids[] = {"../../../../etc/passwd", "3D0D7E5FB2CE288813306E4D4636395E047A3D28",
                               "3d0d7e5fb2ce288813306e4d4636395e047a3d2", "/tmp/3d0d7e5fb2ce288813306e4d4636395e047a3d28"};
    for (const auto& id : ids) {
        SCOPED_TRACE(id);
        TempDir dir;
        obrinth_test::build_encrypted_backup(dir / "b", "pw", {{.domain = "HomeDomain", .relative_path = "x.db", .bytes = "data", .file_id = id}});
        EncryptedBackup backup(dir / "b", "pw", nullptr);
        const std::string expected = "Invalid file identifier in the manifest database";
        EXPECT_EQ(error_of<backup_crypto::ValueError>([&] { backup.extract_file_as_bytes("x.db"); }), expected);
        EXPECT_EQ(error_of<backup_crypto::ValueError>(
                      [&] { backup.extract_file({.relative_path = "x.db", .output_filename = dir / "o"}); }),
                  expected);
        EXPECT_EQ(error_of<backup_crypto::ValueError>(
                      [&] { backup.extract_files({.domain_like = "%", .output_folder = dir / "all"}); }),
                  expected);
    }
}

TEST(EncryptedBackupFiles, LookUpByPathAndDomain) {
    TempDir dir;
    obrinth_test::build_encrypted_backup(dir / "b", "pw",
                                         {{"HomeDomain", "Library/SMS/sms.db", "home"},
                                          {"AppDomain-x", "Library/SMS/sms.db", "app"},
                                          {"HomeDomain", "100%_done.txt", "literal"},
                                          {"HomeDomain", "1000_done.txt", "other"},
                                          {"HomeDomain", "folder", "", 3, 0, 2},
                                          {.domain = "HomeDomain", .relative_path = "short.txt", .bytes = "12345", .recorded_size = 9},
                                          {.domain = "HomeDomain", .relative_path = "clear.txt", .bytes = "abc", .encrypted = false}});
    std::vector<std::string> warnings;
    EncryptedBackup backup(dir / "b", "pw", [&](const std::string& l) { warnings.push_back(l); });
    EXPECT_EQ(as_string(backup.extract_file_as_bytes("Library/SMS/sms.db")), "app");  // domain sorting first
    EXPECT_EQ(as_string(backup.extract_file_as_bytes("Library/SMS/sms.db", "homedomain")), "home");
    EXPECT_EQ(as_string(backup.extract_file_as_bytes("100%_done.txt")), "literal");
    EXPECT_EQ(error_of<backup_crypto::NotFoundError>([&] { backup.extract_file_as_bytes("folder"); }), "");
    EXPECT_EQ(error_of<backup_crypto::NotFoundError>([&] { backup.extract_file_as_bytes("nothing"); }), "");
    EXPECT_EQ(error_of<backup_crypto::ValueError>([&] { backup.extract_file_as_bytes("clear.txt"); }),
              "Path is not an encrypted file.");
    EXPECT_EQ(error_of<backup_crypto::AssertionError>([&] { backup.extract_file_as_bytes("short.txt"); }),
              "Expected file size of 9 bytes, decrypted 5 bytes!");
    std::filesystem::remove(dir / "b" / obrinth_test::crypto_file_id("HomeDomain", "1000_done.txt").substr(0, 2) /
                            obrinth_test::crypto_file_id("HomeDomain", "1000_done.txt"));
    EXPECT_THROW(backup.extract_file_as_bytes("1000_done.txt"), backup_crypto::NotFoundError);
    EXPECT_THROW(backup.extract_file({.relative_path = "1000_done.txt", .output_filename = dir / "gone.txt"}),
                 backup_crypto::NotFoundError);
    EXPECT_FALSE(std::filesystem::exists(dir / "gone.txt"));
    // On disk the size mismatch is only a warning; the file is kept.
    backup.extract_file({.relative_path = "short.txt", .output_filename = dir / "short.txt"});
    EXPECT_EQ(obrinth_test::read_file(dir / "short.txt"), "12345");
    EXPECT_EQ(warnings, std::vector<std::string>{"WARN: decrypted 5 bytes of '" + (dir / "short.txt").string() +
                                                 "', expected 9 bytes!"});
}

TEST(EncryptedBackupFiles, ExtractFilesConfinesOutputFiltersAndSkipsUpToDateFiles) {
    TempDir dir;
    obrinth_test::build_encrypted_backup(dir / "b", "pw",
                                         {{"HomeDomain", "Library/SMS/sms.db", "sms", 3, 1600000000},
                                          {"HomeDomain", "Library/Notes/a.txt", "a", 3, 1600000000},
                                          {"HomeDomain", "../../escape.txt", "evil"},
                                          {"../..", "Library/x.txt", "evil2"},
                                          {"MediaDomain", "Library/SMS/Attachments/p.jpg", "jpg"}});
    EncryptedBackup backup(dir / "b", "pw", nullptr);
    EXPECT_EQ(error_of<backup_crypto::ValueError>([&] { backup.extract_files({.output_folder = dir / "none"}); }),
              "At least one of 'relative_paths_like' or 'domain_like' must be specified!");

    std::vector<std::size_t> seen_n;
    std::size_t seen_total = 0;
    EXPECT_EQ(backup.extract_files({.domain_like = "%",
                                    .output_folder = dir / "rejected",
                                    .filter_callback = [&](const EncryptedBackup::FilterRecord& r) {
                                        seen_n.push_back(r.n);
                                        seen_total = r.total_files;
                                        return false;
                                    }}),
              0u);
    EXPECT_EQ(seen_n, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(seen_total, 5u);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "rejected"));

    const auto out = dir / "out";
    EXPECT_EQ(backup.extract_files({.relative_paths_like = "Library/%",
                                    .output_folder = out,
                                    .preserve_folders = true,
                                    .domain_subfolders = true}),
              3u);
    EXPECT_EQ(entries(out), (std::vector<std::string>{
                                "HomeDomain", "HomeDomain/Library", "HomeDomain/Library/Notes",
                                "HomeDomain/Library/Notes/a.txt", "HomeDomain/Library/SMS", "HomeDomain/Library/SMS/sms.db",
                                "MediaDomain", "MediaDomain/Library", "MediaDomain/Library/SMS",
                                "MediaDomain/Library/SMS/Attachments", "MediaDomain/Library/SMS/Attachments/p.jpg"}));
    EXPECT_FALSE(std::filesystem::exists(dir / "escape.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "Library" / "x.txt"));
    EXPECT_EQ(obrinth_test::read_file(out / "HomeDomain/Library/SMS/sms.db"), "sms");

    // The escaping path is passed over also without folders kept: its last component stays inside.
    EXPECT_EQ(backup.extract_files({.domain_like = "HomeDomain", .output_folder = dir / "flat"}), 3u);
    EXPECT_EQ(obrinth_test::read_file(dir / "flat" / "escape.txt"), "evil");

    // Incremental: outputs as new as the record are skipped.
    EXPECT_EQ(backup.extract_files({.domain_like = "HomeDomain", .output_folder = dir / "inc", .incremental = true}), 3u);
    EXPECT_EQ(backup.extract_files({.domain_like = "HomeDomain", .output_folder = dir / "inc", .incremental = true}), 0u);
    std::filesystem::last_write_time(dir / "inc" / "a.txt",
                                     std::filesystem::last_write_time(dir / "inc" / "a.txt") - std::chrono::hours(24));
    EXPECT_EQ(backup.extract_files({.domain_like = "HomeDomain", .output_folder = dir / "inc", .incremental = true}), 1u);
}

TEST(EncryptedBackupContext, CursorScopesShareOneReadOnlyConnection) {
    TempDir dir;
    obrinth_test::build_encrypted_backup(dir / "b", "pw",
                                         {{"HomeDomain", "Library/SMS/sms.db", "s"}, {"MediaDomain", "m.jpg", "m"}});
    EncryptedBackup backup(dir / "b", "pw", nullptr);
    {
        auto outer = backup.manifest_db_cursor();
        outer.execute("SELECT domain FROM Files WHERE relativePath LIKE ? ORDER BY domain", {std::string("%")});
        auto first = outer.fetchone();
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(std::get<std::string>((*first)[0]), "HomeDomain");
        {
            auto inner = backup.manifest_db_cursor();
            inner.execute("SELECT fileID FROM Files WHERE domain = ?", {std::string("MediaDomain' OR '1'='1")});
            EXPECT_TRUE(inner.fetchall().empty());  // values are bound, never spliced into SQL
            EXPECT_THROW(inner.execute("DELETE FROM Files"), backup_crypto::DatabaseError);
        }
        auto second = outer.fetchone();
        ASSERT_TRUE(second.has_value());
        EXPECT_EQ(std::get<std::string>((*second)[0]), "MediaDomain");
    }
    auto cursor = backup.manifest_db_cursor();
    EXPECT_EQ(std::get<std::int64_t>((*cursor.execute("SELECT count(*) FROM Files").fetchone())[0]), 2);
}

TEST(EncryptedBackupContext, TemporaryFolderLifecycle) {
    TempDir dir;
    obrinth_test::build_encrypted_backup(dir / "b", "pw", {{"HomeDomain", "a", "a"}});
    std::filesystem::path temp;
    {
        EncryptedBackup backup(dir / "b", "pw", nullptr);
        temp = backup.temporary_folder();
        EXPECT_TRUE(std::filesystem::is_directory(temp));
        EXPECT_EQ(std::filesystem::status(temp).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
        backup.test_decryption();
        EXPECT_TRUE(std::filesystem::exists(temp / "Manifest.db"));
    }
    EXPECT_FALSE(std::filesystem::exists(temp));

    std::vector<std::string> warnings;
    {
        EncryptedBackup backup(dir / "b", "pw", [&](const std::string& l) { warnings.push_back(l); });
        std::filesystem::remove_all(backup.temporary_folder());
        temp = backup.temporary_folder();
    }
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "WARN: Cleanup failed. You may want to delete the decrypted temporary file found at:",
                            "    '" + (temp / "Manifest.db").string() + "'"}));

    // A folder that does not exist: construction succeeds, first use reports the missing plist.
    EncryptedBackup missing(dir / "nowhere", "pw", nullptr);
    EXPECT_THROW(missing.test_decryption(), backup_crypto::NotFoundError);
}

TEST(EncryptedBackupContext, EmptyManifestFailsFormatCheckOnce) {
    TempDir dir;
    obrinth_test::build_encrypted_backup(dir / "b", "pw", {});
    EncryptedBackup backup(dir / "b", "pw", nullptr);
    EXPECT_EQ(error_of<backup_crypto::ConnectionError>([&] { backup.test_decryption(); }),
              "Manifest.db file does not seem to be the right format!");
    EXPECT_TRUE(backup.test_decryption());
}

TEST(EncryptedBackupContext, EnvironmentVariablesInTheBackupPath) {
    TempDir dir;
    obrinth_test::build_encrypted_backup(dir / "b", "pw", {{"HomeDomain", "a", "content"}}, {.xml_manifest_plist = true});
    ::setenv("OBRINTH_CRYPTO_TEST_DIR", dir.path().c_str(), 1);
    EncryptedBackup backup(std::filesystem::path("${OBRINTH_CRYPTO_TEST_DIR}/b"), "pw", nullptr);
    EXPECT_EQ(as_string(backup.extract_file_as_bytes("a")), "content");
    EXPECT_EQ(backup_crypto::expand_environment_variables("$OBRINTH_CRYPTO_TEST_DIR/x/$OBRINTH_UNSET_VARIABLE"),
              dir.path().string() + "/x/$OBRINTH_UNSET_VARIABLE");
}

TEST(EncryptedBackupErrors, FailedQueryCarriesTheDatabaseErrorAsCause) {
    TempDir dir;
    auto built = obrinth_test::build_encrypted_backup(dir / "b", "pw", {{"HomeDomain", "a", "a"}});
    // A manifest whose Files table lacks the columns the look-up needs.
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir / "odd.db").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE Files (fileID TEXT); INSERT INTO Files VALUES ('x');", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    obrinth_test::write_file(dir / "b" / "Manifest.db",
                             obrinth_test::crypto_aes_cbc_encrypt(built.manifest_key, obrinth_test::read_file(dir / "odd.db")));
    EncryptedBackup backup(dir / "b", "pw", nullptr);
    try {
        backup.extract_file_as_bytes("a");
        ADD_FAILURE() << "no error";
    } catch (const backup_crypto::RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Error querying Manifest database!");
        EXPECT_THROW(std::rethrow_if_nested(e), backup_crypto::DatabaseError);
    }
}
