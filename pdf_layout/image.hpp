#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace pdf_layout {

struct DecodedImage;  // internal

// An image source for Canvas::draw_image and the Image element: PNG (alpha kept) or JPEG
// (embedded as it is) bytes held in memory, or a file of either kind. Decoded once, when
// constructed (or, made `deferred`, when first drawn); throws LayoutError for bytes that are
// neither, or a file that cannot be read.
// Cheap to copy (shares the decoded pixels); images decoded from the same file path are
// shared process-wide, so a picture drawn many times is stored once in each PDF.
class ImageReader {
public:
    static ImageReader from_bytes(std::string bytes);
    // Pixels already decoded: `bands` 1 (grey), 3 (RGB) or 4 (RGBA, alpha not premultiplied), 8
    // bits each, rows `width * bands` bytes apart. They are drawn exactly as the same pixels
    // stored in a PNG would be. `jpeg`, when given, is a JPEG file whose decoded pixels these
    // are: the PDF then embeds that file as it is instead of compressing the pixels again.
    static ImageReader from_pixels(int width, int height, int bands, std::string_view pixels,
                                   std::string jpeg = {});
    static ImageReader from_file(const std::filesystem::path& path);
    // An image of `width` x `height` pixels made by `make` when it is first drawn, on the drawing
    // thread, so that pages laid out long before they are drawn hold no pixels meanwhile. What
    // `make` throws is thrown from the drawing.
    static ImageReader deferred(int width, int height, std::function<ImageReader()> make);

    int pixel_width() const;
    int pixel_height() const;
    bool has_alpha() const;

    const std::shared_ptr<const DecodedImage>& decoded() const;

private:
    struct Deferred;
    explicit ImageReader(std::shared_ptr<const DecodedImage> image) : image_(std::move(image)) {}
    std::shared_ptr<const DecodedImage> image_;
    std::shared_ptr<Deferred> deferred_;
};

}  // namespace pdf_layout
