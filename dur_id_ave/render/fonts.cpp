/*
 * Finds Roboto and emoji font files and hands them to the PDF layout library through one
 * replaceable registrar. The no-argument functions gather the real places (resources folder,
 * fontconfig's folders, per-user cache) and pass them to the `_from` and `_to` functions, which do
 * the searching. Places are tried in order, and a file the registrar rejects by throwing moves the
 * search on to the next one. The cache comes last for Roboto, because filling it needs the
 * network. The registrar, the override for the places and the two flags are process-wide state.
 */
#include "dur_id_ave/render/fonts.hpp"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <system_error>

#include "dur_id_ave/core/app_logger.hpp"
#include "dur_id_ave/core/http_client.hpp"
#include "dur_id_ave/core/settings.hpp"
#include "dur_id_ave/render/render_util.hpp"
#include "pdf_layout/fonts.hpp"

#ifndef OBRINTH_BUILD_RESOURCES_DIR
#define OBRINTH_BUILD_RESOURCES_DIR ""
#endif

namespace dur_id_ave {

bool ROBOTO_FONT_REGISTERED = false;
bool EMOJI_FONT_REGISTERED = false;

namespace {

namespace fs = std::filesystem;

// Largest font file accepted from the network.
constexpr std::size_t kMaxFontBytes = 32 * 1024 * 1024;

struct FontRow {
    const char* cache_name;
    const char* cdn_path;
};
// The cache names must stay the ones register_roboto_font_from looks for in the cache folder. The
// regular face comes first, so that a failed bold download still leaves a usable Roboto.
constexpr FontRow kFontRows[] = {
    {"Roboto-Regular.ttf", "/fontsource/fonts/roboto@latest/latin-400-normal.ttf"},
    {"Roboto-Bold.ttf", "/fontsource/fonts/roboto@latest/latin-700-normal.ttf"},
};

// An error while looking, such as a folder that may not be entered, counts as "not there" instead
// of throwing.
bool exists_quietly(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Built on first use, so it is ready even for a caller that runs during static initialisation. The
// reference lets set_font_registrar swap the content in place.
FontRegistrar& registrar() {
    static FontRegistrar instance = [](const std::string& face, const fs::path& file) {
        pdf_layout::register_font(face, file);
    };
    return instance;
}

void register_face(const std::string& face, const fs::path& file) { registrar()(face, file); }

using render_detail::replace_all;

// Whether `inner` lies inside `outer` (both existing paths, compared after resolving links).
bool is_within(const fs::path& inner, const fs::path& outer) {
    std::error_code ec;
    fs::path a = fs::canonical(inner, ec);
    if (ec) return false;
    fs::path b = fs::canonical(outer, ec);
    if (ec) return false;
    // Compares whole path components, not characters: /src/build/bin lies inside /src/build,
    // /src/build2 does not. A folder counts as inside itself.
    auto [end_b, end_a] = std::mismatch(b.begin(), b.end(), a.begin(), a.end());
    return end_b == b.end();
}

std::optional<ResourcePlaces>& places_override() {
    static std::optional<ResourcePlaces> instance;
    return instance;
}

}  // namespace

fs::path ROBOTO_CACHE_DIR() {
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : ".") / ".cache" / "dur_id_ave" / "fonts";
}

void set_resource_places(std::optional<ResourcePlaces> places) { places_override() = std::move(places); }

ResourcePlaces resource_places() {
    // An override is returned whole; nothing is detected and merged into it.
    if (places_override()) return *places_override();
    ResourcePlaces places;
    places.build_resources_dir = OBRINTH_BUILD_RESOURCES_DIR;
    std::error_code ec;
    // On Linux this link names the running binary, whatever the working directory or argv[0]. When
    // it cannot be read, the working directory stands in.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    places.executable_dir = ec ? fs::current_path(ec) : exe.parent_path();
    // A program that lies inside the build tree runs from there; anywhere else it is installed.
    const fs::path build_tree = places.build_resources_dir.parent_path();
    // No build folder, or a path that cannot be resolved, counts as installed.
    places.packaged = places.build_resources_dir.empty() || !is_within(places.executable_dir, build_tree);
    // For a program in /usr/bin this gives /usr/share/obrinth.
    places.program_files_dir = places.executable_dir.parent_path() / "share" / "obrinth";
    return places;
}

std::optional<fs::path> find_resources_dir(const ResourcePlaces& places) {
    // A build-tree run never falls through to the installed candidates; without its own folder it
    // has no resources.
    if (!places.packaged) {
        if (!places.build_resources_dir.empty() && exists_quietly(places.build_resources_dir)) {
            return places.build_resources_dir;
        }
        return std::nullopt;
    }
    // An installed program is never unpacked into a temporary folder on this system, so the
    // unpack-folder candidate does not arise.
    if (places.program_files_dir) {
        fs::path candidate = *places.program_files_dir / "resources";
        if (exists_quietly(candidate)) return candidate;
    }
    fs::path beside = places.executable_dir / "resources";
    if (exists_quietly(beside)) return beside;
    return std::nullopt;
}

std::optional<fs::path> get_bundled_resources_dir() { return find_resources_dir(resource_places()); }

std::vector<fs::path> system_font_dirs() {
    std::vector<fs::path> out;
    std::set<fs::path> seen;
    // A configuration of its own: the process-wide one belongs to the text layout.
    FcConfig* config = FcInitLoadConfig();
    if (!config) return out;
    std::vector<fs::path> roots;
    // FcStrListNext hands out strings the caller does not own, so each is copied into a path
    // before the list and the configuration are released.
    if (FcStrList* list = FcConfigGetFontDirs(config)) {
        while (FcChar8* dir = FcStrListNext(list)) roots.emplace_back(reinterpret_cast<const char*>(dir));
        FcStrListDone(list);
    }
    FcConfigDestroy(config);
    for (const auto& root : roots) {
        std::error_code ec;
        if (!fs::is_directory(root, ec)) continue;
        // Folders can nest: if /usr/share/fonts and /usr/share/fonts/truetype are both roots, the
        // second is already listed as a subfolder of the first and is not added twice.
        if (seen.insert(root).second) out.push_back(root);
        std::vector<fs::path> below;
        // Linked folders are listed but not descended into, the iterator's default, so link cycles
        // cannot trap the walk. An error while advancing ends this root with the folders found so
        // far.
        for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec)) below.push_back(it->path());
        }
        // Directory iteration has no defined order, and the font searches take the first hit;
        // sorting makes that hit repeatable.
        std::sort(below.begin(), below.end());
        for (auto& dir : below) {
            if (seen.insert(dir).second) out.push_back(dir);
        }
    }
    return out;
}

