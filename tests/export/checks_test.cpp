/*
 * Checks what is decided before an export starts and what is said when one is stopped. The first
 * tests feed settings to the checks and compare the exact refusal texts, date bounds and Bates
 * values. The contact tests fill a ContactManager in a temporary folder and derive the
 * unknown-contacts question and the owner's name from it. The folder tests create real files and
 * folders, where an empty optional means there is nothing to ask or report.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dur_id_ave/export/export_checks.hpp"
#include "dur_id_ave/export/output_folder.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/support/test_util.hpp"

namespace {

using namespace dur_id_ave;

// The baseline that passes each check. A case below changes a few fields, so the messages it gets
// come from those changes alone.
ExportCheckInput ready_android() {
    ExportCheckInput in;
    in.source_type = "android";
    in.xml_path = "/x/backup.xml";
    in.any_conversation_ticked = true;
    in.output_dir = "output_pdfs";
    in.bates_start = "1";
    return in;
}

// The messages are compared as whole lists, so a wrong order, an extra message or a missing one
// fails the case.
TEST(ExportChecks, RefusalsComeInTheWindowsOrder) {
    struct Case {
        const char* name;
        void (*change)(ExportCheckInput&);
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"ready", [](ExportCheckInput&) {}, {}},
        {"no xml and no output folder",
         [](ExportCheckInput& in) {
             in.xml_path.clear();
             in.output_dir.clear();
         },
         {EXPORT_NO_XML_TEXT, EXPORT_NO_OUTPUT_DIR_TEXT}},
        {"iphone without backup or ticks",
         [](ExportCheckInput& in) {
             // The baseline's XML path is still set here, but it does not stand in for an iPhone
             // backup.
             in.source_type = "iphone";
             in.any_conversation_ticked = false;
         },
         {EXPORT_NO_BACKUP_TEXT, EXPORT_NO_CONVERSATION_TEXT}},
        {"iphone with a backup ignores the xml path",
         [](ExportCheckInput& in) {
             in.source_type = "iphone";
             in.xml_path.clear();
             in.backup_selected = true;
         },
         {}},
        {"bad date and bad Bates start after the rest",
         [](ExportCheckInput& in) {
             // The three faults are set in the order folder, date, Bates start, and the messages
             // follow that order. The end date is valid, so the date part gives a single message.
             in.output_dir.clear();
             in.dates.export_all_dates = false;
             in.dates.start_text = "03/05/2024";
             in.dates.end_text = "2024-03-05";
             in.bates_start = "12a";
         },
         {EXPORT_NO_OUTPUT_DIR_TEXT, EXPORT_BAD_START_DATE_TEXT, EXPORT_BAD_BATES_START_TEXT}},
        {"Bates start ignored while numbering is off",
         [](ExportCheckInput& in) {
             // With numbering off, even "-3" is not looked at.
             in.use_bates_numbering = false;
             in.bates_start = "-3";
         },
         {}},
        {"dates ignored while all dates are exported",
         [](ExportCheckInput& in) { in.dates.start_text = "nonsense"; },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case keeps one case's changes out of the next.
        ExportCheckInput in = ready_android();
        c.change(in);
        EXPECT_EQ(export_check_messages(in), c.expected);
    }
}

TEST(ExportChecks, DateRange) {
    auto day = [](int y, int m, int d, int h = 0, int mi = 0, int s = 0, int us = 0) {
        return LocalDateTime{y, m, d, h, mi, s, us};
    };
    // With the first flag set the texts are not parsed, so "garbage" is accepted and the range has
    // no bounds.
    EXPECT_EQ(get_date_range({true, false, "garbage", ""}), DateRange{});
    // Both ends on one day are allowed, and the end is stretched to the last moment of that day.
    // The second flag decides how far: 23:59:59.999999 when set, 23:59:59 exactly when clear, as
    // the next check shows.
    EXPECT_EQ(get_date_range({false, true, "2024-03-05", "2024-03-05"}),
              (DateRange{day(2024, 3, 5), day(2024, 3, 5, 23, 59, 59, 999999)}));
    // Month and day may be written without a leading zero.
    EXPECT_EQ(get_date_range({false, false, "2024-3-5", "2024-12-31"}),
              (DateRange{day(2024, 3, 5), day(2024, 12, 31, 23, 59, 59, 0)}));

    struct Refusal {
        const char* start;
        const char* end;
        const char* text;
    };
    // Real calendar days are required: 2023 is not a leap year, so February 29 is refused, and so
    // is month 13. A trailing space is not trimmed away. The last row is one day out of order, the
    // smallest reversal there is.
    const std::vector<Refusal> refusals = {
        {"03/05/2024", "2024-03-05", EXPORT_BAD_START_DATE_TEXT},
        {"", "2024-03-05", EXPORT_BAD_START_DATE_TEXT},
        {"2023-02-29", "2024-03-05", EXPORT_BAD_START_DATE_TEXT},
        {"2024-03-05 ", "2024-03-05", EXPORT_BAD_START_DATE_TEXT},
        {"2024-03-05", "2024-13-01", EXPORT_BAD_END_DATE_TEXT},
        {"2024-03-05", "", EXPORT_BAD_END_DATE_TEXT},
        {"2024-03-06", "2024-03-05", EXPORT_DATES_REVERSED_TEXT},
    };
    for (const auto& r : refusals) {
        // The second flag affects the end time but must not change which texts are refused.
        for (bool calendar : {false, true}) {
            try {
                (void)get_date_range({false, calendar, r.start, r.end});
                ADD_FAILURE() << r.start << " .. " << r.end << " was taken";
            } catch (const ExportCheckError& e) {
                EXPECT_STREQ(e.what(), r.text) << r.start << " .. " << r.end;
            }
        }
    }
    // The same day that is refused for 2023 exists in 2024. A two-digit year, below, is not taken
    // as a year of this century.
    EXPECT_TRUE(parse_iso_day("2024-02-29").has_value());
    EXPECT_FALSE(parse_iso_day("24-02-09").has_value());
}

TEST(ExportChecks, BatesSettings) {
    struct Case {
        bool use;
        const char* prefix;
        const char* start;
        const char* expected_prefix;
        std::int64_t expected_start;
    };
    // Blanks around both values are trimmed. A prefix with nothing left becomes DOC and an empty
    // start becomes 1. With numbering off the result is an empty prefix and 0, and "junk" is not
    // parsed.
    const std::vector<Case> cases = {
        {true, "  ABC ", " 25 ", "ABC", 25}, {true, "", "", "DOC", 1},   {true, "   ", "1", "DOC", 1},
        {true, "X", "+7", "X", 7},          {false, "ABC", "junk", "", 0},
    };
    for (const auto& c : cases) {
        auto s = settle_bates(c.use, c.prefix, c.start);
        EXPECT_EQ(s.prefix, c.expected_prefix);
        EXPECT_EQ(s.start, c.expected_start);
    }
    // The lowest start is 1. Text that merely begins with a number is refused as a whole, so "12a"
    // does not become 12 nor "0x10" become 0, and a number too large for 64 bits is refused rather
    // than wrapped.
    for (const char* bad : {"0", "-4", "abc", "12a", "1.5", "99999999999999999999999", "+", "0x10"})
        EXPECT_THROW(settle_bates(true, "DOC", bad), ExportCheckError) << bad;
}

TEST(ExportChecks, UnknownContactsQuestion) {
    obrinth_test::TempDir dir;
    ContactManager store(dir / "contacts.json");
    std::set<std::string> selected;
    // Makes 5550000000 to 5550000006, each with a placeholder name built from its own number.
    for (int i = 0; i < 7; ++i) {
        const std::string number = "555000000" + std::to_string(i);
        store.add_contact(number, "(Unknown: " + number + ")");
        selected.insert(number);
    }
    store.add_contact("2223334444", "(Unknown: 2223334444)");  // in no ticked conversation
    store.add_contact("3334445555", "");                       // an empty name never counts
    // The bare word is not the placeholder form with the number in it, so this contact does not
    // count as unknown.
    store.add_contact("4445556666", "Unknown");
    selected.insert("3334445555");
    selected.insert("4445556666");

    const std::string tail = "\n\nWould you like to proceed anyway? Select No to edit contacts and associate names.";
    // Nine numbers are selected and seven count. Five are listed, and the remaining 7 - 5 = 2 go
    // into the closing line.
    EXPECT_EQ(unknown_contacts_question(store.get_all(), selected),
              "Selected conversations include 7 unknown contacts:\n\n"
              "  \xE2\x80\xA2 5550000000\n  \xE2\x80\xA2 5550000001\n  \xE2\x80\xA2 5550000002\n"
              "  \xE2\x80\xA2 5550000003\n  \xE2\x80\xA2 5550000004\n  ... and 2 more" + tail);

    // Exactly five fit the list, so the "more" line must be absent.
    const std::set<std::string> five = {"5550000000", "5550000001", "5550000002", "5550000003", "5550000004"};
    auto text = unknown_contacts_question(store.get_all(), five);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("more"), std::string::npos);
    EXPECT_EQ(text->rfind("Selected conversations include 5 unknown contacts:\n\n", 0), 0u);

    // 9999999999 is not in the store and is not counted. That leaves one contact, which gets the
    // singular wording and no list.
    EXPECT_EQ(unknown_contacts_question(store.get_all(), {"5550000003", "9999999999"}),
              "Selected conversations include an unknown contact:\n\n5550000003" + tail);
    EXPECT_FALSE(unknown_contacts_question(store.get_all(), {"3334445555", "4445556666", "2229990000"}));
    EXPECT_FALSE(unknown_contacts_question(store.get_all(), {}));

    // The owner whose prompt was escaped keeps a placeholder on their own number: still no unknown
    // contact, in whatever form the owner's number is held.
    for (const char* owner : {"5550000003", "+1 (555) 000-0003"}) {
        SCOPED_TRACE(owner);
        // Two selected contacts have placeholders, but the owner's is taken out. The formatted
        // number matches because its digits without the leading 1 are 5550000003.
        EXPECT_EQ(unknown_contacts_question(store.get_all(), {"5550000003", "5550000004"}, owner),
                  "Selected conversations include an unknown contact:\n\n5550000004" + tail);
        EXPECT_FALSE(unknown_contacts_question(store.get_all(), {"5550000003"}, owner));
    }
}

// Traces the order of preference: a real contact name for the owner's number, then the stored
// owner name, then "Me".
TEST(ExportChecks, OwnerName) {
    obrinth_test::TempDir dir;
    ContactManager store(dir / "contacts.json");
    store.set_owner_name("");
    EXPECT_EQ(resolve_owner_name(&store, ""), "Me");
    // Without a store there is nowhere to look the number up, so the fallback applies even though
    // a number is given.
    EXPECT_EQ(resolve_owner_name(nullptr, "5551234567"), "Me");
    store.set_owner_name("Ann");
    // A placeholder is no real name, so the stored "Ann" still wins until the contact becomes
    // "Bob".
    store.add_contact("5551234567", "(Unknown: 5551234567)");
    EXPECT_EQ(resolve_owner_name(&store, "+1 (555) 123-4567"), "Ann");
    store.add_contact("5551234567", "Bob");
    EXPECT_EQ(resolve_owner_name(&store, "+1 (555) 123-4567"), "Bob");
    EXPECT_EQ(resolve_owner_name(&store, ""), "Ann");

    EXPECT_EQ(owner_display_text("Bob", "+1 (555) 123-4567"), "Bob (555-123-4567)");
    EXPECT_EQ(owner_display_text("Bob", ""), "Bob");
}

TEST(OutputFolder, EarlierFilesAreNamedAndAMissingFolderIsMadeWithItsParents) {
    namespace fs = std::filesystem;
    obrinth_test::TempDir dir("output-folder");
    const fs::path out = dir.path() / "a" / "b" / "out";
    // A folder that does not exist yet holds nothing to ask about.
    EXPECT_EQ(earlier_output_question(out), std::nullopt);
    EXPECT_EQ(make_output_folder(out), std::nullopt);
    EXPECT_TRUE(fs::is_directory(out));
    // Making a folder that is already there counts as success, so a repeated export is not
    // refused.
    EXPECT_EQ(make_output_folder(out), std::nullopt);
    // Media folders, hidden temporaries and other files are not an earlier export's PDFs.
    fs::create_directories(out / "images");
    // The unnamed stream is destroyed at the end of the statement, so the file is written and
    // closed before the folder is examined.
    std::ofstream(out / "notes.txt") << "x";
    std::ofstream(out / ".A.pdf.tmp-1234") << "x";
    EXPECT_EQ(earlier_output_question(out), std::nullopt);

    struct Case {
        std::vector<std::string> files;
        std::string found;
    };
    // The report is named separately and left out of the count: A.pdf with the report gives "1
    // PDF", not "2 PDFs".
    for (const auto& c : std::vector<Case>{{{"A.pdf"}, "1 PDF"},
                                           {{"A.pdf", "B.pdf"}, "2 PDFs"},
                                           {{"verification_report.pdf"}, "a verification report"},
                                           {{"A.pdf", "verification_report.pdf"}, "1 PDF and a verification report"}}) {
        // The file count plus the last file name gives each case a folder of its own, for example
        // case2B.pdf, so files of one case cannot be counted in another.
        const fs::path folder = dir.path() / ("case" + std::to_string(c.files.size()) + c.files.back());
        fs::create_directories(folder);
        for (const auto& f : c.files) std::ofstream(folder / f) << "%PDF";
        const auto question = earlier_output_question(folder);
        ASSERT_TRUE(question) << c.found;
        // Only the first line is compared; what follows the line break is left open.
        EXPECT_EQ(question->substr(0, question->find('\n')),
                  "The output folder already holds " + c.found + " from an earlier export:");
    }

    // A file in the way: the text names the folder and the reason.
    std::ofstream(dir.path() / "file") << "x";
    // A regular file cannot have a folder beneath it, so creation must fail, and the failure comes
    // back as text rather than as an exception.
    const auto failure = make_output_folder(dir.path() / "file" / "out");
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->rfind("Export failed: cannot create the output folder " + (dir.path() / "file" / "out").string() + ": ", 0), 0u)
        << *failure;
}

TEST(OutputFolder, AStoppedRunSaysWhatItLeft) {
    ExportResult result;
    result.total_pdfs = 7;
    result.pdfs = {"a.pdf", "b.pdf"};
    EXPECT_EQ(stopped_export_text(result, "/out"),
              "Export stopped: 2 of 7 PDF(s) written to /out; no verification report, no archive");
    // The added paths are empty: the text uses only their number, here 7 of 7. No archive path is
    // set in either half, so both texts end by saying there is none.
    result.pdfs.resize(7);
    result.report_path = "/out/verification_report.pdf";
    EXPECT_EQ(stopped_export_text(result, "/out"),
              "Export stopped: 7 of 7 PDF(s) written to /out; verification report: /out/verification_report.pdf; "
              "no archive");
}

}  // namespace
