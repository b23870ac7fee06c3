/*
 * Writes a PDF that lists the source, the evidence files and the produced PDFs with their sizes,
 * digests and Bates numbers. All files are first gathered into one list and hashed by worker
 * threads; the report is then composed as a sequence of layout elements and built in one go at the
 * end. The digests are found again by position, so the order in which files enter that list must
 * match the order in which the later sections read them. Changes noticed while the source section
 * is composed are printed there and also returned to the caller.
 */
#include "dur_id_ave/report/verification_report.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>

#include "dur_id_ave/core/datetime.hpp"
#include "dur_id_ave/core/ordered_work.hpp"
#include "dur_id_ave/core/version.hpp"
#include "pdf_layout/pdf_layout.hpp"

namespace dur_id_ave {

namespace pl = pdf_layout;

namespace {

// One PDF of the output list. For a missing file only the name and the flag are filled in; the
// Bates fields stay empty when no range was given for it.
struct OutputFileEntry {
    std::string filename;
    bool missing = false;
    std::string sha256;
    std::string md5;
    std::optional<std::int64_t> bates_start;
    std::optional<std::int64_t> bates_end;
    std::uintmax_t size = 0;
};

// Works from the last digit to the first, so the groups of three count from the right: 1234567
// becomes "1,234,567".
std::string group_thousands(std::uintmax_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    int count = 0;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        // Without the count > 0 test a comma would follow the last digit, because 0 % 3 is also 0.
        if (count > 0 && count % 3 == 0) out.insert(out.begin(), ',');
        out.insert(out.begin(), *it);
        ++count;
    }
    return out;
}

// Pads to at least six digits and never cuts longer numbers: 42 gives "000042", 1234567 stays
// whole. The sign is added after the padding, so -42 gives "-000042".
std::string bates_number(std::int64_t n) {
    std::string digits = std::to_string(n < 0 ? -n : n);
    if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
    return (n < 0 ? "-" : "") + digits;
}

std::string two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// Every part is padded to a fixed width, so a month of 3 is written "03" and the texts sort in
// time order.
std::string format_timestamp(const LocalDateTime& dt) {
    std::string year = std::to_string(dt.year);
    if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
    return year + "-" + two(dt.month) + "-" + two(dt.day) + " " + two(dt.hour) + ":" + two(dt.minute) + ":" +
           two(dt.second);
}

// The paragraph styles of one report. The digest cells do not use mono; their Courier comes from
// table commands.
struct Styles {
    pl::ParagraphStyle title, section, normal, mono, wrap, footer;
};

// Each style begins as a copy of a library style and overrides only what is set here; other fields
// keep the library's values.
Styles make_styles() {
    Styles s;
    s.title = pl::heading1_style();
    s.title.name = "Title";
    s.title.font_name = "Helvetica-Bold";
    s.title.font_size = 16;
    s.title.alignment = pl::Alignment::Center;
    s.title.space_before = 0;
    s.title.space_after = 20;

    s.section = pl::heading2_style();
    s.section.name = "Section";
    s.section.font_name = "Helvetica-Bold";
    s.section.font_size = 12;
    s.section.space_before = 15;
    s.section.space_after = 10;
    s.section.text_color = pl::hex_color("#00008B");

    s.normal = pl::body_text_style();
    s.normal.name = "Normal";
    s.normal.font_name = "Helvetica";
    s.normal.font_size = 10;
    s.normal.leading = 14;
    s.normal.space_before = 0;
    s.normal.space_after = 0;

    s.mono = pl::body_text_style();
    s.mono.name = "Mono";
    s.mono.font_name = "Courier";
    s.mono.font_size = 8;
    s.mono.leading = 11;
    s.mono.space_before = 0;
    s.mono.space_after = 0;

    s.wrap = pl::body_text_style();
    s.wrap.name = "Wrap";
    s.wrap.font_size = 10;
    s.wrap.leading = 12;
    s.wrap.space_before = 0;
    s.wrap.space_after = 0;
    // Paths and long names wrap at their separators; a word is never cut (only a name longer than
    // the whole line is broken where it must).
    s.wrap.break_after = "/-_";
    s.normal.break_after = "/-_";

    s.footer = pl::body_text_style();
    s.footer.name = "Footer";
    s.footer.font_size = 9;
    s.footer.alignment = pl::Alignment::Center;
    s.footer.space_before = 0;
    s.footer.space_after = 0;
    s.footer.text_color = pl::hex_color("#808080");
    return s;
}

// Builds a table command for the cells from (c0, r0) to (c1, r1), both corners included, where -1
// stands for the last column or row. Fonts and alignments travel in text, sizes and paddings in
// number.
pl::TableStyleCommand cmd(pl::TableStyleCommand::Kind kind, int c0, int r0, int c1, int r1,
                          std::string text = {}, double number = 0) {
    pl::TableStyleCommand c{};
    c.kind = kind;
    c.col0 = c0;
    c.row0 = r0;
    c.col1 = c1;
    c.row1 = r1;
    c.text = std::move(text);
    c.number = number;
    return c;
}

using K = pl::TableStyleCommand;

}  // namespace

