// The image library (libvips), started once for the whole process.
#pragma once

namespace dur_id_ave {

// Starts libvips on first call. Its own messages stay out of the console and out of the log
// (a failing picture is reported once, by whoever decoded it, with the library's error text);
// only its critical messages are logged. Throws std::runtime_error when the library cannot start.
void start_image_library();

}  // namespace dur_id_ave
