/*
 * Builds small iPhone backups with the fixture, packs chosen conversations through BackupExtractor
 * and checks the result at three levels: the raw zip members, the manifests inside, and the backup
 * that appears when the package is opened again. The extractor is driven in a fixed order: load(),
 * then a selection, then create_package(). Messages are compared as flat text that includes the
 * attachment bytes, so one string comparison covers a whole conversation. Further tests stop the
 * build midway, take files away from the source or use an extracted package as the source, and
 * check what is left out, logged or cleaned up.
 */
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <set>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "backup_crypto/encrypted_backup.hpp"
// The library's entry alone offers the package reader and writer.
#include "dur_id_ave/core/file_hash.hpp"
#include "dur_id_ave/dur_id_ave.hpp"
#include "dur_id_ave/iphone/sqlite_util.hpp"
#include "tests/fixtures/iphone_backup_fixture.hpp"
#include "tests/fixtures/package_zip.hpp"
#include "tests/iphone/iphone_test_util.hpp"
#include "tests/packages/package_test_util.hpp"
#include "tests/support/test_util.hpp"

namespace fs = std::filesystem;
using namespace dur_id_ave;
namespace fx = obrinth_test::iphone;
using nlohmann::ordered_json;

namespace {

using Steps = std::vector<std::pair<int, std::string>>;

std::string blob_text(const std::optional<Blob>& blob) {
    if (!blob) return "<none>";
    const Bytes bytes = blob->read();
    return std::string(bytes.begin(), bytes.end());
}

// Everything a message record carries, attachment bytes included, as one comparable text.
std::string describe(const std::vector<MessageRecord>& messages) {
    // Absent services and file names print as "-", and each attachment gets a line of its own
    // below its message, so a failed comparison shows which item differs.
    std::ostringstream out;
    for (const auto& m : messages) {
        out << format_iso_datetime(m.timestamp) << "|" << m.sender_name << "|" << m.text << "|" << m.is_sent << "|"
            << m.service.value_or("-") << "|" << m.is_tapback << "\n";
        if (m.images)
            for (const auto& i : *m.images) out << " img " << i.type << " " << i.filename.value_or("-") << " " << blob_text(i.data) << "\n";
        // Takes pointers to the two optional lists, so that no attachment is copied: *list is the
        // optional and **list the list inside it.
        for (const auto* list : {&m.videos, &m.audios}) {
            if (!*list) continue;
            for (const auto& v : **list)
                out << " media " << v.content_type << " " << v.filename.value_or("-") << " " << blob_text(v.data) << "\n";
        }
        if (m.link_preview)
            out << " link " << m.link_preview->url.value_or("-") << " " << blob_text(m.link_preview->image_data) << "\n";
    }
    return out.str();
}

// The conversations of a backup folder and the messages of each, as texts.
std::map<std::int64_t, std::string> read_all(const fs::path& folder, const std::optional<std::string>& password,
                                             std::vector<std::int64_t>* order = nullptr) {
    // Goes through the library's own reader, and scope has to live until the loop ends because the
    // queries go through it. The result is keyed by chat id, which loses the reader's order, so
    // `order` receives the ids as get_conversations() returned them.
    iPhoneBackup backup(folder, password);
    backup.load();
    iPhoneMessageParser parser(backup);
    ParserScope scope(parser);
    std::map<std::int64_t, std::string> out;
    for (const auto& c : scope->get_conversations()) {
        if (order) order->push_back(c.chat_id);
        // The conversation's own counts head the text, so a package whose counts differ fails even
        // if its messages match.
        out[c.chat_id] = std::to_string(c.message_count) + "/" + std::to_string(c.attachment_count) + "\n" +
                         describe(scope->get_messages(c.chat_id));
    }
    return out;
}

// Tests look chats up by identifier instead of relying on the ids that the database holds. A miss
// records a failure without stopping the test and returns -1.
std::int64_t chat_with(const std::vector<ConversationRecord>& conversations, const std::string& identifier) {
    for (const auto& c : conversations)
        if (c.chat_identifier == identifier) return c.chat_id;
    ADD_FAILURE() << "no chat " << identifier;
    return -1;
}

// ordered_json keeps the keys in the order they were parsed, so the result shows their order in
// the file. A plain json object would sort them and hide a change.
std::vector<std::string> keys_of(const ordered_json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

// One row of the Files table in a package's Manifest.db. file_is_null tells whether the `file`
// column held NULL; the other fields are the columns as read.
struct FileRow {
    std::string file_id, domain, relative_path;
    std::int64_t flags;
    bool file_is_null;
    bool operator<(const FileRow& o) const { return file_id < o.file_id; }
};

// Reads the Files rows sorted by fileID and, on the way, checks that the Properties table exists
// and is empty. The three text columns must not be NULL, since their values are dereferenced
// directly.
std::vector<FileRow> manifest_rows(const fs::path& db_path) {
    auto db = sqlite::Database::open_read_only(db_path, true);
    auto stmt = db.prepare("SELECT fileID, domain, relativePath, flags, file IS NULL FROM Files ORDER BY fileID");
    std::vector<FileRow> rows;
    while (stmt.step())
        rows.push_back({*stmt.get_text(0), *stmt.get_text(1), *stmt.get_text(2), stmt.get_int64(3), stmt.get_int64(4) == 1});
    // COUNT(*) gives one row even for an empty table, so a single step() is enough.
    auto count = db.prepare("SELECT COUNT(*) FROM Properties");
    count.step();
    EXPECT_EQ(count.get_int64(0), 0);
    return rows;
}

// The local date as eight digits, for example 20240601 for 1 June 2024, the form that package file
// names end with.
std::string today_stamp() {
    const LocalDateTime now = current_local_datetime();
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d", now.year, now.month, now.day);
    return buf;
}

// The sample backup's attachments with stored bytes in its first conversation (one JPEG, three
// link-preview payloads, a video, a voice message, a contact card and a PNG).
constexpr std::size_t kSampleAttachments = 8;

}  // namespace

// The parameter tells whether the source backup is encrypted. Both cases share the same
// expectations, apart from the decryption folder and the was_encrypted flag.
class PackageRoundTrip : public ::testing::TestWithParam<bool> {};

// Packs two of three conversations, inspects the zip from outside, then opens it as a backup and
// compares it with what the source gave. The order matters: the source is recorded before the
// extractor touches it, and leftovers are looked for after the opened package has been cleaned up
// and the extractor closed.
TEST_P(PackageRoundTrip, PackageReadsBackAsTheSameBackup) {
    const bool encrypted = GetParam();
    obrinth_test::TempDir dir;
    obrinth_test::ScopedTmpdir tmp;  // after dir, so that dir is not inside it
    fx::Backup spec = fx::sample_backup();
    // Has to be set before the backup is written. The same optional then goes to read_all and to
    // the extractor, so the plain case passes no password.
    if (encrypted) spec.password = "correct horse";
    const fs::path source = fx::write_backup(dir / "backups", spec);
    // Taken before any reader opens the folder, so the comparison at the end also catches changes
    // made by read_all.
    const auto before = obrinth_test::snapshot(source);

    std::vector<std::int64_t> source_order;
    const auto source_chats = read_all(source, spec.password, &source_order);

    BackupExtractor extractor(source, spec.password);
    extractor.load();
    const auto conversations = extractor.get_conversations();
    ASSERT_EQ(conversations.size(), 3u);
    const std::int64_t alice = chat_with(conversations, "+15551234567");
    const std::int64_t family = chat_with(conversations, "chat123456789");
    // Alice is also given twice, and ahead of Family. The manifest is expected to list two
    // conversations with Family first, so repeats and unknown ids drop out and the order of this
    // list does not count.
    extractor.set_selected_conversations({alice, family, alice, 999});  // 999 does not exist

    // Every decryption context alive during the build (each owns one temporary folder): for an
    // encrypted source only the opened backup's own, so the keybag is unlocked once.
    std::set<std::string> contexts;
    // Runs at each progress step and gathers the names in a set, so a decryption folder that is
    // gone again by the end is still noticed if it was there during a step.
    auto note_contexts = [&] {
        for (const auto& name : tmp.entries())
            if (name.find("-decrypt-") != std::string::npos) contexts.insert(name);
    };
    Steps steps;
    obrinth_test::LogCapture log;
    const fs::path package = extractor.create_package(
        dir / "out" / "nested", {.client_name = "Smith & Jones",
                                 .progress_callback = [&](int current, int total, const std::string& message) {
                                     EXPECT_EQ(total, 100);
                                     steps.emplace_back(current, message);
                                     note_contexts();
                                 }});
    if (encrypted) {
        ASSERT_NE(extractor.backup->encrypted_backup(), nullptr);
        EXPECT_EQ(contexts, std::set<std::string>{
                                extractor.backup->encrypted_backup()->temporary_folder().filename().string()});
    } else {
        EXPECT_EQ(extractor.backup->encrypted_backup(), nullptr);
        EXPECT_TRUE(contexts.empty());
    }

    // The '&' is dropped and each of the two spaces around it becomes '_', hence the double
    // underscore. Neither "out" nor "nested" existed before the call, so the build has to create
    // both.
    EXPECT_EQ(package, dir / "out" / "nested" / ("Smith__Jones_" + today_stamp() + ".obrinth"));
    // Copying attachments fills the stretch from 20 to 85. Its loop reports the first file and
    // then each tenth one after it, so with 8 files just 1/8 appears.
    const Steps expected_steps = {{0, "Collecting attachments..."},    {5, "Creating metadata..."},
                                  {10, "Copying messages database..."}, {15, "Copying contacts database..."},
                                  {20, "Copying 8 attachments..."},     {20, "Copying attachment 1/8..."},
                                  {85, "Creating manifest database..."}, {90, "Creating package metadata..."},
                                  {95, "Creating package file..."},      {100, "Package created successfully!"}};
    EXPECT_EQ(steps, expected_steps);
    const auto lines = log.lines();
    // Lines are matched by their beginnings, since the last one goes on after the bracket. The 3
    // counts the distinct ids chosen, 999 included, although the package ends up with two
    // conversations.
    for (const std::string& wanted : std::vector<std::string>{"info|Found 8 attachments for 3 conversations", "info|Copied 8/8 attachments",
                                     "info|Created package: " + package.string() + " ("}) {
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(wanted, 0) == 0; }))
            << wanted;
    }
    EXPECT_TRUE(log.warnings().empty());

    // Members: exactly the backup layout, no folders.
    auto names = obrinth_test::package::zip_member_names(package);
    std::sort(names.begin(), names.end());
    const std::string sms_member = "3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28";
    const std::string contacts_member = "31/31bb7ba8914766d4ba40d6dfb6113c8b614be442";
    std::vector<std::string> fixed = {"Info.plist", "Manifest.db", "Manifest.plist", "manifest.json", sms_member,
                                      contacts_member};
    std::vector<std::string> attachments;
    // Whatever is not one of the six fixed members is taken for an attachment, so a stray file
    // shows up in the count or in the name checks below.
    for (const auto& name : names) {
        if (std::find(fixed.begin(), fixed.end(), name) == fixed.end()) attachments.push_back(name);
    }
    EXPECT_EQ(names.size(), fixed.size() + kSampleAttachments);
    for (const auto& name : attachments) {
        // Two characters of folder, a slash and a file id of 40 characters make 43. The length is
        // asserted first because the index and substr calls that follow depend on it.
        ASSERT_EQ(name.size(), 43u) << name;
        EXPECT_EQ(name[2], '/') << name;
        EXPECT_EQ(name.substr(0, 2), name.substr(3, 2)) << name;
        EXPECT_TRUE(is_valid_file_id(name.substr(3))) << name;
    }

    // The manifest: keys in order, pure ASCII, the chosen conversations newest first.
    const std::string manifest_text = *obrinth_test::package::zip_member_data(package, "manifest.json");
    EXPECT_TRUE(std::all_of(manifest_text.begin(), manifest_text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
    // Searched in the raw text because parsing would lose the line breaks and the two-space
    // indentation.
    EXPECT_NE(manifest_text.find("\n  \"version\": \"1.0\",\n  \"format\": \"obrinth\",\n"), std::string::npos);
    const ordered_json manifest = ordered_json::parse(manifest_text);
    EXPECT_EQ(keys_of(manifest), (std::vector<std::string>{"version", "format", "created", "source_backup",
                                                           "selected_conversations", "attachment_count", "checksums"}));
    EXPECT_EQ(manifest["version"], "1.0");
    EXPECT_EQ(manifest["format"], "obrinth");
    // A date and time to the second, such as 2024-06-01T12:00:00, has 19 characters, and more may
    // follow. After that the year and month alone are compared: a stamp of 20240601 gives
    // "2024-06-".
    EXPECT_EQ(manifest["created"].get<std::string>().size() >= 19, true);
    EXPECT_EQ(manifest["created"].get<std::string>().substr(0, 8),
              today_stamp().substr(0, 4) + "-" + today_stamp().substr(4, 2) + "-");
    const ordered_json& source_backup = manifest["source_backup"];
    EXPECT_EQ(keys_of(source_backup), (std::vector<std::string>{"device_name", "serial_number", "udid", "product_type",
                                                                "ios_version", "backup_date", "was_encrypted",
                                                                "phone_number"}));
    EXPECT_EQ(source_backup["device_name"], "Test iPhone");
    EXPECT_EQ(source_backup["serial_number"], "F2LXK0TESTSN");
    EXPECT_EQ(source_backup["udid"], spec.udid);
    EXPECT_EQ(source_backup["product_type"], "iPhone14,2");
    EXPECT_EQ(source_backup["ios_version"], "17.4");
    EXPECT_EQ(source_backup["backup_date"], "2024-06-01T12:00:00");
    EXPECT_EQ(source_backup["was_encrypted"], encrypted);
    EXPECT_EQ(source_backup["phone_number"], "+1 (555) 000-0000");
    const ordered_json& selected = manifest["selected_conversations"];
    ASSERT_EQ(selected.size(), 2u);
    EXPECT_EQ(keys_of(selected[0]), (std::vector<std::string>{"chat_id", "chat_identifier", "display_name",
                                                              "message_count", "attachment_count"}));
    EXPECT_EQ(selected[0]["chat_id"], family);
    EXPECT_EQ(selected[0]["display_name"], "Family");
    EXPECT_EQ(selected[0]["message_count"], 4);
    EXPECT_EQ(selected[1]["chat_id"], alice);
    EXPECT_EQ(selected[1]["chat_identifier"], "+15551234567");
    // A chat without a name of its own gets an empty string here, not null.
    EXPECT_EQ(selected[1]["display_name"], "");
    // The count is for the whole package. All eight belong to Alice's chat and Family adds none,
    // which is why a later test can pack Family to get a package without attachments.
    EXPECT_EQ(manifest["attachment_count"], kSampleAttachments);

    // The package's property list: six keys in sorted order, never encrypted.
    {
        const std::string xml = *obrinth_test::package::zip_member_data(package, "Manifest.plist");
        plist_t root = nullptr;
        // The tree made here belongs to this block and is released by plist_free at its end. Nodes
        // fetched from it are borrowed and must not be freed on their own.
        plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &root);
        ASSERT_NE(root, nullptr);
        std::vector<std::string> keys;
        // Walking the dictionary gives the keys in their stored order. The iterator and each key
        // string are allocated for the caller and have to be freed here; a key left null marks the
        // end.
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(root, &iter);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(root, iter, &key, &value);
            if (!key) break;
            keys.emplace_back(key);
            std::free(key);
        }
        std::free(iter);
        EXPECT_EQ(keys, (std::vector<std::string>{"BackupKeyBag", "Date", "IsEncrypted", "SystemDomainsVersion",
                                                  "Version", "WasPasscodeSet"}));
        // Starts at 1 so that the check passes only if the call really stored a 0. keybag_length
        // starts at 99 for the same reason.
        std::uint8_t encrypted_flag = 1;
        plist_get_bool_val(plist_dict_get_item(root, "IsEncrypted"), &encrypted_flag);
        EXPECT_EQ(encrypted_flag, 0);
        char* keybag = nullptr;
        std::uint64_t keybag_length = 99;
        plist_get_data_val(plist_dict_get_item(root, "BackupKeyBag"), &keybag, &keybag_length);
        EXPECT_EQ(keybag_length, 0u);
        std::free(keybag);
        plist_free(root);
    }

    // The digest is that of the messages-database member.
    {
        // The hash function takes a path, so the member is first written to disk. `check` is
        // confined to this block because a folder made after `tmp` may lie inside it, and `tmp`
        // has to be empty at the end.
        obrinth_test::TempDir check;
        obrinth_test::write_file(check / "sms.db", *obrinth_test::package::zip_member_data(package, sms_member));
        EXPECT_EQ(manifest["checksums"]["sms_db_sha256"], compute_file_hash(check / "sms.db", "sha256"));
    }

    // Read back: opens without a password and gives the same conversations, messages and attachments.
    ASSERT_TRUE(is_obrinth_package(package));
    OpenedPackage opened = open_obrinth_package(package);
    const auto rows = manifest_rows(opened.path / "Manifest.db");
    // Two databases plus the eight attachments. Info.plist, Manifest.plist, manifest.json and
    // Manifest.db itself are members of the zip but have no row here.
    ASSERT_EQ(rows.size(), 2 + kSampleAttachments);
    for (const auto& row : rows) {
        EXPECT_TRUE(row.file_is_null);
        EXPECT_EQ(row.flags, 1);
        if (row.file_id == "3d0d7e5fb2ce288813306e4d4636395e047a3d28") {
            EXPECT_EQ(std::tie(row.domain, row.relative_path), std::make_tuple(std::string("HomeDomain"), std::string("Library/SMS/sms.db")));
        } else if (row.file_id == "31bb7ba8914766d4ba40d6dfb6113c8b614be442") {
            EXPECT_EQ(row.relative_path, "Library/AddressBook/AddressBook.sqlitedb");
        } else {
            EXPECT_EQ(row.domain, "MediaDomain");
            // Recomputes the id from the row's own domain and path, so a row that pairs a path
            // with another file's id fails.
            EXPECT_EQ(fx::file_id(row.domain, row.relative_path), row.file_id);
        }
    }

    std::vector<std::int64_t> package_order;
    // No password is given, even when the source had one, because the package has to hold
    // decrypted files.
    const auto package_chats = read_all(opened.path, std::nullopt, &package_order);
    // Both lists hold the conversations of the whole messages database, not just the chosen two:
    // the selection limits the attachments and the manifest, while the database still lists the
    // third chat. The texts are compared for the chosen chats alone.
    EXPECT_EQ(package_order, source_order);
    EXPECT_EQ(package_chats.at(alice), source_chats.at(alice));
    EXPECT_EQ(package_chats.at(family), source_chats.at(family));
    EXPECT_NE(package_chats.at(alice).find("IMG_0001.jpeg \xFF\xD8\xFF\xE0"), std::string::npos);
    {
        // The block makes sure that read_back is destroyed before cleanup() removes the folder it
        // reads from.
        iPhoneBackup read_back(opened.path);
        read_back.load();
        EXPECT_FALSE(read_back.is_encrypted);
        EXPECT_EQ(read_back.device_name, "Test iPhone");
        EXPECT_EQ(read_back.get_attachment_data("~/Library/SMS/Attachments/ef/02/clip.mov"),
                  Bytes({'M', 'O', 'V', 'D', 'A', 'T'}));
    }
    opened.cleanup();

    // The source is untouched and no staging folder is left behind.
    extractor.close();
    EXPECT_EQ(obrinth_test::snapshot(source), before);
    // The extractor is closed by now, so an encrypted source's decryption folder must be gone too.
    // The part after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(tmp.entries().empty()) << tmp.entries().front();
    EXPECT_EQ(extractor._temp_dir, std::nullopt);
}

