// The converter writes the same files, the same bytes and the same lines with one render thread
// as with several.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "dur_id_ave/cli.hpp"
#include "tests/fixtures/android_backup.hpp"
#include "tests/support/test_util.hpp"

using namespace obrinth_test;
namespace fs = std::filesystem;

namespace {


struct ConvertRun {
    int status = 0;
    std::string out, err;
    std::map<std::string, std::string> files;
};

ConvertRun convert(const fs::path& xml, const fs::path& output, unsigned workers) {
    std::ostringstream out, err;
    ConvertRun r;
    r.status = dur_id_ave::cli::run({"obrinth-convert", xml.string(), "--output-dir", output.string(), "--workers",
                                     std::to_string(workers)},
                                    out, err);
    // The lines name the output folder, which differs between the runs.
    r.out = obrinth_test::replace_all(out.str(), output.string(), "OUT");
    r.err = err.str();
    r.files = read_tree(output);
    return r;
}

}  // namespace

TEST(ConverterWorkers, FourWorkersWriteWhatOneWrites) {
    TempDir dir;
    const fs::path xml = dir / "backup.xml";
    SyntheticBackupOptions options;
    options.target_bytes = 3u << 20;
    options.mms_fraction = 0.08;
    options.picture_bytes = 24 * 1024;
    const SyntheticBackupStats stats = write_synthetic_backup(xml, options);
    ASSERT_GT(stats.pictures, 20u);

    const ConvertRun one = convert(xml, dir / "one", 1);
    const ConvertRun four = convert(xml, dir / "four", 4);
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(four.status, one.status);
    EXPECT_EQ(four.out, one.out);
    EXPECT_EQ(four.err, one.err);

    std::size_t pdfs = 0, media = 0;
    for (const auto& [name, bytes] : one.files) (name.ends_with(".pdf") ? pdfs : media) += 1;
    EXPECT_GT(pdfs, 20u);
    EXPECT_GT(media, 20u);
    EXPECT_EQ(tree_differences(one.files, four.files), std::vector<std::string>{});
}
