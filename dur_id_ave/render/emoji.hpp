// Emoji in message texts drawn as inline images: the emoji finder, the image look-up (resources
// folder, per-user cache, download) and the replacement in paragraph markup.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace dur_id_ave {

// Whether the emoji finder is available (its table was built into the library).
extern bool EMOJI_SUPPORT;

// One emoji found in a text. Offsets count code points (end exclusive); the byte offsets locate
// the same range in the UTF-8 text.
struct EmojiMatch {
    std::string emoji;
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t byte_start = 0;
    std::size_t byte_end = 0;
};

// The emoji of a UTF-8 text in text order, each the longest sequence of Unicode's emoji list
// (every qualification level) that starts there. Plain digits, "#" and "*" are never emoji.
std::vector<EmojiMatch> emoji_list(std::string_view text);

// Downloads `url` (https only, also across redirects; certificate and host verified) into
// `dest_path` through a temporary file. True when the whole body is there; false otherwise, and
// then no file is left at `dest_path`. Never throws.
bool _secure_download(const std::string& url, const std::filesystem::path& dest_path);

class EmojiHandler {
public:
    // `cache_dir` std::nullopt: the default cache folder. The folder is created with its parents;
    // throws std::filesystem::filesystem_error when that fails.
    explicit EmojiHandler(const std::optional<std::filesystem::path>& cache_dir = std::nullopt);

    // The URL pattern of the image set; "{codepoints}" stands for the code-point text.
    static std::string NOTO_BASE_URL();

    std::filesystem::path cache_dir;
    std::set<std::string> failed_emojis;

    static std::filesystem::path _get_default_cache_dir();
    // "1f468_200d_1f469": lower-case hex of each code point, at least four digits, U+FE0F left out.
    static std::string _emoji_to_codepoints(std::string_view emoji_char);
    std::optional<std::filesystem::path> get_emoji_image_path(const std::string& emoji_char);
    // Every emoji with an image becomes <img src="…" width="N" height="N" valign="middle"
    // alt="the emoji"/>.
    std::string replace_emojis_with_images(const std::string& text, int emoji_size = 14);
};

// The bundled colour image of a whole emoji sequence (drawn at build time from the colour emoji
// font, U+FE0F left out of its name), or std::nullopt when the resources hold none for it. Never
// touches the network.
std::optional<std::filesystem::path> bundled_emoji_image(const std::string& emoji_char);

// The process-wide handler with the default cache folder, made on the first call.
EmojiHandler& get_emoji_handler();

}  // namespace dur_id_ave
