#include "dur_id_ave/core/settings.hpp"

namespace dur_id_ave {

Settings& settings() {
    static Settings instance;
    return instance;
}

}  // namespace dur_id_ave