// Gives back only the path. A caller that has to pass on the noticed source changes must use
// write_verification_report instead.
std::filesystem::path generate_verification_report(const std::filesystem::path& xml_file,
                                                   const std::vector<std::filesystem::path>& pdf_files,
                                                   const std::filesystem::path& output_dir,
                                                   const VerificationReportOptions& options) {
    return write_verification_report(xml_file, pdf_files, output_dir, options).path;
}

// Gathers and hashes first, then composes the sections in page order, then builds the PDF. An
// exception on the way, from an unreadable PDF for example, leaves the caller without a result.
VerificationReport write_verification_report(const std::filesystem::path& xml_file,
                                             const std::vector<std::filesystem::path>& pdf_files,
                                             const std::filesystem::path& output_dir,
                                             const VerificationReportOptions& options) {
    namespace fs = std::filesystem;
    VerificationReport outcome;
    outcome.path = output_dir / VERIFICATION_REPORT_FILENAME;
    const fs::path& report_path = outcome.path;
    const std::string& prefix = options.bates_prefix;
    const std::optional<ReportSource>& src = options.source;

    // The clock is read once, so the zone description, the details table and the footer all speak
    // of the same moment.
    const auto now_micros = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    const LocalDateTime timestamp = local_from_unix_micros(now_micros).value_or(LocalDateTime{});
    const std::string timestamp_text = format_timestamp(timestamp);
    // The zone by its name and every offset its clock had over the messages and at the report's
    // own time: an abbreviation of the moment ("EST") misstates the summer's messages.
    const auto& span = options.message_instants;
    // The span of the messages is widened to take in the present: instants 100 to 200 with a clock
    // at 500 give 100 to 500. Without messages both ends are the present.
    const std::string timezone_name =
        time_zone_description(span ? std::min(span->first, now_micros) : now_micros,
                              span ? std::max(span->second, now_micros) : now_micros);

    // The source, every PDF there and the evidence files, hashed on the run's threads. The first
    // PDF that cannot be read (in this order) fails the report, as when they are hashed one after
    // another; so does the source when nothing else says what was converted. An evidence file, or
    // a source whose converted bytes are known, that cannot be read now is told as such.
    std::vector<fs::path> hashed{xml_file};
    // One flag for each entry of pdf_files, while hashed gets only the PDFs that exist. With A, B
    // and C where B is missing, hashed holds the source, A and C, and the flags are true, false,
    // true.
    std::vector<bool> on_disk;
    for (const auto& pdf : pdf_files) {
        on_disk.push_back(fs::exists(pdf));
        if (on_disk.back()) hashed.push_back(pdf);
    }
    // Marks where the evidence files begin: file k of src->on_disk is hashed[first_evidence + k],
    // and its stamp is evidence_stamps[k].
    const std::size_t first_evidence = hashed.size();
    std::vector<std::optional<FileStamp>> evidence_stamps;
    if (src) {
        for (const auto& file : src->on_disk) {
            hashed.push_back(file.path);
            evidence_stamps.push_back(file_stamp(file.path));
        }
    }
    // Position 0 is the source. Its read failure is tolerated only when the digests of the
    // converted bytes were handed in; otherwise the report would have nothing to certify.
    const auto tolerant = [&](std::size_t i) { return i >= first_evidence || (i == 0 && options.converted); };
    // Both vectors get their full size before the threads start, so each job writes only its own
    // element and nothing is moved under another thread.
    std::vector<FileDigests> digests(hashed.size());
    std::vector<std::string> unreadable(hashed.size());
    OrderedWork hashing;
    hashing.count = hashed.size();
    hashing.workers = options.workers;
    hashing.work = [&](unsigned, std::size_t i) {
        try {
            digests[i] = compute_file_hashes(hashed[i]);
        } catch (const fs::filesystem_error& e) {
            // For a PDF, or a source that is needed, the error goes on and ends the report.
            if (!tolerant(i)) throw;
            // A text here marks the file as unreadable and its digests as unset; readers must test
            // it before they use digests[i].
            unreadable[i] = e.code().message();
        }
    };
    hashing.run();
    // Starts at 1 because position 0 belongs to the source.
    std::size_t next_digest = 1;
    std::size_t next_pdf = 0;

    std::map<std::string, BatesRange> bates_lookup;
    // The key is the bare file name without its folder. When a name occurs twice, the later entry
    // replaces the earlier one.
    for (const auto& entry : options.bates_ranges) bates_lookup[entry.filename] = entry.range;

    std::vector<OutputFileEntry> pdf_hashes;
    for (const auto& pdf : pdf_files) {
        OutputFileEntry e;
        e.filename = pdf.filename().string();
        // Uses the flag recorded before hashing and not a new look at the disk: a file that came
        // or went since then would shift every later PDF onto the wrong digest. next_pdf advances
        // for each PDF, next_digest only for those hashed.
        if (!on_disk[next_pdf++]) {
            // An exhibit list that silently shrinks hides a lost file: name it as missing.
            e.missing = true;
            pdf_hashes.push_back(std::move(e));
            continue;
        }
        // The strings are moved out below, so the PDFs' elements of digests must not be read after
        // this loop. The source's and the evidence files' elements stay intact for the source
        // section.
        FileDigests& d = digests.at(next_digest++);
        e.sha256 = std::move(d.sha256);
        e.md5 = std::move(d.md5);
        auto it = bates_lookup.find(e.filename);
        // A PDF may have no entry at all, or an entry whose range is empty; both leave it without
        // Bates numbers.
        if (it != bates_lookup.end() && it->second) {
            e.bates_start = it->second->first;
            e.bates_end = it->second->second;
        }
        e.size = d.size;
        pdf_hashes.push_back(std::move(e));
    }

    const Styles st = make_styles();
    std::vector<pl::ElementPtr> story;
    // Takes markup, so any name, path or prefix from outside has to pass through pl::escape first,
    // or its "&" and "<" would be read as markup.
    auto para = [&](const std::string& markup, const pl::ParagraphStyle& style) {
        story.push_back(std::make_shared<pl::Paragraph>(markup, style));
    };
    auto gap = [&](double inches) { story.push_back(std::make_shared<pl::Spacer>(1, inches * pl::inch)); };
    const std::string esc_prefix = pl::escape(prefix);

    para("OBRINTH", st.title);
    para("VERIFICATION REPORT", st.title);
    gap(0.25);

    para("CONVERSION DETAILS", st.section);
    // The two columns add up to 6.5 inches, as in the other tables, which fits the 7 inches that
    // 0.75-inch margins leave on a letter page.
    story.push_back(std::make_shared<pl::Table>(
        std::vector<std::vector<pl::TableCell>>{
            {std::string("Software:"), std::string("Obrinth v") + VERSION + " by Harwend"},
            {std::string("Conversion Timestamp:"), timestamp_text},
            {std::string("Timezone:"), timezone_name},
        },
        std::vector<double>{2 * pl::inch, 4.5 * pl::inch},
        std::vector<pl::TableStyleCommand>{
            cmd(K::Font, 0, 0, 0, -1, "Helvetica-Bold"), cmd(K::Font, 1, 0, 1, -1, "Helvetica"),
            cmd(K::FontSize, 0, 0, -1, -1, {}, 10), cmd(K::BottomPadding, 0, 0, -1, -1, {}, 6),
            cmd(K::VAlign, 0, 0, -1, -1, "TOP")}));

    para("SOURCE FILE", st.section);
    // For values of unknown length, such as paths: a paragraph in the cell can break over several
    // lines. It does the escaping itself, so callers pass plain text.
    const auto wrapped = [&](const std::string& text) {
        return pl::TableCell(pl::ElementPtr(std::make_shared<pl::Paragraph>(pl::escape(text), st.wrap)));
    };
    // A source inside a backup or a package is named by what the reader can find: the folder or
    // package, and the stored file in it; a temporary copy's own path would lead nowhere.
    const std::string source_name =
        src ? fs::path(src->stored_file).filename().string() : xml_file.filename().string();
    std::vector<std::vector<pl::TableCell>> source_rows;
    std::vector<bool> digest_row;  // rows in the digests' type
    // The only way rows are added, which keeps source_rows and digest_row equally long; the
    // styling loop below relies on that.
    const auto row = [&](const std::string& label, pl::TableCell value, bool digest = false) {
        source_rows.push_back({label, std::move(value)});
        digest_row.push_back(digest);
    };
    const auto digest_rows = [&](const FileDigests& d) {
        row("File Size:", group_thousands(d.size) + " bytes");
        row("SHA-256:", d.sha256, true);
        row("MD5:", d.md5, true);
    };
    // Takes a position in hashed and prints either that file's digests or the reason it could not
    // be read.
    const auto file_rows = [&](std::size_t i) {
        if (unreadable[i].empty()) digest_rows(digests[i]);
        else row("Status:", wrapped("Could not be read when this report was made: " + unreadable[i] + "."));
    };
    if (src) {
        row(src->evidence_kind + ":", wrapped(fs::absolute(src->evidence).string()));
        for (std::size_t k = 0; k < src->on_disk.size(); ++k) {
            const EvidenceFile& file = src->on_disk[k];
            const std::size_t i = first_evidence + k;
            // A file without a label gets no name row; its size and digests then stand directly
            // under the row before it.
            if (!file.label.empty()) row(file.label + ":", wrapped(file.shown));
            file_rows(i);
            // Checked only for a file whose stamp was recorded at the start. A stamp that cannot
            // be had now differs from the recorded one, so a vanished file counts as changed.
            if (file.at_start && evidence_stamps[k] != file.at_start) {
                row("Changed:", wrapped("This file changed on disk during the export: the size and digests above "
                                        "are of the file as it was when this report was made."));
                // The same finding goes to the caller, who would otherwise have to read the PDF to
                // learn of it.
                outcome.source_changes.push_back("The evidence file " + fs::absolute(file.path).string() +
                                                 " changed on disk during the export; the verification report "
                                                 "gives it as it is now.");
            }
        }
        // An encrypted stored file listed above names the stored file already.
        const bool stored_listed = std::any_of(src->on_disk.begin(), src->on_disk.end(),
                                               [](const EvidenceFile& f) { return f.label == "Stored File"; });
        if (!stored_listed)
            row("Stored File:",
                wrapped(src->stored_file + (src->stored_as.empty() ? "" : " (" + src->stored_as + ")")));
        if (src->copy)
            row("Converted Copy:", wrapped("The size and digests below are of the stored file as " + *src->copy +
                                           ": the bytes the PDFs were made from."));
    } else {
        row("Filename:", source_name);
        row("Full Path:", wrapped(fs::absolute(xml_file).string()));
    }
    // The bytes certified are those the run converted; the file as it is now only tells whether
    // it still holds them.
    const FileDigests& now = digests.front();
    // Without separately recorded digests this refers to the same object as now, and no change can
    // be reported.
    const FileDigests& converted = options.converted ? *options.converted : now;
    digest_rows(converted);
    // The read failure is tested first because now holds no real digests in that case. A source
    // that cannot be read is reported too, since nothing shows that it still holds the converted
    // bytes.
    if (options.converted && (!unreadable.front().empty() || now != converted)) {
        row("Changed:", wrapped(options.converted_at_start
                                    ? "The file changed while this export read it: the size and digests above are "
                                      "of the file as the export began to read it, and the PDFs may hold parts of "
                                      "the file as changed. The file when this report was made:"
                                    : "The file changed during the export: the size and digests above are of the "
                                      "bytes this export read and converted. The file when this report was made:"));
        // Prints the source a second time as it is now, or its read error, under the row that
        // announces it.
        file_rows(0);
        const fs::path named = src ? fs::path(src->stored_file) : fs::absolute(xml_file);
        outcome.source_changes.push_back("The source file " + named.string() +
                                         " changed during the export; the verification report gives the digests "
                                         "of the bytes converted and of the file as it is now.");
    }
    // Styled only after the last row is in, because the number of rows depends on the evidence
    // files and on the changes found.
    std::vector<pl::TableStyleCommand> source_style{cmd(K::Font, 0, 0, 0, -1, "Helvetica-Bold"),
                                                    cmd(K::BottomPadding, 0, 0, -1, -1, {}, 6),
                                                    cmd(K::VAlign, 0, 0, -1, -1, "TOP")};
    for (std::size_t r = 0; r < digest_row.size(); ++r) {
        const int i = static_cast<int>(r);
        source_style.push_back(cmd(K::Font, 1, i, 1, i, digest_row[r] ? "Courier" : "Helvetica"));
        // At 8 points a Courier character is 4.8 points wide, so the 64 characters of a SHA-256
        // digest take 307.2 points and fit the 5.2-inch column of 374.4. At 10 points they would
        // take 384.
        source_style.push_back(cmd(K::FontSize, 0, i, -1, i, {}, digest_row[r] ? 8 : 10));
    }
    story.push_back(std::make_shared<pl::Table>(
        std::move(source_rows), src ? std::vector<double>{1.3 * pl::inch, 5.2 * pl::inch}
                                    : std::vector<double>{1 * pl::inch, 5.5 * pl::inch},
        std::move(source_style)));

    para("OUTPUT FILES", st.section);
    // A range is printed only together with a prefix; without one the numbers are left out here
    // and in the mappings.
    auto bates_shown = [&](const OutputFileEntry& e) { return e.bates_start.has_value() && !prefix.empty(); };
    int number = 0;
    for (const auto& e : pdf_hashes) {
        // Missing files are counted too, so the numbers follow the order of pdf_files.
        ++number;
        std::string bates_text;
        if (bates_shown(e)) {
            // A range of 1 to 12 with prefix ABC reads "ABC-000001 to ABC-000012". Without an end,
            // the start stands for both.
            bates_text = " (Bates: " + esc_prefix + "-" + bates_number(*e.bates_start) + " to " + esc_prefix + "-" +
                         bates_number(e.bates_end.value_or(*e.bates_start)) + ")";
        }
        para("<b>[" + std::to_string(number) + "] " + pl::escape(e.filename) + bates_text + "</b>", st.normal);
        std::vector<std::vector<pl::TableCell>> rows;
        std::vector<pl::TableStyleCommand> style{cmd(K::Font, 0, 0, 0, -1, "Helvetica-Bold"),
                                                 cmd(K::BottomPadding, 0, 0, -1, -1, {}, 4),
                                                 cmd(K::LeftPadding, 0, 0, -1, -1, {}, 20),
                                                 cmd(K::VAlign, 0, 0, -1, -1, "TOP")};
        if (e.missing) {
            // This table has a single row, so its commands name row 0 only.
            rows = {{std::string("Status:"), std::string("MISSING - no file exists at this path")}};
            style.push_back(cmd(K::Font, 1, 0, 1, 0, "Helvetica"));
            style.push_back(cmd(K::FontSize, 0, 0, -1, 0, {}, 10));
        } else {
            rows = {{std::string("Size:"), group_thousands(e.size) + " bytes"},
                    {std::string("SHA-256:"), e.sha256},
                    {std::string("MD5:"), e.md5}};
            style.push_back(cmd(K::Font, 1, 0, 1, 0, "Helvetica"));
            // Rows 1 and 2 are the two digests, set in Courier and at 8 points; the size in row 0
            // keeps the larger type.
            style.push_back(cmd(K::Font, 1, 1, 1, 2, "Courier"));
            style.push_back(cmd(K::FontSize, 0, 0, -1, 0, {}, 10));
            style.push_back(cmd(K::FontSize, 0, 1, -1, 2, {}, 8));
        }
        story.push_back(std::make_shared<pl::Table>(std::move(rows),
                                                    std::vector<double>{0.75 * pl::inch, 5.75 * pl::inch},
                                                    std::move(style)));
        gap(0.1);
    }

    // The summary runs from the first existing PDF's range to the last range given, so a last PDF
    // without a range neither breaks the report nor hides the numbers before it.
    std::vector<const OutputFileEntry*> present;
    // Keeps pointers into pdf_hashes, so that vector must not grow from here on.
    for (const auto& e : pdf_hashes)
        if (!e.missing) present.push_back(&e);
    // The first existing PDF has to have a range, since its start opens the summary; otherwise the
    // section is left out.
    if (!prefix.empty() && !present.empty() && present.front()->bates_start) {
        std::int64_t first = *present.front()->bates_start;
        std::int64_t last = first;
        // Searches from the end for the last PDF with a range. With ranges 1 to 10, 11 to 25 and
        // none, it passes the third and takes 25.
        for (auto it = present.rbegin(); it != present.rend(); ++it) {
            if ((*it)->bates_end) {
                last = *(*it)->bates_end;
                break;
            }
        }
        para("BATES NUMBER SUMMARY", st.section);
        para("<b>Prefix:</b> " + esc_prefix, st.normal);
        para("<b>Range:</b> " + esc_prefix + "-" + bates_number(first) + " to " + esc_prefix + "-" +
                 bates_number(last),
             st.normal);
        // Both ends belong to the range, hence the 1: from 1 to 25 gives 25. The total is reckoned
        // from the numbers, not by counting pages in the files.
        para("<b>Total Pages:</b> " + std::to_string(last - first + 1), st.normal);
    }

    para("FILENAME MAPPINGS", st.section);
    para("<b>Source:</b> " + pl::escape(source_name), st.normal);
    for (const auto& e : pdf_hashes) {
        std::string note;
        if (e.missing) {
            note = " (missing)";
        } else if (bates_shown(e)) {
            note = " [" + esc_prefix + "-" + bates_number(*e.bates_start) + " - " + esc_prefix + "-" +
                   bates_number(e.bates_end.value_or(*e.bates_start)) + "]";
        }
        // The spaces and the arrow are markup entities and stay outside the escape call, which
        // would otherwise print them literally.
        para("&nbsp;&nbsp;&nbsp;&nbsp;&#8594; " + pl::escape(e.filename) + note, st.normal);
    }
    gap(0.25);

    para("VERIFICATION INSTRUCTIONS", st.section);
    para("To verify file integrity, use the following commands:", st.normal);
    gap(0.1);
    para("<b>Windows (PowerShell):</b>", st.normal);
    // Escaped for the paragraph only; the reader sees the plain name in the command.
    para("Get-FileHash \"" + pl::escape(source_name) + "\" -Algorithm SHA256", st.mono);
    gap(0.1);
    para("<b>macOS/Linux:</b>", st.normal);
    para("shasum -a 256 \"" + pl::escape(source_name) + "\"", st.mono);
    gap(0.1);
    para("The computed hash should match the SHA-256 values listed above.", st.normal);
    // Digests of a copy will not match a hash taken directly from the stored file, so the reader
    // is told which bytes to hash.
    if (src && src->copy) {
        gap(0.1);
        para("The messages database's digests are of the copy the PDFs were made from: recompute them on a copy "
             "made the same way. The digests of the files on disk are recomputed on the files themselves.",
             st.normal);
    }
    gap(0.5);
    para("Report generated: " + timestamp_text, st.footer);

    pl::DocOptions doc_options;
    doc_options.page_size = pl::letter;
    doc_options.left_margin = doc_options.right_margin = 0.75 * pl::inch;
    doc_options.top_margin = doc_options.bottom_margin = 0.75 * pl::inch;
    pl::DocTemplate doc(report_path, doc_options);
    // The elements are handed over here, so everything must be in the story before this call.
    doc.build(std::move(story));
    return outcome;
}

}  // namespace dur_id_ave
