// The converter writes the same files, the same bytes and the same lines with one render thread
// as with several.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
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

// A PDF that cannot take its name (a folder in its way) fails the run; with eight threads, as
// with one, the folder then holds exactly the PDFs announced as created, the pictures they link
// and nothing hidden, and the error names the file and the reason.
TEST(ConverterWorkers, FailureLeavesWhatOneWorkerLeaves) {
    TempDir dir;
    const fs::path xml = dir / "backup.xml";
    SyntheticBackupOptions options;
    options.target_bytes = 2u << 20;
    options.mms_fraction = 0.1;
    options.picture_bytes = 8 * 1024;
    write_synthetic_backup(xml, options);
    const ConvertRun full = convert(xml, dir / "full", 1);
    ASSERT_EQ(full.status, 0) << full.err;
    std::vector<std::string> pdfs;
    for (const auto& [name, bytes] : full.files)
        if (name.ends_with(".pdf")) pdfs.push_back(name);
    ASSERT_GT(pdfs.size(), 12u);
    // The tenth PDF in the order the run writes them.
    std::vector<std::string> order;
    for (std::size_t at = full.out.find("Created: OUT/"); at != std::string::npos; at = full.out.find("Created: OUT/", at + 1))
        order.push_back(full.out.substr(at + 13, full.out.find('\n', at) - at - 13));
    ASSERT_EQ(order.size(), pdfs.size());
    const std::string blocked = order[9];

    std::map<std::string, std::string> left[2];
    for (const unsigned workers : {1u, 8u}) {
        const fs::path out = dir / ("blocked" + std::to_string(workers));
        fs::create_directories(out / blocked / "x");
        const ConvertRun r = convert(xml, out, workers);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(blocked), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Is a directory"), std::string::npos) << r.err;
        std::set<std::string> announced;
        for (std::size_t i = 0; i < 9; ++i) {
            EXPECT_NE(r.out.find("Created: OUT/" + order[i] + "\n"), std::string::npos) << order[i];
            announced.insert(order[i]);
        }
        for (const auto& [name, bytes] : r.files) {
            if (name.ends_with(".pdf")) {
                EXPECT_TRUE(announced.count(name)) << name << " was never announced";
            }
            EXPECT_FALSE(fs::path(name).filename().string().starts_with(".")) << name;
        }
        left[workers == 1 ? 0 : 1] = r.files;
    }
    EXPECT_EQ(tree_differences(left[0], left[1]), std::vector<std::string>{});
}
