/*
 * Supplies what the emoji look-up tests share: blank PNG data, a FIFO that cannot hang a test for
 * good, and a fixture that redirects global settings. The fixture copies the settings before
 * changing them and puts the copy back afterwards, so tests do not affect each other. The FIFO
 * helper runs a thread that lives as long as the object.
 */
#include "tests/support/emoji_server_test.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include <vips/vips8>

#include "dur_id_ave/core/http_client.hpp"
#include "dur_id_ave/render/fonts.hpp"

namespace obrinth_test {

namespace fs = std::filesystem;

std::string png_bytes(int size) {
    void* buf = nullptr;
    size_t len = 0;
    vips::VImage::black(size, size, vips::VImage::option()->set("bands", 4)).write_to_buffer(".png", &buf, &len);
    std::string out(static_cast<const char*>(buf), len);
    // The buffer comes from GLib's allocator, so it is released with g_free, after the bytes are
    // copied.
    g_free(buf);
    return out;
}

FifoInTheWay::FifoInTheWay(const fs::path& path, std::chrono::seconds after) {
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("cannot make a FIFO at " + path.string());
    rescuer_ = std::jthread([path, after](std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        // The predicate is always false, so the wait ends only by timeout or stop; the check after
        // the comma tells which.
        if (cv.wait_for(lock, stop, after, [] { return false; }), stop.stop_requested()) return;
        // Until the test is over: a reader may be stuck on the FIFO, or about to be.
        while (!stop.stop_requested()) {
            // Without a reader, a non-blocking open for writing fails at once. With one, it
            // succeeds, and closing gives that reader end of file.
            const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            cv.wait_for(lock, stop, std::chrono::milliseconds(50), [] { return false; });
        }
    });
}

FifoInTheWay::~FifoInTheWay() {
    // The loop ends only on a stop request, so this must precede the join.
    rescuer_.request_stop();
    rescuer_.join();
}

void EmojiServerTest::SetUp() {
    dur_id_ave::forget_failed_hosts();
    saved_ = dur_id_ave::settings();
    dur_id_ave::settings().ca_bundle = server_.ca_bundle_path();
    dur_id_ave::settings().emoji_download_timeout = std::chrono::seconds(1);
    use_resources(resources_.path());
}

void EmojiServerTest::TearDown() {
    dur_id_ave::settings() = saved_;
    dur_id_ave::forget_failed_hosts();
    dur_id_ave::set_resource_places(std::nullopt);
}

void EmojiServerTest::use_resources(const fs::path& dir) {
    dur_id_ave::ResourcePlaces places;
    places.build_resources_dir = dir;
    dur_id_ave::set_resource_places(places);
}

}  // namespace obrinth_test
