/*
 * Tests how a store keeps one settings record per source in a single JSON file. To check what
 * reached the disk, the tests save through one store and read through another built on the same
 * path, so that nothing compared comes from the first one's memory. Other tests start from a file
 * the store cannot use, cannot write or shares with a second store. Two helpers serve them: one
 * builds a record as the window would, the other lists names in order, since the order of sources
 * and options is checked too.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dur_id_ave/core/app_logger.hpp"
#include "dur_id_ave/core/settings_manager.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/support/test_util.hpp"

namespace {

namespace fs = std::filesystem;
using dur_id_ave::SettingsManager;
using dur_id_ave::SettingsRecord;
using obrinth_test::read_file;
using obrinth_test::TempDir;
using obrinth_test::write_file;

std::vector<std::string> keys_of(const SettingsRecord& record) {
    std::vector<std::string> out;
    // Names come out in the record's own iteration order, so comparing the result with a vector
    // checks order as well as presence.
    for (const auto& [key, value] : record.items()) out.push_back(key);
    return out;
}

// The record the window gathers with all dates exported: twelve options, no dates.
SettingsRecord gathered(bool bates) {
    SettingsRecord r = SettingsRecord::object();
    r["export_all_dates"] = true;
    // The default for this option is true, so a record built with false can be told from the
    // defaults when it is read back.
    r["use_bates_numbering"] = bates;
    r["bates_prefix"] = "DOC";
    r["bates_start"] = "1";
    for (const char* key : {"use_emoji_images", "extract_images", "extract_videos", "extract_audio",
                            "generate_hash_report"})
        r[key] = true;
    r["zip_output"] = false;
    r["show_footer"] = true;
    r["header_on_all_pages"] = false;
    return r;
}

TEST(SettingsManager, DefaultPathIsTheApplicationDataFolderAndNothingIsMadeBeforeASave) {
    SettingsManager store;
    EXPECT_EQ(store.config_path(), dur_id_ave::get_log_dir() / "ui_settings.json");
    const auto record = store.get_settings("android", "/x/backup.xml");
    EXPECT_EQ(record, dur_id_ave::default_settings_record());
    EXPECT_EQ(keys_of(record),
              (std::vector<std::string>{"export_all_dates", "start_date", "end_date", "use_bates_numbering",
                                        "bates_prefix", "bates_start", "use_emoji_images", "extract_images",
                                        "extract_videos", "extract_audio", "generate_hash_report", "zip_output",
                                        "show_footer", "header_on_all_pages"}));
    EXPECT_TRUE(record["start_date"].is_null());
    EXPECT_FALSE(fs::exists(store.config_path()));
}

// The key is the type, a colon and the last part of the path. Both slash and backslash separate
// parts, and trailing ones are dropped: "D:\Backup\UDID\\" gives "UDID". Only the exact,
// case-sensitive type "android" gives that prefix; an empty type or "Android" falls to "iphone". A
// path with no last part, such as "/" or "C:", leaves the name empty.
TEST(SettingsManager, SourceKeys) {
    struct Case {
        const char* type;
        const char* path;
        const char* key;
    };
    const std::vector<Case> cases = {
        {"android", "/home/u/sms-2024.xml", "android:sms-2024.xml"},
        {"android", "C:\\Users\\u\\sms.xml", "android:sms.xml"},
        {"iphone", "/backups/00008030-ABC/", "iphone:00008030-ABC"},
        {"iphone", "D:\\Backup\\UDID\\\\", "iphone:UDID"},
        {"", "/x/UDID", "iphone:UDID"},
        {"Android", "/x/a.xml", "iphone:a.xml"},
        {"android", "/", "android:"},
        {"android", "", "android:"},
        {"android", "C:", "android:"},
    };
    for (const auto& c : cases) EXPECT_EQ(SettingsManager::_get_source_key(c.type, c.path), c.key) << c.path;
}

TEST(SettingsManager, SavedRecordsMergeOverDefaultsAndKeepTheirPlace) {
    TempDir dir;
    const fs::path file = dir / "sub" / "ui_settings.json";
    SettingsManager store(file);
    store.save_settings("android", "/a/first.xml", gathered(false));
    // The dates are appended behind the other options here; reading looks them up by name, so
    // their place in the saved record does not matter.
    SettingsRecord with_dates = gathered(true);
    with_dates["export_all_dates"] = false;
    with_dates["start_date"] = "2024-01-05";
    with_dates["end_date"] = "2024-02-01";
    store.save_settings("iphone", "/b/Ünïcode", with_dates);
    SettingsRecord partial = SettingsRecord::object();
    partial["zip_output"] = true;
    partial["extra_key"] = "kept";
    store.save_settings("android", "/other/folder/first.xml", partial);  // same name: same record, replaced whole

    const std::string text = read_file(file);
    // These 51 characters show three things at once: two-space indenting, the first source still
    // in first place after its second save, and zip_output as its first member, which means
    // nothing of the earlier full record was merged in.
    EXPECT_EQ(text.substr(0, 51), "{\n  \"android:first.xml\": {\n    \"zip_output\": true,\n");
    EXPECT_NE(text.find("\"iphone:\\u00dcn\\u00efcode\": {"), std::string::npos);
    EXPECT_NE(text.back(), '\n');
    for (unsigned char c : text) EXPECT_LT(c, 0x80);

    SettingsManager reread(file);
    EXPECT_EQ(reread.all_settings(), store.all_settings());
    auto first = reread.get_settings("android", "first.xml");
    EXPECT_EQ(first["zip_output"], true);
    EXPECT_EQ(first["use_bates_numbering"], true);  // not in the saved record: the default
    EXPECT_TRUE(first["start_date"].is_null());
    auto keys = keys_of(first);
    // Fourteen defaults plus extra_key. Saved options that have a default take the default's
    // place, and unknown ones follow at the end. ASSERT stops the test here because back() on an
    // empty vector is undefined.
    ASSERT_EQ(keys.size(), 15u);
    EXPECT_EQ(keys.back(), "extra_key");
    auto second = reread.get_settings("iphone", "/elsewhere/Ünïcode");
    EXPECT_EQ(second["start_date"], "2024-01-05");
    EXPECT_EQ(second["use_bates_numbering"], true);
    // Names are compared without case folding: "ünïcode" is not the saved "Ünïcode", so this
    // source has no record and gets the plain defaults.
    EXPECT_EQ(reread.get_settings("iphone", "/b/ünïcode"), dur_id_ave::default_settings_record());

    // Saving an existing source keeps its place; a new one goes last.
    reread.save_settings("android", "first.xml", gathered(true));
    reread.save_settings("android", "new.xml", gathered(true));
    // The last literal in the middle name is split because a hex escape takes every hex digit that
    // follows: "\xAFcode" would read the c as part of the number.
    EXPECT_EQ(keys_of(SettingsManager(file).all_settings()),
              (std::vector<std::string>{"android:first.xml", "iphone:\xC3\x9Cn\xC3\xAF" "code", "android:new.xml"}));
    // The caller owns what get_settings returns.
    auto copy = reread.get_settings("android", "new.xml");
    copy["bates_prefix"] = "CHANGED";
    EXPECT_EQ(reread.get_settings("android", "new.xml")["bates_prefix"], "DOC");
}

TEST(SettingsManager, UnusableFileIsKeptAsideAndReplacedOnlyBySave) {
    // In turn: valid JSON that is no object, broken syntax, a byte order mark before an object,
    // and a string with an invalid UTF-8 byte.
    for (const std::string text : {"[]", "{broken", "\xEF\xBB\xBF{}", "{\"android:a\": \"\xC0\"}"}) {
        SCOPED_TRACE(text);
        TempDir dir;
        const fs::path file = dir / "ui_settings.json";
        write_file(file, text);
        // The capture has to exist before the store is built, or a warning logged while loading
        // would be missed.
        obrinth_test::LogCapture log;
        SettingsManager store(file);
        EXPECT_TRUE(store.all_settings().empty());
        EXPECT_EQ(log.find("warning").size(), 1u);
        std::vector<fs::path> bad;
        for (const auto& e : fs::directory_iterator(dir.path())) bad.push_back(e.path());
        // A single entry in the folder, with the new name and the old bytes, shows that the file
        // was moved and not copied.
        ASSERT_EQ(bad.size(), 1u);
        EXPECT_EQ(bad[0].filename().string().rfind("ui_settings.json.bad-", 0), 0u);
        EXPECT_EQ(read_file(bad[0]), text);
        store.save_settings("android", "a.xml", gathered(true));
        EXPECT_EQ(SettingsManager(file).all_settings().size(), 1u);
    }
}

// One bad record does not spoil the file: a.xml falls back to the defaults while its neighbour
// b.xml is still read.
TEST(SettingsManager, RecordThatIsNoObjectGivesDefaults) {
    TempDir dir;
    write_file(dir / "ui_settings.json", R"({"android:a.xml": 5, "android:b.xml": {"zip_output": true}})");
    SettingsManager store(dir / "ui_settings.json");
    EXPECT_EQ(store.get_settings("android", "a.xml"), dur_id_ave::default_settings_record());
    EXPECT_EQ(store.get_settings("android", "b.xml")["zip_output"], true);
}

TEST(SettingsManager, FailedSaveThrowsAndKeepsTheRecordInMemory) {
    TempDir dir;
    write_file(dir / "blocker", "a file where the folder should be");
    // A regular file stands where the parent folder should be, so the folder cannot be created and
    // the save must fail.
    SettingsManager store(dir / "blocker" / "ui_settings.json");
    EXPECT_ANY_THROW(store.save_settings("android", "a.xml", gathered(false)));
    EXPECT_EQ(store.get_settings("android", "a.xml")["use_bates_numbering"], false);
}

}  // namespace

namespace {

// Two windows save their own sources into one file: neither loses the other's record.
TEST(SettingsManager, TwoWritersKeepEachOthersSources) {
    // Both stores are built before the file exists, so neither starts with the other's record. The
    // third save is the telling one: store one never saved the iphone source, so that record
    // survives only if saving takes in what is on the disk.
    TempDir dir;
    const fs::path file = dir / "ui_settings.json";
    SettingsManager one(file);
    SettingsManager two(file);
    one.save_settings("android", "a.xml", gathered(true));
    two.save_settings("iphone", "/backups/UDID", gathered(false));
    one.save_settings("android", "c.xml", gathered(false));
    const auto all = SettingsManager(file).all_settings();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_TRUE(all.contains("android:a.xml"));
    EXPECT_TRUE(all.contains("iphone:UDID"));
    EXPECT_TRUE(all.contains("android:c.xml"));
}

TEST(SettingsManager, ReadOnlyFileIsRefusedAndKept) {
    TempDir dir;
    const fs::path file = dir / "ui_settings.json";
    write_file(file, "{}");
    fs::permissions(file, fs::perms::owner_read);
    SettingsManager store(file);
    // EXPECT and not ASSERT, so that a failure still reaches the last line, which gives the
    // permissions back.
    EXPECT_THROW(store.save_settings("android", "a.xml", gathered(true)), dur_id_ave::StoreReadOnlyError);
    EXPECT_EQ(read_file(file), "{}");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read);
    fs::permissions(file, fs::perms::owner_all);
}

}  // namespace
