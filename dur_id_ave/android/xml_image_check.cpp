#include "dur_id_ave/android/xml_image_check.hpp"

#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string_view>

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

namespace {

// Tests side by side share the image library; a test that reads its error buffer for the exact
// reason runs alone. Waiting lone tests go before new shared ones, so a lone test is never held
// back by a long queue of pictures.
class TestGate {
public:
    void lock_shared() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !alone_ && waiting_alone_ == 0; });
        ++shared_;
    }
    void unlock_shared() {
        std::lock_guard lock(mutex_);
        if (--shared_ == 0) changed_.notify_all();
    }
    void lock() {
        std::unique_lock lock(mutex_);
        ++waiting_alone_;
        changed_.wait(lock, [&] { return !alone_ && shared_ == 0; });
        --waiting_alone_;
        alone_ = true;
    }
    void unlock() {
        std::lock_guard lock(mutex_);
        alone_ = false;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t shared_ = 0, waiting_alone_ = 0;
    bool alone_ = false;
};

TestGate& test_gate() {
    static TestGate gate;
    return gate;
}

// Counts the times a test side by side found the error buffer holding something. A test whose
// count moved while it ran cannot tell whose message it was.
std::mutex messages_mutex;
std::uint64_t messages_seen = 0;

std::uint64_t messages_so_far() {
    std::lock_guard lock(messages_mutex);
    return messages_seen;
}

std::uint64_t take_messages() {
    std::lock_guard lock(messages_mutex);
    char* held = vips_error_buffer_copy();  // also empties the buffer
    if (held && held[0] != '\0') ++messages_seen;
    g_free(held);
    return messages_seen;
}

enum class Decoded { no_operation, failed, refused, decoded };

struct Decoding {
    Decoded decoded = Decoded::decoded;
    std::string refusal;  // why a picture was refused before its pixels were made
};

bool has_common_picture_signature(const Bytes& b) {
    auto starts = [&](std::string_view magic, std::size_t at = 0) {
        return b.size() >= at + magic.size() && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
    };
    return starts("\xFF\xD8\xFF") || starts("\x89PNG\r\n\x1A\n") || starts("GIF87a") || starts("GIF89a") ||
           (starts("RIFF") && starts("WEBP", 8));
}

bool is_jpeg_loader(const char* loader) { return std::strstr(loader, "Jpeg") || std::strstr(loader, "jpeg"); }
bool is_heif_loader(const char* loader) { return std::strstr(loader, "Heif") || std::strstr(loader, "heif"); }