// Names the two cases Plain and Encrypted, so that test output does not show them as bare indexes
// 0 and 1.
INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, PackageRoundTrip, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

// Checks that calls made too early are refused with a fixed message and leave nothing on disk.
// Before load() three calls fail alike; after it, an empty selection is an error for
// create_package() but not for collect_attachment_hashes().
TEST(BackupExtractor, RefusesToWorkBeforeLoadOrWithoutSelection) {
    obrinth_test::TempDir dir;
    const fs::path source = fx::write_backup(dir.path(), fx::sample_backup());
    BackupExtractor extractor(source);
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { extractor.get_conversations(); }, [&] { extractor.collect_attachment_hashes(); },
             [&] { extractor.create_package(dir / "out"); }}) {
        try {
            call();
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Backup not loaded. Call load() first.");
        }
    }
    extractor.load();
    // Without a selection there is nothing to collect, so the result is an empty set and no
    // exception.
    EXPECT_TRUE(extractor.collect_attachment_hashes().empty());
    try {
        extractor.create_package(dir / "out");
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "No conversations selected. Call set_selected_conversations() first.");
    }
    // Covers both refused builds above: each has to stop before it creates the output folder.
    EXPECT_FALSE(fs::exists(dir / "out"));
    // Closing twice must do no harm, and the backup pointer is null afterwards.
    extractor.close();
    extractor.close();
    EXPECT_EQ(extractor.backup, nullptr);

    // A backup without a messages database: the error, and the backup stays open for close().
    fx::Backup empty = fx::sample_backup();
    empty.udid = "no-messages";
    empty.messages.reset();
    BackupExtractor without(fx::write_backup(dir.path(), empty));
    try {
        without.load();
        ADD_FAILURE();
    } catch (const NotFoundError& e) {
        EXPECT_STREQ(e.what(), "No messages database found in backup");
    }
    // load() opens the backup before it looks for the messages database, so after the exception
    // the pointer is still set.
    EXPECT_NE(without.backup, nullptr);
}

