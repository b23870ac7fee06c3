#include "dur_id_ave/render/pictures.hpp"

#include <algorithm>
#include <stdexcept>

#include <vips/vips8>

#include "dur_id_ave/core/image_library.hpp"
#include "dur_id_ave/core/settings.hpp"
#include "platform/inside_file.hpp"
#include "platform/processor_turns.hpp"

namespace dur_id_ave {

namespace {

// The decode-time shrink factor (1, 2, 4 or 8) for a w0 x h0 picture reduced to tw x th: the
// largest that still leaves at least twice the target in both directions, so the Lanczos
// reduction that follows has enough pixels to give the same look as one from full size.
int decode_shrink(std::int64_t w0, std::int64_t h0, int tw, int th) {
    for (int s : {8, 4, 2}) {
        const std::int64_t w = (w0 + s - 1) / s, h = (h0 + s - 1) / s;
        if (w >= 2 * static_cast<std::int64_t>(tw) && h >= 2 * static_cast<std::int64_t>(th)) return s;
    }
    return 1;
}

PictureTarget fit_in_box(double box) {
    return [box](int w, int h) -> std::optional<std::pair<int, int>> {
        const double ratio = std::min(box / static_cast<double>(w), box / static_cast<double>(h));
        if (ratio >= 1) return std::nullopt;
        return std::make_pair(static_cast<int>(static_cast<double>(w) * ratio),
                              static_cast<int>(static_cast<double>(h) * ratio));
    };
}

// resample_picture, or with size_only the size it gives and no pixels: the picture is then
// decoded completely at the smallest scale its format can be decoded at, every pixel read and
// none kept, so that it fails exactly where the full run fails.
ShrunkPicture resample(const Bytes& data, const PictureTarget& target, PictureDecode decode, bool size_only) {
    using vips::VImage;
    using vips::VOption;
    start_image_library();
    if (data.empty()) throw std::runtime_error("no picture data");
    // The image library's messages pile up in one buffer; each picture reports only its own.
    vips_error_clear();
    VImage img = VImage::new_from_buffer(data.data(), data.size(), "",
                                         VImage::option()->set("fail_on", VIPS_FAIL_ON_ERROR));
    const std::int64_t w0 = img.width(), h0 = img.height();
    if (auto refusal = picture_size_refusal(w0, h0)) throw PictureRefused(*refusal);

    // The size comes from the picture's own dimensions, whatever scale it is decoded at.
    const auto size = target(static_cast<int>(w0), static_cast<int>(h0));
    // Kept or reduced, the picture is read once from top to bottom, so it is decoded a strip at a
    // time as the reduction needs it instead of being held whole first (a camera photo decoded
    // whole is tens of megabytes on each render thread). Enlarging reads it in any order.
    const bool reduced = !size || (size->first <= w0 && size->second <= h0);
    const auto load = [&](VOption* options) {
        options->set("fail_on", VIPS_FAIL_ON_ERROR);
        if (reduced) options->set("access", VIPS_ACCESS_SEQUENTIAL);
        return VImage::new_from_buffer(data.data(), data.size(), "", options);
    };
    std::string header_loader;
    if (img.get_typeof("vips-loader") != 0) header_loader = img.get_string("vips-loader");
    int s = decode == PictureDecode::shrink_on_load && size && size->first > 0 && size->second > 0 && reduced
                ? decode_shrink(w0, h0, size->first, size->second)
                : 1;
    // A scaled decode reads every byte of the file as the full one does.
    if (size_only && reduced) s = 8;
    if (s > 1 && header_loader == "jpegload_buffer") {
        img = load(VImage::option()->set("shrink", s));
    } else if (s > 1 && header_loader == "webpload_buffer") {
        img = load(VImage::option()->set("scale", 1.0 / s));
    } else if (reduced) {
        img = load(VImage::option());
    }
    const std::int64_t w1 = img.width(), h1 = img.height();
    const VImage loaded = img;

    // Greyscale, RGB and RGBA pictures keep their mode; every other mode becomes RGB (palette
    // pictures lose their transparency, grey with alpha loses the alpha, CMYK is converted).
    std::string loader;
    if (img.get_typeof("vips-loader") != 0) loader = img.get_string("vips-loader");
    const bool palette = img.get_typeof("palette-bit-depth") != 0 || loader.rfind("gifload", 0) == 0;
    const int bands = img.bands();
    const bool eight_bit = img.format() == VIPS_FORMAT_UCHAR;
    const auto to_rgb = [](VImage in) {
        return in.colourspace(VIPS_INTERPRETATION_sRGB).cast(VIPS_FORMAT_UCHAR);
    };
    if (img.interpretation() == VIPS_INTERPRETATION_CMYK) {
        img = to_rgb(img);
        if (img.bands() > 3) img = img.extract_band(0, VImage::option()->set("n", 3));
    } else if (palette && bands >= 3) {
        img = img.extract_band(0, VImage::option()->set("n", 3));
        if (!eight_bit) img = to_rgb(img);
    } else if (bands == 1) {
        if (!eight_bit) img = to_rgb(img);
    } else if (bands == 2) {
        img = to_rgb(img.extract_band(0));
    } else if (bands == 3 || bands == 4) {
        if (!eight_bit || img.interpretation() != VIPS_INTERPRETATION_sRGB) img = to_rgb(img);
    } else {
        img = to_rgb(img.extract_band(0, VImage::option()->set("n", 3)));
    }
    if (img.bands() == 3 || img.bands() == 1 || img.bands() == 4) {
        // fine as it is
    } else {
        throw std::runtime_error("unsupported picture layout");
    }

    const bool resized = size && (size->first != w0 || size->second != h0);
    if (size_only) {
        if (resized && (size->first <= 0 || size->second <= 0)) throw std::runtime_error("picture shrinks to nothing");
        {
            const obrinth_platform::AwayFromProcessor away;
            (void)img.avg();
        }
        ShrunkPicture measured;
        measured.width = resized ? size->first : static_cast<int>(w0);
        measured.height = resized ? size->second : static_cast<int>(h0);
        return measured;
    }
    if (resized) {
        const int tw = size->first;
        const int th = size->second;
        if (tw <= 0 || th <= 0) throw std::runtime_error("picture shrinks to nothing");
        const bool alpha = img.bands() == 4;
        VImage src = alpha ? img.premultiply() : img;
        VImage out;
        if (tw <= w1 && th <= h1) {
            // A plain Lanczos reduction over the decoded picture (the library's resize adds a box
            // pre-shrink and costs several times as much).
            out = src.reduce(static_cast<double>(w1) / tw, static_cast<double>(h1) / th,
                             VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3));
        } else {
            out = src.resize(static_cast<double>(tw) / static_cast<double>(w1),
                             VImage::option()
                                 ->set("vscale", static_cast<double>(th) / static_cast<double>(h1))
                                 ->set("kernel", VIPS_KERNEL_LANCZOS3));
        }
        if (alpha) out = out.unpremultiply();
        out = out.cast(VIPS_FORMAT_UCHAR);
        // Exactly the truncated size, whatever the resampler's own rounding.
        if (out.width() != tw || out.height() != th) {
            out = out.embed(0, 0, std::max(tw, out.width()), std::max(th, out.height()),
                            VImage::option()->set("extend", VIPS_EXTEND_COPY));
            out = out.crop(0, 0, tw, th);
        }
        img = out;
    }

