#include "pdf_layout/fonts.hpp"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <fontconfig/fcfreetype.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "pdf_layout/errors.hpp"
#include "pdf_layout/internal.hpp"
#include "pdf_layout/markup.hpp"

namespace fs = std::filesystem;

namespace pdf_layout {
namespace {

struct Face {
    std::string family;  // family name inside the private configuration
    int weight = PANGO_WEIGHT_NORMAL;
};

struct Registry {
    std::mutex mu;
    bool initialised = false;
    std::vector<fs::path> search_dirs{"/usr/share/fonts"};
    std::vector<FcPattern*> patterns;      // owned; copied into every thread's configuration
    std::set<const FcPattern*> own_faces;  // those of the registered faces (not the fallbacks)
    std::map<std::string, Face> faces;
    fs::path seed_file;  // a font file that creates a configuration's font set
    unsigned long generation = 0;
    // `generation` once the configuration of that generation is complete (0: none yet), read
    // without the lock: render threads lay out text all the time and fonts change almost never,
    // so a thread whose copies are of this generation uses them without taking the lock.
    std::atomic<unsigned long> published{0};
};

Registry& registry() {
    static Registry* r = new Registry();  // lives for the process: thread contexts refer to it
    return *r;
}

std::map<std::string, fs::path> index_font_files(const std::vector<fs::path>& dirs) {
    std::map<std::string, fs::path> found;
    for (const auto& dir : dirs) {
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) continue;
        std::vector<fs::path> files;
        for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            if (it->is_regular_file(ec)) files.push_back(it->path());
        }
        std::sort(files.begin(), files.end());
        for (const auto& f : files) found.emplace(f.filename().string(), f);  // earlier folders win
    }
    return found;
}

constexpr const char* kLastResortFont = "Symbola_hint.ttf";

// Noto Sans faces of the scripts (NotoSans-Regular.ttf, NotoSansArabic-Bold.ttf,
// NotoSansCJK-Regular.ttc ...), not the display or monospaced cuts.
bool is_fallback_file(const std::string& name) {
    if (!name.starts_with("NotoSans") || name.starts_with("NotoSansMono") || name.starts_with("NotoSansDisplay"))
        return false;
    const auto dash = name.find('-');
    if (dash == std::string::npos) return false;
    for (size_t i = 8; i < dash; ++i) {
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    }
    const std::string rest = name.substr(dash);
    for (const char* ok : {"-Regular.ttf", "-Bold.ttf", "-Regular.otf", "-Bold.otf", "-Regular.ttc", "-Bold.ttc"}) {
        if (rest == ok) return true;
    }
    return false;
}

std::vector<FcPattern*> query_file(const fs::path& file) {
    FcFontSet* set = FcFontSetCreate();
    FcFreeTypeQueryAll(reinterpret_cast<const FcChar8*>(file.c_str()), -1, nullptr, nullptr, set);
    std::vector<FcPattern*> out;
    for (int i = 0; i < set->nfont; ++i) out.push_back(FcPatternDuplicate(set->fonts[i]));
    FcFontSetDestroy(set);
    return out;
}

int pango_weight_of(FcPattern* p) {
    int fc_weight = FC_WEIGHT_REGULAR;
    FcPatternGetInteger(p, FC_WEIGHT, 0, &fc_weight);
    return FcWeightToOpenType(fc_weight);
}

