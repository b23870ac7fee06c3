// Phone numbers: the one normalized form the whole system compares numbers in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dur_id_ave {

std::string normalize_phone(std::string_view phone);
bool is_valid_phone_number(const std::optional<std::string>& address);

// The one key an address is looked up, collected and compared under, everywhere: for a phone
// number or a short code (digits and phone punctuation only) its normalized number; for any other
// address (an e-mail address, a sender name) its own text, trimmed, with letter case folded, so
// that two such senders never share a key; "" for an empty or blank address. Applied to its own
// result it gives that result again.
std::string contact_key(std::string_view address);

}  // namespace dur_id_ave