FontRegistrar set_font_registrar(FontRegistrar r) {
    FontRegistrar old = std::move(registrar());
    registrar() = std::move(r);
    return old;
}

bool download_roboto_fonts_to(const fs::path& cache_dir) {
    fs::create_directories(cache_dir);
    for (const auto& row : kFontRows) {
        const fs::path target = cache_dir / row.cache_name;
        // Presence is the whole test; the content of a cached file is not looked at again.
        if (exists_quietly(target)) continue;
        try {
            get_logger()->info(std::string("Downloading ") + row.cache_name + "...");
            HttpRequestOptions options;
            options.user_agent = "Mozilla/5.0";
            options.connect_timeout = settings().font_download_timeout;
            options.idle_timeout =
                std::chrono::duration_cast<std::chrono::seconds>(settings().font_download_timeout);
            options.max_bytes = kMaxFontBytes;
            http_download(settings().font_base_url + row.cdn_path, target, options);
        } catch (const std::exception& e) {
            get_logger()->warn(std::string("Could not download ") + row.cache_name + ": " + e.what());
            std::error_code ec;
            // Anything left under the name would pass the presence test on the next call and never
            // be fetched again. The error code keeps a failed removal from throwing out of the
            // handler.
            fs::remove(target, ec);
            return false;
        }
    }
    return true;
}

bool download_roboto_fonts() { return download_roboto_fonts_to(ROBOTO_CACHE_DIR()); }

// In each place the regular face is registered before the optional bold one, and the flag is set
// only after both. A bold file that throws therefore rejects its place too, and the next place
// registers "Roboto" anew.
bool register_roboto_font_from(const std::optional<fs::path>& resources_dir, const std::vector<fs::path>& font_dirs,
                               const fs::path& cache_dir) {
    if (resources_dir) {
        const fs::path regular = *resources_dir / "fonts" / "Roboto-Regular.ttf";
        if (exists_quietly(regular)) {
            try {
                register_face("Roboto", regular);
                const fs::path bold = *resources_dir / "fonts" / "Roboto-Bold.ttf";
                if (exists_quietly(bold)) register_face("Roboto-Bold", bold);
                ROBOTO_FONT_REGISTERED = true;
                return true;
            } catch (const std::exception&) {
            }
        }
    }

    // The name is the outer loop, so a plain Roboto in the last folder still wins over a condensed
    // one in the first.
    for (const char* name : {"Roboto-Regular.ttf", "RobotoCondensed-Regular.ttf"}) {
        for (const auto& dir : font_dirs) {
            const fs::path regular = dir / name;
            if (!exists_quietly(regular)) continue;
            try {
                register_face("Roboto", regular);
                // Takes the bold face of the same family from the same folder:
                // RobotoCondensed-Regular.ttf leads to RobotoCondensed-Bold.ttf.
                const fs::path bold = dir / replace_all(name, "Regular", "Bold");
                if (exists_quietly(bold)) register_face("Roboto-Bold", bold);
                ROBOTO_FONT_REGISTERED = true;
                return true;
            } catch (const std::exception&) {
            }
        }
    }

    const fs::path regular = cache_dir / "Roboto-Regular.ttf";
    // The result is ignored on purpose of the check below: false may only mean that the bold file
    // failed. A cache that has the regular face but no bold one triggers no download. An error
    // creating the folder passes to the caller.
    if (!exists_quietly(regular)) download_roboto_fonts_to(cache_dir);
    if (exists_quietly(regular)) {
        try {
            register_face("Roboto", regular);
            const fs::path bold = cache_dir / "Roboto-Bold.ttf";
            if (exists_quietly(bold)) register_face("Roboto-Bold", bold);
            ROBOTO_FONT_REGISTERED = true;
            return true;
        } catch (const std::exception& e) {
            // This is the last place, so the failure is logged here, whereas the earlier places
            // are passed over silently.
            get_logger()->warn(std::string("Could not register Roboto font: ") + e.what());
            return false;
        }
    }
    return false;
}

bool register_roboto_font() {
    return register_roboto_font_from(get_bundled_resources_dir(), system_font_dirs(), ROBOTO_CACHE_DIR());
}

bool register_emoji_font_from(const std::vector<fs::path>& font_dirs) {
    for (const char* name : {"seguiemj.ttf", "segoeui.ttf"}) {
        for (const auto& dir : font_dirs) {
            try {
                // No presence test is made: the registrar's contract is to throw on failure, so a
                // missing file simply leads to the next folder.
                register_face("EmojiFont", dir / name);
                EMOJI_FONT_REGISTERED = true;
                return true;
            } catch (const std::exception&) {
            }
        }
    }
    return false;
}

bool register_emoji_font() { return register_emoji_font_from(system_font_dirs()); }

}  // namespace dur_id_ave
