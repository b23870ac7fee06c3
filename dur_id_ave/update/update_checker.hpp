// Asks the vendor's web site for the latest version and remembers when the user put an offer off.
//
// Nothing here shows anything or logs; the network side never throws (a failure is "nothing
// fetched"). The state file "update_check.json" lives in the per-user application folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace dur_id_ave {

inline constexpr int DISMISS_COOLDOWN_DAYS = 7;
inline constexpr int FETCH_TIMEOUT_SECONDS = 5;
inline constexpr const char* UPDATE_CHECK_USER_AGENT = "Obrinth-UpdateCheck/1.0";

// The version document and the download page on the vendor's site (settings().vendor_base_url).
std::string VERSION_URL();
std::string DOWNLOAD_URL();

struct UpdateCheckResult {
    bool update_available = false;
    // The document's member exactly as fetched (normally a text, untrimmed; any other JSON value is
    // passed on too); none when nothing could be fetched.
    std::optional<nlohmann::ordered_json> latest_version;

    // The latest version when it is a text, else the empty text.
    std::string latest_version_text() const;
};

UpdateCheckResult check_for_update(const std::string& app_name, const std::string& current_version);

// True when the update window is to be shown for `latest_version`. Throws when the state file is
// not valid UTF-8, when its top level is not an object, or when the application's record is not
// an object.
bool should_show_update_dialog(const std::string& app_name, const std::string& latest_version);

// Stores that the user put `version` off now. Throws on a state file that is not valid UTF-8 or not
// an object at its top level, and on errors creating the folder or writing the file.
void record_update_dismissed(const std::string& app_name, const std::string& version);

// The member `app_name` of the version document (JSON null counts as absent), or none on any
// failure of the request, the decoding or the parsing.
std::optional<nlohmann::ordered_json> fetch_latest_version(const std::string& app_name);

// Internal operations, offered for the tests.
using VersionTuple = std::vector<long long>;
// The integers of a dotted version text; {0, 0, 0} when any piece is not a base-10 integer.
VersionTuple _parse_version(std::string_view version_str);
inline VersionTuple _parse_version(const std::string& version_str) {
    return _parse_version(std::string_view(version_str));
}
inline VersionTuple _parse_version(const char* version_str) {
    return _parse_version(std::string_view(version_str));
}
// The same for a JSON value: a value that is not a text gives {0, 0, 0}.
VersionTuple _parse_version(const nlohmann::ordered_json& version_str);
std::filesystem::path _get_state_path();
nlohmann::ordered_json _load_state();
void _save_state(const nlohmann::ordered_json& state);

}  // namespace dur_id_ave
