// What the tests of both emoji image look-ups share: small PNG pictures and a fixture with
// a local HTTPS server standing in for the image set's host.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "dur_id_ave/core/settings.hpp"
#include "tests/fixtures/https_server.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace obrinth_test {

// A black, fully transparent size x size picture as PNG bytes.
std::string png_bytes(int size);

// Makes a FIFO at `path` and, should a reader still be waiting on it after `after`, opens its
// other end and closes it, so that a reader stuck there ends and the test fails instead of hanging.
class FifoInTheWay {
public:
    FifoInTheWay(const std::filesystem::path& path, std::chrono::seconds after = std::chrono::seconds(5));
    ~FifoInTheWay();
    FifoInTheWay(const FifoInTheWay&) = delete;
    FifoInTheWay& operator=(const FifoInTheWay&) = delete;

private:
    std::jthread rescuer_;
};

// A local HTTPS server (its certificate trusted, downloads given one second), a resources folder
// of the test's own (empty unless the test fills it) and a cache folder; the real settings and
// resource places are restored afterwards. A test class points its image set's host at
// server_ in its own SetUp, after calling this one.
class EmojiServerTest : public ::testing::Test {
protected:
    explicit EmojiServerTest(const std::string& cache_prefix) : cache_(cache_prefix) {}
    void SetUp() override;
    void TearDown() override;
    // Makes `dir` the resources folder the look-ups search.
    void use_resources(const std::filesystem::path& dir);

    HttpsServer server_;
    TempDir resources_{"obrinth-resources"};
    TempDir cache_;
    dur_id_ave::Settings saved_;
};

}  // namespace obrinth_test
