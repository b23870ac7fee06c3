// Link-preview payloads come from backups made by anyone: any bytes must give a record or nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "dur_id_ave/core/app_logger.hpp"
#include "dur_id_ave/iphone/link_preview.hpp"

// The log goes to a private folder and stays silent: a fuzzing run must neither write into the
// real home folder nor fill a disk with lines about bad payloads.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static std::string home = (std::filesystem::temp_directory_path() / "obrinth-fuzz-XXXXXX").string();
    if (::mkdtemp(home.data()) == nullptr) std::abort();
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("LOCALAPPDATA", (home + "/AppData/Local").c_str(), 1);
    dur_id_ave::get_logger()->set_level(spdlog::level::off);
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const dur_id_ave::Bytes payload(data, data + size);
    const auto preview = dur_id_ave::parse_rich_link_metadata(payload);
    if (preview) {
        volatile std::size_t sum = 0;
        for (const auto* text : {&preview->url, &preview->title, &preview->summary, &preview->site_name}) {
            if (*text) sum = sum + (*text)->size();
        }
    }
    return 0;
}