// Throws from the progress callback to stop the build at chosen points, then checks that the
// staging folder is removed each time and that a package remains only if it was finished.
TEST(BackupExtractor, FailedBuildLeavesNoStagingAndNoPackage) {
    obrinth_test::TempDir dir;
    obrinth_test::ScopedTmpdir tmp;  // after dir, so that dir is not inside it
    const fs::path source = fx::write_backup(dir.path(), fx::sample_backup());
    BackupExtractor extractor(source);
    extractor.load();
    extractor.set_selected_conversations({extractor.get_conversations().front().chat_id});
    std::optional<fs::path> staging;
    // Makes options whose callback notes the current staging folder and throws at the given step.
    // `step` is captured by value because the callback outlives this call; the references point to
    // locals of the test, which live long enough.
    const auto fail_at = [&](int step) {
        return CreatePackageOptions{"Client", [&, step](int current, int, const std::string&) {
                                        staging = extractor._temp_dir;
                                        if (current == step) throw std::runtime_error("stop at " + std::to_string(step));
                                    }};
    };
    // 10 stops before the messages database is copied, 95 before the package file is written and
    // 100 after it is complete.
    for (int step : {10, 95, 100}) {
        EXPECT_THROW(extractor.create_package(dir / "out", fail_at(step)), std::runtime_error);
        // The callback noted the folder just before it threw, so this is the staging folder of the
        // build that failed. The assertion protects the dereference that follows.
        ASSERT_TRUE(staging.has_value());
        EXPECT_FALSE(fs::exists(*staging));
        EXPECT_EQ(extractor._temp_dir, std::nullopt);
        EXPECT_TRUE(tmp.entries().empty());
    }
    // Stopped after zipping: the package was complete and stays; stopped before: none.
    EXPECT_EQ(obrinth_test::files_below(dir / "out"), (std::vector<std::string>{"Client_" + today_stamp() + ".obrinth"}));

    // The extractor is still usable: another client's package from the same source.
    const fs::path second = extractor.create_package(dir / "out", {.client_name = "Second Client"});
    // The space becomes '_', as in the round trip.
    EXPECT_EQ(second.filename(), "Second_Client_" + today_stamp() + ".obrinth");
    EXPECT_TRUE(is_obrinth_package(second));
}