FcPattern* renamed(FcPattern* p, const std::string& family) {
    FcPattern* q = FcPatternDuplicate(p);
    FcPatternDel(q, FC_FAMILY);
    FcPatternDel(q, FC_FAMILYLANG);
    FcPatternAddString(q, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    return q;
}

// Adds a face from a file under `face_name` (and, for "X-Bold", as the bold of "X").
void add_face_locked(Registry& r, const std::string& face_name, const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) throw LayoutError("font file not found: " + file.string());
    auto found = query_file(file);
    if (found.empty()) throw LayoutError("not a usable font file: " + file.string());
    FcPattern* p = found.front();
    const int weight = pango_weight_of(p);
    // Drop an earlier registration of the same name.
    r.patterns.erase(std::remove_if(r.patterns.begin(), r.patterns.end(),
                                    [&](FcPattern* q) {
                                        FcChar8* fam = nullptr;
                                        if (FcPatternGetString(q, FC_FAMILY, 0, &fam) == FcResultMatch &&
                                            face_name == reinterpret_cast<const char*>(fam)) {
                                            r.own_faces.erase(q);
                                            FcPatternDestroy(q);
                                            return true;
                                        }
                                        return false;
                                    }),
                     r.patterns.end());
    r.patterns.push_back(renamed(p, face_name));
    r.own_faces.insert(r.patterns.back());
    r.faces[face_name] = Face{face_name, weight};
    const std::string suffix = "-Bold";
    if (face_name.size() > suffix.size() && face_name.ends_with(suffix)) {
        const std::string base = face_name.substr(0, face_name.size() - suffix.size());
        FcPattern* b = renamed(p, base);
        FcPatternDel(b, FC_WEIGHT);
        FcPatternAddInteger(b, FC_WEIGHT, FC_WEIGHT_BOLD);
        r.patterns.push_back(b);
        r.own_faces.insert(b);
    }
    for (FcPattern* q : found) FcPatternDestroy(q);
    if (r.seed_file.empty()) r.seed_file = file;
}

// The faces changed: every thread sets its text up again (see text_context).
void faces_changed_locked(Registry& r) {
    ++r.generation;
    if (r.initialised) r.published.store(r.generation, std::memory_order_release);
}

void initialise_locked(Registry& r) {
    if (r.initialised) return;
    FcInit();
    const auto files = index_font_files(r.search_dirs);
    auto need = [&](const std::string& name) {
        auto it = files.find(name);
        if (it == files.end()) throw LayoutError("font file not found: " + name);
        return it->second;
    };
    add_face_locked(r, "Helvetica", need("NimbusSans-Regular.otf"));
    add_face_locked(r, "Helvetica-Bold", need("NimbusSans-Bold.otf"));
    add_face_locked(r, "Courier", need("NimbusMonoPS-Regular.otf"));
    add_face_locked(r, "Courier-Bold", need("NimbusMonoPS-Bold.otf"));
    // Fallback faces for other scripts, in a fixed order, under their own family names.
    for (const auto& [name, path] : files) {
        if (!is_fallback_file(name)) continue;
        if (name.starts_with("NotoSansMono") || name.starts_with("NotoSansDisplay")) continue;
        for (FcPattern* p : query_file(path)) r.patterns.push_back(p);
    }
    // Last resort: a monochrome face with nearly every symbol and emoji, so that a character no
    // script face has is still drawn (and extracted) as itself rather than as a hex box.
    if (auto it = files.find(kLastResortFont); it != files.end()) {
        for (FcPattern* p : query_file(it->second)) r.patterns.push_back(p);
    }
    faces_changed_locked(r);
    r.initialised = true;
    r.published.store(r.generation, std::memory_order_release);
}

// The registered faces opened for one thread at a time. cairo keeps one font object for each
// font file and size, shared by every thread, and takes a lock of that object (and one of all
// fonts) for each glyph it looks up: with several PDFs drawn at once, the threads queued there.
// A face handed to cairo already open is a font of its own, so each thread draws with its own
// fonts. The faces live as long as the process, as cairo may keep fonts made from them after a
// thread ends; a thread that ends hands its set to the next one.
struct FaceSet {
    FT_Library library = nullptr;
    std::map<std::pair<std::string, int>, FT_Face> faces;  // by file and index in it
    bool in_use = false;

    FT_Face face(const std::string& file, int index) {
        FT_Face& f = faces[{file, index}];
        if (f != nullptr) return f;
        if (library == nullptr && FT_Init_FreeType(&library) != 0) throw LayoutError("cannot start FreeType");
        if (FT_New_Face(library, file.c_str(), index, &f) != 0) {
            f = nullptr;
            throw LayoutError("not a usable font file: " + file);
        }
        return f;
    }
};

