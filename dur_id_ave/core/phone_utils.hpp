// Phone numbers: the one normalized form the whole system compares numbers in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dur_id_ave {

std::string normalize_phone(std::string_view phone);
bool is_valid_phone_number(const std::optional<std::string>& address);

// The one key an address is looked up, collected and compared under, everywhere: the normalized
// number; for an address without digits (an e-mail handle) its own text with letter case folded,
// so two such senders never share the empty key; "" for an empty address.
std::string contact_key(std::string_view address);

}  // namespace dur_id_ave
