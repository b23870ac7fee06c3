#include "dur_id_ave/core/image_library.hpp"

#include <vips/vips.h>
// After vips.h, which it needs.
#include <vips/vector.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "dur_id_ave/core/app_logger.hpp"
#include "dur_id_ave/core/settings.hpp"

namespace dur_id_ave {

namespace {

// The library talks a lot: a few lines of informational chatter for every picture it shrinks,
// and a warning beside the error of a picture it cannot read, which whoever asked for the
// picture reports in its own line with the library's error text. Only a fault of the library
// itself (a critical message) goes to the log.
void vips_log_handler(const gchar*, GLogLevelFlags level, const gchar* message, gpointer) {
    if ((level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) == 0) return;
    get_logger()->error("Image library: {}", message ? message : "");
}

}  // namespace

void start_image_library() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("obrinth") != 0) throw std::runtime_error("cannot start the image library");
        // The library keeps the results of recent operations for reuse, up to 100 MB by default.
        // Every picture here is decoded and shrunk once, so the cache would only hold memory.
        vips_cache_set_max(0);
        // One worker per picture. With two or more, a picture that fails half-way through (a cut
        // or damaged file from a backup) can end the whole process: in libvips 8.14 the pool's
        // stop flag is raised without its lock after a worker's error, and another worker about
        // to take more work asserts that it is down. A lone worker leaves its loop on its own
        // error before it asks for more. The render threads give the parallel speed.
        vips_concurrency_set(1);
        // The library's run-time compiled vector code frees its programs without a lock, and with
        // pictures shrunk on several threads at once that crashed now and then; the plain code
        // gives the same pixels.
        vips_vector_set_enabled(FALSE);
        g_log_set_handler("VIPS",
                          static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                          vips_log_handler, nullptr);
    });
}

void set_picture_threads_for(unsigned /*render_workers*/) {
    try {
        start_image_library();
    } catch (const std::exception&) {
        return;  // whoever decodes a picture meets the failure and tells of it
    }
    // Never more than one, whatever the number of render threads (see start_image_library).
    vips_concurrency_set(1);
}

bool decode_on_this_thread(VipsImage* image) {
    if (!image) return false;
    VipsRegion* region = vips_region_new(image);
    if (!region) return false;
    const int width = vips_image_get_width(image);
    const int height = vips_image_get_height(image);
    // Top to bottom, so a loader that reads its input once (sequential access) is served in order.
    constexpr int kStripLines = 64;
    bool ok = true;
    for (int top = 0; ok && top < height; top += kStripLines) {
        VipsRect strip{0, top, width, std::min(kStripLines, height - top)};
        ok = vips_region_prepare(region, &strip) == 0;
    }
    g_object_unref(region);
    return ok;
}

std::optional<std::string> picture_size_refusal(std::int64_t width, std::int64_t height) {
    if (width <= 0 || height <= 0) return std::string("picture without pixels");
    const std::uint64_t limit = settings().max_picture_pixels;
    // Compared by division: the product of two declared sides may not fit 64 bits.
    if (static_cast<std::uint64_t>(width) <= limit / static_cast<std::uint64_t>(height)) return std::nullopt;
    return "picture too large: " + std::to_string(width) + "x" + std::to_string(height) + " pixels, more than " +
           std::to_string(limit);
}

}  // namespace dur_id_ave
