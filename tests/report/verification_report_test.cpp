#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "dur_id_ave/core/version.hpp"
#include "dur_id_ave/report/verification_report.hpp"
#include "tests/support/test_util.hpp"

using namespace dur_id_ave;
using obrinth_test::run_command;
using obrinth_test::TempDir;
using obrinth_test::write_file;

namespace {

std::string pdf_text(const std::filesystem::path& pdf) {
    auto r = run_command({"pdftotext", "-layout", pdf.string(), "-"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

std::string digest_of(const std::string& tool, const std::filesystem::path& file) {
    auto r = run_command({tool, file.string()});
    return r.out.substr(0, r.out.find(' '));
}

// Collapses runs of blanks so texts laid out in table columns compare as one line.
std::string squeeze(const std::string& s) {
    std::string out;
    for (char c : s) {
        bool blank = c == ' ' || c == '\t';
        if (!(blank && !out.empty() && out.back() == ' ')) out += blank ? ' ' : c;
    }
    return out;
}

}  // namespace

TEST(VerificationReport, ListsSourceAndPdfsWithDigestsAndBatesRanges) {
    TempDir dir;
    auto source = dir / "sms backup & more.xml";
    write_file(source, std::string(1234567, 'x'));
    auto a = dir / "Alice_2024_03_March.pdf";
    auto b = dir / "Bob_2024_04_April.pdf";
    write_file(a, "first pdf bytes");
    write_file(b, std::string(999, 'b'));

    VerificationReportOptions options;
    options.bates_prefix = "DOC";
    options.bates_ranges = {{"Alice_2024_03_March.pdf", std::pair<std::int64_t, std::int64_t>{1, 3}},
                            {"Bob_2024_04_April.pdf", std::pair<std::int64_t, std::int64_t>{4, 1234567}}};
    auto report = generate_verification_report(source, {a, b}, dir.path(), options);
    EXPECT_EQ(report, dir / "verification_report.pdf");
    ASSERT_EQ(run_command({"qpdf", "--check", report.string()}).exit_code, 0);

    std::string text = squeeze(pdf_text(report));
    for (const std::string& expected : std::vector<std::string>{
             "OBRINTH", "VERIFICATION REPORT", "CONVERSION DETAILS",
             std::string("Software: Obrinth v") + VERSION + " by Harwend", "Timezone: UTC",
             "Filename: sms backup & more.xml", "File Size: 1,234,567 bytes",
             "SHA-256: " + digest_of("sha256sum", source), "MD5: " + digest_of("md5sum", source),
             "[1] Alice_2024_03_March.pdf (Bates: DOC-000001 to DOC-000003)",
             "[2] Bob_2024_04_April.pdf (Bates: DOC-000004 to DOC-1234567)", "Size: 999 bytes",
             "SHA-256: " + digest_of("sha256sum", b), "BATES NUMBER SUMMARY", "Prefix: DOC",
             "Range: DOC-000001 to DOC-1234567", "Total Pages: 1234567", "Source: sms backup & more.xml",
             "→ Alice_2024_03_March.pdf [DOC-000001 - DOC-000003]",
             "Get-FileHash \"sms backup & more.xml\" -Algorithm SHA256", "shasum -a 256 \"sms backup & more.xml\"",
             "The computed hash should match the SHA-256 values listed above.", "Report generated: "}) {
        EXPECT_NE(text.find(expected), std::string::npos) << "missing: " << expected << "\n" << text;
    }
}

TEST(VerificationReport, MissingPdfIsListedAndLastWithoutRangeKeepsSummary) {
    TempDir dir;
    auto source = dir / "backup.xml";
    write_file(source, "<smses/>");
    auto a = dir / "a.pdf";
    auto gone = dir / "gone.pdf";
    auto c = dir / "c.pdf";
    write_file(a, "a");
    write_file(c, "c");
    VerificationReportOptions options;
    options.bates_prefix = "EX";
    options.bates_ranges = {{"a.pdf", std::pair<std::int64_t, std::int64_t>{10, 12}}, {"c.pdf", std::nullopt}};
    auto report = generate_verification_report(source, {a, gone, c}, dir.path(), options);
    std::string text = squeeze(pdf_text(report));
    EXPECT_NE(text.find("[2] gone.pdf"), std::string::npos) << text;
    EXPECT_NE(text.find("MISSING - no file exists at this path"), std::string::npos) << text;
    EXPECT_NE(text.find("[3] c.pdf"), std::string::npos);
    EXPECT_NE(text.find("Range: EX-000010 to EX-000012"), std::string::npos) << text;
    EXPECT_NE(text.find("Total Pages: 3"), std::string::npos);
    EXPECT_NE(text.find("→ gone.pdf (missing)"), std::string::npos);
}

TEST(VerificationReport, NoPrefixOrNoRangesShowNoBatesAndTheSecondReportReplacesTheFirst) {
    TempDir dir;
    auto source = dir / "backup.xml";
    write_file(source, "data");
    auto a = dir / "a.pdf";
    write_file(a, "a");
    VerificationReportOptions ranges_without_prefix;
    ranges_without_prefix.bates_ranges = {{"a.pdf", std::pair<std::int64_t, std::int64_t>{1, 2}}};
    VerificationReportOptions prefix_without_ranges;
    prefix_without_ranges.bates_prefix = "DOC";
    for (const auto& options : {ranges_without_prefix, prefix_without_ranges}) {
        auto report = generate_verification_report(source, {a}, dir.path(), options);
        std::string text = pdf_text(report);
        EXPECT_EQ(text.find("Bates"), std::string::npos);
        EXPECT_EQ(text.find("BATES NUMBER SUMMARY"), std::string::npos);
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3);  // source, a, report

    auto empty = generate_verification_report(source, {}, dir.path());
    std::string text = pdf_text(empty);
    EXPECT_NE(text.find("OUTPUT FILES"), std::string::npos);
    EXPECT_EQ(text.find("[1]"), std::string::npos);
}

TEST(VerificationReport, UnreadableSourceFailsBeforeAnyReport) {
    TempDir dir;
    EXPECT_ANY_THROW(generate_verification_report(dir / "absent.xml", {}, dir.path()));
    EXPECT_FALSE(std::filesystem::exists(dir / "verification_report.pdf"));
}

// A source read from a copy (decrypted, or extracted from a package) is named by what the reader
// can find (the backup folder or package file and the stored file in it), never by the copy's
// temporary path; the digests stay those of the bytes hashed, and the report says they are of a
// copy and how it was made.
TEST(VerificationReport, SourceCopyIsNamedByItsEvidence) {
    TempDir dir;
    const auto copy = dir / "obrinth-backup-ab12" / "tmpQ7x.db";
    write_file(copy, "decrypted database bytes");
    const auto pdf = dir / "Alice.pdf";
    write_file(pdf, "pdf");
    for (const bool is_copy : {true, false}) {
        SCOPED_TRACE(is_copy);
        VerificationReportOptions options;
        options.source = ReportSource{dir / "Backups" / "00008030-000A1B2C3D4E5F60", "Backup Folder",
                                      "3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28", "HomeDomain, Library/SMS/sms.db",
                                      is_copy ? std::optional<std::string>("decrypted from the encrypted backup")
                                              : std::nullopt};
        const auto report = generate_verification_report(copy, {pdf}, dir.path(), options);
        ASSERT_EQ(run_command({"qpdf", "--check", report.string()}).exit_code, 0);
        const std::string text = squeeze(pdf_text(report));
        std::string no_blanks;
        for (char c : text)
            if (c != ' ' && c != '\n') no_blanks += c;
        EXPECT_NE(no_blanks.find("BackupFolder:" + (dir / "Backups" / "00008030-000A1B2C3D4E5F60").string()),
                  std::string::npos)
            << text;
        EXPECT_NE(no_blanks.find("StoredFile:3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28(HomeDomain,Library/SMS/sms.db)"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("SHA-256: " + digest_of("sha256sum", copy)), std::string::npos) << text;
        EXPECT_NE(text.find("MD5: " + digest_of("md5sum", copy)), std::string::npos) << text;
        EXPECT_EQ(no_blanks.find("tmpQ7x"), std::string::npos) << text;
        EXPECT_EQ(no_blanks.find("obrinth-backup-ab12"), std::string::npos) << text;
        EXPECT_EQ(text.find("Hashed Copy:") != std::string::npos, is_copy) << text;
        EXPECT_EQ(text.find("decrypted from the encrypted backup") != std::string::npos, is_copy) << text;
        EXPECT_NE(text.find("Source: 3d0d7e5fb2ce288813306e4d4636395e047a3d28"), std::string::npos) << text;
    }
}

// PDFs hashed on several threads keep their own digests in the list, in order, missing ones
// included; one that cannot be read fails the report as it does on one thread.
TEST(VerificationReport, DigestsHashedOnSeveralThreadsStayWithTheirPdfs) {
    TempDir dir;
    auto source = dir / "backup.xml";
    write_file(source, std::string(300000, 's'));
    std::vector<std::filesystem::path> pdfs;
    for (int i = 0; i < 24; ++i) {
        pdfs.push_back(dir / ("p" + std::to_string(i) + ".pdf"));
        if (i != 7) write_file(pdfs.back(), std::string(1000 + 5000 * i, static_cast<char>('a' + i)));
    }
    VerificationReportOptions options;
    options.workers = 8;
    const std::string text = squeeze(pdf_text(generate_verification_report(source, pdfs, dir.path(), options)));
    EXPECT_NE(text.find("SHA-256: " + digest_of("sha256sum", source)), std::string::npos);
    std::size_t at = 0;
    for (std::size_t i = 0; i < pdfs.size(); ++i) {
        at = text.find("[" + std::to_string(i + 1) + "] " + pdfs[i].filename().string(), at);
        ASSERT_NE(at, std::string::npos) << i;
        const std::size_t next = text.find("[" + std::to_string(i + 2) + "] ", at);
        const std::string entry = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
        if (i == 7) EXPECT_NE(entry.find("MISSING"), std::string::npos) << entry;
        else EXPECT_NE(entry.find("SHA-256: " + digest_of("sha256sum", pdfs[i])), std::string::npos) << entry;
    }

    std::filesystem::create_directory(pdfs[7]);  // in the way of a PDF: cannot be read
    EXPECT_ANY_THROW(generate_verification_report(source, pdfs, dir.path(), options));
}
