// Tests that picture bytes decode, with the image library, without keeping the picture.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dur_id_ave/core/records.hpp"

namespace dur_id_ave::xml_detail {

// std::nullopt when the bytes decode as a picture; else why they do not. The test runs alone: the
// image library keeps one error buffer for the process, and some faults show only there.
std::optional<std::string> check_picture(const Bytes& bytes);

// The same test run beside others: the verdict when it is sure (a picture that decoded while the
// error buffer stayed empty), std::nullopt when only check_picture can tell.
std::optional<std::optional<std::string>> check_picture_alongside(const Bytes& bytes);

// The pictures of a whole backup tested on threads of their own while the reading goes on, with
// the verdicts check_picture gives.
class PictureChecks {
public:
    explicit PictureChecks(std::size_t threads);
    ~PictureChecks();
    PictureChecks(const PictureChecks&) = delete;
    PictureChecks& operator=(const PictureChecks&) = delete;

    // Queues the test of `blob`'s bytes and returns its number (0, 1, ...).
    std::size_t submit(Blob blob);
    // Waits for every test and gives each picture's check_picture verdict, by number; throws the
    // first error met reading a picture's bytes.
    std::vector<std::optional<std::string>> finish();

private:
    void run();
    void stop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::size_t> queue_;
    std::vector<Blob> blobs_;
    std::vector<std::optional<std::string>> verdicts_;
    std::exception_ptr error_;
    std::size_t pending_ = 0;
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

// Whether the image library has a HEIF loader.
bool heif_loader_present();

// Lets tests see how a machine without the HEIF decoder behaves; nullopt restores detection.
void set_heic_support_for_testing(std::optional<bool> value);

}  // namespace dur_id_ave::xml_detail
