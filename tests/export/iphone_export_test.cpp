// The iPhone export run on generated backups: plain, encrypted and a package made from one, each
// to iPhone-style PDFs, the report and the archive, with the backup left exactly as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dur_id_ave/export/export_plan.hpp"
#include "dur_id_ave/export/iphone_export.hpp"
#include "dur_id_ave/packages/backup_extractor.hpp"
#include "dur_id_ave/packages/package_reader.hpp"
#include "tests/fixtures/android_backup.hpp"
#include "tests/fixtures/iphone_backup_fixture.hpp"
#include "tests/export/export_runs.hpp"
#include "tests/support/test_util.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dur_id_ave;
using namespace obrinth_test;
namespace fx = obrinth_test::iphone;

// The number carries the country code here, while request_for files Alice's name under the ten
// digits 5551234567. The expected file names "Alice_Smith_..." therefore also show that the two
// forms are matched.
const std::string kAlice = "+15551234567";
const std::string kPassword = "correct horse";

// The handle is set only on received messages, so a caller may pass one for either direction and
// it is dropped when from_me is true. The date is in the form fx::apple_ns returns, not Unix
// seconds.
fx::Message text_message(const std::string& guid, const std::string& handle, std::int64_t date, bool from_me,
                         const std::string& text) {
    fx::Message m;
    m.guid = guid;
    m.text = text;
    if (!from_me) m.handle = handle;
    m.is_from_me = from_me;
    m.date = date;
    return m;
}

std::string png_bytes() {
    const auto png = make_png(8, 8);
    return std::string(png.begin(), png.end());
}

// Alice: 120 messages over January to March 2024 and a picture; a group without a name of six;
// "Family Chat" and an emoji; Dan (never ticked); Eve, whose only message is from 2020.
fx::Backup export_backup() {
    fx::Backup b;
    // The expected footer "Jun 01, 2024" for encrypted and package sources depends on this date,
    // so the two must change together. Noon UTC keeps the local day at June 1 in nearly all time
    // zones.
    b.date = 1717243200;  // 2024-06-01 12:00 UTC
    b.last_backup_date = b.date;
    fx::MessagesDb db;

    fx::Chat alice;
    alice.chat_identifier = kAlice;
    alice.participants = {kAlice};
    // The index sets the whole message: i / 40 picks the month, 40 messages each, and (i % 40) / 2
    // the day, two a day up to the 20th. For i = 85 that is March 3 at 10:25, sent by the owner
    // because 85 is odd. Times rise with i, so the read order is also the time order. With the
    // picture the chat has 121 messages, enough to be split into one PDF per month.
    for (int i = 0; i < 120; ++i)
        alice.messages.push_back(text_message("A" + std::to_string(i), kAlice,
                                              fx::apple_ns(2024, 1 + i / 40, 1 + (i % 40) / 2, 10, i % 60), i % 2,
                                              "Alpha message " + std::to_string(i)));
    // March 28 lies after the last numbered message on March 20, so the picture is the newest
    // message of the chat and falls in the March PDF, the one the placeholder test reads.
    fx::Message picture = text_message("APIC", kAlice, fx::apple_ns(2024, 3, 28, 9), false, "Picture of the dog");
    // The placeholder test works out the stored file's id from this same path without the leading
    // "~/". A change here must be made there too.
    picture.attachments.push_back({"~/Library/SMS/Attachments/ab/12/IMG_0001.png", "image/png", "IMG_0001.png",
                                   std::nullopt, png_bytes()});
    alice.messages.push_back(picture);
    db.chats.push_back(alice);

    fx::Chat group;
    group.chat_identifier = "chat900";
    group.participants = {"+15550000001", "+15550000002", "+15550000003", "+15550000004", "+15550000005",
                          "+15550000006"};
    // Message i comes from participant i, so the loop bound must not exceed the number of
    // participants listed above. Each of the six writes one line.
    for (int i = 0; i < 6; ++i)
        group.messages.push_back(text_message("G" + std::to_string(i), group.participants[i],
                                              fx::apple_ns(2024, 4, 2, 8, i), false,
                                              "Group line " + std::to_string(i)));
    db.chats.push_back(group);

    fx::Chat family;
    family.chat_identifier = "chat901";
    family.display_name = "Family Chat \xF0\x9F\x8E\x89";
    family.participants = {"+15550000001", "+15550000002"};
    family.messages.push_back(text_message("F1", "+15550000001", fx::apple_ns(2024, 5, 1, 8), false, "Family hello"));
    // A message from the owner needs no handle. Its date, May 2, makes this the newest of the
    // ticked conversations, which is why its PDF comes first in kNames.
    family.messages.push_back(text_message("F2", "", fx::apple_ns(2024, 5, 2, 8), true, "Family reply"));
    db.chats.push_back(family);

    // Dan's message is the newest of the whole backup and lies inside the exported date range. His
    // absence from the PDFs can therefore only come from his not being selected.
    fx::Chat dan;
    dan.chat_identifier = "+15553330000";
    dan.participants = {"+15553330000"};
    dan.messages.push_back(text_message("D1", "+15553330000", fx::apple_ns(2024, 5, 20), false, "Dan not ticked"));
    db.chats.push_back(dan);

    // Eve is the opposite case to Dan: she is selected, but her message is outside the range. She
    // yields no PDF, yet her message still counts in the total of the progress bar.
    fx::Chat eve;
    eve.chat_identifier = "eve@example.com";
    eve.participants = {"eve@example.com"};
    eve.messages.push_back(text_message("E1", "eve@example.com", fx::apple_ns(2020, 6, 1), false, "Eve long ago"));
    db.chats.push_back(eve);

    b.messages = db;
    return b;
}

