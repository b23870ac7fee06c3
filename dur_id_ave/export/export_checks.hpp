// What the export button decides before a run starts: the checks and their texts, the date range,
// the Bates settings, the question about contacts known only by a placeholder name and the owner's
// name. Plain functions, so the window only shows what they return.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "dur_id_ave/core/contact_manager.hpp"
#include "dur_id_ave/core/datetime.hpp"

namespace dur_id_ave {

inline constexpr const char* EXPORT_NO_XML_TEXT = "Please select an XML file first.";
inline constexpr const char* EXPORT_NO_BACKUP_TEXT = "Please select an iPhone backup first.";
inline constexpr const char* EXPORT_NO_CONVERSATION_TEXT = "Please select at least one conversation to export.";
inline constexpr const char* EXPORT_NO_OUTPUT_DIR_TEXT = "Please select an output directory.";
// A date that does not read as a day must not quietly turn the export into one of every date.
inline constexpr const char* EXPORT_BAD_START_DATE_TEXT = "Please enter a valid start date (YYYY-MM-DD).";
inline constexpr const char* EXPORT_BAD_END_DATE_TEXT = "Please enter a valid end date (YYYY-MM-DD).";
inline constexpr const char* EXPORT_DATES_REVERSED_TEXT = "The start date is after the end date.";
inline constexpr const char* EXPORT_BAD_BATES_START_TEXT = "Please enter a Bates start number of 1 or more.";

// A refusal with the text shown to the user.
class ExportCheckError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Both bounds included; std::nullopt on both sides means every date.
struct DateRange {
    std::optional<LocalDateTime> start;
    std::optional<LocalDateTime> end;
    bool operator==(const DateRange&) const = default;
};

struct DateRangeInput {
    bool export_all_dates = true;
    // The date picker's field (the end then lasts to the day's last microsecond) or a plain entry
    // (to the day's last whole second).
    bool calendar_available = false;
    std::string start_text;  // "%Y-%m-%d"
    std::string end_text;
};

// The day of a "%Y-%m-%d" text (four-digit year; month and day of one or two digits), or none when
// the text names no real day.
std::optional<LocalDateTime> parse_iso_day(const std::string& text);

// The run's date range. Throws ExportCheckError for a text that is not a day and for a start
// after the end.
DateRange get_date_range(const DateRangeInput& input);

struct BatesSettings {
    std::string prefix;       // empty: numbering off
    std::int64_t start = 0;   // 0 when numbering is off
};

// With numbering on: the trimmed prefix, or "DOC"; the trimmed start text read as a whole number
// ("1" when empty). Throws ExportCheckError for a start that is not a number or is below 1.
BatesSettings settle_bates(bool use_bates_numbering, const std::string& bates_prefix, const std::string& bates_start);

struct ExportCheckInput {
    std::string source_type;             // "android", else an iPhone source
    std::string xml_path;                // Android: the chosen file
    bool backup_selected = false;        // iPhone: a backup or package is chosen
    bool any_conversation_ticked = false;
    std::string output_dir;
    DateRangeInput dates;
    bool use_bates_numbering = true;
    std::string bates_start;
};

// Every refusal of the export button, in the order the window checks them; the window shows the
// first (in a box titled "Export") and starts nothing. Empty: the export may go on.
std::vector<std::string> export_check_messages(const ExportCheckInput& input);

// The question to ask before an export ("Unknown Contacts", Yes/No), or none when no ticked number
// carries a placeholder name. `selected_phones` holds the normalized numbers of the ticked
// conversations and the owner's. The owner's number (`owner_phone`, as stored) is never asked
// about, named or not: the owner is no unknown contact, also when the owner prompt was escaped.
std::optional<std::string> unknown_contacts_question(const ContactManager::Entries& entries,
                                                     const std::set<std::string>& selected_phones,
                                                     const std::string& owner_phone = "");

// The owner's name for a run: the store's name of the owner's number unless that is missing, empty
// or a placeholder name; else the store's owner name; "Me" when that is empty or there is no store.
std::string resolve_owner_name(const ContactManager* store, const std::string& owner_phone);

// "Name (555-123-4567)", or the name alone without an owner number.
std::string owner_display_text(const std::string& owner_name, const std::string& owner_phone);

}  // namespace dur_id_ave
