// The source sessions without a window: what a load start, success and failure leave in a session,
// when Export is refused, and what an iPhone source brings when it becomes the loaded one.
#include <gtest/gtest.h>

#include <filesystem>

#include "dur_id_ave/core/contact_manager.hpp"
#include "dur_id_ave/export/export_checks.hpp"
#include "dur_id_ave/sources/source_session.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using dur_id_ave::AndroidSession;
using dur_id_ave::ContactManager;
using dur_id_ave::IphoneCandidate;
using dur_id_ave::IphoneSession;
using dur_id_ave::LoadState;

std::shared_ptr<ContactManager> store_in(const fs::path& folder, const std::string& owner = "") {
    fs::create_directories(folder);
    auto store = std::make_shared<ContactManager>(folder / "contacts.json");
    if (!owner.empty()) store->set_owner_phone(owner);
    return store;
}

TEST(AndroidSession, ALoadOwnsTheSessionAndOnlyTheLatestCounts) {
    obrinth_test::TempDir dir("session-android");
    AndroidSession session;
    EXPECT_EQ(session.output_dir, "output_pdfs");
    const fs::path first = dir.path() / "a" / "one.xml";
    auto store = store_in(first.parent_path(), "5559990000");
    store->set_device_name("Pixel");
    const int g1 = session.begin_file_load(first, store);
    EXPECT_EQ(session.state, LoadState::loading);
    EXPECT_EQ(session.owner_phone, "5559990000");
    EXPECT_EQ(session.device_name, "Pixel");
    EXPECT_EQ(session.output_dir, (first.parent_path() / "output_pdfs").string());
    EXPECT_EQ(session.settings_key, first.string());
    EXPECT_FALSE(session.loaded_path);
    EXPECT_TRUE(session.end_load(g1));
    session.scan_succeeded({{"5550000001", 3, 0, {}}}, "preview one");
    EXPECT_EQ(session.loaded_path, first);

    // A newer load replaces it whole at once; the older one's end no longer counts.
    const fs::path second = dir.path() / "b" / "two.xml";
    const int g2 = session.begin_file_load(second, store_in(second.parent_path()));
    const int g3 = session.begin_file_load(second, store_in(second.parent_path()));
    EXPECT_TRUE(session.conversations.empty());
    EXPECT_TRUE(session.preview_text.empty());
    EXPECT_FALSE(session.loaded_path);
    EXPECT_EQ(session.owner_phone, "");
    EXPECT_EQ(session.loads_running, 2);
    EXPECT_FALSE(session.end_load(g2));
    EXPECT_TRUE(session.end_load(g3));
    EXPECT_EQ(session.loads_running, 0);
    session.scan_failed("Malformed XML");
    EXPECT_EQ(session.state, LoadState::failed);
    EXPECT_FALSE(session.loaded_path);
    EXPECT_TRUE(session.conversations.empty());
}

