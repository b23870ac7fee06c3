/*
 * Runs the Android export from end to end on small generated backups and checks what comes out:
 * PDF names and text, Bates ranges, the report, the archive, the messages and the observer calls.
 * Every test but the time zone one starts from request_for, which writes the shared backup and
 * returns a request for it; a test then changes the fields it is about and calls
 * run_android_export. The expected names, counts and progress values are worked out from that
 * backup, so a message added there shifts them in several tests. PDFs are read back as text
 * through pdftotext, and the last test also runs sha256sum and md5sum, so these tools must be
 * installed.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <sstream>
#include <stop_token>
#include <string>
#include <vector>

#include "dur_id_ave/export/android_export.hpp"
#include "tests/fixtures/android_backup.hpp"
#include "tests/fixtures/time_zone_scope.hpp"
#include "tests/support/test_util.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dur_id_ave;
using namespace obrinth_test;

AndroidSms sms(const std::string& address, const std::string& date, bool sent, const std::string& body) {
    AndroidSms m;
    m.address = address;
    m.date = date;
    m.type = sent ? "2" : "1";
    m.body = body;
    return m;
}

// 0001: 120 messages over January and February 2024 (one PDF per month);
// 0002: three messages from November 2023 to February 2024 (one PDF);
// 0003: two messages, never ticked; 0004: one message in 2020.
fs::path write_backup(const fs::path& dir) {
    std::vector<AndroidSms> messages;
    // The index sets the whole date: i / 60 picks the month, (i % 60) / 3 puts three messages on a
    // day, and i % 60 is the minute. So i = 0 falls on January 1 at 10:00 and i = 119 on February
    // 20 at 10:59, and the times rise with i. Odd ones are sent, even ones received.
    for (int i = 0; i < 120; ++i)
        messages.push_back(sms("+1 555-111-0001", android_millis(2024, 1 + i / 60, 1 + (i % 60) / 3, 10, i % 60), i % 2,
                               "Alpha message " + std::to_string(i)));
    // Written out of date order on purpose: the first test expects November, December, February in
    // the PDF, which the order in the file would not give.
    messages.push_back(sms("5551110002", android_millis(2024, 2, 3), false, "Beta in February"));
    messages.push_back(sms("5551110002", android_millis(2023, 11, 20), true, "Beta in November"));
    messages.push_back(sms("5551110002", android_millis(2023, 12, 24), false, "Beta in December"));
    messages.push_back(sms("5551110003", android_millis(2024, 1, 5), false, "Gamma one"));
    messages.push_back(sms("5551110003", android_millis(2024, 1, 6), true, "Gamma two"));
    messages.push_back(sms("5551110004", android_millis(2020, 6, 1), false, "Delta long ago"));
    // The picture message gives the number without the "+1" and dashes that the texts above use.
    // Both forms must end up in one conversation, which makes 61 messages for January instead of
    // 60.
    AndroidMms picture;
    picture.date = android_millis(2024, 1, 30, 9);
    picture.address = "5551110001";
    picture.msg_box = "1";
    // The second address is the owner_phone of request_for, the first is the other party.
    picture.addrs = std::vector<AndroidAddr>{{"5551110001", "137"}, {"5559990000", "151"}};
    AndroidPart part;
    part.ct = "image/png";
    part.data = base64_encode(make_png(8, 8));
    part.fn = "p.png";
    picture.parts = std::vector<AndroidPart>{part};
    const fs::path xml = dir / "backup.xml";
    write_file(xml, android_backup_xml(messages, {picture}));
    return xml;
}

// Has a side effect: it writes backup.xml into the directory, replacing whatever a test put there
// before. The output folder is only named, not created.
AndroidExportRequest request_for(const TempDir& dir) {
    AndroidExportRequest r;
    r.xml_path = write_backup(dir.path());
    r.output_dir = (dir / "out").string();
    r.owner_name = "Olive";
    r.owner_phone = "5559990000";
    // Keyed by the bare ten digits, as are the selected keys. Only this conversation gets a name;
    // the others show up under their number in file names and text.
    r.phone_map["5551110001"] = "Alpha Person";
    r.selected_keys = {"5551110001", "5551110002", "5551110004"};
    // The spaces around the prefix must be gone in the output, where the stamps read EXH-000005.
    r.bates_prefix = " EXH ";
    r.bates_start = "5";
    r.use_emoji_images = false;
    r.extract_videos = false;
    r.zip_output = false;
    return r;
}

// The callbacks from observer() hold a pointer to this object, so it must stay alive and in place
// until the run has returned.
struct Recorder {
    std::vector<std::string> statuses;
    std::vector<double> progress;
    ExportObserver observer() {
        return {[this](double v) { progress.push_back(v); }, [this](const std::string& s) { statuses.push_back(s); }};
    }
};

std::string pdf_text(const fs::path& pdf) { return run_command({"pdftotext", "-layout", pdf.string(), "-"}).out; }

TEST(AndroidExport, WritesPlannedPdfsWithBatesAcrossThemAndTheReport) {
    TempDir dir;
    AndroidExportRequest request = request_for(dir);
    Recorder rec;
    const ExportResult result = run_android_export(request, rec.observer());
    ASSERT_EQ(result.outcome, ExportOutcome::complete) << result.message;

    // Conversation 0001 has 121 messages and is split by month, with the month's name in the file
    // name. 0002 has three, so its one PDF carries its first and last month, and 0004 lies within
    // a single month, which is given once.
    const std::vector<std::string> names = {"Alpha_Person_2024_01_January.pdf", "Alpha_Person_2024_02_February.pdf",
                                            "5551110002_2023_11_to_2024_02.pdf", "5551110004_2020_06.pdf"};
    ASSERT_EQ(result.pdfs.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(result.pdfs[i], dir / "out" / names[i]);
    EXPECT_EQ(result.total_pdfs, 4u);
    EXPECT_EQ(rec.statuses, (std::vector<std::string>{
                                "Parsing messages...", "Generating PDFs...",
                                "Creating Alpha_Person_2024_01_January.pdf (1/4)...",
                                "Creating Alpha_Person_2024_02_February.pdf (2/4)...",
                                "Creating 5551110002_2023_11_to_2024_02.pdf (3/4)...",
                                "Creating 5551110004_2020_06.pdf (4/4)...", "Generating verification report...",
                                "Export complete! 4 PDF(s) created."}));
    // Progress during rendering is the share of messages done, scaled to 90: after the first PDF
    // 61 / 125 * 90 = 43.92, after the second 121 / 125 * 90 = 87.12. The doubles are compared
    // exactly, so the expected values are written as the calculation and not as rounded decimals.
    const double total = 125;  // 120 + 1 picture message, 3, 1
    EXPECT_EQ(rec.progress, (std::vector<double>{0, 61 / total * 90, 121 / total * 90, 124 / total * 90, 90, 95, 100}));

    // Bates numbers run on from one PDF to the next, from the start given.
    ASSERT_EQ(result.bates_ranges.size(), 4u);
    EXPECT_EQ(result.bates_ranges[0].range->first, 5);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(result.bates_ranges[i].filename, names[i]);
        if (i) {
            // Both ends of a range belong to it: if one PDF ended at 9, the next would have to
            // begin at 10.
            EXPECT_EQ(result.bates_ranges[i].range->first, result.bates_ranges[i - 1].range->second + 1);
        }
    }
    // The last number depends on how many pages the PDFs take, so it comes from the result; the
    // check is on the wording and the padding to six digits.
    const auto last = result.bates_ranges.back().range->second;
    char expected_msg[96];
    std::snprintf(expected_msg, sizeof expected_msg, "\n\nBates range: EXH-000005 to EXH-%06lld",
                  static_cast<long long>(last));
    EXPECT_EQ(result.bates_msg, expected_msg);
    EXPECT_EQ(result.report_msg, "\n\nVerification report: verification_report.pdf");
    EXPECT_TRUE(result.zip_msg.empty());
    // Each partial message brings its own leading blank line, which is why they can simply be
    // joined, and why an empty zip_msg leaves no gap.
    EXPECT_EQ(export_complete_text(result.total_pdfs, request.output_dir, result.bates_msg,
                                   result.report_msg + result.zip_msg),
              "Successfully created 4 PDF file(s) in:\n" + request.output_dir + expected_msg +
                  "\n\nVerification report: verification_report.pdf");

    // Every message of the ticked conversations is in its PDF, with its Bates stamps.
    const std::string january = pdf_text(result.pdfs[0]);
    // The newline after the number matters: without it "Alpha message 5" would also be found in
    // "Alpha message 50". Messages 0 to 59 are the January half.
    for (int i = 0; i < 60; ++i) EXPECT_NE(january.find("Alpha message " + std::to_string(i) + "\n"), std::string::npos) << i;
    EXPECT_NE(january.find("EXH-000005"), std::string::npos);
    const std::string beta = pdf_text(result.pdfs[2]);
    const auto nov = beta.find("Beta in November"), dec = beta.find("Beta in December"), feb = beta.find("Beta in February");
    // npos is the largest value of its type, so with both comparisons true, checking feb against
    // npos covers nov and dec as well.
    EXPECT_TRUE(nov < dec && dec < feb && feb != std::string::npos) << beta;
    EXPECT_NE(beta.find("Olive"), std::string::npos);
    EXPECT_EQ(pdf_text(result.pdfs[3]).find("Gamma"), std::string::npos);

    ASSERT_TRUE(result.report_path);
    const std::string report = pdf_text(*result.report_path);
    for (const auto& name : names) EXPECT_NE(report.find(name), std::string::npos) << name;
}

// Exported in New York: three messages sent 05:40, 06:10 and 06:40 UTC on 2023-11-05, when the
// clocks went back at 06:00 UTC (the first reads 01:40 EDT, the others 01:10 and 01:40 EST), and
// one in June.
TEST(AndroidExport, TimesNameTheirZoneAndTheRepeatedHourKeepsItsOrder) {
    ASSERT_TRUE(TimeZoneScope::available("America/New_York"));
    // Has to be in force before the export runs, because the expected texts are local times in
    // this zone.
    TimeZoneScope zone("America/New_York");
    TempDir dir;
    const std::string utc_day = "1699142400";  // 2023-11-05 00:00 UTC, in seconds
    // Gives milliseconds as text, the form the backup uses: 05:40 is 20400 seconds into the day,
    // so the result is 1699162800000.
    const auto at_utc = [&](int hour, int minute) {
        return std::to_string((std::stoll(utc_day) + hour * 3600 + minute * 60) * 1000);
    };
    // FIRST and THIRD both read 01:40 on a New York clock, an hour apart, and SECOND reads 01:10.
    // Sorting by the local reading would mix them up; only the UTC instants give the right order.
    // The June message is set for 12:00 UTC and is expected as 08:00, with no offset after it.
    const std::vector<AndroidSms> messages = {
        sms("5551110002", at_utc(6, 40), false, "THIRD"), sms("5551110002", at_utc(5, 40), true, "FIRST"),
        sms("5551110002", at_utc(6, 10), false, "SECOND"),
        sms("5551110002", android_millis(2023, 6, 1, 12), false, "JUNE")};
    AndroidExportRequest request;
    request.xml_path = dir / "backup.xml";
    write_file(request.xml_path, android_backup_xml(messages, {}));
    request.output_dir = (dir / "out").string();
    request.owner_name = "Olive";
    request.selected_keys = {"5551110002"};
    request.use_emoji_images = false;
    request.zip_output = false;
    const ExportResult result = run_android_export(request);
    ASSERT_EQ(result.outcome, ExportOutcome::complete) << result.message;
    ASSERT_EQ(result.pdfs.size(), 1u);

    const std::string text = pdf_text(result.pdfs[0]);
    const std::string zone_line = "Times in America/New_York (UTC-05:00 / UTC-04:00)";
    const auto stated = text.find(zone_line);
    EXPECT_NE(stated, std::string::npos) << text;
    // Looks for a second copy after the first. If the first was not found, npos + 1 wraps to 0 and
    // the search starts at the beginning again, so only the check above fails.
    EXPECT_EQ(text.find(zone_line, stated + 1), std::string::npos) << "stated once";
    std::size_t previous = 0;
    // Each message contributes a heading with sender and time, followed by its body, so the list
    // ties every time to its own message. The offsets tell the two 01:40 headings apart.
    for (const char* line : {"JUNE", "Olive - Nov 05, 2023 01:40:00 AM UTC-04:00", "FIRST",
                             "5551110002 - Nov 05, 2023 01:10:00 AM UTC-05:00", "SECOND",
                             "5551110002 - Nov 05, 2023 01:40:00 AM UTC-05:00", "THIRD"}) {
        const auto found = text.find(line, previous);
        EXPECT_NE(found, std::string::npos) << line << " in order in\n" << text;
        // Stays where it was when a line is missing, so one failure does not drag the following
        // lines along.
        if (found != std::string::npos) previous = found;
    }
    // A time outside the repeated hour is written as always.
    EXPECT_NE(text.find("Jun 01, 2023 08:00:00 AM\n"), std::string::npos) << text;

    ASSERT_TRUE(result.report_path);
    const std::string report = pdf_text(*result.report_path);
    EXPECT_NE(report.find("America/New_York (UTC-05:00 / UTC-04:00)"), std::string::npos) << report;
}

TEST(AndroidExport, DateFilterDecidesTheSizeRuleAndArchiveTakesTheRun) {
    TempDir dir;
    AndroidExportRequest request = request_for(dir);
    // January leaves 0001 as the only ticked conversation with messages: 0002 has them in
    // November, December and February, and 0004 in 2020. The size rule must count after filtering,
    // since the full 121 messages would be split by month.
    request.date_range = get_date_range({false, false, "2024-01-01", "2024-01-31"});
    request.zip_output = true;
    // Media an earlier export left behind belong to that export's PDFs: not packed, not deleted.
    fs::create_directories(dir / "out" / "images");
    write_file(dir / "out" / "images" / "earlier.png", "earlier export");
    Recorder rec;
    const ExportResult result = run_android_export(request, rec.observer());
    ASSERT_EQ(result.outcome, ExportOutcome::complete) << result.message;
    // 60 messages of 0001 lie in January: under 100, so one PDF for the pair of (equal) months.
    ASSERT_EQ(result.pdfs.size(), 1u);
    EXPECT_EQ(result.pdfs[0].filename(), "Alpha_Person_2024_01.pdf");
    // The last entry is the completion message, so the archive step is the one before it.
    EXPECT_EQ(rec.statuses.at(rec.statuses.size() - 2), "Creating zip archive...");
    EXPECT_EQ(rec.progress.at(rec.progress.size() - 2), 98);
    ASSERT_TRUE(result.zip_path);
    EXPECT_EQ(result.zip_msg, "\n\nZip archive: " + result.zip_path->filename().string());
    // rfind with position 0 can match only at the start, which makes this a prefix test. The rest
    // of the name is left open.
    EXPECT_EQ(result.zip_path->filename().string().rfind("sms_export_", 0), 0u);

    int error = 0;
    // ZIP_CHECKCONS makes libzip apply stricter consistency checks on opening, so a damaged
    // archive fails here.
    zip_t* za = zip_open(result.zip_path->c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    ASSERT_NE(za, nullptr);
    std::vector<std::string> members;
    // The names returned by libzip belong to the open archive, so they are copied into strings
    // before zip_discard, which closes it without writing.
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) members.emplace_back(zip_get_name(za, i, 0));
    zip_discard(za);
    // The PDF, the report and the one picture of this run. The picture's own name is not fixed
    // here, only its folder and that it is not the earlier file.
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0], "Alpha_Person_2024_01.pdf");
    EXPECT_EQ(members[1], "verification_report.pdf");
    EXPECT_EQ(members[2].rfind("images/", 0), 0u);
    EXPECT_NE(members[2], "images/earlier.png");
    // What went into the archive is removed from the folder, the picture as well as the PDF and
    // the report below.
    EXPECT_FALSE(fs::exists(dir / "out" / members[2]));
    EXPECT_EQ(read_file(dir / "out" / "images" / "earlier.png"), "earlier export");
    EXPECT_FALSE(fs::exists(result.pdfs[0]));
    EXPECT_FALSE(fs::exists(*result.report_path));
}

TEST(AndroidExport, NothingToWriteEndsWithTheRightText) {
    struct Case {
        const char* name;
        const char* start;
        std::set<std::string> ticked;
        const char* text;
    };
    // The two texts tell apart why nothing is left. From 2030 on the backup has no messages at
    // all; from 2024 on it has some, but not in the ticked conversations: 0004 has one from 2020,
    // and 5550000000 is not in the backup.
    const std::vector<Case> cases = {
        {"range empty", "2030-01-01", {"5551110001"}, NO_MESSAGES_IN_RANGE_TEXT},
        {"ticked ones empty", "2024-01-01", {"5551110004", "5550000000"}, NO_MESSAGES_IN_SELECTION_TEXT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        AndroidExportRequest request = request_for(dir);
        request.date_range = get_date_range({false, false, c.start, "2030-12-31"});
        request.selected_keys = c.ticked;
        Recorder rec;
        const ExportResult result = run_android_export(request, rec.observer());
        EXPECT_EQ(result.outcome, ExportOutcome::no_messages);
        EXPECT_EQ(result.message, c.text);
        EXPECT_EQ(rec.statuses.back(), "No messages found");
        EXPECT_EQ(rec.progress.back(), 0);
        // A run with nothing to write must not even create the output folder.
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
}

TEST(AndroidExport, FailuresAndStopsEndTheRunWithoutHalfFiles) {
    TempDir dir;
    AndroidExportRequest request = request_for(dir);
    // Replaces the good backup with XML that breaks off inside a tag, so the parser has to give
    // up.
    write_file(request.xml_path, "<smses><sms address=\"1\" ");
    Recorder rec;
    ExportResult result = run_android_export(request, rec.observer());
    EXPECT_EQ(result.outcome, ExportOutcome::failed);
    EXPECT_EQ(result.message.rfind("Export failed: ", 0), 0u);
    EXPECT_EQ(rec.statuses.back(), "Export failed");

    // Writes a good backup again, so that the start number is the one thing left that can fail.
    request = request_for(dir);
    request.bates_start = "0";
    result = run_android_export(request);
    EXPECT_EQ(result.outcome, ExportOutcome::failed);
    EXPECT_EQ(result.message, std::string("Export failed: ") + EXPORT_BAD_BATES_START_TEXT);

    // Stopped while the second PDF is written: that PDF is finished, nothing after it starts.
    TempDir other;
    // A fresh directory, so the listing below shows this run's files and nothing else.
    request = request_for(other);
    request.zip_output = true;
    std::stop_source stop;
    ExportObserver observer;
    observer.status = [&](const std::string& s) {
        // The stop is requested from inside the run's own status callback, which ties it to the
        // second PDF without any timing.
        if (s.find("(2/4)") != std::string::npos) stop.request_stop();
    };
    result = run_android_export(request, observer, stop.get_token());
    EXPECT_EQ(result.outcome, ExportOutcome::cancelled);
    EXPECT_EQ(result.pdfs.size(), 2u);
    std::vector<std::string> left;
    // Subfolders are skipped, so pictures do not count. Sorting follows because directory_iterator
    // gives no fixed order. With zip_output on, the exact list also shows that a cancelled run
    // leaves neither report nor archive.
    for (const auto& e : fs::directory_iterator(other / "out"))
        if (e.is_regular_file()) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"Alpha_Person_2024_01_January.pdf", "Alpha_Person_2024_02_February.pdf"}));
}

// The backup changes on disk while the run renders (a message added after the reading): the PDFs
// hold what was read, and the report certifies exactly those bytes, says the file changed and
// gives it as it is now; the run's completion text warns.
TEST(AndroidExport, SourceChangedDuringTheRunIsToldAndTheBytesReadAreCertified) {
    TempDir dir;
    const AndroidExportRequest request = request_for(dir);
    const std::string as_read = read_file(request.xml_path);
    // Keeps the original bytes under another name, because their digests are needed after
    // backup.xml has been overwritten.
    write_file(dir / "as_read.xml", as_read);
    ExportObserver observer;
    observer.status = [&](const std::string& s) {
        // This status comes after "Parsing messages...", so the backup has been read but no PDF
        // has been announced yet.
        if (s != "Generating PDFs...") return;
        std::string added = as_read;
        // Goes in before the closing tag so the file stays well-formed. The message belongs to a
        // ticked conversation in January, so a second reading would bring it into the first PDF.
        added.insert(added.rfind("</smses>"),
                     "  <sms protocol=\"0\" address=\"5551110001\" date=\"" + android_millis(2024, 1, 20, 12) +
                         "\" type=\"1\" body=\"Added after the reading\" read=\"1\" status=\"-1\" />\n");
        write_file(request.xml_path, added);
    };
    const ExportResult result = run_android_export(request, observer);
    ASSERT_EQ(result.outcome, ExportOutcome::complete) << result.message;
    for (const auto& pdf : result.pdfs) EXPECT_EQ(pdf_text(pdf).find("Added after the reading"), std::string::npos);

    // The tools print the digest, then spaces and the file name; the part before the first space
    // is the digest.
    const auto digest = [](const char* tool, const fs::path& file) {
        const std::string out = run_command({tool, file.string()}).out;
        return out.substr(0, out.find(' '));
    };
    std::string report;
    {
        // Joins the words with single spaces, so a phrase is found however the report's columns
        // and line breaks have spaced it out.
        std::istringstream in(pdf_text(*result.report_path));
        std::string word;
        while (in >> word) report += (report.empty() ? "" : " ") + word;
    }
    // The digests of the bytes read must come first, then the notice of the change, then the
    // digests of the file as it is now. Searching for both digests in one string also ties each
    // pair together.
    const std::size_t read_at = report.find("SHA-256: " + digest("sha256sum", dir / "as_read.xml") +
                                            " MD5: " + digest("md5sum", dir / "as_read.xml"));
    const std::size_t changed_at = report.find("Changed: The file changed during the export");
    const std::size_t now_at = report.find("SHA-256: " + digest("sha256sum", request.xml_path) +
                                           " MD5: " + digest("md5sum", request.xml_path));
    ASSERT_NE(read_at, std::string::npos) << report;
    ASSERT_NE(changed_at, std::string::npos) << report;
    ASSERT_NE(now_at, std::string::npos) << report;
    EXPECT_TRUE(read_at < changed_at && changed_at < now_at) << report;

    ASSERT_EQ(result.source_changes.size(), 1u);
    EXPECT_NE(result.source_changes[0].find(fs::absolute(request.xml_path).string()), std::string::npos);
    EXPECT_EQ(result.report_msg,
              "\n\nVerification report: verification_report.pdf\n\nWarning: " + result.source_changes[0]);
}

}  // namespace
