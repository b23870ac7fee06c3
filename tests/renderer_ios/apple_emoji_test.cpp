// The Apple-style emoji look-up: code-point texts, the order of the places and forms tried
// (resources folder, cache, a local HTTPS server standing in for the image set), bad files and
// downloads, remembered failures and the image tags.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <stop_token>
#include <thread>
#include <vips/vips8>

#include "dur_id_ave/core/http_client.hpp"
#include "dur_id_ave/core/settings.hpp"
#include "dur_id_ave/render/apple_emoji.hpp"
#include "dur_id_ave/render/emoji.hpp"
#include "dur_id_ave/render/fonts.hpp"
#include "pdf_layout/image.hpp"
#include "tests/fixtures/https_server.hpp"
#include "tests/fixtures/picture_bombs.hpp"
#include "tests/renderer_ios/ios_test_util.hpp"
#include "tests/support/emoji_server_test.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/support/test_util.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using dur_id_ave::AppleEmojiHandler;

namespace {

const std::string kDir = "/iamcal/emoji-data/master/img-apple-64/";
const std::string kHeart = "\u2764\uFE0F";
const std::string kCoder = "\U0001F469\u200D\U0001F4BB";
const std::string kRainbowFlag = "\U0001F3F3\uFE0F\u200D\U0001F308";
const std::string kGrin = "\U0001F600";
const std::string kPopcorn = "\U0001F37F";

std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

using obrinth_test::files_in;
using obrinth_test::png_bytes;

// The Apple-style image set's host is the local server.
class AppleEmojiLookup : public obrinth_test::EmojiServerTest {
protected:
    AppleEmojiLookup() : EmojiServerTest("obrinth-apple-cache") {}
    void SetUp() override {
        EmojiServerTest::SetUp();
        dur_id_ave::settings().apple_emoji_base_url = server_.base_url() + "/iamcal";
    }
    // The paths asked for, in order, from request `from` on.
    std::vector<std::string> asked(std::size_t from = 0) const {
        std::vector<std::string> out;
        const auto all = server_.requests();
        for (std::size_t i = from; i < all.size(); ++i) out.push_back(all[i].path.substr(kDir.size()));
        return out;
    }
};

}  // namespace

TEST(AppleEmoji, CodePointTexts) {
    struct Case {
        std::string emoji, plain, with_fe0f;
    };
    for (const Case& c : {Case{kHeart, "2764", "2764-fe0f"}, Case{"\u00A9", "a9", "a9"},
                          Case{"\U0001F44D\U0001F3FB", "1f44d-1f3fb", "1f44d-1f3fb"},
                          Case{kCoder, "1f469-200d-1f4bb", "1f469-200d-1f4bb"},
                          Case{kRainbowFlag, "1f3f3-200d-1f308", "1f3f3-fe0f-200d-1f308"}}) {
        EXPECT_EQ(AppleEmojiHandler::_emoji_to_codepoints(c.emoji), c.plain);
        EXPECT_EQ(AppleEmojiHandler::_emoji_to_codepoints(c.emoji, true), c.with_fe0f);
    }
}

TEST(AppleEmoji, DefaultCacheFolder) {
    const char* saved = std::getenv("LOCALAPPDATA");
    const std::string keep = saved ? saved : "";
    ::setenv("LOCALAPPDATA", "/x/AppData/Local", 1);
    EXPECT_EQ(AppleEmojiHandler::_get_default_cache_dir(), fs::path("/x/AppData/Local/Obrinth/.apple_emoji_cache"));
    ::setenv("LOCALAPPDATA", "", 1);
    EXPECT_EQ(AppleEmojiHandler::_get_default_cache_dir(),
              fs::path(std::getenv("HOME")) / ".cache" / "Obrinth" / ".apple_emoji_cache");
    ::setenv("LOCALAPPDATA", keep.c_str(), 1);
}

TEST(AppleEmoji, PngSignature) {
    obrinth_test::TempDir dir;
    obrinth_test::write_file(dir / "good.png", png_bytes(64));
    obrinth_test::write_file(dir / "short.png", "\x89PNG");
    obrinth_test::write_file(dir / "text.png", "not a png at all");
    EXPECT_TRUE(AppleEmojiHandler::_is_valid_png(dir / "good.png"));
    EXPECT_FALSE(AppleEmojiHandler::_is_valid_png(dir / "short.png"));
    EXPECT_FALSE(AppleEmojiHandler::_is_valid_png(dir / "text.png"));
    EXPECT_FALSE(AppleEmojiHandler::_is_valid_png(dir / "missing.png"));
}

