// The image library (libvips), started once for the whole process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

typedef struct _VipsImage VipsImage;

namespace dur_id_ave {

// Starts libvips on first call. Its own messages stay out of the console and out of the log
// (a failing picture is reported once, by whoever decoded it, with the library's error text);
// only its critical messages are logged. Throws std::runtime_error when the library cannot start.
void start_image_library();

// Sets how many threads the library gives one picture for a run that renders `render_workers`
// PDFs at a time: always one, since a picture that fails inside a pool of several can abort the
// process (see decode_on_this_thread); the render threads are what runs in parallel. Starts the
// library; a library that cannot start is left to whoever decodes a picture to report.
void set_picture_threads_for(unsigned render_workers);

// Computes every pixel of `image` on the calling thread, strip by strip, keeping none of them;
// false when a pixel cannot be made (the library's error buffer tells why). It starts none of the
// library's worker threads: in libvips 8.14 a picture that fails to decode inside a pool of two
// or more workers can end the whole process (the pool's stop flag is raised without its lock, and
// a worker about to take more work asserts that it is down). Whatever may be a broken picture is
// therefore tested here, before any threaded pipeline sees it.
bool decode_on_this_thread(VipsImage* image);

// Why a picture whose header declares `width` x `height` pixels must not be decoded (it has no
// pixels, or more than the settings' max_picture_pixels), or std::nullopt. Asked before any pixel
// is made: the image library reads a header without decoding, but holds whatever the header
// declares once asked for pixels.
std::optional<std::string> picture_size_refusal(std::int64_t width, std::int64_t height);

}  // namespace dur_id_ave
