/*
 * Runs the converter end to end on small made-up backups and checks what a user would see: exit
 * status, both output streams and the PDFs left on disk. A test writes its XML into a temporary
 * folder, then either calls the command line's entry point in process through convert(), or starts
 * the built program with run_command() where the environment or the real exit code matters. PDF
 * text is read back with pdftotext. The tests share no state apart from the process environment,
 * which the last two change for the child's sake and set again right after it ends.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "dur_id_ave/cli.hpp"
#include "tests/fixtures/android_backup.hpp"
#include "tests/support/test_util.hpp"

using namespace obrinth_test;

namespace {

struct ConvertResult {
    int status;
    std::string out;
    std::string err;
};

// The entry point expects the program name first, as in argv, so it is put in front here and
// callers pass just the real arguments.
ConvertResult convert(std::vector<std::string> args) {
    args.insert(args.begin(), "obrinth-convert");
    std::ostringstream out, err;
    int status = dur_id_ave::cli::run(args, out, err);
    return {status, out.str(), err.str()};
}

// Type "2" marks a sent message and "1" a received one. Without a name, contact_name stays empty.
AndroidSms sms(const std::string& address, const std::string& date, bool sent, const std::string& body,
               std::optional<std::string> name = std::nullopt) {
    AndroidSms m;
    m.address = address;
    m.date = date;
    m.type = sent ? "2" : "1";
    m.body = body;
    m.contact_name = std::move(name);
    return m;
}

}  // namespace

// The first three messages form one conversation although the number is written in two ways: "+1
// (555) 123-4567" and "5551234567" both end up as 5551234567. With its two months and the other
// number's single one, that gives "2 conversation(s) with 3 month(s)".
TEST(Converter, PrintsItsProgressAndWritesOnePdfPerConversationAndMonth) {
    TempDir dir;
    auto xml = dir / "backup.xml";
    // The December 2021 message comes after the 2022 ones on purpose: the expected output lists it
    // first, so months must be sorted and not kept in backup order.
    write_file(xml, android_backup_xml(
                        {
                            sms("+1 (555) 123-4567", android_millis(2022, 4, 2), false, "Hi", "alice"),
                            sms("5551234567", android_millis(2022, 4, 3), true, "Hello back"),
                            sms("5551234567", android_millis(2021, 12, 24), false, "Older", "Alice"),
                            sms("5559876543", android_millis(2022, 5, 1), true, "Only mine 😀"),
                        },
                        {}));
    auto output = dir / "out";
    ConvertResult r = convert({xml.string(), "--output-dir", output.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // Compared as a whole, so wording, blank lines, message counts and the order of conversations
    // and months are all fixed by this text.
    const std::string expected =
        "Parsing XML file: " + xml.string() + "\n" +
        "Found 2 conversation(s) with 3 month(s) of messages\n"
        "\nProcessing conversation: 5551234567\n"
        "  Creating PDF: 5551234567_2021_12_December.pdf (1 messages)...\n"
        "  Created: " + (output / "5551234567_2021_12_December.pdf").string() + "\n" +
        "  Creating PDF: 5551234567_2022_04_April.pdf (2 messages)...\n"
        "  Created: " + (output / "5551234567_2022_04_April.pdf").string() + "\n" +
        "\nProcessing conversation: 5559876543\n"
        "  Creating PDF: 5559876543_2022_05_May.pdf (1 messages)...\n"
        "  Created: " + (output / "5559876543_2022_05_May.pdf").string() + "\n" +
        "\nComplete! PDFs saved to: " + output.string() + "\n";
    EXPECT_EQ(r.out, expected);

    // Senders are gathered over every month, sorted by character code ("Alice" < "Me" < "alice").
    auto text = run_command({"pdftotext", (output / "5551234567_2022_04_April.pdf").string(), "-"}).out;
    // "Alice" is the contact name of the December message only, "alice" that of the received April
    // one, and the sent message adds "Me". The April PDF still names all three.
    EXPECT_NE(text.find("Alice and Me and alice"), std::string::npos) << text;
    text = run_command({"pdftotext", (output / "5559876543_2022_05_May.pdf").string(), "-"}).out;
    EXPECT_NE(text.find("Me"), std::string::npos);
    EXPECT_NE(text.find("Only mine"), std::string::npos);
}

TEST(Converter, PreviewMonthSelectsOneMonthAndUnmatchedOnesWriteNothing) {
    TempDir dir;
    auto xml = dir / "backup.xml";
    write_file(xml, android_backup_xml({sms("5551234567", android_millis(2022, 4, 2), false, "April"),
                                        sms("5551234567", android_millis(2022, 5, 2), false, "May")},
                                       {}));
    auto output = dir / "out";
    ConvertResult r = convert({xml.string(), "--output-dir", output.string(), "--preview-month", "2022-05"});
    ASSERT_EQ(r.status, 0);
    // The counts are taken after the filter: the backup holds two months, but one is reported.
    EXPECT_NE(r.out.find("Found 1 conversation(s) with 1 month(s) of messages\nPreview mode: Only exporting 2022-05\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(std::filesystem::exists(output / "5551234567_2022_05_May.pdf"));
    EXPECT_FALSE(std::filesystem::exists(output / "5551234567_2022_04_April.pdf"));

    // An empty preview month counts as none.
    r = convert({xml.string(), "--output-dir", output.string(), "--preview-month", ""});
    EXPECT_EQ(r.out.find("Preview mode"), std::string::npos);
    // The folder still holds May from the run before, so it is April's file that shows this run
    // exported everything.
    EXPECT_TRUE(std::filesystem::exists(output / "5551234567_2022_04_April.pdf"));

    // "2022-4" lacks the zero that the YYYY-MM form needs, and "2023-01" is well formed but has no
    // messages. Both end the same way: status 0 and the message for an empty backup.
    for (const std::string month : {"2022-4", "2023-01"}) {
        // A new folder name for either month, because the check below is that the output folder is
        // not even created.
        auto fresh = dir / ("none-" + month);
        r = convert({xml.string(), "--output-dir", fresh.string(), "--preview-month", month});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "Parsing XML file: " + xml.string() + "\nNo messages found in XML file!\n");
        EXPECT_FALSE(std::filesystem::exists(fresh));
    }
}

TEST(Converter, ConversationsWithTheSameStemDoNotReplaceEachOther) {
    TempDir dir;
    auto xml = dir / "backup.xml";
    // Two group chats whose names agree in their first 50 characters.
    auto group = [](const std::string& last) {
        // Only the last participant differs between the two chats, which makes them separate
        // conversations whose file names would otherwise be equal.
        AndroidMms m;
        m.date = android_millis(2022, 4, 2);
        m.msg_box = "1";
        m.address = "5550000001";
        m.addrs = std::vector<AndroidAddr>{{"5550000001", "137"}, {"5550000002", "151"}, {"5550000003", "130"},
                                           {"5550000004", "130"}, {"5550000005", "130"}, {last, "130"}};
        AndroidPart text;
        text.ct = "text/plain";
        text.text = "hi " + last;
        m.parts = std::vector<AndroidPart>{text};
        return m;
    };
    write_file(xml, android_backup_xml({}, {group("5550000006"), group("5550000007")}));
    auto output = dir / "out";
    ConvertResult r = convert({xml.string(), "--output-dir", output.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> pdfs;
    for (const auto& entry : std::filesystem::directory_iterator(output))
        if (entry.path().extension() == ".pdf") pdfs.push_back(entry.path().filename().string());
    // If the second chat had taken the first one's file name, a single PDF would be left here.
    ASSERT_EQ(pdfs.size(), 2u) << r.out;
    // The later conversation gets "_2" after its stem, before the year and month.
    EXPECT_NE(r.out.find("_2_2022_04_April.pdf"), std::string::npos) << r.out;
}

TEST(Converter, ArgumentAndRunErrorsEndWithAFailureStatus) {
    auto no_args = run_command({OBRINTH_CONVERT_EXE});
    EXPECT_NE(no_args.exit_code, 0);
    EXPECT_NE(no_args.err.find("xml_file"), std::string::npos) << no_args.err;

    auto help = run_command({OBRINTH_CONVERT_EXE, "--help"});
    EXPECT_EQ(help.exit_code, 0);
    for (const char* text : {"Convert SMS/MMS XML backup to PDFs", "Path to XML file from SMS Backup & Restore",
                             "Output directory for PDFs",
                             "Only export specific month (format: YYYY-MM, e.g., 2022-04)"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text;

    TempDir dir;
    auto broken = dir / "broken.xml";
    // The XML stops inside the opening tag of a message, so parsing fails after the run has begun.
    write_file(broken, "<smses><sms date=\"1\"");
    auto r = run_command({OBRINTH_CONVERT_EXE, broken.string(), "--output-dir", (dir / "out").string()});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("broken.xml"), std::string::npos) << r.err;
    // The progress line is printed before parsing, and nothing may follow it on standard output
    // once parsing fails.
    EXPECT_EQ(r.out, "Parsing XML file: " + broken.string() + "\n");
}

// A fraction of a millisecond and an empty date both count as unreadable. Such messages are left
// out and counted, while the rest is converted and the status stays 0.
TEST(Converter, MessagesWithUnreadableDatesAreCountedOnStandardError) {
    TempDir dir;
    auto xml = dir / "backup.xml";
    write_file(xml, android_backup_xml({sms("5551234567", android_millis(2022, 4, 2), false, "kept"),
                                        sms("5551234567", "1512226167463.5", false, "lost"),
                                        sms("5551234567", "", false, "lost too")},
                                       {}));
    ConvertResult r = convert({xml.string(), "--output-dir", (dir / "out").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Skipped 2 message(s) with unreadable dates\n");
    EXPECT_TRUE(std::filesystem::exists(dir / "out" / "5551234567_2022_04_April.pdf")) << r.out;

    // Nothing is printed when every date reads.
    write_file(xml, android_backup_xml({sms("5551234567", android_millis(2022, 4, 2), false, "kept")}, {}));
    r = convert({xml.string(), "--output-dir", (dir / "out2").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

TEST(Converter, AHomeFolderWhereNoLogCanBeWrittenDoesNotStopTheConversion) {
    TempDir dir;
    // With a plain file at this path, no folder can be made beneath it, whatever rights the user
    // running the test has.
    write_file(dir / "home", "a file where the home folder should be");
    auto xml = dir / "backup.xml";
    write_file(xml, android_backup_xml({sms("5551234567", android_millis(2022, 4, 2), false, "kept"),
                                        sms("5551234567", "not a date", false, "lost")},
                                       {}));
    const char* old_home = std::getenv("HOME");
    // Copied into a string because the pointer from getenv may no longer be valid after setenv
    // changes the variable.
    const std::string saved = old_home ? old_home : "";
    ::setenv("HOME", (dir / "home").c_str(), 1);
    auto r = run_command({OBRINTH_CONVERT_EXE, xml.string(), "--output-dir", (dir / "out").string()});
    ::setenv("HOME", saved.c_str(), 1);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(std::filesystem::exists(dir / "out" / "5551234567_2022_04_April.pdf")) << r.out << r.err;
    // The log's records go to standard error, after one notice saying why.
    EXPECT_EQ(r.err.find("Obrinth: cannot write the log file "), 0u) << r.err;
    // The same skip is reported twice: here as a log record with its level and the file, and below
    // as the converter's own line. The leading line break in that search keeps it from matching
    // inside the record.
    EXPECT_NE(r.err.find(" - WARNING - Skipped 1 message(s) with unreadable dates in "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nSkipped 1 message(s) with unreadable dates\n"), std::string::npos) << r.err;
    // The notice starts at 0 and its phrase at 9, ending before 40, so a search from 40 can only
    // find a second notice.
    EXPECT_EQ(r.err.find("cannot write the log file", 40), std::string::npos) << r.err;  // one notice only
}

// Emoji are cached under the home or application data folder; one that cannot be made costs the
// cache, never the conversion.
TEST(Converter, AnEmojiCacheFolderThatCannotBeMadeDoesNotStopTheConversion) {
    TempDir dir;
    write_file(dir / "home", "a file where the home folder should be");
    auto xml = dir / "backup.xml";
    // The bytes are one emoji in UTF-8. Without an emoji in the message, the run might have no
    // need of the cache folder.
    write_file(xml, android_backup_xml({sms("5551234567", android_millis(2022, 4, 2), false, "smile \xF0\x9F\x98\x80")}, {}));
    // Both variables are saved before either is changed, since the cache may lie under one or the
    // other, and both are pointed at the blocking file.
    std::map<std::string, std::string> saved;
    for (const char* name : {"HOME", "LOCALAPPDATA"}) {
        const char* old = std::getenv(name);
        saved[name] = old ? old : "";
    }
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("LOCALAPPDATA", (dir / "home" / "AppData").c_str(), 1);
    auto r = run_command({OBRINTH_CONVERT_EXE, xml.string(), "--output-dir", (dir / "out").string()});
    for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(std::filesystem::exists(dir / "out" / "5551234567_2022_04_April.pdf")) << r.out << r.err;
    // The failure is still reported on standard error, though the status is 0 and the PDF is
    // written.
    EXPECT_NE(r.err.find("Cannot make the emoji cache folder"), std::string::npos) << r.err;
}