// The forms tried for each kind of sequence, in order, when nothing is found anywhere.
TEST_F(AppleEmojiLookup, OrderOfFormsTried) {
    struct Case {
        std::string emoji;
        std::vector<std::string> asked;
    };
    for (const Case& c : std::vector<Case>{
             {kHeart, {"2764-fe0f.png", "2764.png"}},
             {kCoder, {"1f469-200d-1f4bb.png", "1f469-1f4bb.png"}},
             {kRainbowFlag, {"1f3f3-200d-1f308.png", "1f3f3-fe0f-200d-1f308.png", "1f3f3-1f308.png"}},
             {"\u00A9", {"a9.png"}},
         }) {
        const std::size_t before = server_.total_requests();
        AppleEmojiHandler handler(cache_.path());
        EXPECT_FALSE(handler.get_emoji_image_path(c.emoji));
        EXPECT_EQ(asked(before), c.asked) << c.emoji;
        // Remembered: a second occurrence asks nothing.
        EXPECT_FALSE(handler.get_emoji_image_path(c.emoji));
        EXPECT_EQ(asked(before).size(), c.asked.size());
        EXPECT_EQ(handler.failed_emojis.count(c.emoji), 1u);
    }
    EXPECT_TRUE(files_in(cache_.path()).empty());
}

// The resources folder is asked first (plain form only, never written to); then the cache; a
// download lands in the cache and the next handler finds it there without the network.
TEST_F(AppleEmojiLookup, ResourcesThenCacheThenDownload) {
    obrinth_test::write_file(resources_ / "emoji/apple/1f600.png", png_bytes(64));
    obrinth_test::write_file(resources_ / "emoji/apple/2764-fe0f.png", png_bytes(64));  // only P counts there
    server_.set_route(kDir + "2764-fe0f.png", obrinth_test::HttpsRoute::ok(png_bytes(64), "image/png"));
    AppleEmojiHandler handler(cache_.path());
    EXPECT_EQ(handler.get_emoji_image_path(kGrin), resources_ / "emoji/apple/1f600.png");
    EXPECT_EQ(handler.get_emoji_image_path(kHeart), cache_ / "apple_emoji_2764-fe0f.png");
    EXPECT_EQ(asked(), (std::vector<std::string>{"2764-fe0f.png"}));
    EXPECT_EQ(server_.requests()[0].header("user-agent"), "Mozilla/5.0");
    AppleEmojiHandler next_run(cache_.path());
    EXPECT_EQ(next_run.get_emoji_image_path(kHeart), cache_ / "apple_emoji_2764-fe0f.png");
    EXPECT_EQ(server_.total_requests(), 1u);
    EXPECT_EQ(files_in(resources_ / "emoji/apple"), (std::vector<std::string>{"1f600.png", "2764-fe0f.png"}));
}

// A cache file that is no usable picture is fetched again; when that fails it is gone. A body that
// is no PNG leaves no file.
TEST_F(AppleEmojiLookup, BadCacheFilesAndBadDownloads) {
    obrinth_test::write_file(cache_ / "apple_emoji_1f600.png", "");
    std::string torn = png_bytes(64);
    torn.resize(torn.size() / 2);
    obrinth_test::write_file(cache_ / "apple_emoji_1f44d.png", torn);
    server_.set_route(kDir + "1f600.png", obrinth_test::HttpsRoute::ok(png_bytes(64), "image/png"));
    server_.set_route(kDir + "1f44d.png", obrinth_test::HttpsRoute::ok("<html>not found</html>", "text/html"));
    AppleEmojiHandler handler(cache_.path());
    EXPECT_EQ(handler.get_emoji_image_path(kGrin), cache_ / "apple_emoji_1f600.png");
    EXPECT_TRUE(AppleEmojiHandler::_is_valid_png(cache_ / "apple_emoji_1f600.png"));
    EXPECT_FALSE(handler.get_emoji_image_path("\U0001F44D"));
    EXPECT_EQ(files_in(cache_.path()), std::vector<std::string>{"apple_emoji_1f600.png"});
    EXPECT_EQ(server_.total_requests(), 2u);
}

