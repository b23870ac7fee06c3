// Apple-style emoji images for the iPhone-style PDFs: found in the resources folder, in a per-user
// cache, or fetched from a public image set into that cache, and put into paragraph markup as
// inline images. No such images ship with the program: an emoji without one is drawn from the
// bundled colour pictures of the Android look, and only one that has neither stays as characters
// for the layout library's fallback fonts.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace dur_id_ave {

class AppleEmojiHandler {
public:
    // `cache_dir` std::nullopt: the default cache folder. Creates the folder with its parents;
    // throws std::filesystem::filesystem_error when that fails.
    explicit AppleEmojiHandler(const std::optional<std::filesystem::path>& cache_dir = std::nullopt);

    // The download URL pattern (the image set's host from the settings); "{codepoints}" stands
    // for the code-point text.
    static std::string APPLE_EMOJI_CDN();

    std::filesystem::path cache_dir;
    // Emoji (whole matched sequences) for which no image was found; answered at once from then on.
    std::set<std::string> failed_emojis;

    // LOCALAPPDATA/Obrinth/.apple_emoji_cache, or ~/.cache/Obrinth/.apple_emoji_cache when the
    // variable is unset or empty.
    static std::filesystem::path _get_default_cache_dir();
    // "1f469-200d-1f4bb": lower-case hex without leading zeros, joined by "-"; U+FE0F only when
    // `include_fe0f` is true.
    static std::string _emoji_to_codepoints(std::string_view emoji_char, bool include_fe0f = false);
    // The file, a regular file of at most a few megabytes, begins with the PNG signature.
    static bool _is_valid_png(const std::filesystem::path& path);
    // Fetches `url` through the HTTPS client and writes it to `local_path` only when it is a PNG
    // picture within the pixel limit that decodes completely; true when it is there.
    bool _download_emoji(const std::string& url, const std::filesystem::path& local_path);
    // A valid PNG for the emoji, or std::nullopt (then remembered in failed_emojis).
    std::optional<std::filesystem::path> get_emoji_image_path(const std::string& emoji_char);
    // Every emoji with an image (Apple-style, else bundled) becomes <img src="…" width="N"
    // height="N" valign="middle" alt="the emoji"/>, replaced from the last match to the first; the
    // others stay as they are.
    std::string replace_emojis_with_images(const std::string& text, int emoji_size = 14);

private:
    // The cache file for code-point text `cp` when it is (or can be made) a usable picture.
    std::optional<std::filesystem::path> try_cached(const std::string& cp);
};

// The process-wide handler with the default cache folder, made on first use; nullptr when its
// cache folder cannot be made (tried again on the next call).
AppleEmojiHandler* get_apple_emoji_handler();

// The picture of one emoji: its Apple-style picture through the process-wide handler, else the
// bundled colour picture of the same sequence (the bundled one alone without a handler).
std::optional<std::filesystem::path> apple_emoji_image(const std::string& emoji);

}  // namespace dur_id_ave
