// Differential check of the byte pre-filter: the same ASCII document read as UTF-8 (through the
// pre-filter) and as UTF-16 (straight into expat) must give the same records, and the pre-filter
// may accept more than expat only where it mends character references (surrogate halves and
// characters XML does not allow).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "dur_id_ave/android/xml_parser.hpp"

namespace {

bool write(const std::filesystem::path& p, const std::string& s) {
    std::FILE* f = std::fopen(p.c_str(), "wb");
    if (!f) return false;
    std::fwrite(s.data(), 1, s.size(), f);
    std::fclose(f);
    return true;
}

std::optional<dur_id_ave::ConversationMonthMap> parse(const std::filesystem::path& p) {
    try {
        return dur_id_ave::parse_xml_file({.xml_file = p, .extract_videos = true});
    } catch (const dur_id_ave::XmlParseError&) {
        return std::nullopt;
    }
}

std::string digest(const dur_id_ave::ConversationMonthMap& map) {
    std::string out;
    for (const auto& [key, months] : map)
        for (const auto& [month, list] : months)
            for (const auto& r : list) {
                out += key + "|" + month + "|" + r.sender_name + "|" + r.text + "|" + (r.is_sent ? "s" : "r");
                for (const auto* media : {&r.videos, &r.audios})
                    if (*media)
                        for (const auto& m : **media) {
                            out += "|m:" + m.filename.value_or("-") + ":" + m.content_type;
                            if (m.data) {
                                auto b = m.data->read();
                                out += ":" + std::string(b.begin(), b.end());
                            }
                        }
                if (r.images)
                    for (const auto& im : *r.images) {
                        out += "|i:" + im.type + ":" + (im.error ? "E" : "");
                        if (im.data) {
                            auto b = im.data->read();
                            out += std::string(b.begin(), b.end());
                        }
                    }
                out += "\n";
            }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string ascii(reinterpret_cast<const char*>(data), size);
    for (char c : ascii)
        if (static_cast<unsigned char>(c) >= 0x80 || c == '\0') return 0;
    if (ascii.find("encoding") != std::string::npos) return 0;
    static const auto dir = std::filesystem::temp_directory_path();
    static const std::string stem = "obrinth-fuzz-prefilter-" + std::to_string(::getpid());
    static const auto p8 = dir / (stem + "-8.xml"), p16 = dir / (stem + "-16.xml");
    static const int cleanup = std::atexit([] {
        std::error_code ec;
        std::filesystem::remove(p8, ec);
        std::filesystem::remove(p16, ec);
    });
    (void)cleanup;
    std::string utf16 = "\xFF\xFE";
    for (char c : ascii) {
        utf16.push_back(c);
        utf16.push_back('\0');
    }
    if (!write(p8, ascii) || !write(p16, utf16)) return 0;
    auto a = parse(p8);
    auto b = parse(p16);
    if (b && !a) std::abort();  // the pre-filter rejected a document expat accepts
    if (a && !b && ascii.find("&#") == std::string::npos) std::abort();  // accepted more than expat
    if (a && b && digest(*a) != digest(*b)) std::abort();
    return 0;
}