    // The pixels go to the PDF writer as they are: no file format in between to encode and
    // decode again.
    ShrunkPicture result;
    result.width = img.width();
    result.height = img.height();
    result.bands = img.bands();
    {
        // The pixels are computed on the image library's threads while this one waits.
        const obrinth_platform::AwayFromProcessor away;
        std::size_t len = 0;
        void* pixels = img.write_to_memory(&len);
        result.pixels.assign(static_cast<const char*>(pixels), len);
        g_free(pixels);
    }
    // A JPEG shown at its own size, as decoded: the PDF can hold the file itself, which is
    // smaller than its pixels compressed again and is the picture exactly as it was received.
    const bool unchanged = !resized && img.get_image() == loaded.get_image();
    if (unchanged && loader == "jpegload_buffer" && img.format() == VIPS_FORMAT_UCHAR &&
        (result.bands == 3 || result.bands == 1) &&
        (img.interpretation() == VIPS_INTERPRETATION_sRGB || img.interpretation() == VIPS_INTERPRETATION_B_W))
        result.jpeg.assign(data.begin(), data.end());
    return result;
}

}  // namespace

ShrunkPicture resample_picture(const Bytes& data, const PictureTarget& target, PictureDecode decode) {
    return resample(data, target, decode, false);
}

pdf_layout::ImageReader ShrunkPicture::image() const& {
    return pdf_layout::ImageReader::from_pixels(width, height, bands, pixels, jpeg);
}

pdf_layout::ImageReader ShrunkPicture::image() && {
    return pdf_layout::ImageReader::from_pixels(width, height, bands, pixels, std::move(jpeg));
}

ShrunkPicture shrink_picture(const Bytes& data, double box, PictureDecode decode) {
    return resample(data, fit_in_box(box), decode, false);
}

std::pair<int, int> shrunk_picture_size(const Bytes& data, double box) {
    const ShrunkPicture measured = resample(data, fit_in_box(box), PictureDecode::shrink_on_load, true);
    return {measured.width, measured.height};
}

void check_picture_bytes(std::string_view bytes) {
    using vips::VImage;
    start_image_library();
    if (bytes.empty()) throw std::runtime_error("no picture data");
    vips_error_clear();
    // Only the header is read here; the size is checked before the first pixel is asked for.
    const VImage img = VImage::new_from_buffer(
        bytes.data(), bytes.size(), "",
        VImage::option()->set("fail_on", VIPS_FAIL_ON_ERROR)->set("access", VIPS_ACCESS_SEQUENTIAL));
    if (auto refusal = picture_size_refusal(img.width(), img.height())) throw PictureRefused(*refusal);
    // On this thread: a file that fails half-way must not fail inside the library's workers.
    if (!decode_on_this_thread(img.get_image())) {
        std::string why = vips_error_buffer();
        vips_error_clear();
        while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
        throw std::runtime_error(why.empty() ? std::string("cannot decode picture") : why);
    }
}

pdf_layout::ImageReader read_picture_file(const std::filesystem::path& path) {
    // A regular file only: whatever else stands under the name (a FIFO, a link) could hold the
    // run up or lead elsewhere.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    auto content =
        obrinth_platform::read_regular_file_inside(folder, path.filename(), settings().max_stored_file_bytes);
    if (!content) throw std::runtime_error("cannot read " + path.string() + ": no such file");
    std::string bytes(content->begin(), content->end());
    check_picture_bytes(bytes);
    return pdf_layout::ImageReader::from_bytes(std::move(bytes));
}

}  // namespace dur_id_ave
