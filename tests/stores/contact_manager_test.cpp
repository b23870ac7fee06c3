/*
 * Runs ContactManager against real files in temporary folders and mostly compares the exact bytes
 * left on disk. Opening a store reads and merges an existing file without writing it, and each
 * change then writes the file at once, first taking in what other stores saved there. The failure
 * tests cover damaged files, writes cut short, blocked folders and read-only files, checking both
 * what stays on disk and what stays in memory. The last tests give several backups records of
 * their own in one shared file. Tests that change permissions or process limits put them back,
 * since later steps and cleanup depend on that.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "dur_id_ave/core/app_logger.hpp"
#include "dur_id_ave/core/contact_manager.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/support/test_util.hpp"

namespace {

namespace fs = std::filesystem;
using dur_id_ave::ContactManager;
using obrinth_test::read_file;
using obrinth_test::TempDir;
using obrinth_test::write_file;

// Damaged files are set aside under a name whose ending varies, so they are found by prefix.
// Directory order is unspecified, so callers check that there is exactly one before they use the
// first.
std::vector<fs::path> bad_copies(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("contacts.json.bad-", 0) == 0) out.push_back(e.path());
    return out;
}

TEST(ContactManager, MissingFileIsCreatedWithOwnerOnly) {
    TempDir dir;
    ContactManager store(dir / "contacts.json");
    // The missing file is written on opening, with a two-space indent and no newline at the end.
    EXPECT_EQ(read_file(dir / "contacts.json"), "{\n  \"_owner_name\": \"Me\"\n}");
    EXPECT_TRUE(store.get_all().empty());
    EXPECT_EQ(store.get_owner_name(), "Me");
}

TEST(ContactManager, FileLayoutIsExactAndRoundTripsByteForByte) {
    TempDir dir;
    const fs::path file = dir / "contacts.json";
    {
        ContactManager store(file);
        store.add_contact("(555) 123-4567", "Zoë \xF0\x9F\x98\x80");  // non-ASCII and a non-BMP emoji
        // The leading +1 is dropped, which leaves 5557654321 as the key.
        store.add_contact("+1 555 765 4321", "Bob");
        store.set_owner_name("Anna");
        store.set_owner_phone("+1 (555) 000-1111");
        store.set_device_name("Pixel");
        store.set_device_serial("SN1");
        store.set_owner_setup_complete(true);
    }
    const std::string expected =
        "{\n"
        "  \"5551234567\": \"Zo\\u00eb \\ud83d\\ude00\",\n"
        "  \"5557654321\": \"Bob\",\n"
        "  \"_owner_name\": \"Anna\",\n"
        "  \"_owner_phone\": \"+1 (555) 000-1111\",\n"
        "  \"_device_name\": \"Pixel\",\n"
        "  \"_device_serial\": \"SN1\",\n"
        "  \"_owner_setup_complete\": true\n"
        "}";
    EXPECT_EQ(read_file(file), expected);
    ContactManager again(file);
    // Opening a file already in this layout leaves it byte for byte as it was.
    EXPECT_EQ(read_file(file), expected);
    EXPECT_EQ(again.get_name("5551234567"), "Zoë \xF0\x9F\x98\x80");
    EXPECT_EQ(again.get_owner_phone(), "+1 (555) 000-1111");  // kept as entered
    EXPECT_EQ(again.get_device_serial(), "SN1");
    EXPECT_TRUE(again.get_owner_setup_complete());
}

TEST(ContactManager, LoadMergesNumbersKeepingTheFirstNameNotMissingAndWritesOnlyOnSave) {
    struct Case {
        const char* name;
        std::string file;
        std::string expected;
    };
    // Spellings of one number share the place of the first one seen. In the second case
    // 15551234567 loses its leading 1, matches the placeholder's entry and puts Alice there, ahead
    // of Carl. An empty, null or placeholder name gives way to a later one. That case uses the raw
    // string delimiter j because its text contains a parenthesis followed by a quote, which would
    // end a plain raw string.
    const std::vector<Case> cases = {
        {"first real name wins", R"({"+1 (555) 123-4567": "Alice", "5551234567": "Bob"})",
         "{\n  \"5551234567\": \"Alice\",\n  \"_owner_name\": \"Me\"\n}"},
        {"placeholder replaced in its place",
         R"j({"5551234567": "(Unknown: 5551234567)", "2223334444": "Carl", "15551234567": "Alice"})j",
         "{\n  \"5551234567\": \"Alice\",\n  \"2223334444\": \"Carl\",\n  \"_owner_name\": \"Me\"\n}"},
        {"later missing replaces earlier missing", R"({"5551234567": "Unknown", "555.123.4567": ""})",
         "{\n  \"5551234567\": \"\",\n  \"_owner_name\": \"Me\"\n}"},
        {"null names kept, a name of the wrong type skipped for a later spelling",
         R"({"5551234567": null, "2223334444": 7, "+1 222 333 4444": "Real"})",
         "{\n  \"5551234567\": null,\n  \"2223334444\": \"Real\",\n  \"_owner_name\": \"Me\"\n}"},
        {"unknown reserved members kept at the end, empty or false ones left out",
         R"({"_other": 1, "_owner_phone": "", "_device_name": "", "_owner_setup_complete": false, "_owner_name": ""})",
         "{\n  \"_owner_name\": \"\",\n  \"_other\": 1\n}"},
        {"reserved members gathered at the end",
         R"({"_device_serial": "S", "_owner_name": "Ann", "2223334444": "Carl"})",
         "{\n  \"2223334444\": \"Carl\",\n  \"_owner_name\": \"Ann\",\n  \"_device_serial\": \"S\"\n}"},
        {"e-mail handles keyed by their own text, case folded",
         R"({"Ann@Example.com": "Ann", "bob@example.com": "Bob", "ann@example.COM": "Other"})",
         "{\n  \"ann@example.com\": \"Ann\",\n  \"bob@example.com\": \"Bob\",\n  \"_owner_name\": \"Me\"\n}"},
        {"empty key dropped", R"({"": "Nobody", "5551234567": "A"})",
         "{\n  \"5551234567\": \"A\",\n  \"_owner_name\": \"Me\"\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "contacts.json", c.file);
        ContactManager store(dir / "contacts.json");
        EXPECT_EQ(read_file(dir / "contacts.json"), c.file);  // loading never writes
        // Saving without any change still writes, and that is when the merged form reaches the
        // disk.
        store.save();
        EXPECT_EQ(read_file(dir / "contacts.json"), c.expected);
    }
}

TEST(ContactManager, UnusableFileIsKeptAsideAndStoreStartsEmpty) {
    // In order: valid JSON that is not an object, no JSON at all, a byte order mark, a byte that
    // is invalid in UTF-8, a file cut off in the middle, and an empty file. Each is treated as
    // damaged as a whole, even where an entry could still be read.
    const std::vector<std::string> files = {
        "[1, 2]", "not json", "\xEF\xBB\xBF{\"5551234567\": \"Alice\"}", "{\"5551234567\": \"Al\xFF\"}",
        "{\"5551234567\": \"Alice\",", ""};
    for (const auto& text : files) {
        SCOPED_TRACE(text);
        TempDir dir;
        write_file(dir / "contacts.json", text);
        // The capture has to exist before the store, because the warning is logged while the file
        // is opened.
        obrinth_test::LogCapture log;
        ContactManager store(dir / "contacts.json");
        EXPECT_TRUE(store.get_all().empty());
        EXPECT_EQ(store.get_owner_name(), "Me");
        EXPECT_FALSE(fs::exists(dir / "contacts.json"));  // nothing written until a change
        auto bad = bad_copies(dir.path());
        ASSERT_EQ(bad.size(), 1u);
        EXPECT_EQ(read_file(bad[0]), text);
        EXPECT_EQ(log.find("warning").size(), 1u);
        // The first change starts a new file from the empty store, and the copy set aside is not
        // touched again.
        store.add_contact("5551234567", "New");
        EXPECT_EQ(read_file(dir / "contacts.json"), "{\n  \"5551234567\": \"New\",\n  \"_owner_name\": \"Me\"\n}");
        EXPECT_EQ(read_file(bad[0]), text);
    }
}

TEST(ContactManager, ChangesKeepOrderAndWriteEveryTime) {
    TempDir dir;
    const fs::path file = dir / "contacts.json";
    ContactManager store(file);
    store.add_contact("5551234567", "A");
    store.add_contact("2223334444", "B");
    store.add_contact("15551234567", "A2");  // same number: replaced in its place
    EXPECT_EQ(store.get_all().keys(), (std::vector<std::string>{"5551234567", "2223334444"}));
    EXPECT_EQ(store.get_name("555-123-4567"), "A2");
    EXPECT_FALSE(store.get_name("9998887777").has_value());

    // The file time shows whether a removal wrote: one that finds no contact must leave the file
    // alone.
    const auto before = fs::last_write_time(file);
    EXPECT_FALSE(store.remove_contact("9998887777"));
    EXPECT_EQ(fs::last_write_time(file), before);
    EXPECT_TRUE(store.remove_contact("(555) 123-4567"));
    EXPECT_EQ(read_file(file), "{\n  \"2223334444\": \"B\",\n  \"_owner_name\": \"Me\"\n}");

    // No value and an empty value are both accepted as "no owner phone".
    store.set_owner_phone(std::nullopt);
    store.set_owner_phone("");
    store.set_device_name("");
    // A key without digits is kept under its own text in lower case, so it is found again as
    // "(unknown)".
    store.add_contact("(Unknown)", "placeholder-like key without digits");
    // An empty number is ignored without an exception, and the key list at the end shows that
    // nothing was filed for it.
    store.add_contact("", "refused");
    EXPECT_FALSE(store.get_name("").has_value());
    EXPECT_EQ(store.get_name("(unknown)"), "placeholder-like key without digits");
    // An address must not match another key merely because neither contains digits.
    EXPECT_FALSE(store.get_name("someone@else.org").has_value());
    store.add_contact("1112223333", "(Unknown: 1112223333)");
    EXPECT_EQ(store.get_name("1112223333"), "(Unknown: 1112223333)");  // passed on as stored
    auto map = store.get_phone_map();
    // The map carries contacts only, in the order they were added, without the reserved members
    // such as the owner name.
    EXPECT_EQ(map.keys(), (std::vector<std::string>{"2223334444", "(unknown)", "1112223333"}));
}

TEST(ContactManager, EmailHandlesKeepNamesOfTheirOwn) {
    TempDir dir;
    ContactManager store(dir / "contacts.json");
    store.add_contact("Ann@Example.com", "Ann");
    store.add_contact("bob@example.com", "Bob");
    // Addresses are compared without regard to case, both here and in the lookup through the phone
    // map below.
    EXPECT_EQ(store.get_name("ANN@example.com"), "Ann");
    EXPECT_EQ(store.get_name("bob@example.com"), "Bob");
    EXPECT_FALSE(store.get_name("carl@example.com").has_value());
    const auto map = store.get_phone_map();
    EXPECT_EQ(dur_id_ave::get_contact_name("Bob@Example.com", std::nullopt, &map), "Bob");
    // An address without a contact is shown as itself.
    EXPECT_EQ(dur_id_ave::get_contact_name("dan@example.com", std::nullopt, &map), "dan@example.com");
    EXPECT_TRUE(store.remove_contact("ann@EXAMPLE.com"));
    EXPECT_EQ(read_file(dir / "contacts.json"), "{\n  \"bob@example.com\": \"Bob\",\n  \"_owner_name\": \"Me\"\n}");
}

TEST(ContactManager, OperationsFromManyThreadsAllLand) {
    TempDir dir;
    ContactManager store(dir / "contacts.json");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 25; ++i) {
                // The numbers never collide: each thread has its own block of 100 and uses 25 of
                // it, from 5551000000 to 5551000324, so exactly 100 contacts must remain. The map
                // read that follows mixes readers in with the writers.
                store.add_contact("555" + std::to_string(1000000 + t * 100 + i), "N" + std::to_string(i));
                (void)store.get_phone_map();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(store.get_all().size(), 100u);
    ContactManager reread(dir / "contacts.json");
    // A second store reads the file, so an entry lost on disk would show even if memory had kept
    // it.
    EXPECT_EQ(reread.get_all().size(), 100u);
}

// A write that fails half-way (a file-size limit stands in for a full disk) leaves the old file
// whole and no temporary file; the change stays in memory and the next good write stores it.
TEST(ContactManager, FailedWriteLeavesTheOldFile) {
    TempDir dir;
    const fs::path file = dir / "contacts.json";
    ContactManager store(file);
    store.add_contact("5551234567", "Alice");
    const std::string before = read_file(file);
    (void)dur_id_ave::get_logger();  // the log file opens before the limit

    // Writing past the size limit raises SIGXFSZ, which ends the process by default. Ignored, it
    // lets the write fail with an error that the store can report.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    // Only the soft limit is lowered, so it can be raised again without privileges. With 16 bytes
    // the new content can't fit.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The outcome is only noted here and checked once the limit is lifted. The limit applies to
    // the whole process, so it could also cut off test output that goes to a file.
    bool threw = false;
    try {
        store.add_contact("2223334444", std::string(200, 'x'));
    } catch (const std::system_error&) {
        threw = true;
    }
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_TRUE(threw);
    EXPECT_EQ(read_file(file), before);
    // The one file allowed is contacts.json itself; a leftover temporary file would make it two.
    int files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 1);
    EXPECT_EQ(store.get_name("2223334444"), std::string(200, 'x'));
    // The owner name is already "Me", yet setting it still writes, and that write carries the
    // contact that failed before.
    store.set_owner_name("Me");
    EXPECT_NE(read_file(file).find("2223334444"), std::string::npos);
}

// A folder that refuses writes: a fresh folder made read-only, or for root (whom permissions do
// not stop) the kernel's own /sys.
fs::path write_blocked_folder(const TempDir& dir) {
    if (::geteuid() != 0) {
        fs::path blocked = dir / "evidence";
        fs::create_directories(blocked);
        // The file has to be in place before the folder is locked; afterwards nothing can be
        // created in it.
        write_file(blocked / "contacts.json", "{\"5551234567\": \"Alice\", \"_owner_name\": \"Ann\"}");
        // Read and execute still allow listing the folder and opening its files, but not creating
        // or renaming any.
        fs::permissions(blocked, fs::perms::owner_read | fs::perms::owner_exec);
        return blocked;
    }
    // O_EXCL makes the probe fail if the name exists, so it can only succeed on a file it has just
    // created, which is then removed.
    const int fd = ::open("/sys/obrinth-probe", O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
        ::close(fd);
        ::unlink("/sys/obrinth-probe");
        // The probe was created, so the folder is not blocked. An empty path tells the caller to
        // skip.
        return {};
    }
    // errno still belongs to the failed open, as no other call comes between. Errors other than a
    // refusal, such as a missing folder, don't count as blocked.
    return (errno == EACCES || errno == EPERM || errno == EROFS) ? fs::path("/sys") : fs::path();
}

TEST(ContactManager, WriteBlockedFolderFallsBackToApplicationData) {
    TempDir dir;
    const fs::path blocked = write_blocked_folder(dir);
    if (blocked.empty()) GTEST_SKIP() << "no write-blocked folder here";
    // Only the locked folder made for ordinary users contains a contacts file. Under /sys there is
    // none, so the checks on Alice and Ann don't apply.
    const bool seeded = fs::exists(blocked / "contacts.json");
    obrinth_test::LogCapture log;
    fs::path fallback;
    {
        ContactManager store(blocked / "contacts.json");
        // The fallback is chosen on opening, before any change, while the names still come from
        // the file beside the source.
        EXPECT_TRUE(store.uses_fallback());
        fallback = store.config_path();
        EXPECT_EQ(fallback, dur_id_ave::contacts_fallback_path(blocked / "contacts.json"));
        EXPECT_EQ(fallback.parent_path(), dur_id_ave::get_log_dir() / "contacts");
        if (seeded) {
            EXPECT_EQ(store.get_name("5551234567"), "Alice");
            EXPECT_EQ(store.get_owner_name(), "Ann");
        }
        store.add_contact("2223334444", "Bob");
    }
    // Opening and adding together warn only once.
    EXPECT_EQ(log.find("warning", "Cannot write").size(), 1u);
    // The next run finds what was saved in the fallback file.
    ContactManager again(blocked / "contacts.json");
    EXPECT_EQ(again.config_path(), fallback);
    EXPECT_EQ(again.get_name("2223334444"), "Bob");
    if (seeded) {
        // The file beside the source torn as well: the store starts from the fallback file.
        fs::permissions(blocked, fs::perms::owner_all);
        // Permissions are lifted just long enough to damage the file and then taken away again, so
        // the store meets a torn file in a blocked folder.
        write_file(blocked / "contacts.json", "{\"5551234567\": ");
        fs::permissions(blocked, fs::perms::owner_read | fs::perms::owner_exec);
        ContactManager torn(blocked / "contacts.json");
        EXPECT_EQ(torn.get_name("2223334444"), "Bob");
        torn.add_contact("3334445555", "Cy");
        EXPECT_EQ(torn.config_path(), fallback);
        EXPECT_EQ(ContactManager(blocked / "contacts.json").get_name("2223334444"), "Bob");
        fs::permissions(blocked, fs::perms::owner_all);
    }
    // Turning each slash into an underscore would give both paths the same name,
    // _a_b_contacts.json, and two folders would share one fallback file.
    EXPECT_NE(dur_id_ave::contacts_fallback_path("/a/b/contacts.json"),
              dur_id_ave::contacts_fallback_path("/a_b/contacts.json"));
}

TEST(ContactManager, MissingFolderFailsToTheCaller) {
    TempDir dir;
    // Unlike a blocked folder, a missing one is neither created nor replaced by the fallback; the
    // constructor throws.
    EXPECT_THROW(ContactManager(dir / "no-such-folder" / "contacts.json"), std::system_error);
}

}  // namespace

namespace {

// Two processes' stores on one file: each change lands over what the other saved, nothing lost.
TEST(ContactManager, TwoWritersKeepEachOthersEntries) {
    TempDir dir;
    const fs::path file = dir / "contacts.json";
    // Both stores open before any change, so each starts with a memory that knows nothing of the
    // other's later entries.
    ContactManager one(file);
    ContactManager two(file);
    one.add_contact("5551110001", "Ann");
    two.add_contact("5551110002", "Ben");
    two.set_owner_name("Olive");
    one.add_contact("5551110003", "Cy");
    EXPECT_TRUE(one.remove_contact("5551110002"));  // seen by the other's save, so it can be removed
    two.add_contact("ann@example.com", "Ann Mail");
    ContactManager reread(file);
    // Ben stays removed although the second store, which had added him, wrote last; its older
    // memory doesn't bring him back.
    EXPECT_EQ(reread.get_all().keys(),
              (std::vector<std::string>{"5551110001", "5551110003", "ann@example.com"}));
    // The first store still held "Me" when it saved after this change, and it did not write that
    // over "Olive".
    EXPECT_EQ(reread.get_owner_name(), "Olive");
    EXPECT_EQ(one.get_name("ann@example.com"), std::nullopt);  // taken in at its next write
    // Any write takes in the other's entries, even one that only sets a device name.
    one.set_device_name("Pixel");
    EXPECT_EQ(one.get_name("ann@example.com"), "Ann Mail");
}

// A value of the wrong type: the file stays as it is, the value is skipped and logged, and the real
// name under another spelling of the number is the one found.
TEST(ContactManager, WrongTypedValueIsSkippedAndTheFileLeftAlone) {
    TempDir dir;
    const fs::path file = dir / "contacts.json";
    // The number 42 comes first, so the real name must be found under the second spelling of the
    // same phone number.
    const std::string text = R"({"5551112222": 42, "+1 555 111 2222": "Real Name", "_app_extra": {"a": 1}})";
    write_file(file, text);
    obrinth_test::LogCapture log;
    ContactManager store(file);
    EXPECT_EQ(read_file(file), text);
    EXPECT_EQ(store.get_name("5551112222"), "Real Name");
    // The count is 1: the object under "_app_extra" is an unknown reserved member, which is kept
    // and not counted as a wrong type.
    EXPECT_EQ(log.find("warning", "Skipped 1 value(s) of the wrong type").size(), 1u);
    store.add_contact("5553334444", "New");
    const std::string after = read_file(file);
    // The first change writes the merged form, in which the real name takes the place of 42.
    EXPECT_NE(after.find("\"5551112222\": \"Real Name\""), std::string::npos) << after;
    EXPECT_NE(after.find("\"_app_extra\""), std::string::npos) << after;
}

// A file made read-only in a folder that allows writing is refused, not replaced.
TEST(ContactManager, ReadOnlyFileIsRefusedAndKept) {
    TempDir dir;
    const fs::path file = dir / "contacts.json";
    write_file(file, R"({"5551112222": "Ann"})");
    // The folder stays writable, so renaming a new file over this one would succeed despite its
    // mode. The refusal has to come from looking at the file itself.
    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    ContactManager store(file);
    EXPECT_EQ(store.get_name("5551112222"), "Ann");
    try {
        store.add_contact("5553334444", "New");
        // Reached only if the change raised nothing, which would mean the read-only file had been
        // accepted.
        ADD_FAILURE() << "the change was saved";
    } catch (const dur_id_ave::StoreReadOnlyError& e) {
        EXPECT_NE(std::string(e.what()).find("read-only"), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_file(file), R"({"5551112222": "Ann"})");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // The fallback serves folders that refuse writes, not a single file marked read-only.
    EXPECT_FALSE(store.uses_fallback());
    fs::permissions(file, fs::perms::owner_all);
}

}  // namespace

namespace {

using dur_id_ave::BackupScope;

// Backups of one folder share its names, each with an owner and a device of its own; two stores of
// one process on the file keep each other's records, and the folder's values stay as they were.
TEST(ContactManager, EachBackupKeepsItsOwnOwnerAndDeviceBesideTheSharedNames) {
    TempDir dir;
    const fs::path file = dir / "contacts.json";
    write_file(file, R"({"5550000001": "Alice", "_owner_name": "Olive", "_owner_phone": "5559990000"})");
    // The scope gives the backup's identifier and its own number. Neither backup's number is the
    // folder owner's 5559990000, so neither is served Olive.
    ContactManager sam(file, BackupScope{"SAM0001", "+1 555 123 4567"});
    ContactManager jordan(file, BackupScope{"JRDN0001", "+1 555 777 8888"});
    sam.set_owner_name("Sam");
    sam.set_owner_phone("5551234567");
    sam.set_device_serial("F2LXK0ABCD12");
    sam.set_owner_setup_complete(true);
    // Jordan's store opened before Sam's changes, so this write must take in Sam's record or it
    // would be lost from the file.
    jordan.add_contact("5550000002", "Bob");
    EXPECT_EQ(jordan.get_owner_name(), "Me");  // Sam's record taken in, not served to Jordan
    EXPECT_FALSE(jordan.get_owner_setup_complete());
    jordan.set_device_name("Work iPhone");

    ContactManager sam_again(file, BackupScope{"SAM0001", "+1 555 123 4567"});
    EXPECT_EQ(sam_again.get_owner_name(), "Sam");
    EXPECT_EQ(sam_again.get_owner_phone(), "5551234567");
    EXPECT_EQ(sam_again.get_device_serial(), "F2LXK0ABCD12");
    // A value missing from a record reads as empty and is not filled from the folder or another
    // backup.
    EXPECT_EQ(sam_again.get_device_name(), "");
    EXPECT_TRUE(sam_again.get_owner_setup_complete());
    EXPECT_EQ(sam_again.get_name("5550000002"), "Bob");
    // The record is found by its identifier alone; the number may be empty.
    ContactManager jordan_again(file, BackupScope{"JRDN0001", ""});
    EXPECT_EQ(jordan_again.get_device_name(), "Work iPhone");
    EXPECT_EQ(jordan_again.get_owner_phone(), "");
    EXPECT_EQ(jordan_again.get_device_serial(), "");

    // The folder's own values (an Android file's, or an older version's) are untouched.
    ContactManager folder(file);
    EXPECT_EQ(folder.get_owner_name(), "Olive");
    EXPECT_EQ(folder.get_owner_phone(), "5559990000");
    EXPECT_EQ(folder.get_device_serial(), "");
    EXPECT_EQ(folder.get_all().keys(), (std::vector<std::string>{"5550000001", "5550000002"}));
    const std::string text = read_file(file);
    // The records follow the folder's own members, and unset values are left out. Jordan's holds
    // "Me" although no name was ever set, because a record is made from what the store was
    // serving.
    EXPECT_NE(text.find("  \"_owner_phone\": \"5559990000\",\n  \"_backups\": {\n    \"SAM0001\": {\n"
                        "      \"owner_name\": \"Sam\",\n      \"owner_phone\": \"5551234567\",\n"
                        "      \"device_serial\": \"F2LXK0ABCD12\",\n      \"owner_setup_complete\": true\n    },\n"
                        "    \"JRDN0001\": {\n      \"owner_name\": \"Me\",\n      \"device_name\": \"Work iPhone\"\n"
                        "    }\n  }\n}"),
              std::string::npos)
        << text;
}

// A file from before records has one owner for the folder: a backup takes it only when its own
// number is that owner's; any other backup, or one that names no number, has no owner yet. The
// folder's device values were never a backup's and are not taken.
TEST(ContactManager, AnOlderFilesOwnerGoesOnlyToTheBackupWhoseNumberItIs) {
    TempDir dir;
    const fs::path file = dir / "contacts.json";
    const std::string old_text =
        R"({"_owner_name": "Sam", "_owner_phone": "+1 (555) 123-4567", "_device_name": "Sam's iPhone", "_owner_setup_complete": true})";
    struct Case {
        const char* backup_phone;
        bool takes_owner;
    };
    // The first two spellings reduce to the same ten digits as the file's owner phone and take the
    // owner; the other two don't.
    for (const Case& c : {Case{"5551234567", true}, Case{"+1 555 123 4567", true}, Case{"+1 555 777 8888", false},
                          Case{"", false}}) {
        SCOPED_TRACE(c.backup_phone);
        // The file is written anew for each case, because the change at the end of a round adds a
        // record to it.
        write_file(file, old_text);
        ContactManager store(file, BackupScope{"B1", c.backup_phone});
        EXPECT_EQ(read_file(file), old_text);  // reading writes nothing
        EXPECT_EQ(store.get_owner_name(), c.takes_owner ? "Sam" : "Me");
        // The owner phone is served in the file's spelling, not in the one the backup uses.
        EXPECT_EQ(store.get_owner_phone(), c.takes_owner ? "+1 (555) 123-4567" : "");
        EXPECT_EQ(store.get_owner_setup_complete(), c.takes_owner);
        EXPECT_EQ(store.get_device_name(), "");
        // The first change makes the backup's record from what it was served.
        store.set_device_serial("SN");
        // Reopened with no number, the store can't match the folder's owner, so the name it serves
        // must come from the saved record.
        ContactManager reread(file, BackupScope{"B1", ""});
        EXPECT_EQ(reread.get_owner_name(), c.takes_owner ? "Sam" : "Me");
        EXPECT_EQ(reread.get_owner_setup_complete(), c.takes_owner);
        EXPECT_EQ(reread.get_device_serial(), "SN");
        // A store without a scope still finds the folder's owner, so the backup received a copy
        // and the original was not moved.
        EXPECT_EQ(ContactManager(file).get_owner_name(), "Sam");
    }
}

}  // namespace
