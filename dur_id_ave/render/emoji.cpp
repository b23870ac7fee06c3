#include "dur_id_ave/render/emoji.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "dur_id_ave/core/http_client.hpp"
#include "dur_id_ave/core/settings.hpp"
#include "dur_id_ave/render/emoji_lookup.hpp"
#include "dur_id_ave/render/fonts.hpp"
#include "dur_id_ave/render/render_util.hpp"

namespace dur_id_ave {

namespace emoji_data {
// Generated at build time from Unicode's emoji-test.txt (resources/tools/emoji_gen.cpp).
extern const char32_t kSequences[];
extern const std::size_t kSequenceCount;
}  // namespace emoji_data

bool EMOJI_SUPPORT = emoji_data::kSequenceCount > 0;

namespace {

namespace fs = std::filesystem;
using render_detail::decode_utf8_at;
using render_detail::file_exists;
using render_detail::replace_all;

// A trie over the code points of every sequence: edges keyed by (node, code point).
class EmojiTrie {
public:
    EmojiTrie() {
        terminal_.push_back(false);
        const char32_t* p = emoji_data::kSequences;
        std::size_t depth = 0;
        for (std::size_t i = 0; i < emoji_data::kSequenceCount; ++i) {
            std::uint32_t node = 0;
            for (; *p != 0; ++p) {
                auto key = edge_key(node, *p);
                auto it = edges_.find(key);
                if (it == edges_.end()) {
                    std::uint32_t child = static_cast<std::uint32_t>(terminal_.size());
                    terminal_.push_back(false);
                    edges_.emplace(key, child);
                    node = child;
                } else {
                    node = it->second;
                }
                ++depth;
            }
            max_depth_ = std::max(max_depth_, depth);
            depth = 0;
            terminal_[node] = true;
            ++p;  // the 0 that ends the sequence
        }
    }

