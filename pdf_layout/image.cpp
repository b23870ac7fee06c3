#include "pdf_layout/image.hpp"

#include <vips/vips.h>
// After vips.h, which it needs.
#include <vips/vector.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <tuple>

#include "pdf_layout/errors.hpp"
#include "pdf_layout/internal.hpp"

namespace fs = std::filesystem;

namespace pdf_layout {

DecodedImage::~DecodedImage() {
    if (surface) cairo_surface_destroy(surface);
}

namespace {

struct ByteReader {
    const std::string* data;
    size_t pos = 0;
};

cairo_status_t read_bytes(void* closure, unsigned char* out, unsigned int length) {
    auto* r = static_cast<ByteReader*>(closure);
    if (r->pos + length > r->data->size()) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(out, r->data->data() + r->pos, length);
    r->pos += length;
    return CAIRO_STATUS_SUCCESS;
}

bool is_png(const std::string& b) { return b.size() >= 8 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0; }
bool is_jpeg(const std::string& b) { return b.size() >= 3 && std::memcmp(b.data(), "\xFF\xD8\xFF", 3) == 0; }

// Lets the PDF embed `jpeg` itself for the pixels of `s`, which must be that file's pixels.
void attach_jpeg(cairo_surface_t* s, std::string jpeg) {
    auto* copy = new std::string(std::move(jpeg));
    const cairo_status_t status = cairo_surface_set_mime_data(
        s, CAIRO_MIME_TYPE_JPEG, reinterpret_cast<const unsigned char*>(copy->data()), copy->size(),
        [](void* p) { delete static_cast<std::string*>(p); }, copy);
    if (status != CAIRO_STATUS_SUCCESS) delete copy;  // the pixels are compressed instead
}

// The premultiplication of the PNG reader the PDF writer otherwise gets pixels from, so that
// both ways in give the same surface.
inline std::uint32_t premultiply(unsigned alpha, unsigned colour) {
    const unsigned temp = alpha * colour + 0x80;
    return (temp + (temp >> 8)) >> 8;
}

std::shared_ptr<const DecodedImage> decode_png(const std::string& bytes) {
    ByteReader r{&bytes};
    cairo_surface_t* s = cairo_image_surface_create_from_png_stream(read_bytes, &r);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        throw LayoutError("cannot decode PNG image");
    }
    auto img = std::make_shared<DecodedImage>();
    img->surface = s;
    img->width = cairo_image_surface_get_width(s);
    img->height = cairo_image_surface_get_height(s);
    img->alpha = cairo_image_surface_get_format(s) == CAIRO_FORMAT_ARGB32;
    return img;
}

void ensure_vips() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("pdf_layout") != 0) throw LayoutError("cannot start the image library");
        // Its run-time compiled vector code is not safe with documents written on several threads.
        vips_vector_set_enabled(FALSE);
    });
}

std::shared_ptr<const DecodedImage> decode_jpeg(std::string bytes) {
    ensure_vips();
    VipsImage* in = nullptr;
    if (vips_jpegload_buffer(bytes.data(), bytes.size(), &in, "fail_on", VIPS_FAIL_ON_ERROR, nullptr) != 0) {
        vips_error_clear();
        throw LayoutError("cannot decode JPEG image");
    }
    const bool cmyk = vips_image_get_interpretation(in) == VIPS_INTERPRETATION_CMYK;
    VipsImage* rgb = nullptr;
    if (vips_colourspace(in, &rgb, VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
        g_object_unref(in);
        vips_error_clear();
        throw LayoutError("cannot convert JPEG image");
    }
    g_object_unref(in);
    VipsImage* cast = nullptr;
    if (vips_cast_uchar(rgb, &cast, nullptr) != 0) {
        g_object_unref(rgb);
        vips_error_clear();
        throw LayoutError("cannot convert JPEG image");
    }
    g_object_unref(rgb);
    size_t len = 0;
    auto* px = static_cast<unsigned char*>(vips_image_write_to_memory(cast, &len));
    const int w = vips_image_get_width(cast), h = vips_image_get_height(cast), bands = vips_image_get_bands(cast);
    g_object_unref(cast);
    if (px == nullptr || bands < 3) {
        g_free(px);
        vips_error_clear();
        throw LayoutError("cannot decode JPEG image");
    }
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    unsigned char* dst = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(dst + static_cast<size_t>(y) * stride);
        const unsigned char* src = px + static_cast<size_t>(y) * w * bands;
        for (int x = 0; x < w; ++x, src += bands) row[x] = (uint32_t{src[0]} << 16) | (uint32_t{src[1]} << 8) | src[2];
    }
    g_free(px);
    cairo_surface_mark_dirty(s);
    auto img = std::make_shared<DecodedImage>();
    if (!cmyk) {
        // The PDF embeds the JPEG as it is (no re-encoding).
        attach_jpeg(s, std::move(bytes));
    }
    img->surface = s;
    img->width = w;
    img->height = h;
    img->alpha = false;
    return img;
}

std::shared_ptr<const DecodedImage> decode(std::string bytes) {
    if (is_png(bytes)) return decode_png(bytes);
    if (is_jpeg(bytes)) return decode_jpeg(std::move(bytes));
    throw LayoutError("image is neither PNG nor JPEG");
}

std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw LayoutError("cannot open image file: " + path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) throw LayoutError("cannot read image file: " + path.string());
    return ss.str();
}

}  // namespace

ImageReader ImageReader::from_bytes(std::string bytes) { return ImageReader(decode(std::move(bytes))); }

