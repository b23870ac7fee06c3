// An Android export with several render threads writes the files, bytes, Bates numbers and report
// that one thread writes, and tells its progress the same way.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "dur_id_ave/android/xml_parser.hpp"
#include "dur_id_ave/export/android_export.hpp"
#include "tests/fixtures/android_backup.hpp"
#include "tests/support/test_util.hpp"

namespace fs = std::filesystem;
using namespace dur_id_ave;
using namespace obrinth_test;

TEST(AndroidExportWorkers, FourWorkersWriteWhatOneWrites) {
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

    struct Run {
        ExportResult result;
        std::vector<std::string> statuses;
        std::vector<double> progress;
        std::map<std::string, std::string> files;
    };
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
        Run out;
        ExportObserver observer{[&](double v) { out.progress.push_back(v); },
                                [&](const std::string& s) { out.statuses.push_back(s); }};
        out.result = run_android_export(r, observer);
        out.files = read_tree(r.output_dir);
        return out;
    };
    const Run one = run(1, "one");
    const Run four = run(4, "four");
    ASSERT_EQ(one.result.outcome, ExportOutcome::complete) << one.result.message;
    ASSERT_EQ(four.result.outcome, ExportOutcome::complete) << four.result.message;
    EXPECT_EQ(four.statuses, one.statuses);
    EXPECT_EQ(four.progress, one.progress);
    ASSERT_EQ(four.result.bates_ranges.size(), one.result.bates_ranges.size());
    for (std::size_t i = 0; i < one.result.bates_ranges.size(); ++i) {
        EXPECT_EQ(four.result.bates_ranges[i].filename, one.result.bates_ranges[i].filename);
        EXPECT_EQ(four.result.bates_ranges[i].range, one.result.bates_ranges[i].range);
    }
    ASSERT_GT(one.result.bates_ranges.size(), 20u);
    EXPECT_GT(one.result.bates_ranges.back().range->second, static_cast<std::int64_t>(one.result.bates_ranges.size()) + 7);  // several pages somewhere
    EXPECT_EQ(four.result.bates_msg, one.result.bates_msg);

    std::size_t media = 0;
    for (const auto& [name, bytes] : one.files) media += name.ends_with(".pdf") ? 0 : 1;
    EXPECT_GT(media, 20u);
    ASSERT_EQ(four.files.size(), one.files.size());
    for (const auto& [name, bytes] : one.files) {
        SCOPED_TRACE(name);
        const auto it = four.files.find(name);
        ASSERT_NE(it, four.files.end());
        EXPECT_TRUE(it->second == bytes) << "the files differ";
    }
}
