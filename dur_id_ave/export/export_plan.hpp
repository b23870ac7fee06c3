// Which PDFs an export writes, under which names, with which records: worked out before the first
// PDF is written, so the run knows its PDF total and every name up front.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "dur_id_ave/core/contacts.hpp"
#include "dur_id_ave/core/records.hpp"

namespace dur_id_ave {

// A conversation with at least this many messages in the date range gets one PDF per month.
inline constexpr std::size_t LARGE_CONVERSATION_THRESHOLD = 100;

// "2024-03" -> "2024_03_March"; "2024-03" -> "2024_03" for the short form. Throws
// std::invalid_argument for a key that is not "%Y-%m".
std::string month_file_part(const std::string& month_key);
std::string month_short_part(const std::string& month_key);

// Hands out PDF names that no other PDF of the run has, compared without letter case: a name
// already given becomes stem + "_2_" + dates (then "_3_", ...).
class UniqueFileNames {
public:
    std::string claim(const std::string& stem, const std::string& date_part);

private:
    std::set<std::string> folded_;
};

struct PlannedPdf {
    std::string conv_key;
    std::string file_name;
    std::string month_year;  // one month key, or "first|last"
    std::string subtitle;
    std::vector<MessageRecord> messages;
};

struct ExportPlan {
    // Conversations in key order (compared as text), months in key order within each.
    std::vector<PlannedPdf> pdfs;
    std::int64_t total_messages = 0;
    std::size_t total_pdfs() const { return pdfs.size(); }
};

struct AndroidPlanOptions {
    const PhoneMap* phone_map = nullptr;
    std::string owner_phone;    // as entered: left out of each subtitle
    std::string owner_display;  // put first in each subtitle
};

// Plans the PDFs of the ticked conversations of `conversations` (the parse's map, consumed).
ExportPlan plan_android_export(ConversationMonthMap conversations, const std::set<std::string>& ticked_keys,
                               const AndroidPlanOptions& options);

// Progress after writing: 90 x processed / total (0 for an empty total).
double export_progress(std::int64_t messages_processed, std::int64_t total_messages);

}  // namespace dur_id_ave
