// Export runs still working when the window closes: they are asked to stop and waited for, so that
// no half-written PDF, report or archive is left behind.
#pragma once

#include <chrono>
#include <stop_token>

namespace sms_gui {

// The completion dialog's text is at least this wide, wider for longer lines.
inline constexpr int COMPLETION_TEXT_MIN_WIDTH = 400;

// Registers a run; the returned token is what the run watches.
std::stop_token begin_export_run();
void end_export_run();
int running_export_runs();
// Asks every run to stop and waits (at most `limit`) until they have cleaned up. Returns whether
// they all ended.
bool stop_export_runs_and_wait(std::chrono::milliseconds limit);

}  // namespace sms_gui
