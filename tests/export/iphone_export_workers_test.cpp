// An iPhone export with several render threads writes the files, bytes, Bates numbers and status
// lines that one thread writes, across the batches of conversations it reads in turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dur_id_ave/export/iphone_export.hpp"
#include "tests/fixtures/android_backup.hpp"
#include "tests/fixtures/iphone_backup_fixture.hpp"
#include "tests/export/export_runs.hpp"
#include "tests/support/stack_watchdog.hpp"
#include "tests/support/test_util.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dur_id_ave;
using namespace obrinth_test;
namespace fx = obrinth_test::iphone;

// Copies by range, so zero bytes inside a picture are kept.
std::string as_text(const ByteVec& bytes) { return std::string(bytes.begin(), bytes.end()); }

// 40 conversations of 1 to 160 messages (the large ones split by month), with pictures, a voice
// message and a video in some, and two conversations whose names give the same file stem.
fx::Backup many_conversations() {
    fx::Backup b;
    b.date = 1717243200;
    b.last_backup_date = b.date;
    fx::MessagesDb db;
    const std::string jpeg = as_text(make_jpeg(640, 480));
    const std::string png = as_text(make_png(40, 30));
    int attachment = 0;
    for (int c = 0; c < 40; ++c) {
        fx::Chat chat;
        const std::string handle = "+1555100" + std::to_string(1000 + c);
        chat.chat_identifier = handle;
        chat.participants = {handle};
        if (c == 7 || c == 8) chat.display_name = "Same Name";
        // Conversations 0, 9, 18, 27 and 36 get 160 messages; the others get 1 to 40, for example
        // 12 for c = 7, where 91 % 40 is 11.
        const int count = c % 9 == 0 ? 160 : 1 + (c * 13) % 40;
        for (int i = 0; i < count; ++i) {
            fx::Message m;
            m.guid = "C" + std::to_string(c) + "M" + std::to_string(i);
            m.is_from_me = i % 3 == 0;
            if (!m.is_from_me) m.handle = handle;
            // Fifty messages go to a month, so 160 reach from January to April and 40 or fewer
            // stay in January. Days stop at 28 to be valid in February too, then start over:
            // message 28 is dated January 1 again, so the input is not in time order.
            m.date = fx::apple_ns(2024, 1 + i / 50, 1 + i % 28, 9 + i % 10, i % 60);
            m.text = "Message " + std::to_string(i) + " of conversation " + std::to_string(c) +
                     (i % 11 == 0 ? std::string(400, 'x') : std::string());
            // The counter runs on across all conversations, so no two attachments share a name.
            // The lambda adds to m by reference and has to run before m is moved into the chat.
            const auto attach = [&](const char* mime, const char* ext, const std::string& data) {
                const std::string name = "IMG_" + std::to_string(++attachment) + ext;
                m.attachments.push_back({"~/Library/SMS/Attachments/00/" + name, mime, name, std::nullopt, data});
            };
            // The conditions are independent, so a message can carry two files: number 124 gets a
            // JPEG and a PNG (124 % 17 = 5, 124 % 23 = 9), and conversation 26 opens with a voice
            // message and a video.
            if (i % 17 == 5) attach("image/jpeg", ".jpeg", jpeg);
            if (i % 23 == 9) attach("image/png", ".png", png);
            if (c % 5 == 1 && i == 0) attach("audio/x-caf", ".caf", std::string(3000, 'a'));
            if (c % 6 == 2 && i == 0) attach("video/quicktime", ".mov", std::string(5000, 'v'));
            chat.messages.push_back(std::move(m));
        }
        db.chats.push_back(std::move(chat));
    }
    b.messages = db;
    return b;
}

}  // namespace

