// Phone numbers: the one normalized form the whole system compares numbers in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dur_id_ave {

std::string normalize_phone(std::string_view phone);
bool is_valid_phone_number(const std::optional<std::string>& address);

}  // namespace dur_id_ave
