/*
 * Holds a source's saved options back until the settings store has been read, and refuses exports
 * for that time.
 */
#include "dur_id_ave/sources/store_loads.hpp"

namespace dur_id_ave {

bool SettingsLoad::take_options_for(SourceSession& session, const std::string& key) const {
    session.settings_key = key;
    session.settings_pending = !loaded_;
    return loaded_;
}

bool SettingsLoad::options_shown_for(const SourceSession& session) {
    // An empty key counts as no key at all.
    return session.settings_key && !session.settings_key->empty() && !session.settings_pending;
}

std::optional<std::string> SettingsLoad::export_refusal() const {
    if (loaded_) return std::nullopt;
    return std::string(EXPORT_SETTINGS_LOADING_TEXT);
}

}  // namespace dur_id_ave
