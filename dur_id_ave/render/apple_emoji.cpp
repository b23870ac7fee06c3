#include "dur_id_ave/render/apple_emoji.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "dur_id_ave/core/settings.hpp"
#include "dur_id_ave/render/emoji.hpp"
#include "dur_id_ave/render/fonts.hpp"
#include "dur_id_ave/render/media_files.hpp"

namespace dur_id_ave {

namespace fs = std::filesystem;

namespace {

std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    std::size_t i = 0;
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    while (i < s.size()) {
        const unsigned char c = b[i];
        std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        bool ok = len > 0 && i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            if ((b[i + k] & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (b[i + k] & 0x3F);
        }
        out.push_back(ok ? cp : 0xFFFD);
        i += ok ? len : 1;
    }
    return out;
}

std::string replace_all(std::string s, const std::string& what, const std::string& with) {
    for (std::size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size()))
        s.replace(pos, what.size(), with);
    return s;
}

// An attribute value in paragraph markup: a folder name with "&", "<" or a quote must not break
// the tag (the markup reader turns the entities back into the characters).
std::string escape_attribute(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

bool file_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

}  // namespace

AppleEmojiHandler::AppleEmojiHandler(const std::optional<fs::path>& dir)
    : cache_dir(dir ? *dir : _get_default_cache_dir()) {
    fs::create_directories(cache_dir);
}

std::string AppleEmojiHandler::APPLE_EMOJI_CDN() {
    return settings().apple_emoji_base_url + "/emoji-data/master/img-apple-64/{codepoints}.png";
}

fs::path AppleEmojiHandler::_get_default_cache_dir() {
    const char* local = std::getenv("LOCALAPPDATA");
    if (local && *local) return fs::path(local) / "Obrinth" / ".apple_emoji_cache";
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : ".") / ".cache" / "Obrinth" / ".apple_emoji_cache";
}

std::string AppleEmojiHandler::_emoji_to_codepoints(std::string_view emoji_char, bool include_fe0f) {
    std::string out;
    char buf[16];
    for (char32_t c : code_points(emoji_char)) {
        if (c == 0xFE0F && !include_fe0f) continue;
        std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(c));
        if (!out.empty()) out += '-';
        out += buf;
    }
    return out;
}

bool AppleEmojiHandler::_is_valid_png(const fs::path& path) {
    static const unsigned char kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) return false;
        unsigned char head[8] = {};
        in.read(reinterpret_cast<char*>(head), 8);
        if (in.gcount() != 8) return false;
        return std::equal(head, head + 8, kSignature);
    } catch (...) {
        return false;
    }
}

bool AppleEmojiHandler::usable_png(const fs::path& path) {
    if (!_is_valid_png(path)) return false;
    // A file decoded once is trusted on its signature from then on: an emoji that occurs on every
    // page costs a file test and an eight-byte read, not a decode.
    if (decoded_.count(path)) return true;
    if (!image_file_decodes(path)) return false;
    decoded_.insert(path);
    return true;
}

bool AppleEmojiHandler::_download_emoji(const std::string& url, const fs::path& local_path) {
    decoded_.erase(local_path);
    if (!_secure_download(url, local_path)) return false;
    if (usable_png(local_path)) return true;
    std::error_code ec;
    fs::remove(local_path, ec);
    return false;
}

std::optional<fs::path> AppleEmojiHandler::try_cached(const std::string& cp) {
    const fs::path cached = cache_dir / ("apple_emoji_" + cp + ".png");
    if (file_exists(cached) && usable_png(cached)) return cached;
    // A cache file that is no usable picture is replaced by the download, or removed.
    if (_download_emoji(replace_all(APPLE_EMOJI_CDN(), "{codepoints}", cp), cached)) return cached;
    std::error_code ec;
    fs::remove(cached, ec);
    return std::nullopt;
}

namespace {

// Render threads share the handler: its list of failures and the cache files it fetches (one
// download per picture, never two writers on one file) are used under this lock.
std::mutex& appleemojihandler_mutex() {
    static std::mutex mu;
    return mu;
}

}  // namespace

std::optional<fs::path> AppleEmojiHandler::get_emoji_image_path(const std::string& emoji_char) {
    std::lock_guard lock(appleemojihandler_mutex());
    if (failed_emojis.count(emoji_char)) return std::nullopt;
    const std::string p = _emoji_to_codepoints(emoji_char, false);
    const std::string f = _emoji_to_codepoints(emoji_char, true);
    const bool single = p.find('-') == std::string::npos;

    if (auto resources = get_bundled_resources_dir()) {
        const fs::path bundled = *resources / "emoji" / "apple" / (p + ".png");
        if (file_exists(bundled) && usable_png(bundled)) return bundled;
    }
    if (single && f != p) {
        if (auto hit = try_cached(f)) return hit;
    }
    if (auto hit = try_cached(p)) return hit;
    if (f != p && !single) {
        if (auto hit = try_cached(f)) return hit;
    }
    std::string z;
    std::size_t start = 0;
    while (start <= p.size()) {
        std::size_t end = p.find('-', start);
        if (end == std::string::npos) end = p.size();
        const std::string part = p.substr(start, end - start);
        if (part != "200d") {
            if (!z.empty()) z += '-';
            z += part;
        }
        start = end + 1;
    }
    if (z != p) {
        if (auto hit = try_cached(z)) return hit;
    }
    failed_emojis.insert(emoji_char);
    return std::nullopt;
}

std::string AppleEmojiHandler::replace_emojis_with_images(const std::string& text, int emoji_size) {
    if (!EMOJI_SUPPORT || text.empty()) return text;
    const std::vector<EmojiMatch> matches = emoji_list(text);
    if (matches.empty()) return text;
    std::string result = text;
    const std::string size = std::to_string(emoji_size);
    for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
        const auto path = get_emoji_image_path(it->emoji);
        if (!path) continue;
        const std::string tag = "<img src=\"" + escape_attribute(path->string()) + "\" width=\"" + size +
                                "\" height=\"" + size + "\" valign=\"middle\"/>";
        result.replace(it->byte_start, it->byte_end - it->byte_start, tag);
    }
    return result;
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

std::string replace_apple_emoji(const std::string& markup, int emoji_size) {
    AppleEmojiHandler* handler = get_apple_emoji_handler();
    return handler ? handler->replace_emojis_with_images(markup, emoji_size) : markup;
}

}  // namespace dur_id_ave
