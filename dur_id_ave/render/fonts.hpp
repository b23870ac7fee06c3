// The resources folder shipped with the program, and the fonts registered with the PDF layout
// library: Roboto (resources folder, system font folders, or a per-user cache filled from the
// font CDN) and a system emoji font.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dur_id_ave {

// Set to true by every registration that succeeds; never set back to false.
extern bool ROBOTO_FONT_REGISTERED;
extern bool EMOJI_FONT_REGISTERED;

// The font cache: ~/.cache/dur_id_ave/fonts.
std::filesystem::path ROBOTO_CACHE_DIR();

// The resources folder, or std::nullopt when no candidate applies. Looked up anew on every call.
std::optional<std::filesystem::path> get_bundled_resources_dir();

// Fetches the missing Roboto files into ROBOTO_CACHE_DIR(); false as soon as one fails. Throws
// std::filesystem::filesystem_error when the cache folder cannot be created.
bool download_roboto_fonts();

// Registers "Roboto" (and "Roboto-Bold" when its file is there) from the first place that has
// the regular face; true when this call registered "Roboto".
bool register_roboto_font();

// Registers "EmojiFont" from the first system emoji font that loads; true on success.
bool register_emoji_font();

// Where the look-ups above search. The no-argument operations use resource_places() and
// system_font_dirs(); tests pass folders of their own.
struct ResourcePlaces {
    // The resources folder of the build tree the library was built in.
    std::filesystem::path build_resources_dir;
    // Whether the program runs installed rather than from that build tree.
    bool packaged = false;
    // An installed layout's folder that holds the program's files (<prefix>/share/obrinth).
    std::optional<std::filesystem::path> program_files_dir;
    // The folder of the running executable.
    std::filesystem::path executable_dir;
};
ResourcePlaces resource_places();
// Tests put places of their own in place of the real ones (std::nullopt restores them).
void set_resource_places(std::optional<ResourcePlaces> places);
std::optional<std::filesystem::path> find_resources_dir(const ResourcePlaces& places);

// The system's font folders (fontconfig's), in its order.
std::vector<std::filesystem::path> system_font_dirs();

// Loads a TrueType file into the PDF layout library under a face name; throws on failure. Tests
// may put their own in place; set_font_registrar returns the one it replaced.
using FontRegistrar = std::function<void(const std::string& face, const std::filesystem::path& file)>;
FontRegistrar set_font_registrar(FontRegistrar registrar);

// The search of register_roboto_font and register_emoji_font over given places.
bool register_roboto_font_from(const std::optional<std::filesystem::path>& resources_dir,
                               const std::vector<std::filesystem::path>& font_dirs,
                               const std::filesystem::path& cache_dir);
bool register_emoji_font_from(const std::vector<std::filesystem::path>& font_dirs);
bool download_roboto_fonts_to(const std::filesystem::path& cache_dir);

}  // namespace dur_id_ave
