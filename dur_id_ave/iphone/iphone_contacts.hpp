// Contact names from the address book stored in an iPhone backup.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "dur_id_ave/core/records.hpp"

namespace dur_id_ave {

// Normalized phone number (at least 7 digits) -> contact name, in the order first met.
using AddressBookMap = OrderedMap<std::string, std::string>;

// The address book's names by number. An encrypted backup's address book is decrypted into a
// private temporary file with `password` (none or empty: no names). Never throws for an ordinary
// failure: it is logged as a warning and the names read so far are returned.
AddressBookMap extract_contacts_from_backup(const std::filesystem::path& backup_path,
                                            const std::optional<std::string>& password = std::nullopt);

}  // namespace dur_id_ave