TEST_F(AppleEmojiLookup, ReplacementTags) {
    server_.set_route(kDir + "1f600.png", obrinth_test::HttpsRoute::ok(png_bytes(64), "image/png"));
    obrinth_test::TempDir odd("obrinth-cache & <co>");
    AppleEmojiHandler handler(odd.path());
    std::string escaped;
    for (char c : (odd / "apple_emoji_1f600.png").string()) {
        if (c == '&') escaped += "&amp;";
        else if (c == '<') escaped += "&lt;";
        else if (c == '>') escaped += "&gt;";
        else escaped += c;
    }
    const std::string tag =
        "<img src=\"" + escaped + "\" width=\"14\" height=\"14\" valign=\"middle\" alt=\"" + kGrin + "\"/>";
    EXPECT_EQ(handler.replace_emojis_with_images("a " + kGrin + " b " + kGrin + kCoder + " c"),
              "a " + tag + " b " + tag + kCoder + " c");
    EXPECT_EQ(handler.replace_emojis_with_images(kGrin, 20),
              "<img src=\"" + escaped + "\" width=\"20\" height=\"20\" valign=\"middle\" alt=\"" + kGrin + "\"/>");
    EXPECT_EQ(handler.replace_emojis_with_images(""), "");
    EXPECT_EQ(handler.replace_emojis_with_images("123 # * plain"), "123 # * plain");
    // One download for the face; the coder's two forms asked once each.
    EXPECT_EQ(server_.request_count(kDir + "1f600.png"), 1u);
    EXPECT_EQ(server_.total_requests(), 3u);
}

// A cache folder that cannot be made means no handler, and text stays as it is.
// A cache folder that cannot be made is logged and skipped: the run goes on without a cache.
TEST(AppleEmoji, UnusableCacheFolder) {
    obrinth_test::TempDir dir;
    obrinth_test::write_file(dir / "file", "x");
    obrinth_test::LogCapture log;
    EXPECT_NO_THROW(AppleEmojiHandler(dir / "file" / "cache"));
    EXPECT_EQ(log.find("warning", "Cannot make the emoji cache folder").size(), 1u);
}

// A host that trickles its answer holds up only the look-ups that need it: another render thread
// whose emoji is at hand is never kept waiting, the host is not asked again once it has failed in
// the run, and a stop ends a look-up at once without counting the emoji as failed.
TEST_F(AppleEmojiLookup, ASlowHostHoldsNoLockAndIsAskedOnce) {
    obrinth_test::HttpsRoute trickle = obrinth_test::HttpsRoute::ok(png_bytes(64), "image/png");
    trickle.trickle = 500ms;
    trickle.cut_after_body_bytes = 6;  // ends after three seconds at the latest
    server_.set_route(kDir + "1f600.png", trickle);
    server_.set_route(kDir + "1f44d.png", trickle);
    obrinth_test::write_file(resources_ / "emoji/apple/2764.png", png_bytes(64));
    dur_id_ave::settings().http_request_limit = 1500ms;
    AppleEmojiHandler handler(cache_.path());

    auto slow = std::async(std::launch::async, [&] { return handler.get_emoji_image_path(kGrin); });
    std::this_thread::sleep_for(300ms);  // the slow look-up is under way
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(handler.get_emoji_image_path(kHeart), resources_ / "emoji/apple/2764.png");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 800ms);
    EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "the slow look-up should still run";
    EXPECT_FALSE(slow.get().has_value());
    EXPECT_EQ(handler.failed_emojis.count(kGrin), 1u);

    // The host failed in this run: another emoji missing from the cache asks nobody.
    const std::size_t asked_before = server_.total_requests();
    EXPECT_FALSE(handler.get_emoji_image_path("\U0001F44D").has_value());
    EXPECT_EQ(server_.total_requests(), asked_before);

    // In a later run the host is asked again, and that run's stop ends the look-up at once.
    dur_id_ave::forget_failed_hosts();
    dur_id_ave::settings().http_request_limit = 60s;
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
    });
    const auto t1 = std::chrono::steady_clock::now();
    {
        const dur_id_ave::RequestStopScope run(stop.get_token());
        handler.failed_emojis.clear();
        EXPECT_FALSE(handler.get_emoji_image_path(kGrin).has_value());
    }
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 2s);
    EXPECT_EQ(handler.failed_emojis.count(kGrin), 0u) << "a stopped look-up proves nothing";
}

