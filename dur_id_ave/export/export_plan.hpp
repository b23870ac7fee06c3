// Which PDFs an export writes, under which names, with which records: worked out before the first
// PDF is written, so the run knows its PDF total and every name up front.
#pragma once

#include <cstdint>
#include <optional>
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

// iPhone conversations are named from their chat record, not from a conversation key.

// The conversation's name: its own display name unchanged; for a group chat ("chat..." with
// participants) the first four participants' contact names (a placeholder name gives way to the
// handle as stored), joined with ", ", and " +N" for the others; else the identifier's contact
// name, or the identifier itself. Handles are looked up under their contact key, so an e-mail
// address finds a name the store keeps for it and never the entry of an empty key.
std::string iphone_conversation_name(const std::string& display_name,
                                     const std::optional<std::string>& chat_identifier,
                                     const std::vector<std::string>& participants, const PhoneMap& phone_map);

// The file-name stem of an iPhone conversation name: blanks become "_", then only letters and
// digits of any script and "_", "-", "+" are kept, at most 50 code points. May be empty.
std::string iphone_file_stem(const std::string& conversation_name);

// The conversation key the subtitle is made from: the participants' contact keys sorted and joined
// with "|" when there are several; else a group identifier itself, or the identifier's contact key
// (an e-mail address keeps its folded text, so the subtitle can name it).
std::string iphone_conversation_key(const std::optional<std::string>& chat_identifier,
                                    const std::vector<std::string>& participants);

// The PDFs of one iPhone conversation, from its records in read order: one per month (months in
// key order, each month's records in read order) at LARGE_CONVERSATION_THRESHOLD records or
// more, else one for all of them in read order under "first|last". Names come from `names`, so
// they stay unique across the run.
std::vector<PlannedPdf> plan_iphone_conversation(std::vector<MessageRecord> messages, const std::string& stem,
                                                 const std::string& subtitle, UniqueFileNames& names);

// Progress after writing: 90 x processed / total (0 for an empty total).
double export_progress(std::int64_t messages_processed, std::int64_t total_messages);

// The bar of a run over `total_messages`. A run that counts pages before drawing (Bates numbers
// on several workers) lays each PDF out twice: its messages count once when its pages are counted
// and once when it is drawn, so the bar moves from the first PDF counted instead of waiting at 0
// for the whole count. A PDF drawn without being counted counts for both.
class ExportProgress {
public:
    explicit ExportProgress(std::int64_t total_messages) : total_(total_messages) {}
    double counted(std::int64_t messages);
    double drawn(std::int64_t messages, bool was_counted);

private:
    double value() const;
    std::int64_t total_;
    bool counting_ = false;
    std::int64_t counted_ = 0;
    std::int64_t drawn_ = 0;
    std::int64_t drawn_uncounted_ = 0;
};

}  // namespace dur_id_ave
