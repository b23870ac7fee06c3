// Memory the process has freed but still holds: the C library keeps what many threads freed in
// their own pools, so the process's size after a run on many threads stays at that run's peak
// and adds to whatever the next step allocates.
#pragma once

namespace obrinth_platform {

// Gives the memory freed so far back to the system where the C library allows it; does nothing
// elsewhere.
void give_back_free_memory();

}  // namespace obrinth_platform