// Packs a chat that has no stored attachments from a backup without Info.plist and without a
// contacts database. What the source lacks is simply left out or empty in the package, and no
// warning is logged for it.
TEST(BackupExtractor, ChatWithoutAttachmentsAndSourceWithoutExtras) {
    obrinth_test::TempDir dir;
    fx::Backup spec = fx::sample_backup();
    spec.write_info_plist = false;
    spec.contacts.reset();
    const fs::path source = fx::write_backup(dir.path(), spec);
    // A source property list with versions of its own: carried over as they are.
    {
        // `manifest` owns the tree and `root` is just a view of it. The new nodes pass to the tree
        // when they are set, so they are not freed here, while the XML text is a separate buffer
        // that has to be released.
        auto manifest = read_plist_dict(source / "Manifest.plist");
        plist_t root = static_cast<plist_t>(manifest.get());
        plist_dict_set_item(root, "Version", plist_new_string("12.5"));
        plist_dict_set_item(root, "SystemDomainsVersion", plist_new_uint(24));
        char* xml = nullptr;
        std::uint32_t length = 0;
        plist_to_xml(root, &xml, &length);
        obrinth_test::write_file(source / "Manifest.plist", std::string(xml, length));
        plist_to_xml_free(xml);
    }

    BackupExtractor extractor(source);
    extractor.load();
    const auto conversations = extractor.get_conversations();
    extractor.set_selected_conversations({chat_with(conversations, "chat123456789")});
    Steps steps;
    obrinth_test::LogCapture log;
    const fs::path package = extractor.create_package(
        dir / "out", {.progress_callback = [&](int c, int, const std::string& m) { steps.emplace_back(c, m); }});
    // No client name was given, so the default "Client" is used.
    EXPECT_EQ(package.filename(), "Client_" + today_stamp() + ".obrinth");
    std::vector<int> percents;
    for (const auto& step : steps) percents.push_back(step.first);
    // 20 appears once, for the heading with the count. With no attachments the loop reports no
    // step of its own, whereas the eight files of the round trip gave a second 20.
    EXPECT_EQ(percents, (std::vector<int>{0, 5, 10, 15, 20, 85, 90, 95, 100}));
    EXPECT_EQ(steps[4].second, "Copying 0 attachments...");
    const auto lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("info|Copied 0/0 attachments", 0) == 0; }));
    EXPECT_TRUE(log.warnings().empty());

    auto names = obrinth_test::package::zip_member_names(package);
    std::sort(names.begin(), names.end());
    // The contacts member and Info.plist are missing, so four of the six fixed members remain.
    EXPECT_EQ(names, (std::vector<std::string>{"3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28", "Manifest.db",
                                               "Manifest.plist", "manifest.json"}));
    const auto manifest = ordered_json::parse(*obrinth_test::package::zip_member_data(package, "manifest.json"));
    EXPECT_EQ(manifest["attachment_count"], 0);
    // Without Info.plist the device name is null but the phone number is an empty string; readers
    // of the manifest have to expect both forms.
    EXPECT_EQ(manifest["source_backup"]["device_name"], nullptr);
    EXPECT_EQ(manifest["source_backup"]["phone_number"], "");
    const std::string plist = *obrinth_test::package::zip_member_data(package, "Manifest.plist");
    // Looks at the XML itself to see that the types survive as well: one version stays a string
    // and the other an integer.
    EXPECT_NE(plist.find("<key>Version</key>\n\t<string>12.5</string>"), std::string::npos) << plist;
    EXPECT_NE(plist.find("<key>SystemDomainsVersion</key>\n\t<integer>24</integer>"), std::string::npos) << plist;

    OpenedPackage opened = open_obrinth_package(package);
    // Just the messages database has a row, as there are no contacts and no attachments.
    EXPECT_EQ(manifest_rows(opened.path / "Manifest.db").size(), 1u);
    opened.cleanup();
}

