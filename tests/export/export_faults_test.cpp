// What a stopped or failed export leaves with several render threads: what one thread leaves (the
// PDFs passed on and the attachments they link, nothing hidden), and an archive that holds its own
// run's files or none.
#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "dur_id_ave/android/xml_parser.hpp"
#include "dur_id_ave/export/android_export.hpp"
#include "tests/fixtures/android_backup.hpp"
#include "tests/support/test_util.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dur_id_ave;
using namespace obrinth_test;

// Every entry under `dir`, relative, sorted.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().lexically_relative(dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> hidden(const std::vector<std::string>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries)
        if (fs::path(e).filename().string().starts_with(".")) out.push_back(e);
    return out;
}

// A backup of conversations of many sizes, pictures in some.
class ExportFaults : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        xml_ = *dir_ / "backup.xml";
        SyntheticBackupOptions options;
        options.target_bytes = 2u << 20;
        options.mms_fraction = 0.1;
        options.picture_bytes = 8 * 1024;
        options.include_voice_and_groups = true;
        write_synthetic_backup(xml_, options);
        ParseXmlFileOptions parse;
        parse.xml_file = xml_;
        const auto keys = parse_xml_file(parse).keys();
        keys_ = std::set<std::string>(keys.begin(), keys.end());
    }
    static void TearDownTestSuite() { delete dir_; }

    static AndroidExportRequest request(const fs::path& out, unsigned workers) {
        AndroidExportRequest r;
        r.xml_path = xml_;
        r.output_dir = out.string();
        fs::create_directories(out.parent_path());
        r.selected_keys = keys_;
        r.bates_prefix = "EXH";
        r.bates_start = "1";
        r.generate_hash_report = false;
        r.render_workers = workers;
        return r;
    }
    // Runs the export, calling `at(n)` as the n-th PDF is started.
    static ExportResult run(const AndroidExportRequest& r, const std::function<void(int, std::stop_source&)>& at = {}) {
        std::stop_source stop;
        int creating = 0;
        ExportObserver observer{{}, [&](const std::string& s) {
                                    if (s.starts_with("Creating ") && at) at(++creating, stop);
                                }};
        return run_android_export(r, observer, stop.get_token());
    }

    static TempDir* dir_;
    static fs::path xml_;
    static std::set<std::string> keys_;
};

TempDir* ExportFaults::dir_ = nullptr;
fs::path ExportFaults::xml_;
std::set<std::string> ExportFaults::keys_;

// Stopped at several points, eight render threads leave the files one leaves: the PDFs passed
// on and only the pictures those PDFs link, none of the PDFs laid out ahead to count their pages.
TEST_F(ExportFaults, StopLeavesOnlyThePdfsPassedOnAndTheirMedia) {
    TempDir dir;
    for (const int stop_at : {1, 4, 19}) {
        std::vector<std::string> left[2];
        for (const unsigned workers : {1u, 8u}) {
            const fs::path out = dir / ("stop" + std::to_string(stop_at) + "_" + std::to_string(workers)) / "out";
            const ExportResult result = run(request(out, workers), [&](int n, std::stop_source& stop) {
                if (n == stop_at) stop.request_stop();
            });
            EXPECT_EQ(result.outcome, ExportOutcome::cancelled);
            EXPECT_EQ(result.pdfs.size(), static_cast<std::size_t>(stop_at));
            left[workers == 1 ? 0 : 1] = listing(out);
        }
        EXPECT_EQ(left[1], left[0]) << "stopped at PDF " << stop_at;
        EXPECT_EQ(hidden(left[1]), std::vector<std::string>{});
    }
}

// A folder named like a planned PDF: the run fails naming the file and the reason, leaving the PDFs
// before it and their media, the same with one thread and with eight, and nothing hidden.
TEST_F(ExportFaults, FolderInTheWayOfAPdfLeavesACleanPrefix) {
    TempDir dir;
    const ExportResult full = run(request(dir / "full" / "out", 1));
    ASSERT_EQ(full.outcome, ExportOutcome::complete) << full.message;
    ASSERT_GT(full.pdfs.size(), 12u);
    const std::string blocked = full.pdfs[9].filename().string();

    std::vector<std::string> left[2];
    for (const unsigned workers : {1u, 8u}) {
        const fs::path out = dir / ("blocked" + std::to_string(workers)) / "out";
        fs::create_directories(out / blocked / "x");
        const ExportResult result = run(request(out, workers));
        EXPECT_EQ(result.outcome, ExportOutcome::failed);
        EXPECT_NE(result.message.find(blocked), std::string::npos) << result.message;
        EXPECT_NE(result.message.find("Is a directory"), std::string::npos) << result.message;
        ASSERT_EQ(result.pdfs.size(), 9u) << workers;
        for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(result.pdfs[i].filename(), full.pdfs[i].filename());
        left[workers == 1 ? 0 : 1] = listing(out);
    }
    EXPECT_EQ(left[1], left[0]);
    EXPECT_EQ(hidden(left[1]), std::vector<std::string>{});
}

// The output folder moved away during a run with eight threads: the PDFs laid out ahead leave
// no hidden file in it.
TEST_F(ExportFaults, FolderMovedAwayKeepsNoHiddenPdf) {
    TempDir dir;
    const fs::path out = dir / "run" / "out";
    const fs::path moved = dir / "run" / "moved";
    const ExportResult result = run(request(out, 8), [&](int n, std::stop_source&) {
        if (n == 5) fs::rename(out, moved);
    });
    EXPECT_EQ(result.outcome, ExportOutcome::failed);
    EXPECT_NE(result.message.find("No such file or directory"), std::string::npos) << result.message;
    EXPECT_EQ(hidden(listing(moved)), std::vector<std::string>{});
}