// What may stand in the cache under an emoji's name and must not reach a PDF: a picture whose
// header declares 30000 x 30000 pixels (it failed every later export), a FIFO (it hung the
// export), a link to a picture elsewhere. Each is removed, never decoded or followed, and the
// picture is fetched again; a host that serves such a picture has it refused before it is cached.
TEST_F(AppleEmojiLookup, BadCacheEntriesAreRemovedAndFetchedAgain) {
    const std::string good = png_bytes(64);
    obrinth_test::TempDir elsewhere;
    obrinth_test::write_file(elsewhere / "picture.png", good);
    const fs::path cached = cache_ / "apple_emoji_1f37f.png";
    struct Case {
        std::string name;
        std::function<std::optional<obrinth_test::FifoInTheWay>()> put;  // what stands in the cache
        std::string served;  // empty: nothing served
        bool found;
    };
    using InTheWay = std::optional<obrinth_test::FifoInTheWay>;
    const auto bomb = [&] {
        obrinth_test::write_file(cached, as_text(obrinth_test::png_bomb(30000, 30000)));
        return InTheWay();
    };
    const auto fifo = [&] { return InTheWay(std::in_place, cached); };
    const auto link = [&] {
        fs::create_symlink(elsewhere / "picture.png", cached);
        return InTheWay();
    };
    const auto nothing = [] { return InTheWay(); };
    const std::vector<Case> cases = {
        {"a picture of too many pixels", bomb, good, true},
        {"a FIFO", fifo, good, true},
        {"a link to a picture elsewhere", link, good, true},
        {"a FIFO, and the host has no picture", fifo, "", false},
        {"nothing, and the host serves too many pixels", nothing, as_text(obrinth_test::png_bomb(30000, 30000)), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.served.empty()) server_.set_route(kDir + "1f37f.png", obrinth_test::HttpsRoute::status_only(404));
        else server_.set_route(kDir + "1f37f.png", obrinth_test::HttpsRoute::ok(c.served, "image/png"));
        const auto in_the_way = c.put();
        AppleEmojiHandler handler(cache_.path());
        const auto t0 = std::chrono::steady_clock::now();
        const auto found = handler.get_emoji_image_path(kPopcorn);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
        if (c.found) {
            EXPECT_EQ(found, cached);
            EXPECT_EQ(fs::symlink_status(cached).type(), fs::file_type::regular);
            EXPECT_TRUE(obrinth_test::read_file(cached) == good) << "the cached file is not the served picture";
        } else {
            EXPECT_FALSE(found);
            EXPECT_FALSE(fs::exists(fs::symlink_status(cached)));
        }
        EXPECT_TRUE(obrinth_test::read_file(elsewhere / "picture.png") == good) << "what a link led to is gone";
        std::error_code ec;
        fs::remove(cached, ec);
    }
}

// The popcorn case of a real export, in a child process limited to 4 GB of address space (not
// under AddressSanitizer, which reserves more for itself): the 30000 x 30000 picture left in the
// cache gives way to the one the host serves, which the PDF writer then reads.
TEST_F(AppleEmojiLookup, PictureBombInTheCacheWithinFourGigabytes) {
    // Made without the image library: the child must not inherit its threads' state.
    const std::string good = as_text(obrinth_test::png_bomb(64, 64));
    const fs::path cached = cache_ / "apple_emoji_1f37f.png";
    obrinth_test::write_file(cached, as_text(obrinth_test::png_bomb(30000, 30000)));
    server_.set_route(kDir + "1f37f.png", obrinth_test::HttpsRoute::ok(good, "image/png"));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
#if !defined(__SANITIZE_ADDRESS__)
        const struct rlimit limit {rlim_t{4} << 30, rlim_t{4} << 30};
        ::setrlimit(RLIMIT_AS, &limit);
#endif
        int code = 1;
        try {
            AppleEmojiHandler handler(cache_.path());
            const auto found = handler.get_emoji_image_path(kPopcorn);
            if (found == cached) code = pdf_layout::ImageReader::from_file(*found).pixel_width() == 64 ? 0 : 3;
            else code = 2;
        } catch (...) {
            code = 4;
        }
        ::_exit(code);
    }
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            FAIL() << "still running after two minutes";
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no cache file given, 3: another picture read, 4: an exception";
    EXPECT_TRUE(obrinth_test::read_file(cached) == good) << "the cached file is not the served picture";
}
