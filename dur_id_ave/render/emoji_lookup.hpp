// What the two emoji image sets (the Noto set of the Android-style PDFs, the Apple-style set of
// the iPhone-style ones) look up the same way: the per-user cache folder, the code-point text,
// the download that keeps only a usable picture, and the replacement in paragraph markup. Not
// part of the render wing's interface.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "dur_id_ave/core/http_client.hpp"

namespace dur_id_ave::render_detail {

// Largest emoji picture fetched or read from a cache (bytes); the images are a few kilobytes.
inline constexpr std::size_t kMaxEmojiImageBytes = 4 * 1024 * 1024;

// How one emoji picture is asked for (see _secure_download).
HttpRequestOptions emoji_request_options();

// LOCALAPPDATA/Obrinth/<name>, or ~/.cache/Obrinth/<name> when the variable is unset or empty.
std::filesystem::path emoji_cache_folder(const std::string& name);

// `dir`, or `default_dir()` when there is none, created with its parents; a folder that cannot be
// made is logged and returned all the same (nothing is cached in it).
std::filesystem::path made_cache_folder(const std::optional<std::filesystem::path>& dir,
                                        std::filesystem::path (*default_dir)());

// The emoji's code points in lower-case hex of at least `min_digits` digits, joined by
// `separator`; U+FE0F only when `include_fe0f` is true.
std::string codepoint_text(std::string_view emoji, int min_digits, char separator, bool include_fe0f);

// Code-point text without its zero-width joiners ("200d" parts).
std::string without_joiners(const std::string& codepoints, char separator);

// Held while one cache file is tested or fetched: threads that want the same picture wait for the
// one download, while threads after other pictures go on (no lock every render thread needs is
// held during a web request).
std::unique_lock<std::mutex> lock_cache_file(const std::filesystem::path& file);

// Whether `bytes` are an emoji picture worth putting into a PDF: a PNG whose header declares no
// more pixels than the settings allow and that decodes completely.
bool usable_emoji_bytes(std::string_view bytes);

// Whether the file at `file` holds a usable emoji picture (usable_emoji_bytes). It is read only when
// it is a regular file of at most kMaxEmojiImageBytes: never through a symbolic link, never a FIFO
// or a device, which could hang a run or lead out of the folder. A file found usable is trusted
// without another decode for as long as the same file, unchanged, stands under its name.
bool emoji_file_usable(const std::filesystem::path& file);

// emoji_file_usable for a file of an emoji cache: whatever stands under the name and is not usable
// is removed (a link itself, not what it points to), so that the picture is fetched again.
bool cached_emoji_usable(const std::filesystem::path& file);

// Fetches `url` (as _secure_download does) and, when the body is a usable emoji picture, writes it
// to `dest` under its name at once (never a half-written file); true when it is there. Nothing
// unchecked ever stands in the cache.
bool fetch_usable(const std::string& url, const std::filesystem::path& dest);

// `text` with every emoji that `image_for` finds a picture for replaced by
// <img src="…" width="N" height="N" valign="middle" alt="the emoji"/> (the emoji's characters stay
// in the text layer); the others stay as they are.
using EmojiImage = std::function<std::optional<std::filesystem::path>(const std::string& emoji)>;
std::string replace_emojis(const std::string& text, int emoji_size, const EmojiImage& image_for);

// A message's plain text as the markup of its bubble, the same for every look. The emoji are found
// on the text as written, so a variation selector still picks its picture and an invisible
// character between two emoji keeps them apart as on the phone; each one `image_for` has a picture
// for becomes its <img> tag. Everything else, the tag's alt text included, loses the invisible
// format characters (without_invisible_characters) and is escaped; only then do line feeds become
// <br/>, so neither step ever touches markup made here. An empty `image_for` draws no pictures.
std::string bubble_markup(const std::string& text, int emoji_size, const EmojiImage& image_for);

}  // namespace dur_id_ave::render_detail
