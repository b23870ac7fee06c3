/*
 * Picks a file extension for a MIME type by scanning a small fixed table, one for video and one
 * for audio, and returns a default when no entry matches.
 */
#include "dur_id_ave/core/media_types.hpp"

#include <utility>

namespace dur_id_ave {

std::string get_video_extension(std::string_view content_type) {
    static const std::pair<std::string_view, std::string_view> table[] = {
        {"video/mp4", ".mp4"},        {"video/3gpp", ".3gp"},      {"video/3gpp2", ".3g2"},
        {"video/webm", ".webm"},      {"video/x-msvideo", ".avi"}, {"video/quicktime", ".mov"},
        {"video/x-matroska", ".mkv"},
    };
    for (const auto& [type, ext] : table)
        if (type == content_type) return std::string(ext);
    // Also reached by an empty type or one with parameters: "video/webm; codecs=vp9" equals no
    // entry and gives ".mp4".
    return ".mp4";
}

std::string get_audio_extension(std::string_view content_type) {
    static const std::pair<std::string_view, std::string_view> table[] = {
        {"audio/mp4", ".m4a"}, {"audio/mpeg", ".mp3"}, {"audio/ogg", ".ogg"}, {"audio/wav", ".wav"},
        {"audio/x-wav", ".wav"}, {"audio/amr", ".amr"}, {"audio/3gpp", ".3gp"}, {"audio/aac", ".aac"},
    };
    for (const auto& [type, ext] : table)
        if (type == content_type) return std::string(ext);
    // Matching is by case too, so "AUDIO/MPEG" ends here.
    return ".m4a";
}

}  // namespace dur_id_ave
