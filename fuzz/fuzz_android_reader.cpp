// Feeds arbitrary bytes to the Android backup reader: the byte pre-filter, expat and the sinks
// must fail with XmlParseError or succeed, never crash.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "dur_id_ave/android/xml_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("obrinth-fuzz-android-" + std::to_string(::getpid()) + ".xml");
    static const int cleanup = std::atexit([] {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    });
    (void)cleanup;
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    } else {
        return 0;
    }
    try {
        dur_id_ave::parse_xml_file({.xml_file = path, .extract_videos = true});
    } catch (const dur_id_ave::XmlParseError&) {
    }
    try {
        dur_id_ave::scan_xml_metadata(path);
    } catch (const dur_id_ave::XmlParseError&) {
    }
    dur_id_ave::extract_owner_phone(path);
    try {
        dur_id_ave::decode_base64(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