TEST(AndroidSession, ExportIsRefusedUnlessTheFieldNamesTheLoadedFile) {
    obrinth_test::TempDir dir("session-refusal");
    const fs::path loaded = dir.path() / "case" / "loaded.xml";
    const fs::path other = dir.path() / "case" / "other.xml";
    AndroidSession session;
    // Nothing loaded yet: a typed path is not a loaded file; an empty field is the plain checks'.
    EXPECT_FALSE(dur_id_ave::android_export_refusal(session, ""));
    EXPECT_EQ(dur_id_ave::android_export_refusal(session, other.string()),
              std::string(dur_id_ave::EXPORT_FIELD_NOT_LOADED_TEXT) + other.string());

    session.end_load(session.begin_file_load(loaded, store_in(loaded.parent_path())));
    session.scan_succeeded({}, "");
    const std::string not_loaded = std::string(dur_id_ave::EXPORT_FIELD_NOT_LOADED_TEXT) + other.string() +
                                   "\nLoaded: " + loaded.string();
    struct Case {
        std::string field;
        std::optional<std::string> refusal;
    };
    const std::vector<Case> cases = {
        {loaded.string(), std::nullopt},
        {(dir.path() / "case" / "." / "loaded.xml").string(), std::nullopt},
        {(dir.path() / "case" / ".." / "case" / "loaded.xml").string(), std::nullopt},
        {other.string(), not_loaded},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(dur_id_ave::android_export_refusal(session, c.field), c.refusal) << c.field;

    // A failed load: whatever the field says, the failure is what Export tells.
    session.end_load(session.begin_file_load(other, store_in(other.parent_path())));
    session.scan_failed("Malformed XML at line 14");
    EXPECT_EQ(dur_id_ave::android_export_refusal(session, other.string()),
              std::string(dur_id_ave::EXPORT_LOAD_FAILED_TEXT) + "Malformed XML at line 14");
}

dur_id_ave::BackupInfo backup_info(const fs::path& path, const std::string& device, bool encrypted) {
    dur_id_ave::BackupInfo info;
    info.path = path;
    info.device_name = device;
    info.product_type = "iPhone14,2";
    info.is_encrypted = encrypted;
    info.serial_number = "SN-" + device;
    info.phone_number = "+1 (555) 000-0000";
    return info;
}

TEST(IphoneSession, AnAdoptedBackupBringsItsOwnKeyInfoOwnerAndDevice) {
    obrinth_test::TempDir dir("session-iphone");
    IphoneSession session;
    IphoneCandidate first;
    first.info = backup_info(dir.path() / "one" / "UDID1", "First Phone", false);
    first.store = store_in(dir.path() / "one");
    first.output_dir = dir.path() / "one" / "output_pdfs";
    session.adopt(std::move(first), {});
    EXPECT_EQ(session.settings_key, (dir.path() / "one" / "UDID1").string());
    EXPECT_EQ(session.info_line, "iPhone14,2 - Not encrypted");
    EXPECT_EQ(session.device_name, "First Phone");
    EXPECT_EQ(session.device_serial, "SN-First Phone");
    // No owner saved: the backup's number, which the store keeps from then on.
    EXPECT_EQ(session.owner_phone, "+1 (555) 000-0000");
    EXPECT_EQ(ContactManager(dir.path() / "one" / "contacts.json").get_owner_phone(), "+1 (555) 000-0000");

    // A second backup: its own key, output folder, password and device; the owner saved beside it
    // wins over the backup's.
    IphoneCandidate second;
    second.info = backup_info(dir.path() / "two" / "UDID2", "Second Phone", true);
    second.password = "secret";
    second.store = store_in(dir.path() / "two", "5551112222");
    second.output_dir = dir.path() / "two" / "output_pdfs";
    session.adopt(std::move(second), {});
    EXPECT_EQ(session.settings_key, (dir.path() / "two" / "UDID2").string());
    EXPECT_EQ(session.info_line, "iPhone14,2 - Encrypted");
    EXPECT_EQ(session.output_dir, (dir.path() / "two" / "output_pdfs").string());
    EXPECT_EQ(session.password, "secret");
    EXPECT_EQ(session.device_name, "Second Phone");
    EXPECT_EQ(session.device_serial, "SN-Second Phone");
    EXPECT_EQ(session.owner_phone, "5551112222");
    EXPECT_EQ(session.loaded_path, dir.path() / "two" / "UDID2");
    session.release();
    EXPECT_FALSE(session.password);
}

// Two custodians' backups in one folder, as the window goes through them: each store serves its
// backup's own record, so the second asks for its owner although the first's prompt ran, and
// neither takes the other's owner or device.
TEST(IphoneSession, BackupsOfOneFolderEachHaveTheirOwnOwnerAndDevice) {
    obrinth_test::TempDir dir("session-custodians");
    const fs::path folder = dir.path() / "Backup";
    fs::create_directories(folder);
    auto candidate = [&](const std::string& udid, const std::string& device, const std::string& serial,
                         const std::string& phone) {
        IphoneCandidate c;
        c.info = backup_info(folder / udid, device, false);
        c.info.serial_number = serial;
        c.info.phone_number = phone;
        c.output_dir = folder / "output_pdfs";
        c.contacts_file = folder / "contacts.json";
        c.store = std::make_shared<ContactManager>(c.contacts_file, c.store_scope());
        return c;
    };
    IphoneSession session;
    session.adopt(candidate("SAM0001", "Sam's iPhone", "F2LXK0ABCD12", "+1 555 123 4567"), {});
    EXPECT_FALSE(session.contacts->get_owner_setup_complete());  // the prompt is due
    EXPECT_EQ(session.owner_phone, "+1 555 123 4567");
    // What the window files when the prompt is answered.
    session.contacts->set_owner_name("Sam");
    session.contacts->set_owner_phone("5551234567");
    session.contacts->set_name("5551234567", "Sam");
    session.contacts->set_owner_setup_complete(true);

    session.adopt(candidate("JRDN0001", "Jordan's iPhone", "JRDN00000001", "+1 555 777 8888"), {});
    EXPECT_FALSE(session.contacts->get_owner_setup_complete());
    EXPECT_EQ(session.owner_phone, "+1 555 777 8888");
    EXPECT_EQ(session.device_name, "Jordan's iPhone");
    EXPECT_EQ(session.device_serial, "JRDN00000001");
    EXPECT_EQ(dur_id_ave::resolve_owner_name(session.contacts.get(), session.owner_phone), "Me");
    // The prompt escaped; a device name typed for this backup.
    session.contacts->set_owner_setup_complete(true);
    ASSERT_TRUE(dur_id_ave::keeps_typed_device_fields("iphone", *session.contacts));
    session.contacts->set_device_name("Jordan's work phone");

    // Back and forth: each backup as it was left, the typed name only for its own backup.
    session.adopt(candidate("SAM0001", "Sam's iPhone", "F2LXK0ABCD12", "+1 555 123 4567"), {});
    EXPECT_TRUE(session.contacts->get_owner_setup_complete());
    EXPECT_EQ(session.owner_phone, "5551234567");
    EXPECT_EQ(dur_id_ave::resolve_owner_name(session.contacts.get(), session.owner_phone), "Sam");
    EXPECT_EQ(session.device_name, "Sam's iPhone");
    EXPECT_EQ(session.device_serial, "F2LXK0ABCD12");
    session.adopt(candidate("JRDN0001", "Jordan's iPhone", "JRDN00000001", "+1 555 777 8888"), {});
    EXPECT_EQ(session.owner_phone, "+1 555 777 8888");
    EXPECT_EQ(session.device_name, "Jordan's work phone");
    EXPECT_EQ(session.device_serial, "JRDN00000001");

    // A backup that names no number has no owner number, not the one before.
    IphoneCandidate browsed = candidate("BROWSED1", "iPhone", "", "");
    browsed.info.serial_number.reset();
    browsed.info.phone_number.reset();
    session.adopt(std::move(browsed), {});
    EXPECT_EQ(session.owner_phone, "");
    EXPECT_EQ(session.device_serial, "");
    EXPECT_FALSE(session.contacts->get_owner_setup_complete());
}

TEST(IphoneSession, APackageReplacesTheOneBeforeAndFilesNoSettings) {
    obrinth_test::TempDir dir("session-package");
    IphoneSession session;
    int first_removed = 0, second_removed = 0;
    auto package_candidate = [&](const std::string& name, int& removed) {
        IphoneCandidate c;
        c.info = backup_info(dir.path() / name, name + " Phone", false);
        c.info.is_package = true;
        c.package = dur_id_ave::OpenedPackage{dir.path() / name, nlohmann::ordered_json::object(),
                                              [&removed] { ++removed; }, true, dir.path() / (name + ".obrinth")};
        c.store = store_in(dir.path() / name);
        return c;
    };
    session.settings_key = "left from a backup";
    session.adopt(package_candidate("first", first_removed), {});
    EXPECT_FALSE(session.settings_key);
    EXPECT_EQ(session.device_name, "first Phone");
    session.adopt(package_candidate("second", second_removed), {});
    EXPECT_EQ(first_removed, 1);
    EXPECT_EQ(second_removed, 0);
    // A package's own device name replaces the one shown.
    EXPECT_EQ(session.device_name, "second Phone");
    session.release();
    EXPECT_EQ(second_removed, 1);
}

}  // namespace
