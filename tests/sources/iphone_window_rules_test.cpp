// The window's iPhone rules as plain functions: list entries, records of browsed folders and
// packages, the loaded order, the contact merges, the preview and the owner edit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dur_id_ave/core/contact_manager.hpp"
#include "dur_id_ave/export/iphone_export.hpp"
#include "dur_id_ave/sources/iphone_window_rules.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/time_zone_scope.hpp"

namespace {

using namespace dur_id_ave;
using json = nlohmann::ordered_json;

// The hour defaults to noon, and seconds and microseconds are zero, so a case that needs a
// fraction has to spell out the whole LocalDateTime.
LocalDateTime at(int y, int m, int d, int h = 12, int mi = 0) { return LocalDateTime{y, m, d, h, mi, 0, 0}; }

// `last` fills both ends of the date range, so a chat covers a single moment unless the test
// changes one end afterwards. Without it both ends stay empty and the chat counts as undated.
ConversationRecord chat(std::int64_t id, std::string identifier, std::int64_t messages, std::int64_t attachments = 0,
                        std::optional<LocalDateTime> last = std::nullopt, std::vector<std::string> participants = {},
                        std::string display_name = "") {
    ConversationRecord r;
    r.chat_id = id;
    r.chat_identifier = std::move(identifier);
    r.message_count = messages;
    r.attachment_count = attachments;
    r.date_range = {last, last};
    r.participants = std::move(participants);
    r.display_name = std::move(display_name);
    return r;
}

TEST(IphoneWindowRules, ListEntriesAndInfoLines) {
    BackupInfo info;
    info.device_name = "Sam's iPhone";
    info.ios_version = "17.4";
    info.product_type = "iPhone14,2";
    info.backup_date = at(2024, 6, 1);
    EXPECT_EQ(backup_combo_entry(info), "Sam's iPhone (iOS 17.4) - 2024-06-01");
    EXPECT_EQ(chosen_backup_info_line(info), "iPhone14,2 - Not encrypted");
    info.is_encrypted = true;
    EXPECT_EQ(chosen_backup_info_line(info), "iPhone14,2 - Encrypted");
    // An empty record still gives an entry: the name and the date have substitutes, while a
    // missing version just leaves a gap after "iOS".
    BackupInfo bare;
    EXPECT_EQ(backup_combo_entry(bare), "Unknown Device (iOS ) - Unknown date");

    EXPECT_STREQ(no_backups_info_text(dur_id_ave::OperatingSystem::windows),
                 "No iTunes/Finder backups found. Create one using iTunes or Finder.");
    EXPECT_STREQ(no_backups_info_text(dur_id_ave::OperatingSystem::linux_), NO_BACKUPS_LINUX_INFO_TEXT);

    // Two backups of one device on one day: each entry says what sets it apart; a third that
    // reads apart stays as it is.
    BackupInfo plain = info;
    plain.is_encrypted = false;
    plain.path = "/backups/00008110-AAA";
    info.path = "/backups/00008110-BBB";
    // This one is copied from `plain`, path included, so the later day is all that keeps it apart.
    BackupInfo other = plain;
    other.backup_date = at(2024, 6, 2);
    // The first two agree in name, version and day, so both are given their folder, which is the
    // last part of the path. Just the encrypted one is marked as such; the third needs no
    // addition.
    EXPECT_EQ(backup_combo_entries({plain, info, other}),
              (std::vector<std::string>{"Sam's iPhone (iOS 17.4) - 2024-06-01 - folder 00008110-AAA",
                                        "Sam's iPhone (iOS 17.4) - 2024-06-01 - encrypted - folder 00008110-BBB",
                                        "Sam's iPhone (iOS 17.4) - 2024-06-02"}));
}

// The window's package preview and the export's "DB Modified" footer read one manifest field: every
// writing gives both the same date. A time names an instant (UTC when no zone is written, as the
// package keeps the backup's UTC date) shown in local time; a date alone is that day.
TEST(IphoneWindowRules, PackageBackupDateReadAlikeByPreviewAndExport) {
    // The expected times depend on this zone's rules, so the test stops if the system lacks them.
    // The zone is 4 hours behind UTC in June and 5 hours behind in January and February.
    ASSERT_TRUE(obrinth_test::TimeZoneScope::available("America/New_York"));
    obrinth_test::TimeZoneScope zone("America/New_York");
    struct Case {
        json value;
        std::optional<LocalDateTime> expected;
    };
    // Offsets are removed first and the local one applied afterwards: 12:30+02:00 is 10:30 UTC and
    // so 06:30 here, and 12:30-0700 is 19:30 UTC and so 15:30. 02:00 UTC on New Year's Day falls
    // on the evening before, at 21:00. The date alone is not shifted, or it would land on the
    // previous day. Dates that do not exist, hours or minutes out of range, trailing text and
    // values that are not strings give no date.
    const std::vector<Case> cases = {
        {"2024-06-01T12:30:00Z", at(2024, 6, 1, 8, 30)},
        {"2024-06-01T12:30:00", at(2024, 6, 1, 8, 30)},
        {"2024-06-01 12:30:00", at(2024, 6, 1, 8, 30)},
        {"2024-06-01T12:30", at(2024, 6, 1, 8, 30)},
        {"2024-06-01T12:30:00+02:00", at(2024, 6, 1, 6, 30)},
        {"2024-06-01T12:30:00-0700", at(2024, 6, 1, 15, 30)},
        {"2024-01-01T02:00:00.250000Z", LocalDateTime{2023, 12, 31, 21, 0, 0, 250000}},
        {"2024-06-01", at(2024, 6, 1, 0, 0)},
        {"2024-02-29T12:00:00", at(2024, 2, 29, 7, 0)},
        {"2024-02-30T12:00:00", std::nullopt},
        {"2023-02-29", std::nullopt},
        {"2024-06-01T24:00:00", std::nullopt},
        {"2024-06-01T12:60:00", std::nullopt},
        {"2024-06-01T12:30:00+25:00", std::nullopt},
        {"2024-06-01T12:30:00Z junk", std::nullopt},
        {"2024-6-1", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
        {20240601, std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        OpenedPackage package;
        package.metadata = json::object();
        package.metadata["source_backup"] = json::object();
        package.metadata["source_backup"]["backup_date"] = c.value;
        // The package's path is never set in this test, so the dates expected below have to come
        // from the manifest.
        iPhoneBackup unused(package.path);
        const auto preview = package_backup_info(package).backup_date;
        const auto footer = source_database_date(unused, package.metadata);
        EXPECT_EQ(preview, c.expected) << c.value.dump();
        EXPECT_EQ(footer, c.expected) << c.value.dump();
        if (preview && footer) {
            // This shows that both readers agree on the fraction of a second, whether or not
            // LocalDateTime's own equality looks at it.
            EXPECT_EQ(preview->microsecond, footer->microsecond) << c.value.dump();
        }
    }
}

TEST(IphoneWindowRules, PackageRecordDefaultsAndInfoLine) {
    OpenedPackage package;
    package.path = "/tmp/obrinth_x";
    package.package_source = "/cases/Client_20240601.obrinth";
    package.metadata = json::parse(R"({"selected_conversations": [{"chat_id": 3}, {"chat_id": 5}], "attachment_count": 4})");
    // The manifest has no "source_backup" yet, so the device's fields take their defaults: a
    // substitute for the name, "package" for the udid, and empty text for the serial and phone
    // numbers.
    BackupInfo info = package_backup_info(package);
    EXPECT_EQ(info.device_name, "Unknown Device");
    EXPECT_EQ(info.udid, "package");
    EXPECT_EQ(info.serial_number, "");
    EXPECT_EQ(info.phone_number, "");
    EXPECT_FALSE(info.backup_date);
    EXPECT_FALSE(info.is_encrypted);
    EXPECT_TRUE(info.is_package.value_or(false));
    EXPECT_EQ(info.package_source, "/cases/Client_20240601.obrinth");
    // The conversations are counted from the entries of the selected list, while the attachments
    // are the manifest's own number.
    EXPECT_EQ(package_info_line(info, package.metadata), "Unknown Device - 2 conversations, 4 attachments");
    EXPECT_EQ(package_chat_ids(package.metadata), (std::set<std::int64_t>{3, 5}));
    EXPECT_EQ(package_hint_text(package.package_source), "Package: Client_20240601");

    package.metadata["source_backup"] = json::parse(
        R"({"device_name": "", "serial_number": "F2L", "udid": "U1", "phone_number": "5551234567", "backup_date": "2024-06-01T10:00:00Z"})");
    // The record is a snapshot, so it has to be read again after the manifest was changed.
    info = package_backup_info(package);
    EXPECT_EQ(info.device_name, "");  // present, so kept even when empty
    EXPECT_EQ(info.udid, "U1");
    // 10:00 UTC is shown in local time and no zone is set in this test, so the expected hour holds
    // when the tests run in UTC.
    EXPECT_EQ(info.backup_date, at(2024, 6, 1, 10, 0));
    // The line starts with a blank because the empty name is printed as it is. The serial number
    // appears now that there is one; the line above had no brackets at all.
    EXPECT_EQ(package_info_line(info, package.metadata), " (S/N: F2L) - 2 conversations, 4 attachments");
    EXPECT_TRUE(package_chat_ids(json::object()).empty());
    // The counts come from the manifest passed in and not from the record, so an empty manifest
    // gives zeros.
    EXPECT_EQ(package_info_line(info, json::object()), " (S/N: F2L) - 0 conversations, 0 attachments");
}

TEST(IphoneWindowRules, LoadedOrderKeepsThePackagesChatsNewestFirstUndatedLast) {
    // Chats 2 and 4 share a date to show what happens on a tie, and chat 1 has no date.
    const std::vector<ConversationRecord> read = {chat(1, "a", 1, 0, std::nullopt), chat(2, "b", 1, 0, at(2024, 1, 1)),
                                                  chat(3, "c", 1, 0, at(2024, 3, 1)), chat(4, "d", 1, 0, at(2024, 1, 1))};
    auto ids = [](const std::vector<ConversationRecord>& records) {
        std::vector<std::int64_t> out;
        for (const auto& r : records) out.push_back(r.chat_id);
        return out;
    };
    // An empty set of ids means no filter. Chats 2 and 4 tie and keep the order in which they were
    // read.
    EXPECT_EQ(ids(order_loaded_conversations(read, {})), (std::vector<std::int64_t>{3, 2, 4, 1}));
    EXPECT_EQ(ids(order_loaded_conversations(read, {1, 4})), (std::vector<std::int64_t>{4, 1}));
    // A set that matches nothing must give an empty list; it may not fall back to showing every
    // chat.
    EXPECT_TRUE(order_loaded_conversations(read, {99}).empty());
}

TEST(IphoneWindowRules, AddressBookMergeAndPlaceholders) {
    obrinth_test::TempDir dir("iphone-rules-store");
    ContactManager store(dir.path() / "contacts.json");
    // The three contacts cover the cases the merge tells apart: a placeholder and an empty name
    // are replaced from the address book, while a real name is kept.
    store.add_contact("5550000001", "(Unknown: 5550000001)");
    store.add_contact("5550000002", "Kept Name");
    store.add_contact("5550000003", "");
    AddressBookMap book;
    book["5550000001"] = "From Book 1";
    book["5550000002"] = "From Book 2";
    book["5550000003"] = "From Book 3";
    merge_address_book(store, book);
    EXPECT_EQ(store.get_name("5550000001"), "From Book 1");
    EXPECT_EQ(store.get_name("5550000002"), "Kept Name");
    EXPECT_EQ(store.get_name("5550000003"), "From Book 3");

    PhoneCounts counts;
    // The store files this number without its +1, which is why it is looked up by ten digits
    // below, but the placeholder text repeats the handle as it was written.
    counts["+15550000004"] = 5;
    // In its ten-digit form this number already has a real name, so no placeholder may replace it.
    counts["+15550000002"] = 3;
    counts[""] = 1;
    counts["a@example.com"] = 1;
    counts["b@example.com"] = 1;
    add_placeholder_names(store, counts);
    add_placeholder_names(store, counts);  // a second load adds nothing
    EXPECT_EQ(store.get_name("5550000004"), "(Unknown: +15550000004)");
    EXPECT_EQ(store.get_name("5550000002"), "Kept Name");
    // Addresses are filed under their own keys: each gets its placeholder; the empty handle none.
    EXPECT_EQ(store.get_name("a@example.com"), "(Unknown: a@example.com)");
    EXPECT_EQ(store.get_name("b@example.com"), "(Unknown: b@example.com)");
    // Three contacts from the start, one new number and two addresses make six; the empty handle
    // and the repeated call add none.
    EXPECT_EQ(store.get_all().size(), 6u);
}

TEST(IphoneWindowRules, PreviewLines) {
    obrinth_test::TempDir dir("iphone-rules-preview");
    ContactManager store(dir.path() / "contacts.json");
    store.add_contact("5550000001", "Alice Wonderland With A Very Long Name");
    store.add_contact("5550000002", "(Unknown: 5550000002)");
    // A contact with an empty name is counted neither as known nor as unknown, so three contacts
    // give "1 known, 1 unknown".
    store.add_contact("5550000009", "");
    BackupInfo info;
    info.device_name = "Test iPhone";
    info.ios_version = "17.4";
    info.backup_date = at(2024, 6, 1, 15, 5);
    // The totals are 1234 + 20 + 20 + 3 = 1277 messages and 1234 + 0 + 2 = 1236 attachments. Chat
    // 2 has no display name and is labelled from its participants, the first of whom is in the
    // store; chat 3 has one, which is used instead. Chats 2 and 3 tie on messages and keep their
    // order.
    std::vector<ConversationRecord> records = {
        chat(1, "+15550000001", 1234, 1234, at(2024, 5, 1)),
        chat(2, "chat123", 20, 0, at(2024, 4, 1), {"+15550000001", "+15550000002", "x@example.com", "+15550000007", "+15550000008"}),
        chat(3, "chat456", 20, 2, at(2024, 3, 1), {"a", "b"}, "Family"),
        chat(4, "+44 20 7946 0000", 3, 0, std::nullopt),
    };
    // Now the earliest start and the latest end come from this chat, and the undated chat must not
    // disturb the range.
    records[0].date_range.first = at(2023, 1, 2);
    // In the list the messages are grouped by thousands but the attachments are not, and a chat
    // without attachments leaves that part out.
    EXPECT_EQ(*iphone_preview_text(info, records, &store),
              "Device: Test iPhone\n"
              "iOS Version: 17.4\n"
              "Backup Date: Jun 01, 2024 03:05 PM\n"
              "Encrypted: No\n"
              "\n"
              "Total messages: 1,277\n"
              "Total attachments: 1,236\n"
              "Conversations: 4\n"
              "Date range: Jan 02, 2023 - May 01, 2024\n"
              "\n"
              "Contacts: 1 known, 1 unknown\n"
              "\n"
              "Conversations (by message count):\n"
              "  Alice Wonderland With A Ver...: 1,234 msgs, 1234 attach\n"
              "  Alice Wonderland With A Ver...: 20 msgs\n"
              "  Family: 20 msgs, 2 attach\n"
              "  +44 20 7946 0000: 3 msgs");
    EXPECT_EQ(iphone_preview_status(records), "Loaded: 1,277 messages in 4 conversations");
    EXPECT_EQ(iphone_loaded_status(4), "Loaded 4 conversations");
    // With no conversations there is no preview at all, which is why the result is optional.
    EXPECT_FALSE(iphone_preview_text(info, {}, &store));

    // No store, no dates, more than 15 conversations.
    std::vector<ConversationRecord> many;
    // The numbers run from 5550000010 with 16 messages to 5550000025 with 1. The fifteenth row is
    // therefore 5550000024 with 2, and the last chat appears just as "1 more".
    for (int i = 0; i < 16; ++i) many.push_back(chat(i, "55500000" + std::to_string(10 + i), 16 - i));
    BackupInfo undated;
    const std::string text = *iphone_preview_text(undated, many, nullptr);
    EXPECT_EQ(text.find("Backup Date"), std::string::npos);
    EXPECT_EQ(text.find("Date range"), std::string::npos);
    EXPECT_NE(text.find("Contacts: 0 known, 0 unknown\n"), std::string::npos);
    EXPECT_NE(text.find("  5550000024: 2 msgs\n  ... and 1 more conversations"), std::string::npos);
    EXPECT_EQ(text.find("5550000025"), std::string::npos);
}

TEST(IphoneWindowRules, NamesAreCutByCodePoints) {
    const std::string thirty(30, 'x');
    // Thirty characters are the longest name left whole. One more and it is cut to 27 plus three
    // dots, which is 30 again.
    EXPECT_EQ(cut_display_name(thirty), thirty);
    EXPECT_EQ(cut_display_name(thirty + "y"), std::string(27, 'x') + "...");
    std::string accented;
    // Each letter takes two bytes in UTF-8, so counting bytes would cut at the wrong place or
    // split a letter.
    for (int i = 0; i < 31; ++i) accented += "\xC3\xA9";  // é
    std::string expected;
    for (int i = 0; i < 27; ++i) expected += "\xC3\xA9";
    EXPECT_EQ(cut_display_name(accented), expected + "...");
    // Sixty bytes are thirty letters, so this name still fits although its byte length is twice
    // the limit.
    EXPECT_EQ(cut_display_name(accented.substr(0, 60)), accented.substr(0, 60));
}

TEST(IphoneWindowRules, OwnerEdit) {
    // The phone is reduced to its ten digits, without the country code 1, and the name is trimmed
    // at both ends.
    const auto edit = owner_edit("  +1 (555) 123-4567 ", "  Olive ");
    ASSERT_TRUE(edit);
    EXPECT_EQ(edit->phone, "5551234567");
    EXPECT_EQ(edit->name, "Olive");
    // An edit needs both parts: a phone without digits, or a name that is blank once trimmed,
    // gives no result.
    EXPECT_FALSE(owner_edit("", "Olive"));
    EXPECT_FALSE(owner_edit("abc", "Olive"));
    EXPECT_FALSE(owner_edit("5551234567", "   "));
}

}  // namespace
