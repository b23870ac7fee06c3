#include "tests/support/emoji_server_test.hpp"

#include <chrono>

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
    g_free(buf);
    return out;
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
