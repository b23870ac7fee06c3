// An Android export with several render threads writes the files, bytes, Bates numbers and report
// that one thread writes, and tells its progress the same way.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "dur_id_ave/android/xml_parser.hpp"
#include "dur_id_ave/export/android_export.hpp"
#include "tests/fixtures/android_backup.hpp"
#include "tests/export/export_runs.hpp"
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
        out.files = read_tree(r.output_dir);
        return out;
    };
    const RecordedExport one = run(1, "one");
    const RecordedExport four = run(4, "four");
    expect_same_export(one, four);
    ASSERT_GT(one.result.bates_ranges.size(), 20u);
    EXPECT_GT(one.result.bates_ranges.back().range->second,
              static_cast<std::int64_t>(one.result.bates_ranges.size()) + 7);  // several pages somewhere
    std::size_t media = 0;
    for (const auto& [name, bytes] : one.files) media += name.ends_with(".pdf") ? 0 : 1;
    EXPECT_GT(media, 20u);
}