// Uses three chats made for the purpose: one with 25 attachments for the progress steps, one with
// oddly written attachment paths, and one whose message has no date, for the sorting.
TEST(BackupExtractor, AttachmentPathsProgressAndUndatedChats) {
    obrinth_test::TempDir dir;
    fx::Backup spec;
    spec.date = 1717243200;
    fx::MessagesDb db;
    fx::Chat many;
    many.chat_identifier = "+15550000001";
    many.participants = {"+15550000001"};
    // One message a minute, each with one attachment. The contents are single letters from 'a' to
    // 'y', so each of the 25 files differs from the others.
    for (int i = 0; i < 25; ++i) {
        fx::Message m;
        m.guid = "M" + std::to_string(i);
        m.handle = "+15550000001";
        m.date = fx::apple_ns(2024, 5, 1, 10, i);
        m.attachments.push_back({"~/Library/SMS/Attachments/m/" + std::to_string(i) + ".jpg", "image/jpeg",
                                 std::to_string(i) + ".jpg", 1, std::string(1, static_cast<char>('a' + i))});
        many.messages.push_back(m);
    }
    db.chats.push_back(many);

    // Names with a single "/", several "/" and no prefix at all name the same kind of path; one
    // has no manifest row and is dropped.
    fx::Chat prefixes;
    prefixes.chat_identifier = "+15550000002";
    prefixes.participants = {"+15550000002"};
    fx::Message m;
    m.guid = "P";
    m.handle = "+15550000002";
    m.date = fx::apple_ns(2024, 4, 1);
    for (const char* name : {"/Library/SMS/Attachments/p/slash.jpg", "///Library/SMS/Attachments/p/many.jpg",
                             "Library/SMS/Attachments/p/bare.jpg", "~/Library/SMS/Attachments/p/nowhere.jpg"})
        m.attachments.push_back({name, "image/jpeg", std::nullopt, 1, std::nullopt});
    prefixes.messages.push_back(m);
    db.chats.push_back(prefixes);
    // The rows carry the path without leading slashes. "///Library/SMS/Attachments/p/many.jpg"
    // therefore has to be reduced to "Library/SMS/Attachments/p/many.jpg" before its id is
    // computed, or the file is not found.
    for (const char* path : {"Library/SMS/Attachments/p/slash.jpg", "Library/SMS/Attachments/p/many.jpg",
                             "Library/SMS/Attachments/p/bare.jpg"})
        spec.extra_manifest_rows.push_back({fx::file_id("MediaDomain", path), "MediaDomain", path, std::string("x")});

    fx::Chat undated;
    undated.chat_identifier = "+15550000003";
    undated.participants = {"+15550000003"};
    fx::Message u;
    u.guid = "U";
    u.handle = "+15550000003";
    u.date = std::nullopt;
    u.text = "when?";
    undated.messages.push_back(u);
    db.chats.push_back(undated);
    spec.messages = db;
    const fs::path source = fx::write_backup(dir.path(), spec);

    BackupExtractor extractor(source);
    extractor.load();
    const auto conversations = extractor.get_conversations();
    ASSERT_EQ(conversations.size(), 3u);
    EXPECT_EQ(conversations[0].chat_identifier, "+15550000001");
    EXPECT_EQ(conversations[1].chat_identifier, "+15550000002");
    EXPECT_EQ(conversations[2].chat_identifier, "+15550000003");  // no date: last

    extractor.set_selected_conversations({conversations[1].chat_id});
    // Can be called without building a package. It gives the file ids of the chosen chats that the
    // source manifest knows, so three come back for four attachments.
    const auto found = extractor.collect_attachment_hashes();
    const std::set<std::string> expected = {fx::file_id("MediaDomain", "Library/SMS/Attachments/p/slash.jpg"),
                                            fx::file_id("MediaDomain", "Library/SMS/Attachments/p/many.jpg"),
                                            fx::file_id("MediaDomain", "Library/SMS/Attachments/p/bare.jpg")};
    EXPECT_EQ(found, expected);

    extractor.set_selected_conversations({conversations[0].chat_id});
    Steps steps;
    const fs::path package = extractor.create_package(
        dir / "out", {.progress_callback = [&](int c, int, const std::string& msg) { steps.emplace_back(c, msg); }});
    // Keeps just the steps of the copying loop. They come at files 1, 11 and 21, and the
    // percentage is 20 plus 60 times the files already done over 25: 10 done gives 44 and 20 done
    // gives 68.
    Steps loop;
    std::copy_if(steps.begin(), steps.end(), std::back_inserter(loop),
                 [](const auto& s) { return s.second.rfind("Copying attachment ", 0) == 0; });
    EXPECT_EQ(loop, (Steps{{20, "Copying attachment 1/25..."}, {44, "Copying attachment 11/25..."},
                           {68, "Copying attachment 21/25..."}}));
    EXPECT_EQ(ordered_json::parse(*obrinth_test::package::zip_member_data(package, "manifest.json"))["attachment_count"], 25);
}

