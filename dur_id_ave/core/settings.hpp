// What a deployment may change, with the shipped defaults. Tests point the hosts at 127.0.0.1.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

namespace dur_id_ave {

struct Settings {
    // The vendor's web site: update check ("/version.json"), download and documentation pages.
    std::string vendor_base_url = "https://obrinth.example";
    // Noto-style emoji images, fetched when missing from the resources folder and the cache.
    std::string emoji_base_url = "https://raw.githubusercontent.com";
    // Apple-style emoji images (64 pixels), fetched when missing from the resources folder and
    // the cache: a public image set's host and owner account.
    std::string apple_emoji_base_url = "https://raw.githubusercontent.com/iamcal";
    // Font files fetched when missing.
    std::string font_base_url = "https://cdn.jsdelivr.net";
    // Extra certificate authority bundle for HTTPS; empty means the system's.
    std::filesystem::path ca_bundle;
    // The ffmpeg program; empty means "ffmpeg" looked up on the PATH.
    std::filesystem::path ffmpeg_path;
    std::chrono::milliseconds ffmpeg_timeout{30'000};
    // Time-outs of one emoji image and of one font file download: for the connection, and for
    // a pause in the data (whole seconds, at least one).
    std::chrono::milliseconds emoji_download_timeout{10'000};
    std::chrono::milliseconds font_download_timeout{30'000};
    // Longest any web request may take, from its start to its last byte: a host that answers a
    // few bytes at a time cannot hold up an export.
    std::chrono::milliseconds http_request_limit{30'000};
    // Threads that render conversation PDFs at the same time; 0 means one per processor core.
    // The output is the same for any number; 1 renders them one after the other on the caller's
    // thread.
    unsigned render_workers = 0;
    // Largest file of a backup or package read into memory as an attachment (bytes); a larger one
    // is shown as the attachment's placeholder.
    std::uint64_t max_stored_file_bytes = std::uint64_t{2} << 30;
    // Most pixels a picture may declare and still be decoded (a 100-megapixel photo); a larger
    // one is shown as the attachment's placeholder. A file of a few bytes can declare billions of
    // pixels, which the image library would try to hold.
    std::uint64_t max_picture_pixels = 100'000'000;
};

// The number of render threads the settings ask for (at least 1).
unsigned render_worker_count();

// The process-wide settings. Set them up before work starts; they are read without a lock.
Settings& settings();

}  // namespace dur_id_ave
