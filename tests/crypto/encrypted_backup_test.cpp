#include <gtest/gtest.h>

#include <string>
#include <vector>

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

    backup.extract_file({.relative_path = backup_crypto::RelativePath::TEXT_MESSAGES, .output_filename = dir / "sms.db"});
    EXPECT_EQ(obrinth_test::read_file(dir / "sms.db"), sms);
    EXPECT_EQ(as_string(backup.extract_file_as_bytes("Library/SMS/Attachments/a/IMG_1.jpg")), attachment);
    EXPECT_EQ(as_string(backup.extract_file_as_bytes("empty.txt")), "");
    EXPECT_TRUE(diag.lines.empty());
}
