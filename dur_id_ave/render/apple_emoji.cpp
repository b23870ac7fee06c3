#include "dur_id_ave/render/apple_emoji.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "dur_id_ave/core/http_client.hpp"
#include "dur_id_ave/core/settings.hpp"
#include "dur_id_ave/render/emoji.hpp"
#include "dur_id_ave/render/emoji_lookup.hpp"
#include "dur_id_ave/render/fonts.hpp"
#include "dur_id_ave/render/render_util.hpp"
#include "platform/inside_file.hpp"

namespace dur_id_ave {

namespace fs = std::filesystem;

using render_detail::replace_all;

AppleEmojiHandler::AppleEmojiHandler(const std::optional<fs::path>& dir)
    : cache_dir(render_detail::made_cache_folder(dir, &AppleEmojiHandler::_get_default_cache_dir)) {}

std::string AppleEmojiHandler::APPLE_EMOJI_CDN() {
    return settings().apple_emoji_base_url + "/emoji-data/master/img-apple-64/{codepoints}.png";
}

fs::path AppleEmojiHandler::_get_default_cache_dir() { return render_detail::emoji_cache_folder(".apple_emoji_cache"); }

std::string AppleEmojiHandler::_emoji_to_codepoints(std::string_view emoji_char, bool include_fe0f) {
    return render_detail::codepoint_text(emoji_char, 1, '-', include_fe0f);
}

bool AppleEmojiHandler::_is_valid_png(const fs::path& path) {
    static const unsigned char kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    try {
        // Read as the cache files are: a FIFO under the name must not hold the run.
        const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
        const auto bytes =
            obrinth_platform::read_regular_file_inside(folder, path.filename(), render_detail::kMaxEmojiImageBytes);
        return bytes && bytes->size() >= 8 && std::equal(kSignature, kSignature + 8, bytes->begin());
    } catch (...) {
        return false;
    }
}

namespace {

// Render threads share the handler: its list of failed emoji is used under this lock, held only for
// a moment, never during a web request or a decode. The cache files are
// guarded one by one (render_detail::lock_cache_file): one download per picture, never two writers
// on one file.
std::mutex& appleemojihandler_mutex() {
    static std::mutex mu;
    return mu;
}

}  // namespace

bool AppleEmojiHandler::_download_emoji(const std::string& url, const fs::path& local_path) {
    return render_detail::fetch_usable(url, local_path);
}

std::optional<fs::path> AppleEmojiHandler::try_cached(const std::string& cp) {
    const fs::path cached = cache_dir / ("apple_emoji_" + cp + ".png");
    const auto file_lock = render_detail::lock_cache_file(cached);
    // A cache file that is no usable picture (too large to decode, torn, not a regular file) is
    // removed, then replaced by the download when that gives a usable one.
    if (render_detail::cached_emoji_usable(cached)) return cached;
    if (_download_emoji(replace_all(APPLE_EMOJI_CDN(), "{codepoints}", cp), cached)) return cached;
    return std::nullopt;
}

std::optional<fs::path> AppleEmojiHandler::get_emoji_image_path(const std::string& emoji_char) {
    {
        std::lock_guard lock(appleemojihandler_mutex());
        if (failed_emojis.count(emoji_char)) return std::nullopt;
    }
    const std::string p = _emoji_to_codepoints(emoji_char, false);
    const std::string f = _emoji_to_codepoints(emoji_char, true);
    const bool single = p.find('-') == std::string::npos;

    if (auto resources = get_bundled_resources_dir()) {
        const fs::path bundled = *resources / "emoji" / "apple" / (p + ".png");
        if (render_detail::emoji_file_usable(bundled)) return bundled;
    }
    if (single && f != p) {
        if (auto hit = try_cached(f)) return hit;
    }
    if (auto hit = try_cached(p)) return hit;
    if (f != p && !single) {
        if (auto hit = try_cached(f)) return hit;
    }
    const std::string z = render_detail::without_joiners(p, '-');
    if (z != p) {
        if (auto hit = try_cached(z)) return hit;
    }
    // A look-up cut short by the run's stop says nothing about the emoji: a later export asks again.
    if (current_request_stop().stop_requested()) return std::nullopt;
    std::lock_guard lock(appleemojihandler_mutex());
    failed_emojis.insert(emoji_char);
    return std::nullopt;
}

std::string AppleEmojiHandler::replace_emojis_with_images(const std::string& text, int emoji_size) {
    // Without the Apple-style picture (offline, or none in the set) the bundled colour picture of
    // the same whole sequence stands in; only a sequence neither has is left to the fonts, which
    // draw newer emoji as boxes and flags or families in pieces.
    return render_detail::replace_emojis(text, emoji_size, [this](const std::string& emoji) {
        if (auto apple = get_emoji_image_path(emoji)) return apple;
        return bundled_emoji_image(emoji);
    });
}

AppleEmojiHandler* get_apple_emoji_handler() {
    static std::mutex handler_mu;
    std::lock_guard lock(handler_mu);
    static std::unique_ptr<AppleEmojiHandler> handler;
    if (!handler) {
        try {
            handler = std::make_unique<AppleEmojiHandler>();
        } catch (const std::exception&) {
            // No cache folder: the PDF is written with emoji as characters.
            return nullptr;
        }
    }
    return handler.get();
}

std::optional<fs::path> apple_emoji_image(const std::string& emoji) {
    if (AppleEmojiHandler* handler = get_apple_emoji_handler())
        if (auto apple = handler->get_emoji_image_path(emoji)) return apple;
    return bundled_emoji_image(emoji);
}

}  // namespace dur_id_ave
