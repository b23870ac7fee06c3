// The window's stores are read on a worker, never on the window's thread: the settings store once
// when the window opens, a contact store each time a source is chosen (a large file takes seconds).
// These are the rules for the time in between: what waits, what is refused and what the status
// line says.
#pragma once

#include <optional>
#include <string>

#include "dur_id_ave/sources/source_session.hpp"

namespace dur_id_ave {

inline constexpr const char* LOADING_SETTINGS_STATUS = "Loading settings...";
inline constexpr const char* LOADING_CONTACTS_STATUS = "Loading contacts...";
inline constexpr const char* EXPORT_SETTINGS_LOADING_TEXT =
    "The saved export options are still loading. Export once the status line no longer says "
    "\"Loading settings...\".";
inline constexpr const char* CONTACTS_LOADING_TEXT =
    "The contacts file is still loading. Try again once the status line no longer says \"Loading contacts...\".";

// The settings store the window reads when it opens. Until it is read, the saved options of a
// source chosen meanwhile wait (the session's settings_pending) and are applied when it comes.
class SettingsLoad {
public:
    bool loaded() const { return loaded_; }
    // The store is read: the shown session's options are applied now when they wait.
    void arrived() { loaded_ = true; }

    // The saved options of `key` are wanted on screen for `session`. Returns whether they may be
    // applied now; otherwise they wait, and the session's key already names them.
    bool take_options_for(SourceSession& session, const std::string& key) const;
    // Whether the options on screen are the shown session's own, to be saved under its key: not
    // while its saved options wait (the screen then holds none of them, and saving would put the
    // defaults over what the file keeps for it).
    static bool options_shown_for(const SourceSession& session);
    // Why Export must wait; none once the store is read.
    std::optional<std::string> export_refusal() const;

private:
    bool loaded_ = false;
};

}  // namespace dur_id_ave
