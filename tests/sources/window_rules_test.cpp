// The window's rules as plain functions: texts, preselection, the contact table and the scan's
// contact completion and preview.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dur_id_ave/core/contact_manager.hpp"
#include "dur_id_ave/sources/window_rules.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace {

using namespace dur_id_ave;

// Noon on the given day. The texts checked with it show only dates or months, so the fixed time
// never decides a result.
LocalDateTime at(int y, int m, int d) { return LocalDateTime{y, m, d, 12, 0, 0, 0}; }

TEST(WindowRules, TextsAndCounts) {
    EXPECT_EQ(group_thousands(0), "0");
    EXPECT_EQ(group_thousands(999), "999");
    EXPECT_EQ(group_thousands(1000), "1,000");
    EXPECT_EQ(group_thousands(12345678), "12,345,678");
    // The minus sign stands outside the grouping: the digits 1234 become 1,234 and the sign goes
    // in front.
    EXPECT_EQ(group_thousands(-1234), "-1,234");
    EXPECT_EQ(conv_summary_text(0, 0, 0), "Selected: 0 conversations, 0 messages, 0 attachments");
    // Only the message count is shown grouped: 1000 conversations stay "1000" while 12345 messages
    // become "12,345". The plural is fixed too, hence "1 attachments".
    EXPECT_EQ(conv_summary_text(1000, 12345, 1), "Selected: 1000 conversations, 12,345 messages, 1 attachments");
    EXPECT_EQ(scan_complete_status(12345), "Scan complete: 12,345 messages found");
    EXPECT_EQ(checklist_date_text(at(2023, 1, 5), at(2024, 2, 10)), "2023-01-05 to 2024-02-10");
    // One missing end is enough for "Unknown"; the known start is not shown alone.
    EXPECT_EQ(checklist_date_text(at(2023, 1, 5), std::nullopt), "Unknown");
    EXPECT_EQ(android_row_id(2), "android_2");
    EXPECT_TRUE(android_preselected(0));
    EXPECT_TRUE(android_preselected(9));
    // Indexes count from 0, so rows 0 to 9, the first ten, start out ticked.
    EXPECT_FALSE(android_preselected(10));
}

TEST(WindowRules, OwnerSuggestionAndCalendarReports) {
    struct Hint {
        std::string hint, name;
    };
    // The bytes E2 80 99 are the UTF-8 form of the curly apostrophe. In the third case a cut at
    // the first straight "'s" would leave only "Jo". A possessive with no device after it, as in
    // "Sam's", suggests nothing.
    for (const auto& c : std::vector<Hint>{{"Sam\xE2\x80\x99s iPhone", "Sam"},
                                           {"Sam's iPhone", "Sam"},
                                           {"Jo's Sam\xE2\x80\x99s iPhone", "Jo's Sam"},  // the typographic form first
                                           {"iPhone", ""},
                                           {"", ""},
                                           {"Sam's", ""}}) {
        EXPECT_EQ(owner_name_suggestion(c.hint), c.name) << c.hint;
    }
    struct Report {
        std::string text;
        std::optional<std::string> iso;
    };
    // The month comes first, and two-digit years turn at 69: 68 gives 2068, 69 gives 1969.
    // Four-digit years are taken as written, so 1968 stays 1968. Impossible days are refused,
    // including February 29 of 1900, a century year not divisible by 400. Three-digit years and
    // text already in ISO form give no date.
    for (const auto& c : std::vector<Report>{{"3/5/24", "2024-03-05"},
                                             {"03/05/24", "2024-03-05"},
                                             {"1/2/68", "2068-01-02"},
                                             {"1/2/69", "1969-01-02"},
                                             {"12/31/99", "1999-12-31"},
                                             {"2/29/23", std::nullopt},
                                             {"2/29/24", "2024-02-29"},
                                             {"13/1/24", std::nullopt},
                                             {"2024-03-05", std::nullopt},
                                             {"3/5/2024", "2024-03-05"},
                                             {"5/5/1968", "1968-05-05"},
                                             {"2/29/1900", std::nullopt},
                                             {"3/5/202", std::nullopt}}) {
        EXPECT_EQ(calendar_report_to_iso(c.text), c.iso) << c.text;
    }
}