// Opens an extracted package as if it were a backup. The list in its manifest.json limits which
// chats get_conversations() offers, but not which ones may be selected, and a list that is broken
// or empty lifts the limit.
TEST(BackupExtractor, ExtractedPackageAsSourceOffersOnlyItsConversations) {
    obrinth_test::TempDir dir;
    const fs::path source = fx::write_backup(dir.path(), fx::sample_backup());
    BackupExtractor first(source);
    first.load();
    const auto all = first.get_conversations();
    const std::int64_t family = chat_with(all, "chat123456789");
    const std::int64_t alice = chat_with(all, "+15551234567");
    first.set_selected_conversations({alice});
    const fs::path package = first.create_package(dir / "out");
    // Extracted below `dir`, so the folder goes away with it and its manifest.json can be
    // rewritten further down.
    OpenedPackage opened = open_obrinth_package(package, dir / "extracted");

    obrinth_test::LogCapture log;
    BackupExtractor again(opened.path);
    again.load();
    EXPECT_TRUE(again._is_obrinth_package);
    // The ids come from selected_conversations in the package's manifest.json, which names Alice
    // alone.
    EXPECT_EQ(again._package_selected_chat_ids, std::set<std::int64_t>{alice});
    const auto offered = again.get_conversations();
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0].chat_id, alice);
    const auto lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("info|Loaded .obrinth package with 1 selected conversations", 0) == 0;
    }));

    // Any chat may still be chosen; a package of a package carries what the first one had.
    again.set_selected_conversations({alice, family});
    const fs::path repackaged = again.create_package(dir / "again", {.client_name = "Re"});
    const auto manifest = ordered_json::parse(*obrinth_test::package::zip_member_data(repackaged, "manifest.json"));
    EXPECT_EQ(manifest["attachment_count"], kSampleAttachments);
    // Family was not offered but is still accepted, because the package's database holds that chat
    // as well.
    EXPECT_EQ(manifest["selected_conversations"].size(), 2u);

    // A manifest that does not read limits nothing.
    for (const char* text : {"{ broken", R"({"selected_conversations": [{"id": 1}]})"}) {
        obrinth_test::write_file(opened.path / "manifest.json", text);
        obrinth_test::LogCapture warnings;
        BackupExtractor broken(opened.path);
        broken.load();
        EXPECT_TRUE(broken._is_obrinth_package);
        EXPECT_EQ(broken._package_selected_chat_ids, std::nullopt);
        EXPECT_EQ(broken.get_conversations().size(), all.size());
        ASSERT_EQ(warnings.warnings().size(), 1u);
        // Just the beginning is compared, as the rest describes the particular error.
        EXPECT_EQ(warnings.warnings()[0].rfind("Could not read manifest.json: ", 0), 0u);
    }
    // An empty list limits nothing either.
    obrinth_test::write_file(opened.path / "manifest.json", R"({"selected_conversations": []})");
    BackupExtractor unlimited(opened.path);
    unlimited.load();
    EXPECT_EQ(unlimited.get_conversations().size(), all.size());
}

