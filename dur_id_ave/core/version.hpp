#pragma once

namespace dur_id_ave {

inline constexpr const char* VERSION = "1.1.0";

}  // namespace dur_id_ave
