// The name of the time zone the C library converts local times in.
#pragma once

#include <string>

namespace obrinth_platform {

// The zone's own name ("America/New_York"): TZ when set, else the system's zone setting; empty
// when neither names one (a TZ rule such as "EST5EDT" is returned as written).
std::string local_time_zone_id();

}  // namespace obrinth_platform