// load() succeeds on an encrypted backup without a password, and the failure comes later, inside
// create_package(). The test selects id 1 directly and does not ask for the conversations first.
TEST(BackupExtractor, EncryptedSourceWithoutPasswordFailsWhenAttachmentsAreCollected) {
    obrinth_test::TempDir dir;
    fx::Backup spec = fx::sample_backup();
    spec.password = "pw";
    const fs::path source = fx::write_backup(dir.path(), spec);
    BackupExtractor extractor(source);
    extractor.load();
    extractor.set_selected_conversations({1});
    try {
        extractor.create_package(dir / "out");
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Backup not decrypted - password required");
    }
    // The error has to come before the output folder is created.
    EXPECT_FALSE(fs::exists(dir / "out"));
}

namespace {

// Packs Alice's conversation with `extractor` into `out`, where the contacts database and the
// attachment `clip` cannot be taken from the source: both are left out of the package, each with
// a warning (the attachment's begins with `attachment_warning`), and the other seven go in.
fs::path package_without_contacts_and(BackupExtractor& extractor, const fs::path& out, const std::string& clip,
                                      const std::string& attachment_warning) {
    extractor.load();
    extractor.set_selected_conversations({chat_with(extractor.get_conversations(), "+15551234567")});
    obrinth_test::LogCapture log;
    const fs::path package = extractor.create_package(out);

    const auto warnings = log.warnings();
    // The helper returns a value, so it cannot use the ASSERT macros, which return without one.
    // The `if` below guards the indexing instead.
    EXPECT_EQ(warnings.size(), 2u);
    if (warnings.size() == 2) {
        // Contacts are copied before the attachments, so their warning comes first.
        EXPECT_EQ(warnings[0].rfind("Could not copy contacts database: ", 0), 0u) << warnings[0];
        EXPECT_EQ(warnings[1].rfind(attachment_warning + clip + ": ", 0), 0u) << warnings[1];
    }
    const auto lines = log.lines();
    // Eight were found in the chat and one could not be taken, so the log shows both numbers.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("info|Copied 7/8 attachments", 0) == 0; }));

    const auto names = obrinth_test::package::zip_member_names(package);
    EXPECT_EQ(std::count(names.begin(), names.end(), "31/31bb7ba8914766d4ba40d6dfb6113c8b614be442"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), clip.substr(0, 2) + "/" + clip), 0);
    return package;
}

}  // namespace

