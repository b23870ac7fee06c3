#include "dur_id_ave/android/xml_image_check.hpp"

#include <vips/vips.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>

#include "dur_id_ave/android/xml_parser.hpp"
#include "dur_id_ave/core/image_library.hpp"

namespace dur_id_ave {
namespace xml_detail {
namespace {

// A library that cannot start leaves every picture failing its test, with the library's message.
void ensure_vips() {
    try {
        start_image_library();
    } catch (const std::exception&) {
        vips_error_clear();
    }
}

// -1: detect, 0/1: forced by a test.
std::atomic<int> heic_override{-1};

std::string take_vips_error(const char* fallback) {
    std::string msg = vips_error_buffer();
    vips_error_clear();
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    return msg.empty() ? fallback : msg;
}

// Builds an operation outside the operation cache: the cache would keep pictures (and the
// memory they point into) alive after the test.
bool build_uncached(VipsOperation* op) { return vips_object_build(VIPS_OBJECT(op)) == 0; }

}  // namespace

bool heif_loader_present() {
    ensure_vips();
    static const bool present = vips_type_find("VipsOperation", "heifload_buffer") != 0;
    return present;
}

void set_heic_support_for_testing(std::optional<bool> value) { heic_override = value ? (*value ? 1 : 0) : -1; }

std::optional<std::string> check_picture(const Bytes& bytes) {
    ensure_vips();
    // The image library's error buffer is shared by the process: one test at a time.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    vips_error_clear();
    if (bytes.empty()) return std::string("cannot identify image file: no data");
    const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
    if (!loader) return "cannot identify image file: " + take_vips_error("unknown format");

    vips_error_clear();  // format probes leave messages of their own
    VipsOperation* load = vips_operation_new(loader);
    if (!load) return take_vips_error("cannot create image loader");
    VipsBlob* blob = vips_blob_new(nullptr, bytes.data(), bytes.size());
    g_object_set(load, "buffer", blob, "fail_on", VIPS_FAIL_ON_ERROR, "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    vips_area_unref(VIPS_AREA(blob));
    // JPEG: decoding at 1/8 scale still reads every coded block, so damage is still found.
    if (std::strstr(loader, "Jpeg") || std::strstr(loader, "jpeg")) g_object_set(load, "shrink", 8, nullptr);

    std::optional<std::string> result;
    if (!build_uncached(load)) {
        result = take_vips_error("cannot decode image");
    } else {
        VipsImage* image = nullptr;
        g_object_get(load, "out", &image, nullptr);
        VipsOperation* avg = vips_operation_new("avg");
        g_object_set(avg, "in", image, nullptr);
        // Averaging pulls every pixel through the decoder, in strips.
        if (!build_uncached(avg)) result = take_vips_error("cannot decode image");
        vips_object_unref_outputs(VIPS_OBJECT(avg));
        g_object_unref(avg);
        if (image) g_object_unref(image);
    }
    // A fault met while pixels are computed on the library's worker threads does not always
    // reach the caller's return value, but it always lands in the error buffer. (The HEIF
    // loader leaves a harmless seek message there for sound pictures.)
    if (!result && !std::strstr(loader, "Heif") && !std::strstr(loader, "heif") && vips_error_buffer()[0] != '\0')
        result = take_vips_error("cannot decode image");
    vips_object_unref_outputs(VIPS_OBJECT(load));
    g_object_unref(load);
    return result;
}

PictureChecks::PictureChecks() : thread_([this] { run(); }) {}

PictureChecks::~PictureChecks() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        queue_.clear();  // a parse that failed wants no more answers
    }
    wake_.notify_all();
    thread_.join();
}

std::size_t PictureChecks::submit(Blob blob) {
    std::size_t number = 0;
    {
        std::lock_guard lock(mutex_);
        number = blobs_.size();
        blobs_.push_back(std::move(blob));
        verdicts_.emplace_back();
        ++pending_;
        queue_.push_back(number);
    }
    wake_.notify_all();
    return number;
}

void PictureChecks::run() {
    for (;;) {
        std::size_t number = 0;
        Blob blob;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return closing_ || !queue_.empty(); });
            if (queue_.empty()) return;
            number = queue_.front();
            queue_.pop_front();
            blob = std::move(blobs_[number]);
        }
        std::optional<std::string> verdict;
        std::exception_ptr error;
        try {
            verdict = check_picture(blob.read());
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard lock(mutex_);
            verdicts_[number] = std::move(verdict);
            if (error && !error_) error_ = error;
            --pending_;
        }
        wake_.notify_all();
    }
}

std::vector<std::optional<std::string>> PictureChecks::finish() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return pending_ == 0; });
    // What would have ended the reading, had the picture been tested as it was read.
    if (error_) std::rethrow_exception(error_);
    return std::move(verdicts_);
}

}  // namespace xml_detail

bool HEIC_SUPPORT() {
    int forced = xml_detail::heic_override.load();
    if (forced >= 0) return forced == 1;
    return xml_detail::heif_loader_present();
}

}  // namespace dur_id_ave
