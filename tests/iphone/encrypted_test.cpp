/*
 * Checks that a password-protected backup gives the same contents as the plain one, without
 * leaving decrypted data behind. The fixture writes the encrypted sample into one temporary folder
 * and points TMPDIR at a second one, whose entries the tests then inspect. Most tests follow one
 * order: construct iPhoneBackup with a password, call load(), ask for something that needs
 * decryption, then close(). A wrong password passes the first two steps and shows only at the
 * third. Contacts are read by a free function that takes the folder and the password directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "backup_crypto/encrypted_backup.hpp"
#include "dur_id_ave/iphone/iphone_backup.hpp"
#include "dur_id_ave/iphone/iphone_contacts.hpp"
#include "dur_id_ave/iphone/iphone_messages.hpp"
#include "tests/fixtures/iphone_backup_fixture.hpp"
#include "tests/iphone/iphone_test_util.hpp"

using namespace dur_id_ave;
namespace fs = std::filesystem;
namespace fx = obrinth_test::iphone;

namespace {

const char* const kWrongPassword = "Failed to decrypt keys: incorrect passphrase?";

// The mask drops the file type bits, so a regular file's 0100600 compares as 0600. If stat fails,
// the zeroed struct gives mode 0, and the caller's comparison fails as well.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Every test gets its own temporary folder, so it can see exactly which temporary files remain.
class Encrypted : public ::testing::Test {
protected:
    // work_ and tmp_ are members, so both exist before TMPDIR is redirected. The old value is
    // copied into a string because setenv may invalidate the pointer that getenv returned.
    void SetUp() override {
        const char* old = std::getenv("TMPDIR");
        if (old) saved_ = old;
        ::setenv("TMPDIR", tmp_.path().c_str(), 1);
        auto spec = fx::sample_backup();
        spec.password = "correct horse";
        folder_ = fx::write_backup(work_.path(), spec);
    }
    // gtest calls this even after a failed ASSERT in the test body, and before the members are
    // destroyed. A variable that was unset at the start is unset again, not left with a value.
    void TearDown() override {
        if (saved_) {
            ::setenv("TMPDIR", saved_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    // Folders are listed as well as files, so an empty result means that not even an empty working
    // folder is left.
    std::vector<fs::path> temp_entries() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::recursive_directory_iterator(tmp_.path())) out.push_back(e.path());
        return out;
    }
    // A decrypted copy of the messages database (the component's own manifest copy aside).
    bool has_decrypted_copy() const {
        // Manifest.db is passed over because an opened backup keeps it after close(); a different
        // file ending in .db counts as a leftover copy.
        for (const auto& p : temp_entries())
            if (p.extension() == ".db" && p.filename() != "Manifest.db") return true;
        return false;
    }
    obrinth_test::TempDir work_{"obrinth-enc-work"};
    obrinth_test::TempDir tmp_{"obrinth-enc-tmp"};
    // Empty when TMPDIR was not set before the test.
    std::optional<std::string> saved_;
    fs::path folder_;
};

TEST_F(Encrypted, ReadsLikeThePlainBackupThroughPrivateCopies) {
    // Taken before the first read and compared at the very end, so a changed byte, a new
    // modification time or an added file in the source folder fails the test.
    const auto before = obrinth_test::snapshot(folder_);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        // The block destroys the backup before the final checks: close() alone may leave the
        // decrypted manifest, and the temporary folder has to be completely empty afterwards.
        iPhoneBackup backup(folder_, "correct horse");
        backup.load();
        EXPECT_TRUE(backup.is_encrypted);
        EXPECT_EQ(backup.device_name, "Test iPhone");
        EXPECT_EQ(backup.backup_date, (LocalDateTime{2024, 6, 1, 12, 0, 0, 0}));
        EXPECT_TRUE(backup.has_messages_db());

        const fs::path copy = backup.get_messages_db_path();
        EXPECT_EQ(backup.get_messages_db_path(), copy);  // decrypted once
        EXPECT_EQ(copy.extension(), ".db");
        EXPECT_EQ(mode_of(copy), 0600u);
        EXPECT_EQ(mode_of(copy.parent_path()), 0700u);
        // The copy carries the modification time the manifest records for the file.
        EXPECT_EQ(backup.get_messages_db_modified_time(), (LocalDateTime{2023, 11, 14, 22, 13, 20, 0}));

        {
            // This inner block ends the parser and its scope before backup.close() deletes the
            // database copy they read from.
            iPhoneMessageParser parser(backup);
            ParserScope scope(parser);
            auto conversations = scope->get_conversations();
            ASSERT_EQ(conversations.size(), 3u);
            auto messages = scope->get_messages(1);
            ASSERT_EQ(messages.size(), 6u);
            ASSERT_TRUE(messages[1].images);
            auto jpeg = (*messages[1].images)[0].data->read();
            EXPECT_EQ(std::string(jpeg.begin(), jpeg.end()), std::string("\xFF\xD8\xFF\xE0", 4));
            ASSERT_TRUE(messages[4].link_preview && messages[4].link_preview->image_data);
            EXPECT_EQ(messages[4].link_preview->image_data->size(), 202u);
        }
        const std::string jpeg_relative = "Library/SMS/Attachments/ab/12/IMG_0001.jpeg";
        EXPECT_EQ(backup.lookup_file_hash(jpeg_relative), fx::file_id("MediaDomain", jpeg_relative));
        // An attachment that the backup does not hold gives an empty result, not an exception.
        EXPECT_FALSE(backup.get_attachment_data("~/Library/SMS/Attachments/none.jpg").has_value());

        backup.close();
        EXPECT_FALSE(fs::exists(copy));
        EXPECT_FALSE(has_decrypted_copy());
        const fs::path again = backup.get_messages_db_path();  // usable after close: a new copy
        EXPECT_TRUE(fs::exists(again));
        // The first call removes the new copy; the second shows that closing an already closed
        // backup does no harm.
        backup.close();
        backup.close();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(temp_entries().empty());
    EXPECT_EQ(obrinth_test::snapshot(folder_), before);
}

// The encrypted reading takes the same care as the plain one: the stored file of an attachment
// is read only when it is a regular file of the backup folder itself.
TEST_F(Encrypted, AttachmentsAreReadOnlyFromRegularFilesInsideTheBackup) {
    const std::string relative = "Library/SMS/Attachments/ab/12/IMG_0001.jpeg";
    const std::string id = fx::file_id("MediaDomain", relative);
    // Stored files sit in a subfolder named after the first two characters of their id, so an id
    // starting with "ab" is found at ab/ab...
    const fs::path stored = folder_ / id.substr(0, 2) / id;
    const fs::path elsewhere = work_.path() / "elsewhere.bin";
    // The link target holds the same bytes as the real file, so a refused read can only be due to
    // the link and not to unreadable content.
    fs::copy_file(stored, elsewhere);
    struct Case {
        const char* name;
        std::function<void()> place;
    };
    // fs::remove does not throw for a path that is already gone, so each case can start by
    // clearing the place. A failed ASSERT_EQ inside the FIFO case leaves only that lambda, not the
    // test.
    const Case cases[] = {
        {"link out of the backup", [&] { fs::remove(stored); fs::create_symlink(elsewhere, stored); }},
        {"FIFO", [&] { fs::remove(stored); ASSERT_EQ(::mkfifo(stored.c_str(), 0644), 0); }},
        {"folder", [&] { fs::remove(stored); fs::create_directory(stored); }},
    };
    iPhoneBackup backup(folder_, "correct horse");
    backup.load();
    // Shows that the same call succeeds on the untouched file, so the empty results below come
    // from the replacements.
    ASSERT_TRUE(backup.get_attachment_data("~/" + relative).has_value());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.place();
        obrinth_test::LogCapture log;
        // Opening a FIFO without a writer blocks, so the read runs on its own thread with a time
        // limit. The future of std::async also waits in its destructor, which means a stuck read
        // would hang the loop if it were simply abandoned.
        auto read = std::async(std::launch::async, [&] { return backup.get_attachment_data("~/" + relative); });
        if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the read did not end";
            std::ofstream writer(stored);  // lets a FIFO's open return
            read.wait();
            fs::remove_all(stored);
            continue;
        }
        EXPECT_FALSE(read.get().has_value());
        // The capture is created anew in each round, so the count covers this read alone: one
        // refusal, one warning.
        EXPECT_EQ(log.warnings().size(), 1u);
        // Removes a link itself and not its target, and also copes with the folder case, leaving
        // the path free for the next round.
        fs::remove_all(stored);
    }
}

// Callers that need the decryption context borrow the backup's own: one unlocked keybag and one
// decrypted manifest per opened backup, kept across close().
TEST_F(Encrypted, DecryptionContextIsTheBackupsOwn) {
    {
        obrinth_test::TempDir dir;
        iPhoneBackup plain(fx::write_backup(dir.path(), fx::sample_backup()));
        plain.load();
        EXPECT_EQ(plain.encrypted_backup(), nullptr);
    }
    // Without a usable password, load() still succeeds and recognises the encryption, but no
    // decryption context comes into being.
    for (const std::optional<std::string>& none : {std::optional<std::string>(), std::optional<std::string>("")}) {
        iPhoneBackup locked(folder_, none);
        locked.load();
        EXPECT_TRUE(locked.is_encrypted);
        EXPECT_EQ(locked.encrypted_backup(), nullptr);
    }

    iPhoneBackup backup(folder_, "correct horse");
    // The context appears only with load(), so callers must not fetch the pointer earlier.
    EXPECT_EQ(backup.encrypted_backup(), nullptr);
    backup.load();
    backup_crypto::EncryptedBackup* context = backup.encrypted_backup();
    ASSERT_NE(context, nullptr);
    const fs::path decrypted_manifest = context->temporary_folder() / "Manifest.db";
    EXPECT_EQ(context->temporary_folder().parent_path(), tmp_.path());
    // load() unlocks without decrypting the manifest; the first look-up below does that.
    EXPECT_FALSE(fs::exists(decrypted_manifest));
    // The backup's own look-up decrypts the manifest inside that context; a cursor borrowed from it
    // then sees the same rows without another unlock.
    const std::string jpeg_relative = "Library/SMS/Attachments/ab/12/IMG_0001.jpeg";
    EXPECT_EQ(backup.lookup_file_hash(jpeg_relative), fx::file_id("MediaDomain", jpeg_relative));
    EXPECT_TRUE(fs::exists(decrypted_manifest));
    {
        // The cursor lives in its own block so that it is gone before the backup is closed.
        auto cursor = context->manifest_db_cursor();
        cursor.execute("SELECT domain FROM Files WHERE fileID = ?", {fx::file_id("MediaDomain", jpeg_relative)});
        const auto row = cursor.fetchone();
        ASSERT_TRUE(row);
        EXPECT_EQ(std::get<std::string>((*row)[0]), "MediaDomain");
    }
    backup.close();
    // The same pointer comes back after close(), so a borrower may keep it while the backup object
    // itself lives.
    EXPECT_EQ(backup.encrypted_backup(), context);
    EXPECT_TRUE(fs::exists(decrypted_manifest));
}

TEST_F(Encrypted, WrongPasswordSurfacesAtTheFirstDecryption) {
    testing::internal::CaptureStdout();
    iPhoneBackup backup(folder_, "wrong");
    backup.load();  // nothing is checked yet
    // Answered although nothing can be decrypted with this password, so the check does not depend
    // on the keys.
    EXPECT_TRUE(backup.has_messages_db());
    // Written as try and catch because the message text matters, not just that something is
    // thrown. FAIL() returns from the test if no exception comes.
    try {
        backup.get_messages_db_path();
        FAIL() << "decrypted with a wrong password";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), kWrongPassword);
    }
    // Constructing the parser touches no database; the scope opens it, so only the scope has to
    // stand inside the try block.
    iPhoneMessageParser parser(backup);
    try {
        ParserScope scope(parser);
        FAIL() << "opened with a wrong password";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), kWrongPassword);
    }
    // The calls that return an optional report the failed decryption as an empty value, whereas
    // get_messages_db_path() throws.
    EXPECT_FALSE(backup.get_messages_db_modified_time().has_value());
    EXPECT_FALSE(backup.get_attachment_data("~/Library/SMS/Attachments/ab/12/IMG_0001.jpeg").has_value());
    backup.close();  // the empty copies made before each failed extraction go too
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(has_decrypted_copy());
}

TEST_F(Encrypted, AddressBookNeedsTheRightPassword) {
    // The lambda confines the plain backup's folder to this one call, so it is out of the way
    // before temp_entries() is checked.
    const auto plain = [] {
        obrinth_test::TempDir dir;
        return extract_contacts_from_backup(fx::write_backup(dir.path(), fx::sample_backup()));
    }();
    // Guards the comparison below: two empty contact lists would also be equal.
    ASSERT_FALSE(plain.empty());

    obrinth_test::LogCapture log;
    auto contacts = extract_contacts_from_backup(folder_, "correct horse");
    using Entries = std::vector<std::pair<std::string, std::string>>;
    // Comparing as sequences of pairs makes the order of the contacts count, not only their
    // content.
    EXPECT_EQ(Entries(contacts.begin(), contacts.end()), Entries(plain.begin(), plain.end()));
    EXPECT_TRUE(log.warnings().empty());
    EXPECT_TRUE(temp_entries().empty());

    testing::internal::CaptureStdout();
    EXPECT_TRUE(extract_contacts_from_backup(folder_, "wrong").empty());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The capture has run since before the successful read, which logged no warning, so exactly
    // this one line may be present.
    const std::vector<std::string> expected = {std::string("Could not read contacts database: ") + kWrongPassword};
    EXPECT_EQ(log.warnings(), expected);
    EXPECT_TRUE(temp_entries().empty());
}

}  // namespace
