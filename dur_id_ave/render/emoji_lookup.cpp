#include "dur_id_ave/render/emoji_lookup.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <system_error>
#include <vector>

#include "dur_id_ave/core/app_logger.hpp"
#include "dur_id_ave/core/atomic_file.hpp"
#include "dur_id_ave/core/settings.hpp"
#include "dur_id_ave/render/emoji.hpp"
#include "dur_id_ave/render/pictures.hpp"
#include "dur_id_ave/render/render_util.hpp"
#include "platform/file_identity.hpp"
#include "platform/inside_file.hpp"
#include "platform/processor_turns.hpp"

namespace dur_id_ave::render_detail {

namespace fs = std::filesystem;

fs::path emoji_cache_folder(const std::string& name) {
    const char* local = std::getenv("LOCALAPPDATA");
    if (local && *local) return fs::path(local) / "Obrinth" / name;
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : ".") / ".cache" / "Obrinth" / name;
}

fs::path made_cache_folder(const std::optional<fs::path>& dir, fs::path (*default_dir)()) {
    fs::path folder = dir ? *dir : default_dir();
    // The cache only saves downloads: without it an emoji is fetched into nowhere and drawn from
    // the fonts, and the run goes on.
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        try {
            get_logger()->warn("Cannot make the emoji cache folder {}: {}; emoji are not cached", folder.string(),
                               ec.message());
        } catch (...) {
        }
    }
    return folder;
}

std::string codepoint_text(std::string_view emoji, int min_digits, char separator, bool include_fe0f) {
    std::string out;
    char buf[16];
    for (std::size_t i = 0; i < emoji.size();) {
        const auto [c, len] = decode_utf8_at(emoji, i);
        i += len;
        if (c == 0xFE0F && !include_fe0f) continue;
        std::snprintf(buf, sizeof buf, "%0*x", min_digits, static_cast<unsigned>(c));
        if (!out.empty()) out += separator;
        out += buf;
    }
    return out;
}

std::string without_joiners(const std::string& codepoints, char separator) {
    std::string out;
    std::size_t start = 0;
    while (start <= codepoints.size()) {
        std::size_t end = codepoints.find(separator, start);
        if (end == std::string::npos) end = codepoints.size();
        const std::string part = codepoints.substr(start, end - start);
        if (part != "200d") {
            if (!out.empty()) out += separator;
            out += part;
        }
        start = end + 1;
    }
    return out;
}

std::unique_lock<std::mutex> lock_cache_file(const fs::path& file) {
    static std::mutex map_mutex;
    static std::map<fs::path, std::unique_ptr<std::mutex>> per_file;  // one per picture: few
    std::mutex* file_mutex = nullptr;
    {
        std::lock_guard lock(map_mutex);
        auto& slot = per_file[file];
        if (!slot) slot = std::make_unique<std::mutex>();
        file_mutex = slot.get();
    }
    std::unique_lock lock(*file_mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        // The holder may be waiting for the disk without its turn at the processor: waiting here
        // with ours would leave it none to come back to once every turn waits for this file.
        const obrinth_platform::AwayFromProcessor away;
        lock.lock();
    }
    return lock;
}

HttpRequestOptions emoji_request_options() {
    HttpRequestOptions options;
    options.user_agent = "Mozilla/5.0";
    options.connect_timeout = settings().emoji_download_timeout;
    options.idle_timeout = std::chrono::duration_cast<std::chrono::seconds>(settings().emoji_download_timeout);
    options.max_bytes = kMaxEmojiImageBytes;
    return options;
}

bool usable_emoji_bytes(std::string_view bytes) {
    // The PDF writer reads cached emoji as PNG files.
    static constexpr std::string_view kPngSignature("\x89PNG\r\n\x1A\n", 8);
    if (bytes.substr(0, kPngSignature.size()) != kPngSignature) return false;
    try {
        check_picture_bytes(bytes);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

namespace {

// The emoji files found usable, each as the file it was then: an emoji on every page costs a look
// at the file's identity, not a read and a decode.
std::mutex checked_mutex;
std::map<fs::path, obrinth_platform::FileIdentity> checked_files;

}  // namespace

bool emoji_file_usable(const fs::path& file) {
    const auto before = obrinth_platform::identify_file(file);
    if (before) {
        std::lock_guard lock(checked_mutex);
        if (auto it = checked_files.find(file); it != checked_files.end() && it->second == *before) return true;
    }
    bool usable = false;
    try {
        const fs::path folder = file.has_parent_path() ? file.parent_path() : ".";
        const auto bytes = obrinth_platform::read_regular_file_inside(folder, file.filename(), kMaxEmojiImageBytes);
        usable = bytes &&
                 usable_emoji_bytes(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    } catch (const std::exception&) {
        usable = false;  // a link, a FIFO, a folder, too large or unreadable
    }
    std::lock_guard lock(checked_mutex);
    checked_files.erase(file);
    // Remembered only when no other file came under the name while this one was read.
    if (usable && before && obrinth_platform::identify_file(file) == before) checked_files.emplace(file, *before);
    return usable;
}

bool cached_emoji_usable(const fs::path& file) {
    if (emoji_file_usable(file)) return true;
    std::error_code ec;
    fs::remove(file, ec);  // nothing there, or something no PDF may use
    return false;
}

bool fetch_usable(const std::string& url, const fs::path& dest) {
    try {
        const HttpResponse response = http_get(url, emoji_request_options());
        if (!usable_emoji_bytes(response.body)) return false;
        write_file_atomically(dest, response.body);
        return true;
    } catch (const std::exception&) {
        return false;  // offline, refused by the host, or no room in the cache: the emoji is left out
    }
}

namespace {

// The emoji's characters stay in the text layer under the picture, for search and copy; the path
// goes into markup, so a folder name with "&" or a quote must not break it.
std::string emoji_tag(const fs::path& path, const std::string& alt, int emoji_size) {
    const std::string size = std::to_string(emoji_size);
    return "<img src=\"" + escape_attribute(path.string()) + "\" width=\"" + size + "\" height=\"" + size +
           "\" valign=\"middle\" alt=\"" + escape_attribute(alt) + "\"/>";
}

}  // namespace

std::string replace_emojis(const std::string& text, int emoji_size, const EmojiImage& image_for) {
    if (!EMOJI_SUPPORT || text.empty()) return text;
    const std::vector<EmojiMatch> matches = emoji_list(text);
    if (matches.empty()) return text;
    std::string result = text;
    // From the last to the first, so the offsets of those not yet handled stay valid.
    for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
        const auto path = image_for(it->emoji);
        if (!path) continue;
        result.replace(it->byte_start, it->byte_end - it->byte_start, emoji_tag(*path, it->emoji, emoji_size));
    }
    return result;
}

std::string bubble_markup(const std::string& text, int emoji_size, const EmojiImage& image_for) {
    const auto plain = [](std::string_view piece) {
        return pdf_layout::escape(without_invisible_characters(std::string(piece)));
    };
    std::string markup;
    std::size_t done = 0;
    if (image_for && EMOJI_SUPPORT && !text.empty()) {
        for (const EmojiMatch& m : emoji_list(text)) {
            const auto path = image_for(m.emoji);
            if (!path) continue;
            markup += plain(std::string_view(text).substr(done, m.byte_start - done));
            markup += emoji_tag(*path, without_invisible_characters(m.emoji), emoji_size);
            done = m.byte_end;
        }
    }
    markup += plain(std::string_view(text).substr(done));
    return replace_all(std::move(markup), "\n", "<br/>");
}

}  // namespace dur_id_ave::render_detail
