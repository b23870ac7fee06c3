// The conversion library's entry: include this to reach everything the library offers.
#pragma once

#include "dur_id_ave/version.hpp"
#include "dur_id_ave/app_logger.hpp"
#include "dur_id_ave/datetime.hpp"
#include "dur_id_ave/records.hpp"
#include "dur_id_ave/settings.hpp"