TEST(BackupExtractor, EncryptedFilesThatDoNotDecryptAreLeftOutWithWarnings) {
    obrinth_test::TempDir dir;
    fx::Backup spec = fx::sample_backup();
    spec.password = "pw";
    const fs::path source = fx::write_backup(dir.path(), spec);
    const std::string clip = fx::file_id("MediaDomain", "Library/SMS/Attachments/ef/02/clip.mov");
    // Removes the stored files but leaves their rows in the source's manifest. The extractor still
    // finds both entries and fails only when it tries to read the contents.
    fs::remove(source / "31" / "31bb7ba8914766d4ba40d6dfb6113c8b614be442");
    fs::remove(source / clip.substr(0, 2) / clip);

    BackupExtractor extractor(source, "pw");
    // The attachment warning says "extract" for an encrypted source and "copy" for a plain one,
    // which is why the helper takes its beginning as an argument.
    const fs::path package = package_without_contacts_and(extractor, dir / "out", clip, "Could not extract attachment ");
    OpenedPackage opened = open_obrinth_package(package);
    const auto rows = manifest_rows(opened.path / "Manifest.db");
    EXPECT_EQ(rows.size(), 1u + 7u);  // the messages database and seven attachments
    // The manifest counts the attachments that went in, not the eight that were found.
    EXPECT_EQ(opened.metadata["attachment_count"], 7);
    EXPECT_EQ(opened.metadata["source_backup"]["was_encrypted"], true);
    opened.cleanup();

    // The same client on the same day: the later package replaces the earlier one.
    EXPECT_EQ(extractor.create_package(dir / "out"), package);
    EXPECT_EQ(obrinth_test::files_below(dir / "out"), (std::vector<std::string>{package.filename().string()}));
}

// From a plain backup only regular files of the backup folder are packed: a stored file that is a
// link to a file elsewhere on the disk, or a FIFO, is left out with a warning (never copied, never
// waited on).
TEST(BackupExtractor, StoredFilesThatAreNotRegularFilesOfTheBackupAreLeftOut) {
    obrinth_test::TempDir dir;
    const fs::path source = fx::write_backup(dir.path(), fx::sample_backup());
    const std::string clip = fx::file_id("MediaDomain", "Library/SMS/Attachments/ef/02/clip.mov");
    const fs::path contacts = source / "31" / "31bb7ba8914766d4ba40d6dfb6113c8b614be442";
    // Lies outside the backup folder, so it can reach the package only if the link is followed.
    obrinth_test::write_file(dir / "elsewhere.mov", "NOT FROM THE BACKUP");
    // The link takes the very name of the stored file, so looking it up by its id still succeeds
    // and the kind of file has to be checked.
    fs::remove(source / clip.substr(0, 2) / clip);
    fs::create_symlink(dir / "elsewhere.mov", source / clip.substr(0, 2) / clip);
    fs::remove(contacts);
    // Nothing ever writes to this FIFO. A build that opened it for reading in the usual way would
    // block, so a mistake here shows as a test that hangs.
    ASSERT_EQ(::mkfifo(contacts.c_str(), 0644), 0);

    BackupExtractor extractor(source);
    package_without_contacts_and(extractor, dir / "out", clip, "Could not copy attachment ");
}
