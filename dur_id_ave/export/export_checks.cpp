/*
 * Turns what was entered for an export into settled values or refusals, keeping no state between
 * calls. Date texts pass through parse_iso_day into get_date_range, and the numbering fields
 * through settle_bates; both throw ExportCheckError with the text to show. export_check_messages
 * calls these same two functions and gathers what they throw, so checking and settling follow one
 * set of rules. The contact functions treat a name that begins with "(Unknown" as a placeholder.
 */
#include "dur_id_ave/export/export_checks.hpp"

#include <charconv>
#include <cctype>

#include "dur_id_ave/core/contacts.hpp"
#include "dur_id_ave/core/datetime.hpp"
#include "dur_id_ave/core/phone_utils.hpp"

namespace dur_id_ave {

namespace {

std::string trim(const std::string& text) {
    const char* blanks = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Takes at most `max` digits at `pos`, moves `pos` past them and reports whether there were at
// least `min`. `pos` and `value` change even on failure, so a caller has to give up at the first
// false. A `max` of 4 or less, as used here, keeps `value` far from overflow.
bool read_digits(const std::string& text, std::size_t& pos, std::size_t min, std::size_t max, int& value) {
    std::size_t start = pos;
    value = 0;
    while (pos < text.size() && pos - start < max && std::isdigit(static_cast<unsigned char>(text[pos]))) {
        value = value * 10 + (text[pos] - '0');
        ++pos;
    }
    return pos - start >= min;
}

}  // namespace

std::optional<LocalDateTime> parse_iso_day(const std::string& text) {
    std::size_t pos = 0;
    int year = 0, month = 0, day = 0;
    // The bounds test must come before text[pos++], which both reads the hyphen and steps over it.
    // In "2024-3-5" the year ends at position 4 and the month starts at 5.
    if (!read_digits(text, pos, 4, 4, year) || pos >= text.size() || text[pos++] != '-') return std::nullopt;
    if (!read_digits(text, pos, 1, 2, month) || pos >= text.size() || text[pos++] != '-') return std::nullopt;
    // Nothing may follow the day: "2024-03-05 " with a trailing blank is refused, as the text is
    // not trimmed.
    if (!read_digits(text, pos, 1, 2, day) || pos != text.size()) return std::nullopt;
    if (!is_calendar_day(year, month, day)) return std::nullopt;
    LocalDateTime dt;
    dt.year = year;
    dt.month = month;
    dt.day = day;
    return dt;
}

DateRange get_date_range(const DateRangeInput& input) {
    // The date texts are not read at all here, so leftovers in them cannot refuse an export of
    // every date.
    if (input.export_all_dates) return {};
    auto start = parse_iso_day(input.start_text);
    if (!start) throw ExportCheckError(EXPORT_BAD_START_DATE_TEXT);
    auto end = parse_iso_day(input.end_text);
    if (!end) throw ExportCheckError(EXPORT_BAD_END_DATE_TEXT);
    // Compared while both still carry the same default time, so a range of a single day passes.
    if (*start > *end) throw ExportCheckError(EXPORT_DATES_REVERSED_TEXT);
    end->hour = 23;
    end->minute = 59;
    end->second = 59;
    end->microsecond = input.calendar_available ? 999999 : 0;
    return {start, end};
}

BatesSettings settle_bates(bool use_bates_numbering, const std::string& bates_prefix, const std::string& bates_start) {
    if (!use_bates_numbering) return {};
    BatesSettings settings;
    settings.prefix = trim(bates_prefix);
    // An empty prefix means that numbering is off, so a blank one needs this default.
    if (settings.prefix.empty()) settings.prefix = "DOC";
    std::string start = trim(bates_start);
    if (start.empty()) start = "1";
    // std::from_chars takes a minus sign but no plus, so one leading plus is stepped over: "+7"
    // gives 7.
    std::size_t skip = start.front() == '+' ? 1 : 0;
    std::int64_t value = 0;
    const char* first = start.data() + skip;
    const char* last = start.data() + start.size();
    auto [ptr, ec] = std::from_chars(first, last, value);
    // Refuses a lone "+", a number too large for 64 bits, text after the digits such as "12a", and
    // anything below 1.
    if (first == last || ec != std::errc() || ptr != last || value < 1) throw ExportCheckError(EXPORT_BAD_BATES_START_TEXT);
    settings.start = value;
    return settings;
}

std::vector<std::string> export_check_messages(const ExportCheckInput& input) {
    std::vector<std::string> messages;
    if (input.source_type == "android") {
        if (input.xml_path.empty()) messages.emplace_back(EXPORT_NO_XML_TEXT);
    } else if (!input.backup_selected) {
        messages.emplace_back(EXPORT_NO_BACKUP_TEXT);
    }
    if (!input.any_conversation_ticked) messages.emplace_back(EXPORT_NO_CONVERSATION_TEXT);
    if (input.output_dir.empty()) messages.emplace_back(EXPORT_NO_OUTPUT_DIR_TEXT);
    // Only the throw matters. get_date_range stops at its first refusal, so a bad start date hides
    // a bad end date.
    try {
        (void)get_date_range(input.dates);
    } catch (const ExportCheckError& e) {
        messages.emplace_back(e.what());
    }
    try {
        (void)settle_bates(input.use_bates_numbering, "", input.bates_start);
    } catch (const ExportCheckError& e) {
        messages.emplace_back(e.what());
    }
    return messages;
}

std::optional<std::string> unknown_contacts_question(const ContactManager::Entries& entries,
                                                     const std::set<std::string>& selected_phones,
                                                     const std::string& owner_phone) {
    if (selected_phones.empty()) return std::nullopt;
    const std::string owner_number = normalize_phone(owner_phone);
    std::vector<std::string> counted;
    for (const auto& [number, name] : entries) {
        if (!number.empty() && number.front() == '_') continue;
        // Without the test for an empty owner number, an entry whose key comes out empty would
        // pass for the owner.
        if (!owner_number.empty() && contact_key(number) == owner_number) continue;
        if (!name.is_string()) continue;
        const auto& text = name.get_ref<const std::string&>();
        if (text.empty() || text.rfind("(Unknown", 0) != 0) continue;
        if (selected_phones.count(number)) counted.push_back(number);
    }
    if (counted.empty()) return std::nullopt;
    const std::string closing = "\n\nWould you like to proceed anyway? Select No to edit contacts and associate names.";
    if (counted.size() == 1) return "Selected conversations include an unknown contact:\n\n" + counted[0] + closing;
    std::string list;
    for (std::size_t i = 0; i < counted.size() && i < 5; ++i) {
        if (i) list += "\n";
        list += "  \xE2\x80\xA2 " + counted[i];
    }
    // Seven numbers give five bullets and "... and 2 more".
    if (counted.size() > 5) list += "\n  ... and " + std::to_string(counted.size() - 5) + " more";
    return "Selected conversations include " + std::to_string(counted.size()) + " unknown contacts:\n\n" + list +
           closing;
}

std::string resolve_owner_name(const ContactManager* store, const std::string& owner_phone) {
    if (!store) return "Me";
    std::optional<std::string> name;
    if (!owner_phone.empty()) name = store->get_name(normalize_phone(owner_phone));
    if (!name || name->empty() || name->rfind("(Unknown", 0) == 0) name = store->get_owner_name();
    return name->empty() ? "Me" : *name;
}

std::string owner_display_text(const std::string& owner_name, const std::string& owner_phone) {
    if (owner_phone.empty()) return owner_name;
    return owner_name + " (" + format_phone_display(owner_phone) + ")";
}

}  // namespace dur_id_ave
