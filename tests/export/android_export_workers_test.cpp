// An Android export with several render threads writes the files, bytes, Bates numbers and report
// that one thread writes, and tells its progress the same way.
#include <gtest/gtest.h>

#include <filesystem>
#include <atomic>
#include <map>
#include <memory>
#include <sstream>
#include <stop_token>

#include "dur_id_ave/android/xml_parser.hpp"
#include "dur_id_ave/export/android_export.hpp"
#include "dur_id_ave/export/pdf_run.hpp"
#include "tests/fixtures/android_backup.hpp"
#include "tests/fixtures/renderer_conversations.hpp"
#include "tests/export/export_runs.hpp"
#include "tests/support/test_util.hpp"

namespace fs = std::filesystem;
using namespace dur_id_ave;
using namespace obrinth_test;

TEST(AndroidExportWorkers, SeveralWorkersWriteWhatOneWrites) {
    TempDir dir;
    const fs::path xml = dir / "backup.xml";
    SyntheticBackupOptions options;
    options.target_bytes = 3u << 20;
    options.mms_fraction = 0.08;
    options.picture_bytes = 24 * 1024;
    ASSERT_GT(write_synthetic_backup(xml, options).pictures, 20u);
    ParseXmlFileOptions parse;
    parse.xml_file = xml;
    const std::vector<std::string> keys = parse_xml_file(parse).keys();

    const auto run = [&](unsigned workers, const std::string& name) {
        AndroidExportRequest r;
        r.xml_path = xml;
        r.output_dir = (dir / name / "out").string();
        fs::create_directories(dir / name);
        r.selected_keys = std::set<std::string>(keys.begin(), keys.end());
        r.bates_prefix = "EXH";
        r.bates_start = "7";
        r.device_name = "Test phone";
        r.generate_hash_report = false;  // it names the folder and the time of the run
        r.render_workers = workers;
        RecordedExport out;
        out.result = run_android_export(r, out.observer());
        out.files = read_exported(r.output_dir);
        return out;
    };
    const RecordedExport one = run(1, "one");
    for (unsigned workers : {2u, 8u}) {
        SCOPED_TRACE(workers);
        expect_same_export(one, run(workers, "w" + std::to_string(workers)));
    }
    ASSERT_GT(one.result.bates_ranges.size(), 20u);
    EXPECT_GT(one.result.bates_ranges.back().range->second,
              static_cast<std::int64_t>(one.result.bates_ranges.size()) + 7);  // several pages somewhere
    std::size_t media = 0;
    for (const auto& [name, bytes] : one.files) media += name.ends_with(".pdf") ? 0 : 1;
    EXPECT_GT(media, 20u);
}

// Numbered PDFs rendered by several threads (laid out and kept, their pictures decoded only when
// drawn with their numbers) get the numbers, names, pages, text, drawn pictures and attachment
// files one thread gives them, across conversations of very different lengths.
TEST(AndroidExportWorkers, NumberedPdfsAndTheirPicturesAreTheSameForAnyNumberOfWorkers) {
    TempDir dir;
    struct Run {
        std::vector<std::pair<std::string, BatesRange>> bates;
        std::map<std::string, std::string> files;  // media: bytes; PDFs: pages, text, pictures
    };
    const auto run = [&](unsigned workers) {
        std::vector<PlannedPdf> pdfs;
        for (int size : {1, 520, 3, 40, 1, 120, 9, 75, 2, 30}) {
            obrinth_fixtures::ConversationSpec spec;
            spec.messages = size;
            // The longest has a picture in every other message: 260 decoded as its pages are drawn.
            spec.picture_every = size == 520 ? 2 : 25;
            spec.picture_width = 200;
            spec.picture_height = 150;
            spec.seed = static_cast<std::uint32_t>(size);
            PlannedPdf pdf;
            pdf.file_name = "conversation_" + std::to_string(pdfs.size()) + ".pdf";
            pdf.month_year = "2024-03";
            pdf.subtitle = "with Alice";
            pdf.messages = obrinth_fixtures::make_conversation(spec);
            pdfs.push_back(std::move(pdf));
        }
        const fs::path out = dir / ("w" + std::to_string(workers));
        fs::create_directories(out);
        MessagePDFGeneratorOptions options;
        options.bates_prefix = "EXH";
        options.bates_start = 41;
        options.show_footer = true;
        PlannedPdfRenderer renderer(out, workers, [&] { return std::make_unique<MessagePDFGenerator>(out, options); });
        ExportResult result;
        EXPECT_TRUE(renderer.render(pdfs, {}, std::stop_token{}, result));
        Run r;
        for (const auto& entry : result.bates_ranges) r.bates.emplace_back(entry.filename, entry.range);
        r.files = read_exported(out);
        for (auto& [name, seen] : r.files) {
            if (!name.ends_with(".pdf")) continue;
            // Each picture drawn: its page, size and colours (the object numbers differ).
            const auto list = obrinth_test::run_command({"pdfimages", "-list", (out / name).string()});
            std::istringstream lines(list.out);
            for (std::string line; std::getline(lines, line);) {
                std::istringstream fields(line);
                std::string field;
                for (int k = 0; k < 9 && fields >> field; ++k) seen += field + " ";
                seen += "\n";
            }
        }
        return r;
    };
    const Run one = run(1);
    ASSERT_EQ(one.bates.size(), 10u);
    EXPECT_EQ(one.bates.front().second->first, 41);
    EXPECT_GT(one.bates.back().second->second, 41 + 20);  // the long conversations take pages
    EXPECT_GT(one.files.size(), 20u);                     // the PDFs and their pictures
    for (unsigned workers : {2u, 8u}) {
        const Run many = run(workers);
        EXPECT_EQ(many.bates, one.bates) << workers << " workers";
        EXPECT_EQ(many.files, one.files) << workers << " workers";
    }
}