TEST(WindowRules, ContactTableOwnerFirstPlaceholdersLastAndTheFilter) {
    obrinth_test::TempDir dir("rules-contacts");
    ContactManager store(dir.path() / "contacts.json");
    store.add_contact("5550000003", "carol");
    store.add_contact("5550000009", "(Unknown: 5550000009)");
    store.add_contact("5550000002", "Bob");
    store.add_contact("5550000001", "alice");
    store.add_contact("5550000005", "");
    // This is the owner's own number without the country code. The owner phone set below reduces
    // to the same ten digits, so this entry must give way to the owner row instead of being listed
    // as a second one.
    store.add_contact("5551234567", "(Unknown: 5551234567)");
    store.add_contact("5550000006", "(unknown friend)");  // the placeholder test is case-sensitive
    store.set_owner_phone("+1 (555) 123-4567");
    store.set_owner_name("Ann");

    // No filter at all lists every contact. That differs from an empty set, which lists none.
    auto rows = contact_table_rows(store, std::nullopt);
    // The names are compared as one list, so the order is checked along with the content. "alice"
    // before "Bob" shows that letter case is ignored in sorting.
    std::vector<std::string> names;
    for (const auto& r : rows) names.push_back(r.name);
    // "(" sorts before letters.
    EXPECT_EQ(names, (std::vector<std::string>{"Ann (Owner)", "", "(unknown friend)", "alice", "Bob", "carol",
                                               "(Unknown: 5550000009)"}));
    EXPECT_EQ(rows[0].phone, "+1 (555) 123-4567");  // as stored
    EXPECT_TRUE(rows[0].owner);

    // The filter lists only its numbers; the owner's entry stays hidden even when the owner row is
    // filtered out.
    rows = contact_table_rows(store, std::set<std::string>{"5550000002", "5551234567"});
    // The owner row passes the filter because 5551234567 is matched against the normalized owner
    // phone, not against the stored "+1 (555) 123-4567".
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].name, "Ann (Owner)");
    EXPECT_EQ(rows[1].name, "Bob");
    rows = contact_table_rows(store, std::set<std::string>{});
    EXPECT_TRUE(rows.empty());

    // A placeholder owner name: "Me" when the owner name is empty.
    store.set_owner_name("");
    EXPECT_EQ(contact_table_rows(store, std::nullopt)[0].name, "Me (Owner)");
    store.set_owner_phone("none");
    // With "none" as owner phone no owner row is put on top, so the first row is an ordinary
    // contact.
    EXPECT_FALSE(contact_table_rows(store, std::nullopt)[0].owner);
}

TEST(WindowRules, SelectedPhonesOfAndroidKeys) {
    // With nothing selected the result stays empty; the owner's number is not added on its own.
    EXPECT_TRUE(android_selected_phones({}, "5551234567").empty());
    // A group key joins its numbers with "|", and blanks around a part are trimmed. The owner is
    // added in normalized form, and the key "unknown" passes through unchanged.
    EXPECT_EQ(android_selected_phones({"5550000001|5550000002 | 5550000003", "unknown"}, "+1 555 123 4567"),
              (std::set<std::string>{"5550000001", "5550000002", "5550000003", "unknown", "5551234567"}));
}

