// What a session is while its stores are read on a worker: the contacts of a file load come after
// the load starts and only the latest load takes them; a source's saved options wait for the
// settings store, are not saved over meanwhile, and Export waits for it.
#include <gtest/gtest.h>

#include <filesystem>

#include "dur_id_ave/core/contact_manager.hpp"
#include "dur_id_ave/sources/source_session.hpp"
#include "dur_id_ave/sources/store_loads.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using dur_id_ave::AndroidSession;
using dur_id_ave::ContactManager;
using dur_id_ave::SettingsLoad;

TEST(StoreLoadRules, ContactsComeAfterTheLoadStartsAndOnlyTheLatestLoadTakesThem) {
    obrinth_test::TempDir dir("store-load-rules");
    auto store_in = [&](const std::string& name, const std::string& owner) {
        fs::create_directories(dir.path() / name);
        auto store = std::make_shared<ContactManager>(dir.path() / name / "contacts.json");
        store->set_owner_phone(owner);
        store->set_device_name("Phone " + name);
        return store;
    };
    AndroidSession session;
    session.end_load(session.begin_file_load(dir.path() / "a" / "a.xml", store_in("a", "5551110000")));
    session.scan_succeeded({}, "preview a");

    // Nothing of the file before stays while the new file's contacts are read.
    const int first = session.begin_file_load(dir.path() / "b" / "b.xml");
    EXPECT_TRUE(session.contacts_loading);
    EXPECT_EQ(session.contacts, nullptr);
    EXPECT_EQ(session.owner_phone, "");
    EXPECT_EQ(session.device_name, "");
    EXPECT_EQ(session.settings_key, (dir.path() / "b" / "b.xml").string());
    EXPECT_FALSE(session.loaded_path);

    // A newer load started meanwhile: the older load's store is not taken.
    const int second = session.begin_file_load(dir.path() / "c" / "c.xml");
    EXPECT_FALSE(session.contacts_loaded(first, store_in("b", "5552220000")));
    EXPECT_EQ(session.contacts, nullptr);
    EXPECT_TRUE(session.contacts_loading);
    const auto latest = store_in("c", "5553330000");
    EXPECT_TRUE(session.contacts_loaded(second, latest));
    EXPECT_EQ(session.contacts, latest);
    EXPECT_FALSE(session.contacts_loading);
    EXPECT_EQ(session.owner_phone, "5553330000");
    EXPECT_EQ(session.device_name, "Phone c");

    // A load whose contacts file fails ends waiting for it.
    session.begin_file_load(dir.path() / "d" / "d.xml");
    session.scan_failed("no contacts");
    EXPECT_FALSE(session.contacts_loading);
}

TEST(StoreLoadRules, SavedOptionsWaitForTheSettingsStoreAndAreNotSavedOverMeanwhile) {
    SettingsLoad load;
    AndroidSession session;
    EXPECT_FALSE(SettingsLoad::options_shown_for(session));  // no source: nothing to save

    EXPECT_FALSE(load.take_options_for(session, "/case/a.xml"));
    EXPECT_EQ(session.settings_key, "/case/a.xml");
    EXPECT_TRUE(session.settings_pending);
    EXPECT_FALSE(SettingsLoad::options_shown_for(session));
    EXPECT_EQ(load.export_refusal(), dur_id_ave::EXPORT_SETTINGS_LOADING_TEXT);

    load.arrived();
    EXPECT_FALSE(load.export_refusal());
    EXPECT_TRUE(load.take_options_for(session, "/case/a.xml"));
    EXPECT_FALSE(session.settings_pending);
    EXPECT_TRUE(SettingsLoad::options_shown_for(session));
    session.settings_key = "";
    EXPECT_FALSE(SettingsLoad::options_shown_for(session));
}

}  // namespace
