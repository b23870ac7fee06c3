// What export runs with different numbers of render threads are compared by.
#pragma once

#include <gtest/gtest.h>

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

// The files an export left, as read_tree reads them but for the PDFs: a PDF numbered by several
// render threads is written from pages laid out before its numbers were known, in other bytes
// than one thread writes, so PDFs are compared by their page count and their text in its places.
inline std::map<std::string, std::string> read_exported(const std::filesystem::path& root) {
    std::map<std::string, std::string> files = read_tree(root);
    for (auto& [name, bytes] : files) {
        if (!name.ends_with(".pdf")) continue;
        const std::filesystem::path pdf = root / name;
        const CommandResult info = run_command({"pdfinfo", pdf.string()});
        const CommandResult text = run_command({"pdftotext", "-layout", pdf.string(), "-"});
        EXPECT_EQ(text.exit_code, 0) << name;
        const auto pages_at = info.out.find("Pages:");
        bytes = (pages_at == std::string::npos ? std::string("no page count") : info.out.substr(pages_at, info.out.find('\n', pages_at) - pages_at)) +
                "\n" + text.out;
    }
    return files;
}

// Both complete, with the same steps, Bates numbers and files (PDF creation times aside).
inline void expect_same_export(const RecordedExport& one, const RecordedExport& many) {
    ASSERT_EQ(one.result.outcome, dur_id_ave::ExportOutcome::complete) << one.result.message;
    ASSERT_EQ(many.result.outcome, dur_id_ave::ExportOutcome::complete) << many.result.message;
    EXPECT_EQ(many.result.total_pdfs, one.result.total_pdfs);
    EXPECT_EQ(many.statuses, one.statuses);
    EXPECT_EQ(many.progress, one.progress);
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
