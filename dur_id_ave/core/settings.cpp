#include "dur_id_ave/core/settings.hpp"

#include <algorithm>
#include <thread>

namespace dur_id_ave {

Settings& settings() {
    static Settings instance;
    return instance;
}

unsigned render_worker_count() {
    if (settings().render_workers > 0) return settings().render_workers;
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace dur_id_ave