    // Length of the longest sequence at the start of `cps`, 0 when none starts there.
    std::size_t longest_match(const char32_t* cps, std::size_t n) const {
        std::uint32_t node = 0;
        std::size_t best = 0;
        for (std::size_t i = 0; i < n; ++i) {
            auto it = edges_.find(edge_key(node, cps[i]));
            if (it == edges_.end()) break;
            node = it->second;
            if (terminal_[node]) best = i + 1;
        }
        return best;
    }
    // Code points in the longest sequence.
    std::size_t max_depth() const { return max_depth_; }

private:
    static std::uint64_t edge_key(std::uint32_t node, char32_t cp) {
        return (static_cast<std::uint64_t>(node) << 21) | static_cast<std::uint64_t>(cp & 0x1FFFFF);
    }
    std::unordered_map<std::uint64_t, std::uint32_t> edges_;
    std::vector<bool> terminal_;
    std::size_t max_depth_ = 0;
};

const EmojiTrie& trie() {
    static const EmojiTrie instance;
    return instance;
}

}  // namespace

std::vector<EmojiMatch> emoji_list(std::string_view text) {
    std::vector<EmojiMatch> out;
    if (text.empty() || !EMOJI_SUPPORT) return out;
    const EmojiTrie& t = trie();
    // Only a window of code points as long as the longest sequence is decoded at a time: a
    // message may be many megabytes long.
    const std::size_t window = std::max<std::size_t>(t.max_depth(), 1);
    std::vector<char32_t> cps;         // cps[head..]: the window
    std::vector<std::size_t> offsets;  // byte offset of each code point
    std::size_t head = 0;
    std::size_t next_byte = 0;         // the first byte not yet decoded
    std::size_t index = 0;             // code point index of cps[head]
    auto fill = [&]() {
        if (head > 4 * window) {  // drop what the window has left behind, now and then
            cps.erase(cps.begin(), cps.begin() + static_cast<std::ptrdiff_t>(head));
            offsets.erase(offsets.begin(), offsets.begin() + static_cast<std::ptrdiff_t>(head));
            head = 0;
        }
        while (cps.size() - head < window && next_byte < text.size()) {
            const auto [cp, len] = decode_utf8_at(text, next_byte);
            cps.push_back(cp);
            offsets.push_back(next_byte);
            next_byte += len;
        }
    };
    fill();
    while (head < cps.size()) {
        const std::size_t avail = cps.size() - head;
        const std::size_t len = t.longest_match(cps.data() + head, avail);
        const std::size_t step = len == 0 ? 1 : len;
        if (len > 0) {
            EmojiMatch m;
            m.start = index;
            m.end = index + len;
            m.byte_start = offsets[head];
            m.byte_end = len < avail ? offsets[head + len] : next_byte;
            m.emoji = std::string(text.substr(m.byte_start, m.byte_end - m.byte_start));
            out.push_back(std::move(m));
        }
        head += step;
        index += step;
        fill();
    }
    return out;
}

bool _secure_download(const std::string& url, const fs::path& dest_path) {
    try {
        http_download(url, dest_path, render_detail::emoji_request_options());
        return true;
    } catch (...) {
        std::error_code ec;
        fs::remove(dest_path, ec);
        return false;
    }
}

EmojiHandler::EmojiHandler(const std::optional<fs::path>& dir)
    : cache_dir(render_detail::made_cache_folder(dir, &EmojiHandler::_get_default_cache_dir)) {}

std::string EmojiHandler::NOTO_BASE_URL() {
    return settings().emoji_base_url + "/googlefonts/noto-emoji/main/png/72/emoji_u{codepoints}.png";
}

fs::path EmojiHandler::_get_default_cache_dir() { return render_detail::emoji_cache_folder(".emoji_cache"); }

std::string EmojiHandler::_emoji_to_codepoints(std::string_view emoji_char) {
    return render_detail::codepoint_text(emoji_char, 4, '_', false);
}

namespace {

// Render threads share the handler: its list of failures and the cache files it fetches (one
// download per picture, never two writers on one file) are used under this lock.
std::mutex& emojihandler_mutex() {
    static std::mutex mu;
    return mu;
}

}  // namespace

std::optional<fs::path> EmojiHandler::get_emoji_image_path(const std::string& emoji_char) {
    std::lock_guard lock(emojihandler_mutex());
    if (failed_emojis.count(emoji_char)) return std::nullopt;
    const std::string cp = _emoji_to_codepoints(emoji_char);

    if (auto bundled = bundled_emoji_image(emoji_char)) return bundled;

    // A cache file that is no usable picture (torn by an older version, too large to decode, or
    // something else put there) is removed and fetched again rather than put into a PDF.
    const fs::path cached = cache_dir / ("emoji_" + cp + ".png");
    if (render_detail::cached_emoji_usable(cached)) return cached;

    const std::string pattern = NOTO_BASE_URL();
    if (render_detail::fetch_usable(replace_all(pattern, "{codepoints}", cp), cached)) return cached;

    const std::string joinerless = render_detail::without_joiners(cp, '_');
    if (joinerless != cp && render_detail::fetch_usable(replace_all(pattern, "{codepoints}", joinerless), cached))
        return cached;

    failed_emojis.insert(emoji_char);
    return std::nullopt;
}

std::string EmojiHandler::replace_emojis_with_images(const std::string& text, int emoji_size) {
    return render_detail::replace_emojis(text, emoji_size,
                                         [this](const std::string& emoji) { return get_emoji_image_path(emoji); });
}

std::optional<fs::path> bundled_emoji_image(const std::string& emoji_char) {
    const auto resources = get_bundled_resources_dir();
    if (!resources) return std::nullopt;
    fs::path bundled =
        *resources / "emoji" / "noto" / ("emoji_u" + EmojiHandler::_emoji_to_codepoints(emoji_char) + ".png");
    if (!file_exists(bundled)) return std::nullopt;
    return bundled;
}

EmojiHandler& get_emoji_handler() {
    static std::mutex handler_mu;
    std::lock_guard lock(handler_mu);
    static std::unique_ptr<EmojiHandler> handler;
    if (!handler) handler = std::make_unique<EmojiHandler>();
    return *handler;
}

}  // namespace dur_id_ave
