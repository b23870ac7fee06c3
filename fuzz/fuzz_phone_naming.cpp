// Phone numbers, names and time stamps come straight from backups: any bytes must be handled.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dur_id_ave/core/contacts.hpp"
#include "dur_id_ave/core/datetime.hpp"
#include "dur_id_ave/core/phone_utils.hpp"

using namespace dur_id_ave;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)normalize_phone(text);
    (void)is_valid_phone_number(text);
    (void)format_phone_display(text);
    PhoneMap map;
    map[text] = text;
    map["5554442222"] = "Alice";
    (void)get_contact_name(text, text, &map);
    PhoneNameIndex index(map);
    (void)get_contact_name(text, std::nullopt, index);
    ConversationSubtitleOptions options;
    options.exclude_phone = text;
    options.owner_display = "Me";
    (void)get_conversation_subtitle(text, &map, options);
    const std::string prefix = get_conversation_filename_prefix(text, &map);
    if (prefix.find_first_of(" ,/.\\") != std::string::npos) __builtin_trap();
    if (auto dt = parse_timestamp(text)) {
        (void)format_message_time(*dt);
        (void)get_month_year(*dt);
    }
    return 0;
}