std::vector<std::string> zip_names(const fs::path& path) {
    std::vector<std::string> out;
    int error = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (!za) {
        ADD_FAILURE() << "cannot open " << path;
        return out;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) out.push_back(zip_get_name(za, static_cast<zip_uint64_t>(i), 0));
    zip_discard(za);
    std::sort(out.begin(), out.end());
    return out;
}

// A second export into the same folder while the first is writing its PDFs is refused, saying
// so, and the first runs to its end and packs exactly its own files (before, both ran, and one
// packed and deleted files the other's PDFs link).
TEST_F(ExportFaults, TwoArchiveRunsIntoOneFolder) {
    TempDir dir;
    const fs::path out = dir / "shared" / "out";
    const auto packing = [&](const fs::path& folder, unsigned workers) {
        AndroidExportRequest r = request(folder, workers);
        r.zip_output = true;
        r.generate_hash_report = true;
        return r;
    };
    ExportResult inner;
    const ExportResult outer = run(packing(out, 4), [&](int n, std::stop_source&) {
        if (n == 6) inner = run(packing(out, 1));
    });
    EXPECT_EQ(inner.outcome, ExportOutcome::failed);
    EXPECT_NE(inner.message.find("Another export is writing into " + out.string()), std::string::npos)
        << inner.message;
    EXPECT_FALSE(inner.zip_path);
    ASSERT_EQ(outer.outcome, ExportOutcome::complete) << outer.message;
    ASSERT_TRUE(outer.zip_path);
    // What the same export packs when it runs alone.
    const ExportResult alone = run(packing(dir / "alone" / "out", 1));
    ASSERT_EQ(alone.outcome, ExportOutcome::complete) << alone.message;
    const auto packed = zip_names(*alone.zip_path);
    EXPECT_GT(std::count_if(packed.begin(), packed.end(), [](const std::string& n) { return n.starts_with("images/"); }), 5);
    EXPECT_EQ(zip_names(*outer.zip_path), packed);
    std::size_t archives = 0;
    for (const auto& name : listing(out)) archives += name.ends_with(".zip") ? 1 : 0;
    EXPECT_EQ(archives, 1u);
    EXPECT_EQ(hidden(listing(out)), std::vector<std::string>{});
}

}  // namespace

namespace {

struct Packed {
    std::string name;
    zip_uint32_t crc;
    bool deflated;
};

std::vector<Packed> zip_members(const fs::path& path) {
    std::vector<Packed> out;
    int error = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!za) {
        ADD_FAILURE() << "cannot open " << path;
        return out;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
        out.push_back({st.name, st.crc, st.comp_method == ZIP_CM_DEFLATE});
    }
    zip_discard(za);
    return out;
}

}  // namespace

// The archive of a run on eight threads packs what one thread packs, in the same order, every
// member deflated; a stop as the archive is packed leaves the run's files whole and no archive.
TEST_F(ExportFaults, ArchiveOnSeveralThreads) {
    TempDir dir;
    std::vector<Packed> packed[2];
    for (const unsigned workers : {1u, 8u}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        for (const bool stop_at_archive : {false, true}) {
            const fs::path out = dir / (std::to_string(workers) + (stop_at_archive ? "stopped" : "")) / "out";
            AndroidExportRequest r = request(out, workers);
            r.zip_output = true;
            std::stop_source stop;
            ExportObserver observer{{}, [&](const std::string& s) {
                                        if (stop_at_archive && s == "Creating zip archive...") stop.request_stop();
                                    }};
            const ExportResult result = run_android_export(r, observer, stop.get_token());
            const auto left = listing(out);
            EXPECT_EQ(hidden(left), std::vector<std::string>{});
            if (stop_at_archive) {
                EXPECT_EQ(result.outcome, ExportOutcome::cancelled) << result.message;
                EXPECT_FALSE(result.zip_path);
                EXPECT_EQ(std::count_if(left.begin(), left.end(), [](const std::string& n) { return n.ends_with(".zip"); }), 0);
                for (const auto& pdf : result.pdfs) EXPECT_TRUE(fs::exists(pdf)) << pdf;
                continue;
            }
            ASSERT_EQ(result.outcome, ExportOutcome::complete) << result.message;
            ASSERT_TRUE(result.zip_path);
            EXPECT_EQ(left, std::vector<std::string>{result.zip_path->filename().string()});
            packed[workers == 1 ? 0 : 1] = zip_members(*result.zip_path);
        }
    }
    ASSERT_EQ(packed[0].size(), packed[1].size());
    EXPECT_GT(packed[0].size(), 20u);
    for (std::size_t i = 0; i < packed[0].size(); ++i) {
        EXPECT_EQ(packed[0][i].name, packed[1][i].name);
        EXPECT_TRUE(packed[0][i].deflated && packed[1][i].deflated) << packed[0][i].name;
        // The PDFs carry the time they were made; the pictures are the same bytes.
        if (packed[0][i].name.starts_with("images/")) {
            EXPECT_EQ(packed[0][i].crc, packed[1][i].crc) << packed[0][i].name;
        }
    }
}