TEST(iPhoneExportWorkers, FourWorkersWriteWhatOneWrites) {
    TempDir dir;
    const fs::path folder = fx::write_backup(dir / "backups", many_conversations());
    const std::vector<ConversationRecord> conversations = loaded_conversations(folder, std::nullopt);
    ASSERT_EQ(conversations.size(), 40u);

    // The two runs differ in the thread count and the parent folder; both output folders are named
    // "out".
    const auto run = [&](unsigned workers, const std::string& name) {
        iPhoneExportRequest r;
        r.backup_path = folder;
        r.output_dir = (dir / name / "out").string();
        fs::create_directories(dir / name);
        r.conversations = conversations;
        for (const auto& c : conversations) r.selected_chats.push_back(c.chat_id);
        r.date_range = get_date_range({false, false, "2024-01-01", "2024-12-31"});
        r.bates_prefix = "EXH";
        r.bates_start = "7";
        r.use_emoji_images = false;
        r.generate_hash_report = false;  // it names the folder and the time of the run
        r.render_workers = workers;
        RecordedExport out;
        out.result = run_iphone_export(r, out.observer());
        out.files = read_exported(r.output_dir);
        return out;
    };
    const RecordedExport one = run(1, "one");
    const RecordedExport four = run(4, "four");
    // The five conversations of 160 messages give four PDFs each and the other 35 give one each,
    // 55 in all.
    EXPECT_GT(one.result.total_pdfs, 45u);  // more than one batch of 32
    expect_same_export(one, four);
    // With n ranges of one page each, numbering from 7 would end at n + 6, which is 61 for 55
    // PDFs.
    EXPECT_GT(one.result.bates_ranges.back().range->second,
              static_cast<std::int64_t>(one.result.bates_ranges.size()) + 7);  // several pages somewhere
    std::size_t media = 0;
    for (const auto& [name, bytes] : one.files) media += name.ends_with(".pdf") ? 0 : 1;
    EXPECT_GT(media, 30u);
}

TEST(iPhoneExportWorkers, StopLeavesWhatOneThreadLeavesAndNoHiddenFile) {
    TempDir dir;
    const fs::path folder = fx::write_backup(dir / "backups", many_conversations());
    const std::vector<ConversationRecord> conversations = loaded_conversations(folder, std::nullopt);
    const auto run = [&](unsigned workers, const std::string& name) {
        iPhoneExportRequest r;
        r.backup_path = folder;
        r.output_dir = (dir / name).string();
        r.conversations = conversations;
        for (const auto& c : conversations) r.selected_chats.push_back(c.chat_id);
        r.date_range = get_date_range({false, false, "2024-01-01", "2024-12-31"});
        r.use_emoji_images = false;
        r.render_workers = workers;
        std::stop_source stop;
        int creating = 0;
        // A stop must end the run soon: when it does not, every thread's stack shows where it waits.
        std::optional<StackWatchdog> watchdog;
        ExportObserver observer{{}, [&](const std::string& s) {
                                    // The && keeps other status lines out of the count. The stop
                                    // is requested inside the callback, as the 40th PDF starts.
                                    if (s.starts_with("Creating ") && ++creating == 40) {
                                        stop.request_stop();
                                        watchdog.emplace("A stopped iPhone export with " + std::to_string(workers) +
                                                         " workers");
                                    }
                                }};
        const ExportResult result = run_iphone_export(r, observer, stop.get_token());
        // Ends the watch as soon as the run has returned, so it covers the time from the stop
        // request to the return.
        watchdog.reset();
        EXPECT_EQ(result.outcome, ExportOutcome::cancelled);
        // The PDF whose start triggered the stop is still finished and listed, hence 40 and not
        // 39.
        EXPECT_EQ(result.pdfs.size(), 40u);
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(r.output_dir)) names.push_back(e.path().filename().string());
        // Directory iteration has no set order, so the names are sorted before the runs are
        // compared.
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto one = run(1, "one");
    const auto four = run(4, "four");
    EXPECT_EQ(four, one);
    // directory_iterator also returns names with a leading dot, so a leftover working file would
    // show up here.
    for (const auto& name : four) EXPECT_FALSE(name.starts_with(".")) << name;
}