// Every file under a folder with its bytes and times (access times aside: reading sets them).
struct FileState {
    std::string bytes;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;  // any change of the file's metadata moves it
    // Bytes and both times are compared together, so a file rewritten with the same contents still
    // counts as changed.
    bool operator==(const FileState&) const = default;
};
// The map is keyed by full path, so a file that was added, removed or renamed makes two snapshots
// differ, just as changed contents do. Folders themselves are not recorded.
std::map<std::string, FileState> snapshot(const fs::path& root) {
    std::map<std::string, FileState> out;
    auto add = [&](const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        out[p.string()] = {read_file(p), static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                           static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
    };
    // A package is a single file, and a directory iterator throws when given one, so this case is
    // handled first.
    if (fs::is_regular_file(root)) {
        add(root);
        return out;
    }
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) add(e.path());
    return out;
}

// Lists direct children only, folders included, so even an empty folder left behind shows up. The
// folder must exist, because directory_iterator throws otherwise; for the temporary folder
// TempFolderScope sees to that.
std::set<std::string> entries_of(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// Points the system's temporary folder somewhere private for the length of a test, so that what a
// run leaves there can be seen.
class TempFolderScope {
public:
    // The variable belongs to the whole process, so the scope must start before any code that is
    // to use the private folder. Tests declare it after their TempDir: it is then destroyed first,
    // and the old value is back before the folder it points to goes away.
    explicit TempFolderScope(const fs::path& dir) {
        // The value is copied into a string at once, because the pointer from getenv may no longer
        // be valid after setenv.
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        fs::create_directories(dir);
        ::setenv("TMPDIR", dir.c_str(), 1);
    }
    // A variable that was not set before is removed again rather than set to an empty string,
    // which other code could read as a real setting.
    ~TempFolderScope() {
        if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }

private:
    std::optional<std::string> old_;
};

// Builds a valid request that tests then alter. It opens the backup itself to list the
// conversations, so folder and password must be right at this point, and wrong values can only be
// put in afterwards.
iPhoneExportRequest request_for(const fs::path& folder, const std::optional<std::string>& password,
                                const fs::path& output) {
    iPhoneExportRequest r;
    r.backup_path = folder;
    r.backup_password = password;
    r.output_dir = output.string();
    r.owner_name = "Olive";
    r.owner_phone = "5559990000";
    // Three kinds of entry are covered. The apostrophe in "Ann O'Neil" is dropped in file names,
    // the "(Unknown: ...)" entry is passed over in favour of the raw number, and the group's other
    // members have no entry and appear as raw numbers too.
    r.phone_map["5551234567"] = "Alice Smith";
    r.phone_map["5550000001"] = "Ann O'Neil";
    r.phone_map["5550000002"] = "(Unknown: 5550000002)";
    r.conversations = loaded_conversations(folder, password);
    for (const auto& c : r.conversations)
        if (c.chat_identifier != "+15553330000") r.selected_chats.push_back(c.chat_id);
    r.date_range = get_date_range({false, false, "2024-01-01", "2024-12-31"});
    // The blanks around the prefix and the unpadded start are deliberate input: the tests expect
    // the first page to read EXH-000007, with the prefix trimmed and the number filled to six
    // digits.
    r.bates_prefix = " EXH ";
    r.bates_start = "7";
    r.use_emoji_images = false;  // no Apple-style image ships with the tests
    r.zip_output = false;
    return r;
}

// The callbacks hold a pointer to this object, so it must stay alive and in place until the run
// has ended.
struct Recorder {
    std::vector<std::string> statuses;
    std::vector<double> progress;
    ExportObserver observer() {
        return {[this](double v) { progress.push_back(v); }, [this](const std::string& s) { statuses.push_back(s); }};
    }
};

// 1234567 as "1,234,567".
std::string group_digits(std::uintmax_t n) {
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before a digit when the number of digits still to come is a multiple of
        // three. For 1234567 that is at i = 1 (six left) and i = 4 (three left). The check on i
        // keeps 123456 from starting with a comma.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// Needs the pdftotext program on the path; the final "-" sends the text to standard output, where
// run_command collects it.
std::string pdf_text(const fs::path& pdf) { return run_command({"pdftotext", "-layout", pdf.string(), "-"}).out; }

// Blanks and line breaks folded to single blanks.
std::string folded(const std::string& text) {
    std::istringstream in(text);
    std::string word, out;
    while (in >> word) out += (out.empty() ? "" : " ") + word;
    return out;
}

std::vector<std::string> zip_names(const fs::path& zip) {
    int error = 0;
    // ZIP_CHECKCONS makes opening fail when the archive's own records disagree, so a successful
    // open is already a check of the archive. The names come back in archive order, which the
    // caller compares.
    zip_t* za = zip_open(zip.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded here
    // and the null handle is caught by hand below.
    EXPECT_NE(za, nullptr);
    std::vector<std::string> names;
    if (!za) return names;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) names.emplace_back(zip_get_name(za, i, 0));
    // Closes the archive without writing anything. The names were copied into strings before this,
    // since the pointers libzip returns belong to the open archive.
    zip_discard(za);
    return names;
}

void unzip_to(const fs::path& zip, const fs::path& dir) {
    fs::create_directories(dir);
    // This ASSERT leaves only this helper; the calling test goes on and then fails on the files
    // that were not unpacked.
    ASSERT_EQ(run_command({"unzip", "-q", zip.string(), "-d", dir.string()}).exit_code, 0);
}

// The order is newest conversation first, with the months of one conversation rising. The group's
// stem is cut at 50 characters, which drops the 2 of "+2" and leaves a bare "+". The blank before
// the emoji in "Family Chat" becomes an underscore, which gives two in a row before the year.
const std::vector<std::string> kNames = {
    "Family_Chat__2024_05.pdf",
    "Ann_ONeil_+15550000002_+15550000003_+15550000004_+_2024_04.pdf",
    "Alice_Smith_2024_01_January.pdf",
    "Alice_Smith_2024_02_February.pdf",
    "Alice_Smith_2024_03_March.pdf",
};

// The run's PDFs hold every message text of the ticked conversations, and the footer names the
// device from the backup and the database's date.
void expect_pdf_contents(const std::vector<fs::path>& pdfs, const std::string& db_date) {
    std::string all;
    // The blank after each PDF's text keeps words of neighbouring files apart and also ends the
    // last word, which the search for numbered messages below relies on.
    for (const auto& p : pdfs) all += folded(pdf_text(p)) + " ";
    // The blank after the number is part of the search, so "Alpha message 1 " is not satisfied by
    // message 10 or 115.
    for (int i = 0; i < 120; ++i) EXPECT_NE(all.find("Alpha message " + std::to_string(i) + " "), std::string::npos) << i;
    for (int i = 0; i < 6; ++i) EXPECT_NE(all.find("Group line " + std::to_string(i)), std::string::npos) << i;
    for (const char* t : {"Picture of the dog", "Family hello", "Family reply"})
        EXPECT_NE(all.find(t), std::string::npos) << t;
    EXPECT_EQ(all.find("Dan not ticked"), std::string::npos);
    EXPECT_EQ(all.find("Eve long ago"), std::string::npos);
    EXPECT_NE(all.find("Device: Test iPhone"), std::string::npos);
    EXPECT_NE(all.find("S/N: F2LXK0TESTSN"), std::string::npos);
    EXPECT_NE(all.find("DB Modified: " + db_date), std::string::npos) << all.substr(0, 3000);
    EXPECT_NE(all.find("EXH-000007"), std::string::npos);
}

std::string short_date_of_mtime(const fs::path& file) {
    struct stat st {};
    ::stat(file.c_str(), &st);
    // The date is taken in local time and from whole seconds, to match the day printed in the
    // footer. The result has the form "Jun 01, 2024".
    const auto dt = local_from_unix_micros(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s %02d, %04d", month_abbrev(dt->month), dt->day, dt->year);
    return buf;
}

TEST(iPhoneExport, PlainBackupWritesNamedPdfsInLoadedOrderWithLazyTotals) {
    TempDir dir;
    const fs::path folder = fx::write_backup(dir / "backups", export_backup());
    // Taken before request_for, which already opens and reads the backup, so the comparison at the
    // end covers loading the conversation list as well as the export.
    const auto before = snapshot(folder);
    iPhoneExportRequest request = request_for(folder, std::nullopt, dir / "out");
    Recorder rec;
    const ExportResult result = run_iphone_export(request, rec.observer());
    ASSERT_EQ(result.outcome, ExportOutcome::complete) << result.message;

    ASSERT_EQ(result.pdfs.size(), kNames.size());
    for (std::size_t i = 0; i < kNames.size(); ++i) EXPECT_EQ(result.pdfs[i], dir / "out" / kNames[i]);
    EXPECT_EQ(result.total_pdfs, 5u);
    // Newest conversation first; the total grows as each conversation is reached.
    EXPECT_EQ(rec.statuses,
              (std::vector<std::string>{"Loading iPhone backup...", "Generating PDFs...",
                                        "Creating " + kNames[0] + " (1/1)...", "Creating " + kNames[1] + " (2/2)...",
                                        "Creating " + kNames[2] + " (3/5)...", "Creating " + kNames[3] + " (4/5)...",
                                        "Creating " + kNames[4] + " (5/5)...", "Generating verification report...",
                                        "Export complete! 5 PDF(s) created."}));
    // The bar's total is every message of the ticked conversations, Eve's 2020 one included.
    const double total = 2 + 6 + 121 + 1;
    // Rendering fills the bar up to 90 in proportion to the messages done: 2, then 2 + 6 = 8, then
    // 40, 40 and 41 more for Alice's months. It stops at 129 of 130, about 89.3, because Eve's
    // message is never rendered; 95 and 100 follow. The values are compared exactly, so the order
    // of division and multiplication matters.
    EXPECT_EQ(rec.progress, (std::vector<double>{0, 2 / total * 90, 8 / total * 90, 48 / total * 90,
                                                 88 / total * 90, 129 / total * 90, 95, 100}));

    ASSERT_EQ(result.bates_ranges.size(), 5u);
    EXPECT_EQ(result.bates_ranges[0].range->first, 7);
    // Numbering runs on from one PDF to the next without gap or overlap: if one file ends at 9,
    // the next begins at 10.
    for (std::size_t i = 1; i < 5; ++i)
        EXPECT_EQ(result.bates_ranges[i].range->first, result.bates_ranges[i - 1].range->second + 1);
    char bates[96];
    std::snprintf(bates, sizeof bates, "\n\nBates range: EXH-000007 to EXH-%06lld",
                  static_cast<long long>(result.bates_ranges.back().range->second));
    EXPECT_EQ(result.bates_msg, bates);
    EXPECT_EQ(result.report_msg, "\n\nVerification report: verification_report.pdf");

    const std::string alice_march = folded(pdf_text(result.pdfs[4]));
    EXPECT_NE(alice_march.find("Olive (555-999-0000) and Alice Smith (555-123-4567)"), std::string::npos)
        << alice_march;
    const std::string group = folded(pdf_text(result.pdfs[1]));
    EXPECT_NE(group.find("Group line 5"), std::string::npos);
    expect_pdf_contents(result.pdfs, short_date_of_mtime(folder / "3d" / MESSAGES_DB_HASH));

    // The report hashes the messages database as read: here the backup's own file.
    const std::string report = folded(pdf_text(*result.report_path));
    EXPECT_NE(report.find(MESSAGES_DB_HASH), std::string::npos) << report;
    // Twenty characters are enough to tell the files apart: "Alice_Smith_2024_01_" is exactly
    // twenty long and still includes the month.
    for (const auto& n : kNames) EXPECT_NE(report.find(n.substr(0, 20)), std::string::npos) << n;
    EXPECT_TRUE(fs::exists(dir / "out" / "images"));
    EXPECT_EQ(snapshot(folder), before);
}

// A picture the program cannot read (a folder where its stored file should be) is shown like one
// that is missing from the backup: the export completes, and the PDFs read the same either way.
TEST(iPhoneExport, UnreadableAndMissingPicturesAreBothPlaceholders) {
    const std::string id = fx::file_id("MediaDomain", "Library/SMS/Attachments/ab/12/IMG_0001.png");
    std::map<std::string, std::string> texts;
    for (const std::string variant : {"missing", "folder"}) {
        SCOPED_TRACE(variant);
        TempDir dir;
        const fs::path folder = fx::write_backup(dir / "backups", export_backup());
        const fs::path stored = folder / id.substr(0, 2) / id;
        // The removal must succeed. If the id did not match the stored file, nothing would be
        // removed and both variants would run with the picture still in place.
        ASSERT_TRUE(fs::remove(stored));
        if (variant == "folder") {
            fs::create_directory(stored);
            write_file(stored / "inside", "not the picture");
        }
        Recorder rec;
        const ExportResult result = run_iphone_export(request_for(folder, std::nullopt, dir / "out"), rec.observer());
        ASSERT_EQ(result.outcome, ExportOutcome::complete) << result.message;
        ASSERT_EQ(result.pdfs.size(), kNames.size());
        texts[variant] = folded(pdf_text(result.pdfs[4]));
        EXPECT_NE(texts[variant].find("Picture of the dog"), std::string::npos);
        EXPECT_TRUE(fs::is_empty(dir / "out" / "images"));
    }
    // Comparing the full text of the March PDF catches a difference in wording between the two
    // variants that separate searches would miss.
    EXPECT_EQ(texts["folder"], texts["missing"]);
}

// Each kind of source, exported with report and archive: the archive holds the PDFs, the report and
// the picture; nothing of the source changes, and nothing decrypted or staged stays behind.
TEST(iPhoneExport, EachSourceKindEndsInAnArchiveAndLeavesTheEvidenceAlone) {
    enum class Kind { plain, encrypted, package };
    for (Kind kind : {Kind::plain, Kind::encrypted, Kind::package}) {
        SCOPED_TRACE(static_cast<int>(kind));
        TempDir dir;
        const TempFolderScope temp(dir / "tmp");
        fx::Backup spec = export_backup();
        std::optional<std::string> password;
        // One assignment sets both the password the fixture encrypts with and the one the request
        // will carry, so they cannot drift apart. For the other kinds both stay unset.
        if (kind == Kind::encrypted) password = spec.password = kPassword;
        const fs::path folder = fx::write_backup(dir / "backups", spec);
        const auto evidence = snapshot(folder);

        fs::path source = folder;
        std::optional<OpenedPackage> package;
        std::map<std::string, FileState> package_evidence;
        if (kind == Kind::package) {
            BackupExtractor extractor(folder);
            extractor.load();
            std::vector<std::int64_t> ids;
            // The package takes in all conversations, Dan's too, so that leaving him out remains
            // the work of the export and not of the packaging.
            for (const auto& c : extractor.get_conversations()) ids.push_back(c.chat_id);
            extractor.set_selected_conversations(ids);
            const fs::path file = extractor.create_package(dir / "packages");
            extractor.close();
            package_evidence = snapshot(file);
            package = open_obrinth_package(file);
            source = package->path;
        }
        // Taken after the package is opened, so whatever that step placed in the temporary folder
        // counts as already there. Only what the export adds and fails to remove can make the
        // later comparison differ.
        const std::set<std::string> temp_before = entries_of(dir / "tmp");

        iPhoneExportRequest request = request_for(source, password, dir / "out");
        if (package) {
            request.package_metadata = package->metadata;
            request.package_file = package->package_source;
        }
        request.zip_output = true;
        const ExportResult result = run_iphone_export(request);
        ASSERT_EQ(result.outcome, ExportOutcome::complete) << result.message;
        ASSERT_TRUE(result.zip_path);
        EXPECT_EQ(result.zip_msg, "\n\nZip archive: " + result.zip_path->filename().string());

        const auto members = zip_names(*result.zip_path);
        // Five PDFs, the report and the one picture make seven members, and the checks below also
        // fix their order.
        ASSERT_EQ(members.size(), kNames.size() + 2) << ::testing::PrintToString(members);
        for (std::size_t i = 0; i < kNames.size(); ++i) EXPECT_EQ(members[i], kNames[i]);
        EXPECT_EQ(members[kNames.size()], "verification_report.pdf");
        EXPECT_EQ(members.back().rfind("images/", 0), 0u);
        // With an archive requested, the loose PDFs, the report and the images folder must be
        // gone, so that the archive is all that remains in the output folder.
        EXPECT_EQ(entries_of(dir / "out"), (std::set<std::string>{result.zip_path->filename().string()}));

        unzip_to(*result.zip_path, dir / "unpacked");
        std::vector<fs::path> pdfs;
        for (const auto& n : kNames) pdfs.push_back(dir / "unpacked" / n);
        // A plain backup's database carries its own time; decrypted and extracted copies are dated
        // by the backup itself, not by this run.
        expect_pdf_contents(pdfs, kind == Kind::plain ? short_date_of_mtime(folder / "3d" / MESSAGES_DB_HASH)
                                                      : std::string("Jun 01, 2024"));
        const std::string report = folded(pdf_text(dir / "unpacked" / "verification_report.pdf"));
        for (const auto& n : kNames) EXPECT_NE(report.find(n.substr(0, 20)), std::string::npos) << n;
        // The report names what a reader can find (the backup folder or the package file, and the
        // stored file in it), never a temporary copy's path, and says when it hashed such a copy.
        const auto squashed = [](const std::string& s) {
            std::string out;
            for (char c : s)
                if (!std::isspace(static_cast<unsigned char>(c))) out += c;
            return out;
        };
        // Long paths can wrap inside the report, and folding would leave a blank in the middle of
        // them. Removing blanks from both the report and the path makes the match independent of
        // where a line breaks.
        const std::string report_squashed = squashed(report);
        const fs::path named = package ? package->package_source : folder;
        EXPECT_NE(report_squashed.find(squashed(fs::absolute(named).string())), std::string::npos) << report;
        EXPECT_NE(report_squashed.find("3d/" + std::string(MESSAGES_DB_HASH)), std::string::npos) << report;
        EXPECT_EQ(report_squashed.find(squashed(fs::absolute(dir / "tmp").string())), std::string::npos) << report;
        // Comparing two truth values checks both directions at once: the note must appear for
        // encrypted and package sources and must not appear for a plain one. The two checks below
        // work the same way.
        EXPECT_EQ(report.find("Converted Copy:") != std::string::npos, kind != Kind::plain) << report;
        // Each copy's line says when it was made and how long it lives, as the run does it: an
        // encrypted backup's database is decrypted by the run and removed at its end; a package's
        // was extracted when the package was opened and stays while it is open.
        EXPECT_EQ(report.find("decrypted by this export") != std::string::npos &&
                      report.find("deleted when the export ended") != std::string::npos,
                  kind == Kind::encrypted)
            << report;
        EXPECT_EQ(report.find("extracted from the package file when the package was opened") != std::string::npos &&
                      report.find("stays until the package is closed") != std::string::npos,
                  kind == Kind::package)
            << report;
        // Digests a reader recomputes from the files as they lie on disk: the stored database
        // (encrypted or not) and an encrypted backup's manifest, or the package file; and those of
        // the bytes converted, from the copy while it still exists.
        std::vector<fs::path> on_disk;
        if (kind == Kind::package) {
            // The extracted database can still be hashed here because the package is not cleaned
            // up until the end of the loop body.
            on_disk = {package->package_source, package->path / "3d" / MESSAGES_DB_HASH};
        } else {
            on_disk = {folder / "3d" / MESSAGES_DB_HASH};
            if (kind == Kind::encrypted) on_disk.push_back(folder / "Manifest.db");
        }
        for (const auto& file : on_disk) {
            // The digests come from command-line tools and not from the program's own hashing.
            // Each tool prints the digest before the file name, so the first 64 or 32 characters
            // are the whole value.
            const std::string sha = run_command({"sha256sum", file.string()}).out.substr(0, 64);
            const std::string md5 = run_command({"md5sum", file.string()}).out.substr(0, 32);
            EXPECT_NE(report.find("File Size: " + group_digits(fs::file_size(file)) + " bytes SHA-256: " + sha +
                                  " MD5: " + md5),
                      std::string::npos)
                << file << "\n" << report;
        }
        EXPECT_EQ(report.find("Changed:"), std::string::npos) << report;
        EXPECT_TRUE(result.source_changes.empty());

        EXPECT_EQ(snapshot(folder), evidence);
        // Must run before the package's cleanup below, since the baseline was taken while the
        // package was open.
        EXPECT_EQ(entries_of(dir / "tmp"), temp_before);
        if (package) {
            EXPECT_EQ(snapshot(package->package_source), package_evidence);
            package->cleanup();
        }
    }
}

// The evidence changes on disk while the run renders: a database read in place is certified as
// the run began to read it and said to have changed while read; a file the run took a copy of
// (an encrypted backup's stored database, a package file) is said to have changed since. The
// completion text warns either way.
TEST(iPhoneExport, EvidenceChangedDuringTheRunIsTold) {
    enum class Kind { plain, encrypted, package };
    for (Kind kind : {Kind::plain, Kind::encrypted, Kind::package}) {
        SCOPED_TRACE(static_cast<int>(kind));
        TempDir dir;
        fx::Backup spec = export_backup();
        std::optional<std::string> password;
        if (kind == Kind::encrypted) password = spec.password = kPassword;
        const fs::path folder = fx::write_backup(dir / "backups", spec);
        fs::path source = folder;
        // This is the file the test will alter. For a package it is replaced below by the package
        // file itself, not by the database extracted from it.
        fs::path changed = folder / "3d" / MESSAGES_DB_HASH;
        std::optional<OpenedPackage> package;
        if (kind == Kind::package) {
            BackupExtractor extractor(folder);
            extractor.load();
            std::vector<std::int64_t> ids;
            for (const auto& c : extractor.get_conversations()) ids.push_back(c.chat_id);
            extractor.set_selected_conversations(ids);
            changed = extractor.create_package(dir / "packages");
            extractor.close();
            package = open_obrinth_package(changed);
            source = package->path;
        }
        const std::string as_read = read_file(changed);
        // A second copy of the original bytes is kept outside the source, so that their digests
        // can still be computed after the file has been changed.
        write_file(dir / "as_read", as_read);

        iPhoneExportRequest request = request_for(source, password, dir / "out");
        if (package) {
            request.package_metadata = package->metadata;
            request.package_file = package->package_source;
        }
        ExportObserver observer;
        observer.status = [&](const std::string& s) {
            // The callback runs inside the export, after loading and before the first PDF, so the
            // change falls in the middle of the run. Zeros are added only at the end: the original
            // bytes keep their positions and the database stays readable, while size and digests
            // differ.
            if (s == "Generating PDFs...") write_file(changed, as_read + std::string(4096, '\0'));
        };
        const ExportResult result = run_iphone_export(request, observer);
        ASSERT_EQ(result.outcome, ExportOutcome::complete) << result.message;
        const std::string report = folded(pdf_text(*result.report_path));
        const auto digests = [](const fs::path& file) {
            return "SHA-256: " + run_command({"sha256sum", file.string()}).out.substr(0, 64) +
                   " MD5: " + run_command({"md5sum", file.string()}).out.substr(0, 32);
        };
        // This hashes the file as it is after the run, so the report must hold the digests of the
        // altered contents.
        const std::size_t now_at = report.find(digests(changed));
        const std::size_t changed_at =
            report.find(kind == Kind::plain ? "Changed: The file changed while this export read it"
                                            : "Changed: This file changed on disk during the export");
        ASSERT_NE(now_at, std::string::npos) << report;
        ASSERT_NE(changed_at, std::string::npos) << report;
        if (kind == Kind::plain) {
            const std::size_t read_at = report.find(digests(dir / "as_read"));
            ASSERT_NE(read_at, std::string::npos) << report;
            // For a file read in place, the report gives the digests as first read, then the
            // notice, then the present digests. For a copied source, the present digests come
            // before the notice.
            EXPECT_TRUE(read_at < changed_at && changed_at < now_at) << report;
        } else {
            EXPECT_LT(now_at, changed_at) << report;
        }
        // One altered file must give exactly one entry, and the same text has to reach the
        // completion message as a warning.
        ASSERT_EQ(result.source_changes.size(), 1u);
        EXPECT_NE(result.report_msg.find("\n\nWarning: " + result.source_changes[0]), std::string::npos);
        if (package) package->cleanup();
    }
}

bool ascii_only(const std::string& s) {
    // The loop variable is unsigned because a plain char may be signed; bytes from 0x80 up would
    // then be negative and pass the test.
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// The generator's rich sample (reactions, an attributed body, a link preview, every attachment
// kind, an undated message), encrypted: every text read from it reaches the PDFs, and its media
// go into the archive.
TEST(iPhoneExport, RichEncryptedSampleKeepsEveryText) {
    TempDir dir;
    const TempFolderScope temp(dir / "tmp");
    fx::Backup spec = fx::sample_backup();
    spec.password = kPassword;
    const fs::path folder = fx::write_backup(dir / "backups", spec);
    const auto evidence = snapshot(folder);
    iPhoneExportRequest request;
    request.backup_path = folder;
    request.backup_password = kPassword;
    request.output_dir = (dir / "out").string();
    request.conversations = loaded_conversations(folder, kPassword);
    for (const auto& c : request.conversations) request.selected_chats.push_back(c.chat_id);
    request.use_emoji_images = false;

    std::vector<std::string> expected;
    {
        // The expected texts are read through a separate parser before the export. The block ends
        // its scope, parser and backup first, so nothing of this reading is still open when the
        // run starts.
        iPhoneBackup backup(folder, kPassword);
        backup.load();
        iPhoneMessageParser parser(backup);
        ParserScope scope(parser);
        for (const auto& c : request.conversations)
            for (const auto& m : scope->get_messages(c.chat_id))
                if (const std::string t = folded(m.text); !t.empty() && ascii_only(t)) expected.push_back(t);
    }
    // Without this floor, an empty list would let the search loop below pass without checking
    // anything.
    ASSERT_GE(expected.size(), 5u);

    const ExportResult result = run_iphone_export(request);
    ASSERT_EQ(result.outcome, ExportOutcome::complete) << result.message;
    std::string all;
    for (const auto& p : result.pdfs) all += folded(pdf_text(p)) + " ";
    for (const auto& t : expected) EXPECT_NE(all.find(t), std::string::npos) << t;
    EXPECT_FALSE(fs::is_empty(dir / "out" / "images"));
    EXPECT_TRUE(fs::exists(dir / "out" / "verification_report.pdf"));
    EXPECT_TRUE(entries_of(dir / "tmp").empty());
    EXPECT_EQ(snapshot(folder), evidence);
}

TEST(iPhoneExport, NothingInRangeAndFailuresCloseTheBackup) {
    TempDir dir;
    const TempFolderScope temp(dir / "tmp");
    fx::Backup spec = export_backup();
    spec.password = kPassword;
    const fs::path folder = fx::write_backup(dir / "backups", spec);
    const auto evidence = snapshot(folder);

    // Nothing in the range: the one text, no report, nothing written, no decrypted copy left.
    iPhoneExportRequest request = request_for(folder, kPassword, dir / "out");
    request.date_range = get_date_range({false, false, "2030-01-01", "2030-12-31"});
    Recorder rec;
    ExportResult result = run_iphone_export(request, rec.observer());
    EXPECT_EQ(result.outcome, ExportOutcome::no_messages);
    EXPECT_EQ(result.message, "No messages found for the selected conversations/date range.");
    EXPECT_EQ(rec.statuses.back(), "No messages found");
    // The bar goes back to 0 when nothing was exported, instead of staying at its last value or
    // reaching 100.
    EXPECT_EQ(rec.progress.back(), 0);
    EXPECT_FALSE(result.report_path);
    EXPECT_TRUE(entries_of(dir / "tmp").empty());

    struct Case {
        const char* name;
        std::function<void(iPhoneExportRequest&)> change;
        std::string message;
    };
    // Each case spoils one part of an otherwise valid request. The last one has an empty message,
    // which means that only the common "Export failed: " start is checked for it.
    const std::vector<Case> cases = {
        {"wrong password", [](iPhoneExportRequest& r) { r.backup_password = "wrong"; },
         "Export failed: Failed to decrypt keys: incorrect passphrase?"},
        {"no password", [](iPhoneExportRequest& r) { r.backup_password.reset(); },
         "Export failed: Backup not decrypted - password required"},
        {"no backup", [&](iPhoneExportRequest& r) { r.backup_path = dir / "nowhere"; },
         "Export failed: Manifest.plist not found in " + (dir / "nowhere").string()},
        {"output parent missing", [&](iPhoneExportRequest& r) { r.output_dir = (dir / "a" / "b").string(); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The request is built anew in each round, so the fault of one case does not carry over
        // into the next.
        request = request_for(folder, kPassword, dir / "out");
        c.change(request);
        Recorder failed;
        result = run_iphone_export(request, failed.observer());
        EXPECT_EQ(result.outcome, ExportOutcome::failed);
        if (!c.message.empty()) {
            EXPECT_EQ(result.message, c.message);
        }
        EXPECT_EQ(result.message.rfind("Export failed: ", 0), 0u);
        EXPECT_EQ(failed.statuses.back(), "Export failed");
        EXPECT_TRUE(result.pdfs.empty());
        EXPECT_TRUE(entries_of(dir / "tmp").empty());
    }
    // The output folder may hold other things, but no PDF from any of the runs above.
    for (const auto& name : entries_of(dir / "out")) EXPECT_EQ(name.find(".pdf"), std::string::npos) << name;
    EXPECT_EQ(snapshot(folder), evidence);
}

TEST(iPhoneExport, StopBetweenPdfsKeepsFinishedFilesAndRemovesDecryptedCopies) {
    TempDir dir;
    const TempFolderScope temp(dir / "tmp");
    fx::Backup spec = export_backup();
    spec.password = kPassword;
    const fs::path folder = fx::write_backup(dir / "backups", spec);
    iPhoneExportRequest request = request_for(folder, kPassword, dir / "out");
    std::stop_source stop;
    ExportObserver observer;
    observer.status = [&](const std::string& s) {
        // The text with "(2/2)" is sent as the second PDF is begun. The stop therefore arrives
        // during that file, which is still finished and kept, and takes effect before the third.
        if (s.find("(2/2)") != std::string::npos) stop.request_stop();
    };
    const ExportResult result = run_iphone_export(request, observer, stop.get_token());
    EXPECT_EQ(result.outcome, ExportOutcome::cancelled);
    EXPECT_EQ(result.pdfs.size(), 2u);
    EXPECT_TRUE(entries_of(dir / "tmp").empty());
    EXPECT_TRUE(fs::exists(dir / "out" / kNames[1]));
    EXPECT_FALSE(fs::exists(dir / "out" / "verification_report.pdf"));
}

TEST(iPhoneExportNaming, NamesStemsAndKeys) {
    PhoneMap map;
    map["5550000001"] = "Ann O'Neil";
    map["5550000002"] = "Bo";
    map["5550000003"] = "Cy Young";
    map["5550000004"] = "Dee";
    map["5550000009"] = "(Unknown: 5550000009)";
    // An entry with an empty name differs from a missing one: the cases below expect an empty name
    // for it, where a number without an entry is shown as it stands.
    map["5550000008"] = "";
    map["ann@example.com"] = "Ann Mail";
    struct Case {
        const char* display_name;
        std::optional<std::string> identifier;
        std::vector<std::string> participants;
        std::string name;
        std::string stem;
        std::string key;
    };
    const std::vector<std::string> six = {"+15550000001", "+15550000002", "+15550000003",
                                          "+15550000004", "+15550000005", "+15550000006"};
    // Up to four names are listed and the rest counted, so six members end in "+2". In stems,
    // blanks become underscores and characters such as "&", "@", dots and parentheses are dropped:
    // " & " leaves two underscores. A plus sign and accented letters stay. A stem can end up
    // empty, as with two emoji.
    const std::vector<Case> cases = {
        {"Family Chat \xF0\x9F\x8E\x89", "chat1", {"+15550000001", "+15550000002"}, "Family Chat \xF0\x9F\x8E\x89",
         "Family_Chat_", "5550000001|5550000002"},
        {"Jos\xC3\xA9 & Ana (work)", "chat2", {}, "Jos\xC3\xA9 & Ana (work)", "Jos\xC3\xA9__Ana_work", "chat2"},
        {"", "chat3", six, "Ann O'Neil, Bo, Cy Young, Dee +2", "Ann_ONeil_Bo_Cy_Young_Dee_+2",
         "5550000001|5550000002|5550000003|5550000004|5550000005|5550000006"},
        {"", "chat4", {"+15550000009", "+15550000007"}, "+15550000009, +15550000007", "+15550000009_+15550000007",
         "5550000007|5550000009"},
        {"", "+15550000009", {"+15550000009"}, "+15550000009", "+15550000009", "5550000009"},
        {"", "+15550000008", {"+15550000008"}, "", "", "5550000008"},
        {"", "bob.jones@example.com", {"bob.jones@example.com"}, "bob.jones@example.com", "bobjonesexamplecom",
         "bob.jones@example.com"},
        {"", "ANN@example.com", {}, "Ann Mail", "Ann_Mail", "ann@example.com"},
        {"(Unknown: 1)", "chat5", {}, "(Unknown: 1)", "Unknown_1", "chat5"},
        {"\xF0\x9F\x8E\x89\xF0\x9F\x8E\x89", "chat6", {}, "\xF0\x9F\x8E\x89\xF0\x9F\x8E\x89", "", "chat6"},
        {"", "chat7", {}, "chat7", "chat7", "chat7"},
        {"", std::nullopt, {}, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = iphone_conversation_name(c.display_name, c.identifier, c.participants, map);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(iphone_file_stem(name), c.stem);
        // The key does not depend on the order of the participants: numbers are cut to ten digits,
        // sorted and joined with "|", so 9 and 7 come out as 7 and 9. Without participants the
        // identifier is used, in lower case for a mail address.
        EXPECT_EQ(iphone_conversation_key(c.identifier, c.participants), c.key);
    }
    EXPECT_EQ(iphone_file_stem(std::string(60, 'x') + "yz"), std::string(50, 'x'));
    // Code points, not bytes: 50 letters of another script stay whole.
    std::string greek;
    // Each letter takes two bytes, so the 50 that are kept are the first 100 of 110 bytes. A cut
    // at 50 bytes would keep only 25 letters.
    for (int i = 0; i < 55; ++i) greek += "\xCE\xB1";
    EXPECT_EQ(iphone_file_stem(greek), greek.substr(0, 100));
}

// Noon keeps the record well away from a change of day. The text is the date without padding, such
// as "2024-3-5".
MessageRecord at(int year, int month, int day) {
    MessageRecord m;
    m.timestamp = LocalDateTime{year, month, day, 12, 0, 0, 0};
    m.text = std::to_string(year) + "-" + std::to_string(month) + "-" + std::to_string(day);
    return m;
}

TEST(iPhoneExportNaming, MonthSplitAndRangeNames) {
    // Shared by all the calls below, which makes their order matter: a name handed out in one call
    // is taken for the later ones.
    UniqueFileNames names;
    // 99 records over November to February: one PDF, read order kept.
    std::vector<MessageRecord> small;
    // 97 records here and one added at each end make 99, one short of the split by month. The days
    // start again after 28, so the dates are not in order, and a plan that sorted them would break
    // the read order.
    for (int i = 0; i < 97; ++i) small.push_back(at(2024, 1, 1 + i % 28));
    small.insert(small.begin(), at(2023, 11, 3));
    small.push_back(at(2024, 2, 9));
    small.back().text = "last read";
    auto pdfs = plan_iphone_conversation(small, "Ann_Lee", "sub", names);
    ASSERT_EQ(pdfs.size(), 1u);
    EXPECT_EQ(pdfs[0].file_name, "Ann_Lee_2023_11_to_2024_02.pdf");
    EXPECT_EQ(pdfs[0].month_year, "2023-11|2024-02");
    EXPECT_EQ(pdfs[0].messages.size(), 99u);
    EXPECT_EQ(pdfs[0].messages.back().text, "last read");

    // 100 records all in March: one PDF for the month, with the month's full name.
    std::vector<MessageRecord> march(100, at(2024, 3, 5));
    // At 100 records the split by month applies, even though there is only one month to split
    // into. The file name then carries the month's name, and month_year holds a single month
    // instead of a pair.
    pdfs = plan_iphone_conversation(march, "Ann_Lee", "sub", names);
    ASSERT_EQ(pdfs.size(), 1u);
    EXPECT_EQ(pdfs[0].file_name, "Ann_Lee_2024_03_March.pdf");
    EXPECT_EQ(pdfs[0].month_year, "2024-03");

    // A single month under the threshold; the same name again gets a name of its own.
    pdfs = plan_iphone_conversation({at(2024, 3, 1)}, "Ann_Lee", "sub", names);
    EXPECT_EQ(pdfs[0].file_name, "Ann_Lee_2024_03.pdf");
    // Below the threshold month_year is always written as first and last month, so a single month
    // appears twice.
    EXPECT_EQ(pdfs[0].month_year, "2024-03|2024-03");
    pdfs = plan_iphone_conversation({at(2024, 3, 2)}, "ann_lee", "sub", names);
    // The clash is found although the letter case differs, which matters on file systems that
    // ignore case. The number goes after the stem and before the month.
    EXPECT_EQ(pdfs[0].file_name, "ann_lee_2_2024_03.pdf");
    pdfs = plan_iphone_conversation({at(2024, 3, 2)}, "", "sub", names);
    EXPECT_EQ(pdfs[0].file_name, "_2024_03.pdf");
    EXPECT_TRUE(plan_iphone_conversation({}, "x", "sub", names).empty());
}

}  // namespace
