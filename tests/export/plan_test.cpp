/*
 * Builds small month maps by hand, passes them to plan_android_export and compares the returned
 * plan with exact file names, month labels, counts and message order. The helpers fill the map,
 * one list of records per conversation key and month, and pull the file names out of a plan. The
 * map is moved into the call, so each plan needs a newly built one. Naming and progress functions
 * are also called directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dur_id_ave/export/export_plan.hpp"

namespace {

using namespace dur_id_ave;

// Dated at noon, so two records of one day tie unless second sets them apart.
MessageRecord record(int year, int month, int day, const std::string& text, int second = 0) {
    MessageRecord r;
    r.timestamp = LocalDateTime{year, month, day, 12, 0, second, 0};
    r.sender_name = "X";
    r.text = text;
    return r;
}

// `count` messages of one conversation spread over the given months, days counting up.
void add_messages(ConversationMonthMap& map, const std::string& key, const std::vector<std::pair<int, int>>& months,
                  int count) {
    // Messages go to the months in turn: with November and February, even i land in November and
    // odd i in February, 20 each of 40. November's list reaches day 27 at i = 26 and starts again
    // at day 1 with i = 28.
    for (int i = 0; i < count; ++i) {
        auto [year, month] = months[static_cast<std::size_t>(i) % months.size()];
        // Seven characters such as 2024-01 and the closing zero fill the eight bytes exactly.
        char month_key[8];
        std::snprintf(month_key, sizeof month_key, "%04d-%02d", year, month);
        map[key][month_key].push_back(record(year, month, 1 + i % 28, key + " message " + std::to_string(i)));
    }
}

std::vector<std::string> names_of(const ExportPlan& plan) {
    std::vector<std::string> out;
    for (const auto& pdf : plan.pdfs) out.push_back(pdf.file_name);
    return out;
}

TEST(ExportPlan, PdfsPerConversationFollowTheSizeRule) {
    ConversationMonthMap map;
    add_messages(map, "5550000003", {{2024, 3}}, 150);                  // one month, large
    add_messages(map, "5550000001", {{2024, 1}}, 40);                   // one month, small
    add_messages(map, "5550000002", {{2023, 11}, {2024, 2}}, 40);       // Nov..Feb, small
    // The limit applies to the conversation's total: 50 messages in each of two months still
    // split. The months are listed out of order, yet April precedes May in the plan.
    add_messages(map, "5550000004", {{2024, 5}, {2024, 4}}, 100);       // exactly 100: per month
    add_messages(map, "5550000005", {{2024, 6}, {2024, 7}}, 99);        // 99: one PDF
    add_messages(map, "5550000006", {{2024, 1}}, 5);                    // not ticked
    // The last key is ticked but has no messages, and gives no PDF.
    const std::set<std::string> ticked = {"5550000001", "5550000002", "5550000003", "5550000004", "5550000005",
                                          "9999999999"};
    AndroidPlanOptions options;
    options.owner_display = "Me";
    const ExportPlan plan = plan_android_export(std::move(map), ticked, options);

    EXPECT_EQ(names_of(plan), (std::vector<std::string>{
                                  "5550000001_2024_01.pdf",
                                  "5550000002_2023_11_to_2024_02.pdf",
                                  "5550000003_2024_03_March.pdf",
                                  "5550000004_2024_04_April.pdf",
                                  "5550000004_2024_05_May.pdf",
                                  "5550000005_2024_06_to_2024_07.pdf",
                              }));
    std::vector<std::string> month_years;
    for (const auto& pdf : plan.pdfs) month_years.push_back(pdf.month_year);
    // A conversation kept in one PDF is labelled first|last even when both are the same month; a
    // split one gets the bare month.
    EXPECT_EQ(month_years, (std::vector<std::string>{"2024-01|2024-01", "2023-11|2024-02", "2024-03", "2024-04",
                                                     "2024-05", "2024-06|2024-07"}));
    EXPECT_EQ(plan.total_pdfs(), 6u);
    EXPECT_EQ(plan.total_messages, 40 + 40 + 150 + 100 + 99);
    EXPECT_EQ(plan.pdfs[3].messages.size() + plan.pdfs[4].messages.size(), 100u);
    // The joined months are in time order.
    const auto& joined = plan.pdfs[1].messages;
    ASSERT_EQ(joined.size(), 40u);
    // Joining the lists without sorting would fail here, since day 1 follows day 27 inside
    // November. Equal times are allowed: i = 0 and i = 28 share one.
    for (std::size_t i = 1; i < joined.size(); ++i) EXPECT_LE(joined[i - 1].timestamp, joined[i].timestamp);
    EXPECT_EQ(joined.front().timestamp.year, 2023);
    EXPECT_EQ(plan.pdfs[0].subtitle.rfind("Me", 0), 0u);
    EXPECT_NE(plan.pdfs[0].subtitle.find("555-000-0001"), std::string::npos);
}

TEST(ExportPlan, KeysInTextOrderAndEqualTimesKeepTheirOrder) {
    ConversationMonthMap map;
    map["9"]["2024-01"].push_back(record(2024, 1, 2, "nine"));
    map["10"]["2024-02"].push_back(record(2024, 2, 1, "b-first", 5));
    map["10"]["2024-01"].push_back(record(2024, 1, 1, "a"));
    // Same second as b-first, so the order of adding has to decide and the sort must be stable.
    map["10"]["2024-02"].push_back(record(2024, 2, 1, "b-second", 5));
    map["5551234567|5559876543"]["2024-01"].push_back(record(2024, 1, 3, "group"));
    const ExportPlan plan = plan_android_export(std::move(map), {"9", "10", "5551234567|5559876543"}, {});
    std::vector<std::string> keys;
    for (const auto& pdf : plan.pdfs) keys.push_back(pdf.conv_key);
    // Keys compare as text, not as numbers, so 10 comes before 9.
    EXPECT_EQ(keys, (std::vector<std::string>{"10", "5551234567|5559876543", "9"}));
    std::vector<std::string> texts;
    for (const auto& r : plan.pdfs[0].messages) texts.push_back(r.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"a", "b-first", "b-second"}));
    EXPECT_EQ(plan.pdfs[1].file_name, "5551234567_and_5559876543_2024_01.pdf");
}

TEST(ExportPlan, NamesNeverCollideEvenWithoutLetterCase) {
    ConversationMonthMap map;
    add_messages(map, "5550000001", {{2024, 1}}, 3);
    add_messages(map, "5550000002", {{2024, 1}}, 3);
    add_messages(map, "5550000003", {{2024, 1}}, 3);
    PhoneMap phones;
    phones["5550000001"] = "Alice";
    phones["5550000002"] = "alice";
    phones["5550000003"] = "Alice";
    AndroidPlanOptions options;
    options.phone_map = &phones;
    const ExportPlan plan = plan_android_export(std::move(map), {"5550000001", "5550000002", "5550000003"}, options);
    // Names are compared without case but written as given; the number goes between name and
    // month.
    EXPECT_EQ(names_of(plan),
              (std::vector<std::string>{"Alice_2024_01.pdf", "alice_2_2024_01.pdf", "Alice_3_2024_01.pdf"}));

    UniqueFileNames names;
    // Ignoring case has to work for accented letters too, not just ASCII.
    EXPECT_EQ(names.claim("Émile", "2024_01"), "Émile_2024_01.pdf");
    EXPECT_EQ(names.claim("éMILE", "2024_01"), "éMILE_2_2024_01.pdf");
}

TEST(ExportPlan, MonthPartsAndProgress) {
    EXPECT_EQ(month_file_part("2024-09"), "2024_09_September");
    EXPECT_EQ(month_short_part("2024-09"), "2024_09");
    EXPECT_THROW(month_file_part("2024-13"), std::invalid_argument);
    EXPECT_THROW(month_file_part("2024_01"), std::invalid_argument);
    // A third done gives 30, not 33.3, whether it is 1 of 3 or 50 of 150. A total of zero gives 0
    // instead of dividing by it.
    EXPECT_DOUBLE_EQ(export_progress(1, 3), 30.0);
    EXPECT_DOUBLE_EQ(export_progress(50, 150), 30.0);
    EXPECT_DOUBLE_EQ(export_progress(0, 0), 0.0);
}

}  // namespace
