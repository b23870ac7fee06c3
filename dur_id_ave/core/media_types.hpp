// File extensions for saved videos and voice messages, by the MIME type their backup gives. The
// readers offer them with their records; the renderers name the files they save with them.
#pragma once

#include <string>
#include <string_view>

namespace dur_id_ave {

// Exact, case-sensitive match on the known types; anything else is ".mp4".
std::string get_video_extension(std::string_view content_type);
// Exact, case-sensitive match on the known types; anything else is ".m4a".
std::string get_audio_extension(std::string_view content_type);

}  // namespace dur_id_ave
