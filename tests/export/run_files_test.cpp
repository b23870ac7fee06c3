// A run touches only its own files: a stopped or failed export leaves an earlier export in the same
// folder whole, two runs never write one folder at once, the backup folder gets nothing, and what
// a killed run left goes with the next run into the folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "dur_id_ave/android/xml_parser.hpp"
#include "dur_id_ave/export/android_export.hpp"
#include "dur_id_ave/export/iphone_export.hpp"
#include "tests/export/export_runs.hpp"
#include "tests/fixtures/android_backup.hpp"
#include "tests/fixtures/iphone_backup_fixture.hpp"
#include "tests/support/test_util.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dur_id_ave;
using namespace obrinth_test;
namespace fx = obrinth_test::iphone;

std::vector<std::string> hidden_entries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().filename().string().starts_with(".")) out.push_back(e.path().lexically_relative(dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

// Calls `at(n, stop)` as the n-th PDF is started.
using AtPdf = std::function<void(int, std::stop_source&)>;

class RunFilesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        xml_ = *dir_ / "backup.xml";
        SyntheticBackupOptions options;
        options.target_bytes = 2u << 20;
        options.mms_fraction = 0.1;
        options.picture_bytes = 8 * 1024;
        write_synthetic_backup(xml_, options);
        ParseXmlFileOptions parse;
        parse.xml_file = xml_;
        const auto keys = parse_xml_file(parse).keys();
        keys_ = std::set<std::string>(keys.begin(), keys.end());

        // 24 conversations of a month each, a picture in every fourth message.
        fx::Backup b;
        b.date = 1717243200;
        b.last_backup_date = b.date;
        fx::MessagesDb db;
        const ByteVec jpeg_bytes = make_jpeg(320, 240);
        const std::string jpeg(jpeg_bytes.begin(), jpeg_bytes.end());
        int attachment = 0;
        for (int c = 0; c < 24; ++c) {
            fx::Chat chat;
            const std::string handle = "+1555200" + std::to_string(1000 + c);
            chat.chat_identifier = handle;
            chat.participants = {handle};
            for (int i = 0; i < 20; ++i) {
                fx::Message m;
                m.guid = "C" + std::to_string(c) + "M" + std::to_string(i);
                m.is_from_me = i % 2 == 0;
                if (!m.is_from_me) m.handle = handle;
                m.date = fx::apple_ns(2024, 3, 1 + i, 10, c);
                m.text = "Message " + std::to_string(i) + " of conversation " + std::to_string(c);
                if (i % 4 == 1) {
                    const std::string name = "IMG_" + std::to_string(++attachment) + ".jpeg";
                    m.attachments.push_back({"~/Library/SMS/Attachments/00/" + name, "image/jpeg", name, std::nullopt, jpeg});
                }
                chat.messages.push_back(std::move(m));
            }
            db.chats.push_back(std::move(chat));
        }
        b.messages = db;
        iphone_ = fx::write_backup(*dir_ / "backups", b);
        conversations_ = loaded_conversations(iphone_, std::nullopt);
    }
    static void TearDownTestSuite() { delete dir_; }

    static ExportObserver observer(std::stop_source& stop, int& creating, const AtPdf& at) {
        return {{}, [&stop, &creating, at](const std::string& s) {
                    if (s.starts_with("Creating ") && at) at(++creating, stop);
                }};
    }

    static ExportResult android(const fs::path& out, unsigned workers, const AtPdf& at = {}) {
        AndroidExportRequest r;
        r.xml_path = xml_;
        r.output_dir = out.string();
        fs::create_directories(out.parent_path());
        r.selected_keys = keys_;
        r.bates_prefix = "EXH";
        r.generate_hash_report = false;
        r.render_workers = workers;
        std::stop_source stop;
        int creating = 0;
        return run_android_export(r, observer(stop, creating, at), stop.get_token());
    }

    static iPhoneExportRequest iphone_request(const fs::path& out, unsigned workers) {
        iPhoneExportRequest r;
        r.backup_path = iphone_;
        r.output_dir = out.string();
        fs::create_directories(out.parent_path());
        r.conversations = conversations_;
        for (const auto& c : conversations_) r.selected_chats.push_back(c.chat_id);
        r.bates_prefix = "EXH";
        r.use_emoji_images = false;
        r.generate_hash_report = false;
        r.render_workers = workers;
        return r;
    }
    static ExportResult iphone(const fs::path& out, unsigned workers, const AtPdf& at = {}) {
        std::stop_source stop;
        int creating = 0;
        return run_iphone_export(iphone_request(out, workers), observer(stop, creating, at), stop.get_token());
    }
    static ExportResult run(bool is_iphone, const fs::path& out, unsigned workers, const AtPdf& at = {}) {
        return is_iphone ? iphone(out, workers, at) : android(out, workers, at);
    }

    static TempDir* dir_;
    static fs::path xml_;
    static std::set<std::string> keys_;
    static fs::path iphone_;
    static std::vector<ConversationRecord> conversations_;
};