ImageReader ImageReader::from_pixels(int width, int height, int bands, std::string_view pixels, std::string jpeg) {
    if (width <= 0 || height <= 0 || (bands != 1 && bands != 3 && bands != 4) ||
        pixels.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(bands))
        throw LayoutError("image pixels do not match their size");
    const bool alpha = bands == 4;
    cairo_surface_t* s = cairo_image_surface_create(alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, width, height);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        throw LayoutError("cannot hold image pixels");
    }
    cairo_surface_flush(s);
    unsigned char* dst = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    const auto* src = reinterpret_cast<const unsigned char*>(pixels.data());
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(dst + static_cast<size_t>(y) * stride);
        for (int x = 0; x < width; ++x, src += bands) {
            std::uint32_t r = src[0], g = bands == 1 ? src[0] : src[1], b = bands == 1 ? src[0] : src[2];
            std::uint32_t a = 0xff;
            if (alpha) {
                a = src[3];
                if (a == 0) {
                    r = g = b = 0;
                } else if (a != 0xff) {
                    r = premultiply(a, r);
                    g = premultiply(a, g);
                    b = premultiply(a, b);
                }
            }
            row[x] = (a << 24) | (r << 16) | (g << 8) | b;
        }
    }
    cairo_surface_mark_dirty(s);
    if (!jpeg.empty() && !alpha) attach_jpeg(s, std::move(jpeg));
    auto img = std::make_shared<DecodedImage>();
    img->surface = s;
    img->width = width;
    img->height = height;
    img->alpha = alpha;
    return ImageReader(std::move(img));
}

ImageReader ImageReader::from_file(const fs::path& path) { return ImageReader(detail::image_from_file_cached(path.string())); }

struct ImageReader::Deferred {
    int width = 0;
    int height = 0;
    std::function<ImageReader()> make;
    std::shared_ptr<const DecodedImage> made;
};

ImageReader ImageReader::deferred(int width, int height, std::function<ImageReader()> make) {
    if (width <= 0 || height <= 0 || !make) throw LayoutError("deferred image without a size");
    ImageReader reader{nullptr};
    reader.deferred_ = std::make_shared<Deferred>(Deferred{width, height, std::move(make), nullptr});
    return reader;
}

const std::shared_ptr<const DecodedImage>& ImageReader::decoded() const {
    if (!deferred_) return image_;
    if (!deferred_->made) deferred_->made = deferred_->make().decoded();
    return deferred_->made;
}

int ImageReader::pixel_width() const { return deferred_ ? deferred_->width : image_->width; }
int ImageReader::pixel_height() const { return deferred_ ? deferred_->height : image_->height; }
bool ImageReader::has_alpha() const { return decoded()->alpha; }

namespace detail {

struct FileKey {
    std::string path;
    uintmax_t size;
    long long mtime;
    bool operator<(const FileKey& o) const { return std::tie(path, size, mtime) < std::tie(o.path, o.size, o.mtime); }
};

// The files one document on this thread has used so far.
struct DocumentFiles {
    std::map<FileKey, std::shared_ptr<const DecodedImage>> images;
};

namespace {

thread_local DocumentFiles* t_document_files = nullptr;

std::shared_ptr<const DecodedImage> image_from_file_shared(const std::string& path, const FileKey& key);

}  // namespace

DocumentImageScope::DocumentImageScope() : files_(new DocumentFiles), previous_(t_document_files) {
    t_document_files = files_;
}

DocumentImageScope::~DocumentImageScope() {
    t_document_files = previous_;
    delete files_;
}

std::shared_ptr<const DecodedImage> image_from_file_cached(const std::string& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) throw LayoutError("cannot open image file: " + path);
    const auto size = fs::file_size(path, ec);
    if (ec) throw LayoutError("cannot open image file: " + path);
    const auto mtime = fs::last_write_time(path, ec).time_since_epoch().count();
    const FileKey key{path, size, static_cast<long long>(mtime)};
    // A PDF stores an image once only when every use draws the same decoded copy. Within one
    // document each file therefore keeps the copy it was first given, whatever the shared cache
    // (which other documents on other threads fill and empty) holds by the time of a later use:
    // a document's bytes never depend on what was written beside it.
    if (t_document_files != nullptr) {
        auto& mine = t_document_files->images;
        if (auto it = mine.find(key); it != mine.end()) return it->second;
        auto img = image_from_file_shared(path, key);
        mine.emplace(key, img);
        return img;
    }
    return image_from_file_shared(path, key);
}

namespace {

std::shared_ptr<const DecodedImage> image_from_file_shared(const std::string& path, const FileKey& key) {
    using Key = FileKey;
    static std::mutex mu;
    static std::map<Key, std::shared_ptr<const DecodedImage>> cache;
    static std::list<Key> order;  // oldest first
    constexpr size_t kMaxEntries = 512;

    {
        std::lock_guard lock(mu);
        if (auto it = cache.find(key); it != cache.end()) return it->second;
    }
    std::shared_ptr<const DecodedImage> img;
    try {
        img = decode(read_whole(path));
    } catch (const LayoutError& e) {
        throw LayoutError(std::string(e.what()) + ": " + path);
    }
    std::lock_guard lock(mu);
    // Another thread may have decoded the same file meanwhile: everyone gets the cached copy.
    const auto [it, inserted] = cache.emplace(key, img);
    if (inserted) {
        order.push_back(key);
        if (order.size() > kMaxEntries) {
            cache.erase(order.front());
            order.pop_front();
        }
    }
    return it->second;
}

}  // namespace
}  // namespace detail
}  // namespace pdf_layout