// One run of `loader` over `bytes`, built outside the operation cache: its header is read, no pixel
// yet. Releases what it made when it goes.
class Load {
public:
    Load(const Bytes& bytes, const char* loader, VipsFailOn fail_on, int jpeg_shrink)
        : op_(vips_operation_new(loader)) {
        if (!op_) return;
        VipsBlob* blob = vips_blob_new(nullptr, bytes.data(), bytes.size());
        g_object_set(op_, "buffer", blob, "fail_on", fail_on, "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
        vips_area_unref(VIPS_AREA(blob));
        if (jpeg_shrink > 1) g_object_set(op_, "shrink", jpeg_shrink, nullptr);
        built_ = build_uncached(op_);
        if (built_) g_object_get(op_, "out", &image_, nullptr);
    }
    ~Load() {
        if (image_) g_object_unref(image_);
        if (!op_) return;
        vips_object_unref_outputs(VIPS_OBJECT(op_));
        g_object_unref(op_);
    }
    Load(const Load&) = delete;
    Load& operator=(const Load&) = delete;

    bool exists() const { return op_ != nullptr; }
    VipsImage* image() const { return built_ ? image_ : nullptr; }

private:
    VipsOperation* op_;
    VipsImage* image_ = nullptr;
    bool built_ = false;
};

// Decodes every pixel of `bytes` with `loader`, keeping nothing, once the header's size is within
// the pixel limit.
Decoding decode_all(const Bytes& bytes, const char* loader, VipsFailOn fail_on) {
    {
        // The size as the file declares it: the JPEG decode below runs at a smaller scale, yet the
        // limit is on the picture the renderer would be handed.
        const Load header(bytes, loader, fail_on, 1);
        if (!header.exists()) return {Decoded::no_operation, {}};
        if (!header.image()) return {Decoded::failed, {}};
        if (auto refusal = picture_size_refusal(vips_image_get_width(header.image()),
                                                vips_image_get_height(header.image())))
            return {Decoded::refused, std::move(*refusal)};
        // Every pixel is pulled through the decoder on this thread: a broken picture inside the
        // library's worker pool could end the process.
        if (!is_jpeg_loader(loader))
            return {decode_on_this_thread(header.image()) ? Decoded::decoded : Decoded::failed, {}};
    }
    // JPEG: decoding at 1/8 scale still reads every coded block, so damage is still found.
    const Load scaled(bytes, loader, fail_on, 8);
    return {decode_on_this_thread(scaled.image()) ? Decoded::decoded : Decoded::failed, {}};
}

std::optional<std::string> verdict_alone(const Bytes& bytes) {
    vips_error_clear();
    if (bytes.empty()) return std::string("cannot identify image file: no data");
    const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
    if (!loader) return "cannot identify image file: " + take_vips_error("unknown format");

    vips_error_clear();  // format probes leave messages of their own
    Decoding decoding = decode_all(bytes, loader, VIPS_FAIL_ON_ERROR);
    if (decoding.decoded == Decoded::refused) return std::move(decoding.refusal);
    if (decoding.decoded == Decoded::no_operation) return take_vips_error("cannot create image loader");
    if (decoding.decoded != Decoded::decoded) return take_vips_error("cannot decode image");
    // A fault met while pixels are computed on the library's worker threads does not always
    // reach the caller's return value, but it always lands in the error buffer. (The HEIF
    // loader leaves a harmless seek message there for sound pictures.)
    if (!is_heif_loader(loader) && vips_error_buffer()[0] != '\0') return take_vips_error("cannot decode image");
    return std::nullopt;
}

}  // namespace

std::optional<std::string> check_picture(const Bytes& bytes) {
    ensure_vips();
    std::lock_guard<TestGate> alone(test_gate());
    std::optional<std::string> verdict = verdict_alone(bytes);
    vips_error_clear();  // nothing left over for the tests side by side to trip on
    return verdict;
}

std::optional<std::optional<std::string>> check_picture_alongside(const Bytes& bytes) {
    ensure_vips();
    // Probing bytes of no common picture format runs format tests that silence the error buffer
    // for the whole process while they run, so such bytes are only tested alone.
    if (!has_common_picture_signature(bytes)) return std::nullopt;
    std::shared_lock<TestGate> alongside(test_gate());
    const std::uint64_t before = messages_so_far();
    const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
    // Failing on warnings makes the decoder's own complaints reach the return value, so they are
    // never missed for want of the shared buffer.
    Decoding decoding =
        loader ? decode_all(bytes, loader, VIPS_FAIL_ON_WARNING) : Decoding{Decoded::no_operation, {}};
    const bool quiet = take_messages() == before;
    // A refusal comes from the header's size alone, which no test beside this one can change.
    if (decoding.decoded == Decoded::refused) return std::optional<std::string>{std::move(decoding.refusal)};
    // A picture that decoded cleanly while no message at all was left is sound, whatever ran
    // beside it; anything else is tested again alone for its exact reason.
    if (!quiet || decoding.decoded != Decoded::decoded) return std::nullopt;
    return std::optional<std::string>{};
}

PictureChecks::PictureChecks(std::size_t threads) {
    try {
        for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) threads_.emplace_back([this] { run(); });
    } catch (...) {
        stop();
        throw;
    }
}

void PictureChecks::stop() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        queue_.clear();  // a parse that failed wants no more answers
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
}

PictureChecks::~PictureChecks() { stop(); }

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
            const Bytes bytes = blob.read();
            auto sure = check_picture_alongside(bytes);
            verdict = sure ? std::move(*sure) : check_picture(bytes);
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