TempDir* RunFilesTest::dir_ = nullptr;
fs::path RunFilesTest::xml_;
std::set<std::string> RunFilesTest::keys_;
fs::path RunFilesTest::iphone_;
std::vector<ConversationRecord> RunFilesTest::conversations_;

// A re-export into the folder of a complete export, stopped early or failing, on eight threads:
// every file of the earlier export stays as it was (its PDFs link them), and no attachment is left
// without its PDF. The PDFs laid out ahead of the stop saved attachments under the names the
// earlier export's files have.
TEST_F(RunFilesTest, EarlierExportSurvivesAStoppedOrFailedReExport) {
    const struct {
        bool iphone;
        bool fail;  // else stopped as the fifth PDF starts
    } cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.iphone ? "iPhone" : "Android") + (c.fail ? ", failed" : ", stopped"));
        TempDir dir;
        const fs::path out = dir / "out";
        const ExportResult earlier = run(c.iphone, out, 8);
        ASSERT_EQ(earlier.outcome, ExportOutcome::complete) << earlier.message;
        ASSERT_GT(earlier.pdfs.size(), 12u);
        std::map<std::string, std::string> before = read_tree(out);
        ASSERT_GT(before.size() - earlier.pdfs.size(), 20u);  // attachments
        std::vector<std::string> unlinked_before;
        if (c.fail) {
            // A folder where the tenth PDF goes: the run fails there.
            const fs::path blocked = earlier.pdfs[9];
            before.erase(blocked.filename().string());
            fs::remove(blocked);
            fs::create_directories(blocked / "x");
            unlinked_before = media_without_pdf(out);  // the tenth PDF's
        }
        const ExportResult again = run(c.iphone, out, 8, [&](int n, std::stop_source& stop) {
            if (n == 5 && !c.fail) stop.request_stop();
        });
        EXPECT_EQ(again.outcome, c.fail ? ExportOutcome::failed : ExportOutcome::cancelled) << again.message;
        EXPECT_EQ(again.pdfs.size(), c.fail ? 9u : 5u);
        const std::map<std::string, std::string> after = read_tree(out);
        std::vector<std::string> lost;
        for (const auto& [name, bytes] : before) {
            const auto it = after.find(name);
            if (it == after.end() || (!name.ends_with(".pdf") && it->second != bytes)) lost.push_back(name);
        }
        EXPECT_EQ(lost, std::vector<std::string>{});
        EXPECT_EQ(media_without_pdf(out), unlinked_before);
        EXPECT_EQ(hidden_entries(out), std::vector<std::string>{});
    }
}

// The output folder moved away during a run on eight threads: the attachments of the PDFs laid
// out ahead are not left in it without their PDFs.
TEST_F(RunFilesTest, FolderMovedAwayKeepsNoAttachmentWithoutItsPdf) {
    for (const bool is_iphone : {false, true}) {
        SCOPED_TRACE(is_iphone ? "iPhone" : "Android");
        TempDir dir;
        const fs::path out = dir / "out";
        const fs::path moved = dir / "moved";
        const ExportResult result = run(is_iphone, out, 8, [&](int n, std::stop_source&) {
            if (n == 5) fs::rename(out, moved);
        });
        EXPECT_EQ(result.outcome, ExportOutcome::failed);
        EXPECT_EQ(media_without_pdf(moved), std::vector<std::string>{});
        EXPECT_EQ(hidden_entries(moved), std::vector<std::string>{});
    }
}

