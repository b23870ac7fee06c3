// The image library (libvips), started once for the whole process.
#pragma once

namespace dur_id_ave {

// Starts libvips on first call. Its own messages stay out of the console and out of the log
// (a failing picture is reported once, by whoever decoded it, with the library's error text);
// only its critical messages are logged. Throws std::runtime_error when the library cannot start.
void start_image_library();

// Sets how many threads the library gives one picture for a run that renders `render_workers`
// PDFs at a time: two while cores are left over beside the render threads, one when the render
// threads take every core (further threads then only add hand-overs). Starts the library; a
// library that cannot start is left to whoever decodes a picture to report.
void set_picture_threads_for(unsigned render_workers);

}  // namespace dur_id_ave