FaceSet* lease_face_set_locked() {
    static auto* sets = new std::vector<std::unique_ptr<FaceSet>>();  // lives for the process
    for (auto& set : *sets) {
        if (!set->in_use) {
            set->in_use = true;
            return set.get();
        }
    }
    sets->push_back(std::make_unique<FaceSet>());
    sets->back()->in_use = true;
    return sets->back().get();
}

// A configuration of the registered faces (opened from `faces`) and the fallbacks.
FcConfig* thread_config_locked(Registry& r, FaceSet& faces) {
    FcConfig* cfg = FcConfigCreate();
    FcConfigSetRescanInterval(cfg, 0);
    // Adding one file creates the configuration's application font set; the prepared
    // patterns (with their face names) go in beside it.
    FcConfigAppFontAddFile(cfg, reinterpret_cast<const FcChar8*>(r.seed_file.c_str()));
    FcFontSet* set = FcConfigGetFonts(cfg, FcSetApplication);
    if (set == nullptr) {
        FcConfigDestroy(cfg);
        throw LayoutError("cannot set up fonts from " + r.seed_file.string());
    }
    try {
        for (FcPattern* p : r.patterns) {
            FcChar8* file = nullptr;
            if (r.own_faces.count(p) == 0 || FcPatternGetString(p, FC_FILE, 0, &file) != FcResultMatch) {
                // A fallback face is shared as it is (patterns are not changed once made): copies
                // of the hundreds of them for every thread would cost megabytes each.
                FcPatternReference(p);
                FcFontSetAdd(set, p);
                continue;
            }
            int index = 0;
            FcPatternGetInteger(p, FC_INDEX, 0, &index);
            FT_Face face = faces.face(reinterpret_cast<const char*>(file), index);
            FcPattern* q = FcPatternDuplicate(p);
            FcPatternAddFTFace(q, FC_FT_FACE, face);
            FcFontSetAdd(set, q);
        }
    } catch (...) {
        FcConfigDestroy(cfg);
        throw;
    }
    return cfg;
}

struct ThreadText {
    PangoFontMap* font_map = nullptr;
    PangoContext* context = nullptr;
    FcConfig* config = nullptr;
    FaceSet* faces = nullptr;
    unsigned long generation = 0;
    ~ThreadText() {
        if (context) g_object_unref(context);
        if (font_map) g_object_unref(font_map);
        if (config) FcConfigDestroy(config);
        if (faces) {
            std::lock_guard lock(registry().mu);
            faces->in_use = false;
        }
    }
};

}  // namespace

void set_font_search_dirs(std::vector<fs::path> dirs) {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    if (r.initialised) throw LayoutError("font search folders are fixed once text has been laid out");
    r.search_dirs = std::move(dirs);
}

std::vector<fs::path> font_search_dirs() {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    return r.search_dirs;
}

void register_font(const std::string& face_name, const fs::path& file) {
    if (face_name.empty()) throw LayoutError("empty font face name");
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    initialise_locked(r);
    add_face_locked(r, face_name, file);
    faces_changed_locked(r);
}

bool is_known_face(const std::string& face_name) {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    initialise_locked(r);
    return r.faces.count(face_name) != 0;
}

