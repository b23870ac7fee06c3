// Contact names and conversation naming.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dur_id_ave/records.hpp"

namespace dur_id_ave {

// Phone-number text -> contact name, matched by normalized number; entry order matters.
using PhoneMap = OrderedMap<std::string, std::string>;

// The process-wide phone map: empty, and the default of get_contact_name.
const PhoneMap& PHONE_MAP();

std::string format_phone_display(std::string_view phone);
std::string get_contact_name(const std::string& address,
                             const std::optional<std::string>& contact_name_attr = std::nullopt,
                             const PhoneMap* phone_map = nullptr);

}  // namespace dur_id_ave
