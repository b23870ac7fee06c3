/*
 * Generates reports from small files in a temporary folder, then reads the finished PDF back
 * through command-line tools and searches its text. pdftotext, qpdf, sha256sum and md5sum
 * therefore have to be installed where the tests run. The expected digests come from those tools
 * rather than from the library's own hashing, so a mistake there cannot confirm itself. Extracted
 * text is brought into a comparable form before searching: runs of blanks are collapsed, blanks
 * are removed altogether, or line breaks are matched by rule, depending on how far the text sought
 * may wrap.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dur_id_ave/core/file_hash.hpp"
#include "dur_id_ave/core/version.hpp"
#include "dur_id_ave/report/verification_report.hpp"
#include "tests/support/test_util.hpp"

using namespace dur_id_ave;
using obrinth_test::run_command;
using obrinth_test::TempDir;
using obrinth_test::write_file;

namespace {

// Returns the text with its columns kept side by side (-layout); the final "-" sends it to
// standard output instead of a file. A failed run is recorded with EXPECT because ASSERT cannot be
// used in a function that returns a value, so the test goes on with whatever was printed.
std::string pdf_text(const std::filesystem::path& pdf) {
    auto r = run_command({"pdftotext", "-layout", pdf.string(), "-"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

// Both tools print the digest, a blank and then the file name, so the part before the first blank
// is the digest. It describes the file at the moment of the call, which matters in tests that
// rewrite a file.
std::string digest_of(const std::string& tool, const std::filesystem::path& file) {
    auto r = run_command({tool, file.string()});
    return r.out.substr(0, r.out.find(' '));
}

// Whether `text` is in `out` with line breaks only where a wrap may fall: in place of a blank,
// or after "/", "-" or "_" inside a name.
bool wrapped_whole(const std::string& out, const std::string& text) {
    // Each place where the first character occurs is tried as a start, since an earlier partial
    // match may fail. `text` must not be empty, because front() is read. For example "a/b c" is
    // found in "a/\nb\nc", but "ab" is not found in "a\nb".
    for (std::size_t start = out.find(text.front()); start != std::string::npos;
         start = out.find(text.front(), start + 1)) {
        std::size_t i = 0, j = start;
        while (i < text.size() && j < out.size()) {
            if (out[j] == text[i]) {
                ++i, ++j;
            } else if (out[j] == '\n' && text[i] == ' ') {
                // The line break stands in for the blank, so both sides move on.
                ++i, ++j;
            } else if (out[j] == '\n' && i > 0 && std::string("/-_").find(text[i - 1]) != std::string::npos) {
                // Here the break is extra: the output moves on, while the same character of `text`
                // still has to follow. The test of i > 0 keeps text[i - 1] in range.
                ++j;
            } else {
                break;
            }
        }
        // If the output ran out first, i is still short of the end and the next start is tried.
        if (i == text.size()) return true;
    }
    return false;
}

// Collapses runs of blanks so texts laid out in table columns compare as one line.
std::string squeeze(const std::string& s) {
    std::string out;
    for (char c : s) {
        bool blank = c == ' ' || c == '\t';
        // A blank is dropped when the last character kept is already one, and a tab is kept as a
        // space. Line breaks stay, so "a \t b\n  c" becomes "a b\n c" and a phrase that wraps on
        // the page is still split.
        if (!(blank && !out.empty() && out.back() == ' ')) out += blank ? ' ' : c;
    }
    return out;
}

}  // namespace

TEST(VerificationReport, ListsSourceAndPdfsWithDigestsAndBatesRanges) {
    TempDir dir;
    // The blanks in the name show whether the printed hash commands put it in quotes, and the
    // ampersand has to reach the page unchanged.
    auto source = dir / "sms backup & more.xml";
    write_file(source, std::string(1234567, 'x'));
    auto a = dir / "Alice_2024_03_March.pdf";
    auto b = dir / "Bob_2024_04_April.pdf";
    write_file(a, "first pdf bytes");
    write_file(b, std::string(999, 'b'));

    VerificationReportOptions options;
    options.bates_prefix = "DOC";
    // Ranges are looked up by file name, without the folder. The second one ends at a seven-digit
    // number to show that six digits are a minimum width: 1 is printed as 000001, while 1234567 is
    // printed whole.
    options.bates_ranges = {{"Alice_2024_03_March.pdf", std::pair<std::int64_t, std::int64_t>{1, 3}},
                            {"Bob_2024_04_April.pdf", std::pair<std::int64_t, std::int64_t>{4, 1234567}}};
    auto report = generate_verification_report(source, {a, b}, dir.path(), options);
    EXPECT_EQ(report, dir / "verification_report.pdf");
    ASSERT_EQ(run_command({"qpdf", "--check", report.string()}).exit_code, 0);

    std::string text = squeeze(pdf_text(report));
    // Each text may stand anywhere on the pages, so this loop checks presence and not order. The
    // size is grouped as 1,234,567, but the page total, 1234567 - 1 + 1, is printed without
    // commas.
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
    // This file is never written, and it also has no entry among the ranges below.
    auto gone = dir / "gone.pdf";
    auto c = dir / "c.pdf";
    write_file(a, "a");
    write_file(c, "c");
    VerificationReportOptions options;
    options.bates_prefix = "EX";
    // The last PDF has no range, so the summary has to take its end from the last one that does:
    // 10 to 12, which makes 12 - 10 + 1 = 3 pages.
    options.bates_ranges = {{"a.pdf", std::pair<std::int64_t, std::int64_t>{10, 12}}, {"c.pdf", std::nullopt}};
    auto report = generate_verification_report(source, {a, gone, c}, dir.path(), options);
    std::string text = squeeze(pdf_text(report));
    // The missing file keeps its place in the numbering, which is why c.pdf is [3] and not [2].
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
    // Each set of options has just one half of what Bates numbering needs, so neither report may
    // mention it.
    for (const auto& options : {ranges_without_prefix, prefix_without_ranges}) {
        auto report = generate_verification_report(source, {a}, dir.path(), options);
        std::string text = pdf_text(report);
        // The search is case-sensitive, so the capitals of the summary heading need a search of
        // their own.
        EXPECT_EQ(text.find("Bates"), std::string::npos);
        EXPECT_EQ(text.find("BATES NUMBER SUMMARY"), std::string::npos);
    }
    // Two reports have been written into the folder by now; a count of 3 shows that they share one
    // name and that no working file was left beside them.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3);  // source, a, report

    // With no PDFs the section heading stays and the list under it is empty.
    auto empty = generate_verification_report(source, {}, dir.path());
    std::string text = pdf_text(empty);
    EXPECT_NE(text.find("OUTPUT FILES"), std::string::npos);
    EXPECT_EQ(text.find("[1]"), std::string::npos);
}

TEST(VerificationReport, UnreadableSourceFailsBeforeAnyReport) {
    TempDir dir;
    EXPECT_ANY_THROW(generate_verification_report(dir / "absent.xml", {}, dir.path()));
    // The exception alone would not show this: a half-written report left in the folder could be
    // taken for a finished one.
    EXPECT_FALSE(std::filesystem::exists(dir / "verification_report.pdf"));
}

// A source read from a copy (decrypted, or extracted from a package) is named by what the reader
// can find (the backup folder or package file and the stored file in it), never by the copy's
// temporary path; the digests stay those of the bytes hashed, and the report says they are of a
// copy and how it was made.
TEST(VerificationReport, SourceCopyIsNamedByItsEvidence) {
    TempDir dir;
    // Both the folder and the file name are distinctive, so that the searches below can prove that
    // neither part of the temporary path reaches the page.
    const auto copy = dir / "obrinth-backup-ab12" / "tmpQ7x.db";
    write_file(copy, "decrypted database bytes");
    const auto pdf = dir / "Alice.pdf";
    write_file(pdf, "pdf");
    // The second pass gives no account of how a copy was made. The evidence must be named in the
    // same way, but the lines about a converted copy must disappear.
    for (const bool is_copy : {true, false}) {
        SCOPED_TRACE(is_copy);
        VerificationReportOptions options;
        options.source = ReportSource{dir / "Backups" / "00008030-000A1B2C3D4E5F60", "Backup Folder",
                                      "3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28", "HomeDomain, Library/SMS/sms.db",
                                      is_copy ? std::optional<std::string>("decrypted from the encrypted backup")
                                              : std::nullopt,
                                      {}};
        const auto report = generate_verification_report(copy, {pdf}, dir.path(), options);
        ASSERT_EQ(run_command({"qpdf", "--check", report.string()}).exit_code, 0);
        const std::string text = squeeze(pdf_text(report));
        // The path and the stored name are long enough to wrap, and a break may fall inside the
        // text sought. Removing blanks and line breaks undoes that, so the texts searched for in
        // this string are written without blanks too.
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
        // Comparing "was found" with is_copy checks both directions in one line: present in the
        // first pass, absent in the second.
        EXPECT_EQ(text.find("Converted Copy:") != std::string::npos, is_copy) << text;
        EXPECT_EQ(no_blanks.find("decryptedfromtheencryptedbackup") != std::string::npos, is_copy) << text;
        // The source line of the summary gives just the last part of the stored file's path,
        // without the leading "3d/".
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
        // Each file has its own length and its own letter, from 1000 times 'a' to 116000 times
        // 'x', so a digest attached to the wrong PDF cannot match by chance. Number 7 is left out
        // to put a missing file in the middle of the work.
        if (i != 7) write_file(pdfs.back(), std::string(1000 + 5000 * i, static_cast<char>('a' + i)));
    }
    VerificationReportOptions options;
    options.workers = 8;
    const std::string text = squeeze(pdf_text(generate_verification_report(source, pdfs, dir.path(), options)));
    EXPECT_NE(text.find("SHA-256: " + digest_of("sha256sum", source)), std::string::npos);
    std::size_t at = 0;
    for (std::size_t i = 0; i < pdfs.size(); ++i) {
        // The search starts where the previous entry was found, so an entry out of order is not
        // found and stops the test.
        at = text.find("[" + std::to_string(i + 1) + "] " + pdfs[i].filename().string(), at);
        ASSERT_NE(at, std::string::npos) << i;
        const std::size_t next = text.find("[" + std::to_string(i + 2) + "] ", at);
        // The entry is cut off at the next number; otherwise the digest of a later PDF could
        // satisfy the check. The last entry has no successor and runs to the end of the text.
        const std::string entry = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
        if (i == 7) EXPECT_NE(entry.find("MISSING"), std::string::npos) << entry;
        else EXPECT_NE(entry.find("SHA-256: " + digest_of("sha256sum", pdfs[i])), std::string::npos) << entry;
    }

    // A path with nothing at it was merely listed as missing above. Now something exists there
    // that cannot be read as a file, and that has to fail the whole report.
    std::filesystem::create_directory(pdfs[7]);  // in the way of a PDF: cannot be read
    EXPECT_ANY_THROW(generate_verification_report(source, pdfs, dir.path(), options));
}

// Long paths, hex names and sentences wrap between words or after "/", "-" and "_", never inside
// a word or an identifier: a reader copying a path or a digest from the page gets it whole.
TEST(VerificationReport, TextWrapsOnlyBetweenWordsOrAtSeparators) {
    TempDir dir;
    std::filesystem::path folder = dir / "Matter-2024-000123_Plaintiff_Exhibits_and_Supporting_Declarations" /
                                   "Custodian-Jonathan_Alexander_Smithson-Workstation_Backups" / "Apple" /
                                   "MobileSync" / "Backup" / "00008030-000A1B2C3D4E5F60";
    while (std::filesystem::absolute(folder).string().size() < 200) folder /= "Nested_Folder-Name";
    const std::string stored = "3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28";
    const std::string copy = "decrypted by this export into a private temporary file, deleted when the export ended";
    const auto source = dir / "copy.db";
    write_file(source, "database bytes");
    // The name has no blanks, so underscores are the only places where it may be broken.
    const std::string long_pdf =
        "Jonathan_Alexander_Smithson_+15551234567_+15557654321_+15550001111_+15552223333_2024_03_March.pdf";
    write_file(dir / long_pdf, "pdf");

    VerificationReportOptions options;
    options.bates_prefix = "DOC";
    options.bates_ranges = {{long_pdf, std::pair<std::int64_t, std::int64_t>{1, 3}}};
    options.source = ReportSource{folder, "Backup Folder", stored, "HomeDomain, Library/SMS/sms.db", copy, {}};
    const auto report = generate_verification_report(source, {dir / long_pdf}, dir.path(), options);
    // With -raw the text comes in the order in which it was drawn. The lines of a wrapped cell
    // then follow each other directly, without text from a neighbouring column in between, as
    // wrapped_whole requires.
    const auto raw = run_command({"pdftotext", "-raw", report.string(), "-"});
    ASSERT_EQ(raw.exit_code, 0) << raw.err;
    const std::string& out = raw.out;

    const std::string path = std::filesystem::absolute(folder).string();
    // If the path fitted on one line, the checks below would say nothing about wrapping, so the
    // test stops here.
    ASSERT_EQ(out.find(path), std::string::npos) << "the path was not long enough to wrap:\n" << out;
    for (const std::string& text :
         {path, stored + " (HomeDomain, Library/SMS/sms.db)",
          "The size and digests below are of the stored file as " + copy + ": the bytes the PDFs were made from.",
          "[1] " + long_pdf + " (Bates: DOC-000001 to DOC-000003)", long_pdf + " [DOC-000001 - DOC-000003]"})
        EXPECT_TRUE(wrapped_whole(out, text)) << "cut where it may not be:\n" << text << "\n---\n" << out;
}

// Beside the bytes converted the report gives the evidence as it lies on disk (here an encrypted
// backup's stored file and manifest), each with its own size and digests a reader recomputes
// from the files; a file that changed since the run began, and a source that no longer holds the
// bytes converted, are said to have changed, with the file as it is now.
TEST(VerificationReport, EvidenceOnDiskIsGivenBesideTheBytesConvertedAndChangesAreTold) {
    // The same evidence is reported twice, once left alone and once altered between the start of
    // the run and the report; each pass has its own folder.
    for (const bool changed : {false, true}) {
        SCOPED_TRACE(changed);
        TempDir dir;
        const auto folder = dir / "Backup" / "00008030-000A1B2C3D4E5F60";
        const auto stored = folder / "3d" / "3d0d7e5fb2ce288813306e4d4636395e047a3d28";
        const auto manifest = folder / "Manifest.db";
        const auto copy = dir / "tmp" / "copy.db";
        write_file(stored, "encrypted database bytes");
        write_file(manifest, std::string(4321, 'm'));
        write_file(copy, "decrypted database bytes");
        ReportSource source{folder, "Backup Folder", "3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28",
                            "HomeDomain, Library/SMS/sms.db", "decrypted by this export", {}};
        // The stamps are taken here, before the rewrite further down, because they are what the
        // report compares the files on disk with.
        source.on_disk = {{"Stored File", stored, "3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28 (encrypted)",
                           file_stamp(stored)},
                          {"Manifest", manifest, "Manifest.db", file_stamp(manifest)}};
        VerificationReportOptions options;
        options.source = source;
        // These hashes stand for the bytes that were converted. They have to be computed before
        // the copy is rewritten, as does converted_sha, which the report must go on showing in
        // both passes.
        options.converted = compute_file_hashes(copy);
        const std::string converted_sha = digest_of("sha256sum", copy);
        if (changed) {
            // The stored file and the copy change but the manifest does not, hence the two changes
            // expected below.
            write_file(stored, "encrypted database bytes, and a message more");
            write_file(copy, "decrypted database bytes changed");
        }
        const auto outcome = write_verification_report(copy, {}, dir.path(), options);
        const std::string text = squeeze(pdf_text(outcome.path));

        // In order: the stored file, the manifest, the bytes converted, each with its digests.
        std::size_t at = 0;
        // The digests of the stored file are computed now, after any rewrite, so they are those of
        // the present file, while converted_sha still belongs to the earlier bytes.
        for (const std::string& expected :
             {std::string("Stored File:"), "SHA-256: " + digest_of("sha256sum", stored),
              "MD5: " + digest_of("md5sum", stored), std::string("Manifest: Manifest.db"), std::string("File Size: 4,321 bytes"),
              "SHA-256: " + digest_of("sha256sum", manifest), "MD5: " + digest_of("md5sum", manifest),
              std::string("Converted Copy:"), "SHA-256: " + converted_sha}) {
            const std::size_t found = text.find(expected, at);
            ASSERT_NE(found, std::string::npos) << "missing in order: " << expected << "\n" << text;
            // Moving past each match ties a digest to its own section, since the same labels occur
            // in several of them.
            at = found + expected.size();
        }
        EXPECT_EQ(text.find("Changed:") != std::string::npos, changed) << text;
        ASSERT_EQ(outcome.source_changes.size(), changed ? 2u : 0u);
        if (changed) {
            // The stored file is reported ahead of the converted copy.
            EXPECT_NE(outcome.source_changes[0].find(stored.string()), std::string::npos);
            EXPECT_NE(text.find("The file changed during the export"), std::string::npos) << text;
            // The search continues from `at`, so the digest of the copy as it is now must come
            // after that of the bytes converted.
            EXPECT_NE(text.find("SHA-256: " + digest_of("sha256sum", copy), at), std::string::npos) << text;
        }
    }
}