// A second export into a folder another is writing is refused, saying why, and touches nothing of
// the first, which runs to its end; any folder the first holds refuses the second.
TEST_F(RunFilesTest, SecondRunIntoAClaimedFolderIsRefused) {
    TempDir dir;
    const fs::path out = dir / "out";
    ExportResult second;
    std::map<std::string, std::string> during, after_second;
    const ExportResult first = android(out, 4, [&](int n, std::stop_source&) {
        if (n != 6) return;
        during = read_tree(out);
        second = iphone(out, 2);
        after_second = read_tree(out);
    });
    ASSERT_EQ(first.outcome, ExportOutcome::complete) << first.message;
    EXPECT_EQ(second.outcome, ExportOutcome::failed);
    EXPECT_NE(second.message.find("Another export is writing into " + out.string()), std::string::npos)
        << second.message;
    EXPECT_TRUE(second.pdfs.empty());
    // The first's waiting attachments come and go meanwhile: its own files.
    const auto named = [](std::map<std::string, std::string> tree) {
        std::erase_if(tree, [](const auto& entry) { return entry.first.starts_with("."); });
        return tree;
    };
    EXPECT_EQ(tree_differences(named(during), named(after_second)), std::vector<std::string>{});
    EXPECT_EQ(media_without_pdf(out), std::vector<std::string>{});

    // Once the first has ended the folder is free again.
    const ExportResult third = iphone(out, 2);
    EXPECT_EQ(third.outcome, ExportOutcome::complete) << third.message;
}

// The backup folder is evidence: an iPhone export into it, or into a folder inside it, is refused
// and writes nothing there.
TEST_F(RunFilesTest, OutputInsideTheBackupFolderIsRefused) {
    const std::map<std::string, std::string> backup_before = read_tree(iphone_);
    TempDir dir;
    fs::create_directory_symlink(iphone_, dir / "link");
    for (const fs::path& out : {iphone_, iphone_ / "exhibits", dir / "link" / "exhibits"}) {
        SCOPED_TRACE(out.string());
        const ExportResult result = iphone(out, 2);
        EXPECT_EQ(result.outcome, ExportOutcome::failed);
        EXPECT_NE(result.message.find("inside the backup folder"), std::string::npos) << result.message;
    }
    EXPECT_EQ(tree_differences(backup_before, read_tree(iphone_)), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(iphone_ / "exhibits"));
}

// What a killed run left in a folder (its private folder of waiting attachments, files in the
// making under stand-in names) goes with the next run into it; files of the user that only look
// alike stay.
TEST_F(RunFilesTest, NextRunRemovesWhatAKilledRunLeft) {
    TempDir dir;
    const fs::path out = dir / "out";
    const std::vector<std::string> left = {
        ".Chat_with_X_2024-01.pdf.tmp-AbCdEf12",
        ".verification_report.pdf.tmp-00000000",
        ".obrinth-run-a1B2c3/image_20240101_120000_001.jpg",
        "images/.image_20240101_120000_001.jpg.tmp-Zz9Yy8Xx",
        "videos/.thumb_20240101_120000_001.tmp-Ab12Cd.jpg",
    };
    const std::vector<std::string> kept = {
        ".notes", ".draft.pdf.tmp-short", ".draft.pdf.tmp-12345678.bak", "images/.image.jpg.tmp-ab!defgh",
        "videos/keep.tmp-AbCdEf12", ".obrinth-run-notes",
    };
    for (const auto& name : left) write_file(out / name, "left");
    for (const auto& name : kept) write_file(out / name, "kept");
    const ExportResult result = android(out, 4);
    ASSERT_EQ(result.outcome, ExportOutcome::complete) << result.message;
    for (const auto& name : left) EXPECT_FALSE(fs::exists(out / name)) << name;
    EXPECT_FALSE(fs::exists(out / ".obrinth-run-a1B2c3"));
    for (const auto& name : kept) EXPECT_EQ(read_file(out / name), "kept") << name;
}

}  // namespace