namespace detail {

PangoContext* text_context() {
    thread_local ThreadText tt;
    Registry& r = registry();
    if (tt.context != nullptr && tt.generation == r.published.load(std::memory_order_acquire)) return tt.context;
    std::lock_guard lock(r.mu);
    initialise_locked(r);
    if (tt.font_map == nullptr) {
        tt.font_map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
        if (tt.font_map == nullptr) throw LayoutError("no FreeType font map in pango");
        pango_cairo_font_map_set_resolution(PANGO_CAIRO_FONT_MAP(tt.font_map), 72.0);
    }
    if (tt.generation != r.generation) {
        if (tt.faces == nullptr) tt.faces = lease_face_set_locked();
        FcConfig* config = thread_config_locked(r, *tt.faces);
        if (tt.config) FcConfigDestroy(tt.config);
        tt.config = config;
        pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(tt.font_map), tt.config);
        pango_fc_font_map_config_changed(PANGO_FC_FONT_MAP(tt.font_map));
        if (tt.context) g_object_unref(tt.context);
        tt.context = pango_font_map_create_context(tt.font_map);
        pango_cairo_context_set_resolution(tt.context, 72.0);
        pango_context_set_round_glyph_positions(tt.context, FALSE);
        pango_context_set_language(tt.context, pango_language_from_string("en"));
        cairo_font_options_t* fo = cairo_font_options_create();
        cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_NONE);
        cairo_font_options_set_hint_metrics(fo, CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_antialias(fo, CAIRO_ANTIALIAS_GRAY);
        pango_cairo_context_set_font_options(tt.context, fo);
        cairo_font_options_destroy(fo);
        tt.generation = r.generation;
    }
    return tt.context;
}

unsigned long font_generation() {
    Registry& r = registry();
    const unsigned long published = r.published.load(std::memory_order_acquire);
    if (published != 0) return published;
    std::lock_guard lock(r.mu);
    return r.generation;
}

PangoFontDescription* font_description(const std::string& face_name, double size, bool bold) {
    // This thread's copy of the faces, taken again when the fonts change.
    struct Faces {
        unsigned long generation = 0;
        std::map<std::string, Face> faces;
    };
    thread_local Faces mine;
    Registry& r = registry();
    if (mine.generation == 0 || mine.generation != r.published.load(std::memory_order_acquire)) {
        std::lock_guard lock(r.mu);
        initialise_locked(r);
        mine.faces = r.faces;
        mine.generation = r.generation;
    }
    auto it = mine.faces.find(face_name);
    if (it == mine.faces.end()) throw LayoutError("unknown font face: " + face_name);
    const Face face = it->second;
    PangoFontDescription* d = pango_font_description_new();
    pango_font_description_set_family(d, face.family.c_str());
    pango_font_description_set_weight(d, static_cast<PangoWeight>(bold ? std::max(face.weight, 700) : face.weight));
    pango_font_description_set_absolute_size(d, size * PANGO_SCALE);
    return d;
}

void set_layout_text(PangoLayout* layout, const std::string& text, PangoAttrList* attrs) {
    PangoAttrList* list = attrs ? pango_attr_list_ref(attrs) : pango_attr_list_new();
    PangoAttribute* features = pango_attr_font_features_new("kern 0, liga 0, clig 0");
    features->start_index = 0;
    features->end_index = PANGO_ATTR_INDEX_TO_TEXT_END;
    pango_attr_list_insert_before(list, features);
    // A word broken across lines gets no hyphen: the text shows exactly what was written.
    PangoAttribute* hyphens = pango_attr_insert_hyphens_new(FALSE);
    hyphens->start_index = 0;
    hyphens->end_index = PANGO_ATTR_INDEX_TO_TEXT_END;
    pango_attr_list_insert_before(list, hyphens);
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
    pango_layout_set_attributes(layout, list);
    pango_attr_list_unref(list);
}

void show_line_upright(cairo_t* cr, PangoLayoutLine* line, double x, double y) {
    cairo_save(cr);
    cairo_translate(cr, x, y);
    cairo_scale(cr, 1, -1);
    cairo_move_to(cr, 0, 0);
    pango_cairo_show_layout_line(cr, line);
    cairo_restore(cr);
}

}  // namespace detail

double string_width(const std::string& text, const std::string& face_name, double size) {
    const std::string clean = detail::clean_text(text);
    double quick = 0;
    if (detail::plain_line_width(clean, face_name, size, quick)) return quick;
    PangoFontDescription* d = detail::font_description(face_name, size);
    PangoLayout* layout = pango_layout_new(detail::text_context());
    pango_layout_set_font_description(layout, d);
    detail::set_layout_text(layout, clean);
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    g_object_unref(layout);
    pango_font_description_free(d);
    return static_cast<double>(logical.width) / PANGO_SCALE;
}

}  // namespace pdf_layout
