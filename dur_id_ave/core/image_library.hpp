// The image library (libvips), started once for the whole process.
#pragma once

namespace dur_id_ave {

// Starts libvips on first call and routes its console warnings (a damaged picture, say) to the
// application log; the failing picture itself is reported by whoever decoded it. Throws
// std::runtime_error when the library cannot start.
void start_image_library();

}  // namespace dur_id_ave
