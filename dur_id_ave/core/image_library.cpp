#include "dur_id_ave/core/image_library.hpp"

#include <vips/vips.h>
// After vips.h, which it needs.
#include <vips/vector.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <stdexcept>

#include "dur_id_ave/core/app_logger.hpp"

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
        // Two workers per picture: nearly all of the speed-up on large photos, while every worker
        // keeps an allocation pool of its own that grows with what it has decoded, so one worker
        // per core made memory climb through a long export (and with the number of cores).
        vips_concurrency_set(2);
        // The library's run-time compiled vector code frees its programs without a lock, and with
        // pictures shrunk on several threads at once that crashed now and then; the plain code
        // gives the same pixels.
        vips_vector_set_enabled(FALSE);
        g_log_set_handler("VIPS",
                          static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                          vips_log_handler, nullptr);
    });
}

void set_picture_threads_for(unsigned render_workers) {
    try {
        start_image_library();
    } catch (const std::exception&) {
        return;  // whoever decodes a picture meets the failure and tells of it
    }
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    vips_concurrency_set(2 * std::max(1u, render_workers) <= cores ? 2 : 1);
}

}  // namespace dur_id_ave
