// Pictures made ready for a PDF: decoded completely and resampled to the size they are drawn at.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "dur_id_ave/core/records.hpp"
#include "pdf_layout/image.hpp"

namespace dur_id_ave {

// A picture whose header declares more pixels than the settings' max_picture_pixels (or none): it
// is refused before any pixel is made, and shown as the attachment's placeholder line.
class PictureRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A picture shrunk to fit `box` x `box` points (one pixel per point), never enlarged, as its
// pixels at their final size. Throws PictureRefused for a picture with too many pixels, and
// another exception for one that does not decode completely or that shrinks to nothing.
struct ShrunkPicture {
    std::string pixels;  // rows of width * bands bytes
    int bands = 0;       // 1 grey, 3 RGB, 4 RGBA (alpha not premultiplied)
    int width = 0;
    int height = 0;
    // The JPEG file itself when the pixels are that file's, unchanged: the PDF embeds it as it
    // is. Empty when the picture was resampled or converted.
    std::string jpeg;

    // The pixels for drawing into a PDF; the second form hands over the JPEG file instead of
    // copying it.
    pdf_layout::ImageReader image() const&;
    pdf_layout::ImageReader image() &&;
};
// How a picture that is to be reduced is decoded: JPEG and WebP pictures may be decoded at
// 1/2, 1/4 or 1/8 of their size (the smallest scale still at least twice the target size) and
// reduced from there; full_resolution always decodes every pixel first (slower, for comparison).
enum class PictureDecode { shrink_on_load, full_resolution };
ShrunkPicture shrink_picture(const Bytes& data, double box, PictureDecode decode = PictureDecode::shrink_on_load);
// The width and height shrink_picture gives, throwing where it throws, for a fraction of its
// work: the picture is decoded completely but at the smallest scale its format allows, and not
// resampled. For a PDF laid out long before it is drawn.
std::pair<int, int> shrunk_picture_size(const Bytes& data, double box);

// The pixel size a picture of width x height pixels is resampled to; std::nullopt keeps it.
using PictureTarget = std::function<std::optional<std::pair<int, int>>(int width, int height)>;
// A picture decoded completely (throws for one that does not, or PictureRefused for one with too
// many pixels), in greyscale, RGB or RGBA (other modes become RGB), resampled with
// a Lanczos filter to exactly the size `target` gives (smaller or larger).
ShrunkPicture resample_picture(const Bytes& data, const PictureTarget& target,
                               PictureDecode decode = PictureDecode::shrink_on_load);

// Throws PictureRefused for picture bytes whose header declares too many pixels, and another
// exception, with the image library's reason, for bytes that do not decode completely. Keeps no
// pixel.
void check_picture_bytes(std::string_view bytes);

// A picture file (a video's still frame) for a PDF, its bytes embedded as they are, once it
// passes check_picture_bytes; throws where that throws, or when the file cannot be read.
pdf_layout::ImageReader read_picture_file(const std::filesystem::path& path);

}  // namespace dur_id_ave