TEST(WindowRules, ScanCompletionAndPreview) {
    obrinth_test::TempDir dir("rules-scan");
    ContactManager store(dir.path() / "contacts.json");
    // The store starts with a real name, a placeholder the backup can name, and a placeholder it
    // can't. 5550000004, which only the scan knows, is the fourth case.
    store.add_contact("5550000001", "Known Name");
    store.add_contact("5550000002", "(Unknown: 5550000002)");
    store.add_contact("5550000003", "(Unknown: 5550000003)");

    XmlScanSummary summary;
    // The figures agree with each other: 5 + 12,340 by month and 5 + 12,335 + 5 by conversation
    // both make 12,345.
    summary.total_count = 12345;
    summary.date_range = {at(2021, 1, 5), at(2024, 3, 2)};
    summary.phone_numbers = {"5550000001", "5550000002", "5550000003", "5550000004"};
    summary.phone_names["5550000001"] = "Backup Name";
    summary.phone_names["5550000002"] = "Named In Backup";
    summary.months["2024-03"] = 5;
    summary.months["2021-01"] = 12340;
    summary.conversations["5550000001"] = ConversationSummary{5, 1, {at(2024, 3, 1), at(2024, 3, 2)}};
    summary.conversations["5550000002"] = ConversationSummary{12335, 0, {at(2021, 1, 5), at(2024, 3, 2)}};
    summary.conversations["5550000003"] = ConversationSummary{5, 2, {at(2022, 6, 1), at(2022, 7, 1)}};

    // This step changes the store, so it has to run before the phone map is taken for the preview;
    // otherwise the preview would miss "Named In Backup".
    const auto groups = complete_scan_contacts(store, summary);
    EXPECT_EQ(groups.known, (std::vector<std::string>{"  5550000001: Known Name"}));
    EXPECT_EQ(groups.auto_added, (std::vector<std::string>{"  5550000002: Named In Backup"}));
    // 5550000003 and 5550000004: neither the store nor the backup has a real name for them.
    EXPECT_EQ(groups.unknown_count, 2);
    // A real name in the store wins over the backup's "Backup Name"; only a placeholder is
    // replaced.
    EXPECT_EQ(store.get_name("5550000001"), "Known Name");
    EXPECT_EQ(store.get_name("5550000002"), "Named In Backup");
    EXPECT_EQ(store.get_name("5550000003"), "(Unknown: 5550000003)");
    // A number new to the store is filed under a placeholder.
    EXPECT_EQ(store.get_name("5550000004"), "(Unknown: 5550000004)");

    const auto entries = android_conversation_entries(summary);
    ASSERT_EQ(entries.size(), 3u);
    // Entries run from most messages to fewest: 12,335, then the two with 5.
    EXPECT_EQ(entries[0].conv_key, "5550000002");
    EXPECT_EQ(entries[1].conv_key, "5550000001");  // equal counts keep the scan's order
    EXPECT_EQ(entries[2].conv_key, "5550000003");

    // The last conversation has only a placeholder in the map, and the preview shows it as if
    // there were no map at all.
    const auto text = scan_preview_text(summary, groups, entries, store.get_phone_map());
    EXPECT_EQ(text,
              "Total messages: 12,345\n"
              "Date range: Jan 05, 2021 - Mar 02, 2024\n"
              "\nPhone numbers found: 4\n"
              "\nKnown contacts:\n  5550000001: Known Name\n"
              "\nAuto-populated from XML:\n  5550000002: Named In Backup\n"
              "\nUnknown numbers: 2\n"
              "\nConversations found: 3\n"
              "  Named In Backup: 12,335 messages (Jan 2021 - Mar 2024)\n"
              "  Known Name: 5 messages (Mar 2024 - Mar 2024)\n"
              "  " + get_conversation_display_name("5550000003", nullptr) + ": 5 messages (Jun 2022 - Jul 2022)");

    // One conversation or none: the months in ascending order instead.
    XmlScanSummary empty;
    // A scan without dates or contacts leaves those sections out, but the month heading stays even
    // with no months below it.
    EXPECT_EQ(scan_preview_text(empty, {}, {}, {}), "Total messages: 0\n\nPhone numbers found: 0\n\nMessages by month:");
    summary.conversations = {};
    summary.conversations["5550000001"] = ConversationSummary{12345, 0, {at(2021, 1, 5), at(2024, 3, 2)}};
    const auto one = scan_preview_text(summary, {}, android_conversation_entries(summary), {});
    EXPECT_NE(one.find("\nMessages by month:\n  2021-01: 12,340 messages\n  2024-03: 5 messages"), std::string::npos);
    EXPECT_EQ(one.find("Conversations found"), std::string::npos);
}

}  // namespace
