// What export runs with different numbers of render threads are compared by.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dur_id_ave/export/android_export.hpp"
#include "dur_id_ave/iphone/iphone_messages.hpp"
#include "tests/support/test_util.hpp"

namespace obrinth_test {

// One run: its result, its screen steps and the files it left.
struct RecordedExport {
    dur_id_ave::ExportResult result;
    std::vector<std::string> statuses;
    std::vector<double> progress;
    std::map<std::string, std::string> files;

    dur_id_ave::ExportObserver observer() {
        return {[this](double v) { progress.push_back(v); },
                [this](const std::string& s) { statuses.push_back(s); }};
    }
};

// The steps of a run other than its page counts.
inline std::vector<std::string> steps_but_counts(const std::vector<std::string>& statuses) {
    std::vector<std::string> out;
    for (const auto& s : statuses)
        if (!s.starts_with("Counting pages (")) out.push_back(s);
    return out;
}

// Both complete, with the same steps, Bates numbers and files (PDF creation times aside). The run
// on several workers counts pages first (with Bates numbers): one step per PDF, in order, the bar
// never going back and ending where the other's does.
inline void expect_same_export(const RecordedExport& one, const RecordedExport& many) {
    ASSERT_EQ(one.result.outcome, dur_id_ave::ExportOutcome::complete) << one.result.message;
    ASSERT_EQ(many.result.outcome, dur_id_ave::ExportOutcome::complete) << many.result.message;
    EXPECT_EQ(many.result.total_pdfs, one.result.total_pdfs);
    EXPECT_EQ(steps_but_counts(many.statuses), one.statuses);
    std::size_t counts = 0;
    for (const auto& s : many.statuses) {
        if (!s.starts_with("Counting pages (")) continue;
        ++counts;
        EXPECT_TRUE(s.starts_with("Counting pages (" + std::to_string(counts) + "/")) << s;
    }
    if (!many.result.bates_ranges.empty()) {
        EXPECT_EQ(counts, many.result.total_pdfs);
    }
    EXPECT_TRUE(std::is_sorted(many.progress.begin(), many.progress.end()));
    ASSERT_FALSE(many.progress.empty());
    ASSERT_FALSE(one.progress.empty());
    EXPECT_EQ(many.progress.back(), one.progress.back());
    ASSERT_EQ(many.result.bates_ranges.size(), one.result.bates_ranges.size());
    for (std::size_t i = 0; i < one.result.bates_ranges.size(); ++i) {
        EXPECT_EQ(many.result.bates_ranges[i].filename, one.result.bates_ranges[i].filename);
        EXPECT_EQ(many.result.bates_ranges[i].range, one.result.bates_ranges[i].range);
    }
    EXPECT_EQ(many.result.bates_msg, one.result.bates_msg);
    EXPECT_EQ(tree_differences(one.files, many.files), std::vector<std::string>{});
}

// The conversation list of an iPhone backup as the window loads it.
inline std::vector<dur_id_ave::ConversationRecord> loaded_conversations(const std::filesystem::path& folder,
                                                                       const std::optional<std::string>& password) {
    dur_id_ave::iPhoneBackup backup(folder, password);
    backup.load();
    dur_id_ave::iPhoneMessageParser parser(backup);
    std::vector<dur_id_ave::ConversationRecord> out;
    {
        dur_id_ave::ParserScope scope(parser);
        out = scope->get_conversations();
    }
    backup.close();
    return out;
}

}  // namespace obrinth_test
