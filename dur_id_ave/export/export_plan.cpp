#include "dur_id_ave/export/export_plan.hpp"

#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "dur_id_ave/core/datetime.hpp"

namespace dur_id_ave {

namespace {

int month_of_key(const std::string& key) {
    const bool shape = key.size() == 7 && key[4] == '-' &&
                       std::all_of(key.begin(), key.begin() + 4, [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) &&
                       std::isdigit(static_cast<unsigned char>(key[5])) && std::isdigit(static_cast<unsigned char>(key[6]));
    const int month = shape ? (key[5] - '0') * 10 + (key[6] - '0') : 0;
    if (month < 1 || month > 12) throw std::invalid_argument("not a month key: " + key);
    return month;
}

std::string fold_case(const std::string& text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .foldCase()
        .toUTF8String(out);
    return out;
}

}  // namespace

std::string month_file_part(const std::string& month_key) {
    const int month = month_of_key(month_key);
    return month_key.substr(0, 4) + "_" + month_key.substr(5, 2) + "_" + month_name(month);
}

std::string month_short_part(const std::string& month_key) {
    (void)month_of_key(month_key);
    return month_key.substr(0, 4) + "_" + month_key.substr(5, 2);
}

std::string UniqueFileNames::claim(const std::string& stem, const std::string& date_part) {
    std::string name = stem + "_" + date_part + ".pdf";
    for (int n = 2; folded_.count(fold_case(name)); ++n) name = stem + "_" + std::to_string(n) + "_" + date_part + ".pdf";
    folded_.insert(fold_case(name));
    return name;
}

ExportPlan plan_android_export(ConversationMonthMap conversations, const std::set<std::string>& ticked_keys,
                               const AndroidPlanOptions& options) {
    ExportPlan plan;
    std::vector<std::string> keys;
    for (const auto& [key, months] : conversations)
        if (ticked_keys.count(key)) keys.push_back(key);
    std::sort(keys.begin(), keys.end());

    ConversationSubtitleOptions subtitle_options;
    subtitle_options.exclude_phone = options.owner_phone;
    subtitle_options.owner_display = options.owner_display;
    UniqueFileNames names;
    for (const auto& key : keys) {
        auto& months = *conversations.find(key);
        std::vector<std::string> month_keys = months.keys();
        std::sort(month_keys.begin(), month_keys.end());
        if (month_keys.empty()) continue;
        std::size_t count = 0;
        for (const auto& [month, records] : months) count += records.size();
        plan.total_messages += static_cast<std::int64_t>(count);

        const std::string stem = get_conversation_filename_prefix(key, options.phone_map);
        const std::string subtitle = get_conversation_subtitle(key, options.phone_map, subtitle_options);
        if (count >= LARGE_CONVERSATION_THRESHOLD) {
            for (const auto& month : month_keys) {
                PlannedPdf pdf;
                pdf.conv_key = key;
                pdf.file_name = names.claim(stem, month_file_part(month));
                pdf.month_year = month;
                pdf.subtitle = subtitle;
                pdf.messages = std::move(*months.find(month));
                plan.pdfs.push_back(std::move(pdf));
            }
            continue;
        }
        PlannedPdf pdf;
        pdf.conv_key = key;
        const std::string& first = month_keys.front();
        const std::string& last = month_keys.back();
        pdf.month_year = first + "|" + last;
        const std::string dates =
            first == last ? month_short_part(first) : month_short_part(first) + "_to_" + month_short_part(last);
        pdf.file_name = names.claim(stem, dates);
        pdf.subtitle = subtitle;
        pdf.messages.reserve(count);
        for (const auto& month : month_keys) {
            auto& records = *months.find(month);
            std::move(records.begin(), records.end(), std::back_inserter(pdf.messages));
        }
        std::stable_sort(pdf.messages.begin(), pdf.messages.end(),
                         [](const MessageRecord& a, const MessageRecord& b) { return a.timestamp < b.timestamp; });
        plan.pdfs.push_back(std::move(pdf));
    }
    return plan;
}

double export_progress(std::int64_t messages_processed, std::int64_t total_messages) {
    if (total_messages <= 0) return 0.0;
    return static_cast<double>(messages_processed) / static_cast<double>(total_messages) * 90.0;
}

}  // namespace dur_id_ave
