#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vips/vips8>

#include "dur_id_ave/core/http_client.hpp"
#include "dur_id_ave/core/ordered_work.hpp"
#include "dur_id_ave/core/settings.hpp"
#include "dur_id_ave/render/emoji.hpp"
#include "dur_id_ave/render/emoji_lookup.hpp"
#include "dur_id_ave/render/fonts.hpp"
#include "pdf_layout/elements.hpp"
#include "platform/processor_turns.hpp"
#include "tests/fixtures/https_server.hpp"
#include "tests/fixtures/picture_bombs.hpp"
#include "tests/support/emoji_server_test.hpp"
#include "tests/support/test_util.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using dur_id_ave::EmojiHandler;

namespace {

const std::string kGrin = "\U0001F600";
const std::string kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
const std::string kPath = "/googlefonts/noto-emoji/main/png/72/emoji_u";

using obrinth_test::files_in;
using obrinth_test::png_bytes;

// The Noto image set's host is the local server.
class EmojiDownloads : public obrinth_test::EmojiServerTest {
protected:
    EmojiDownloads() : EmojiServerTest("obrinth-cache") {}
    void SetUp() override {
        EmojiServerTest::SetUp();
        dur_id_ave::settings().emoji_base_url = server_.base_url();
    }
};

}  // namespace

TEST_F(EmojiDownloads, ResourcesFolderComesFirstAndNeedsNoNetwork) {
    obrinth_test::write_file(resources_ / "emoji/noto/emoji_u1f600.png", png_bytes(72));
    server_.set_route(kPath + "1f600.png", obrinth_test::HttpsRoute::ok(png_bytes(72), "image/png"));
    EmojiHandler handler(cache_.path());
    std::string img = "<img src=\"" + (resources_ / "emoji/noto/emoji_u1f600.png").string() +
                      "\" width=\"14\" height=\"14\" valign=\"middle\" alt=\"" + kGrin + "\"/>";
    EXPECT_EQ(handler.replace_emojis_with_images("Hi " + kGrin + kGrin), "Hi " + img + img);
    EXPECT_EQ(handler.replace_emojis_with_images("no emoji here"), "no emoji here");
    EXPECT_EQ(handler.replace_emojis_with_images(""), "");
    EXPECT_EQ(server_.total_requests(), 0u);
    EXPECT_TRUE(files_in(cache_.path()).empty());
}

TEST_F(EmojiDownloads, DownloadFillsTheCacheOnceThenTheCacheServes) {
    server_.set_route(kPath + "1f600.png", obrinth_test::HttpsRoute::ok(png_bytes(72), "image/png"));
    {
        EmojiHandler handler(cache_.path());
        EXPECT_EQ(handler.replace_emojis_with_images(kGrin, 20),
                  "<img src=\"" + (cache_ / "emoji_1f600.png").string() +
                      "\" width=\"20\" height=\"20\" valign=\"middle\" alt=\"" + kGrin + "\"/>");
    }
    ASSERT_EQ(server_.request_count(kPath + "1f600.png"), 1u);
    EXPECT_EQ(server_.requests()[0].header("user-agent"), "Mozilla/5.0");
    EmojiHandler next_run(cache_.path());
    EXPECT_EQ(next_run.get_emoji_image_path(kGrin), cache_ / "emoji_1f600.png");
    EXPECT_EQ(server_.total_requests(), 1u);
    EXPECT_EQ(files_in(cache_.path()), std::vector<std::string>{"emoji_1f600.png"});
}

// The full sequence is missing from the set, the image without joiners is there: it is cached
// under the full name and found there by the next run.
TEST_F(EmojiDownloads, JoinerlessFormIsTheSecondTry) {
    server_.set_route(kPath + "1f468_1f469_1f467.png", obrinth_test::HttpsRoute::ok(png_bytes(72), "image/png"));
    EmojiHandler handler(cache_.path());
    EXPECT_EQ(handler.get_emoji_image_path(kFamily), cache_ / "emoji_1f468_200d_1f469_200d_1f467.png");
    EXPECT_EQ(server_.request_count(kPath + "1f468_200d_1f469_200d_1f467.png"), 1u);
    EXPECT_EQ(server_.request_count(kPath + "1f468_1f469_1f467.png"), 1u);
    EmojiHandler next_run(cache_.path());
    EXPECT_TRUE(next_run.get_emoji_image_path(kFamily));
    EXPECT_EQ(server_.total_requests(), 2u);
}

TEST_F(EmojiDownloads, UnavailableEmojiStaysAsTextAndIsNotAskedForAgain) {
    EmojiHandler handler(cache_.path());
    const std::string text = "a " + kFamily + " b " + kGrin;
    EXPECT_EQ(handler.replace_emojis_with_images(text), text);
    EXPECT_EQ(server_.total_requests(), 3u);  // two for the family, one for the face
    EXPECT_EQ(handler.replace_emojis_with_images(text), text);
    EXPECT_EQ(server_.total_requests(), 3u);
    EXPECT_EQ(handler.failed_emojis, (std::set<std::string>{kFamily, kGrin}));
    EXPECT_TRUE(files_in(cache_.path()).empty());
}

// A cache file that is not a picture counts as missing and is replaced by a good one; a download
// that is not a picture is no image.
TEST_F(EmojiDownloads, CacheFileThatDoesNotDecodeIsFetchedAgain) {
    obrinth_test::write_file(cache_ / "emoji_1f600.png", "<html>captive portal</html>");
    server_.set_route(kPath + "1f600.png", obrinth_test::HttpsRoute::ok(png_bytes(72), "image/png"));
    EmojiHandler handler(cache_.path());
    EXPECT_EQ(handler.get_emoji_image_path(kGrin), cache_ / "emoji_1f600.png");
    EXPECT_EQ(server_.total_requests(), 1u);
    EXPECT_EQ(obrinth_test::read_file(cache_ / "emoji_1f600.png"), png_bytes(72));

    server_.set_route(kPath + "1f603.png", obrinth_test::HttpsRoute::ok("not a picture", "image/png"));
    EXPECT_FALSE(handler.get_emoji_image_path("\U0001F603"));
    EXPECT_FALSE(fs::exists(cache_ / "emoji_1f603.png"));
}

// The Noto cache is held to the same rules as the Apple-style one: a picture of too many pixels or a
// FIFO under an emoji's name is removed without being decoded or waited on, and fetched again.
TEST_F(EmojiDownloads, PictureBombsAndFifosInTheCacheAreReplaced) {
    const fs::path cached = cache_ / "emoji_1f600.png";
    server_.set_route(kPath + "1f600.png", obrinth_test::HttpsRoute::ok(png_bytes(72), "image/png"));
    for (const bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "FIFO" : "30000 x 30000 pixels");
        std::optional<obrinth_test::FifoInTheWay> in_the_way;
        if (fifo) {
            in_the_way.emplace(cached);
        } else {
            const auto bomb = obrinth_test::png_bomb(30000, 30000);
            obrinth_test::write_file(cached, std::string(bomb.begin(), bomb.end()));
        }
        EmojiHandler handler(cache_.path());
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(handler.get_emoji_image_path(kGrin), cached);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
        EXPECT_TRUE(obrinth_test::read_file(cached) == png_bytes(72)) << "the cached file is not the served picture";
        fs::remove(cached);
    }
}

// The image's path goes into paragraph markup escaped.
TEST_F(EmojiDownloads, ImagePathIsEscapedInMarkup) {
    obrinth_test::TempDir odd("obrinth-a&b\"c<d>");
    use_resources(odd.path());
    obrinth_test::write_file(odd / "emoji/noto/emoji_u1f600.png", png_bytes(72));
    EmojiHandler handler(cache_.path());
    std::string out = handler.replace_emojis_with_images(kGrin);
    std::string dir = odd.path().string();
    std::string escaped;
    for (char c : dir) {
        if (c == '&') escaped += "&amp;";
        else if (c == '"') escaped += "&quot;";
        else if (c == '<') escaped += "&lt;";
        else if (c == '>') escaped += "&gt;";
        else escaped += c;
    }
    EXPECT_EQ(out, "<img src=\"" + escaped + "/emoji/noto/emoji_u1f600.png\" width=\"14\" height=\"14\" valign=\"middle\" alt=\"" +
                       kGrin + "\"/>");
}

TEST_F(EmojiDownloads, EmojiSupportOffLeavesTextAlone) {
    obrinth_test::write_file(resources_ / "emoji/noto/emoji_u1f600.png", png_bytes(72));
    EmojiHandler handler(cache_.path());
    dur_id_ave::EMOJI_SUPPORT = false;
    std::string out = handler.replace_emojis_with_images("x" + kGrin);
    dur_id_ave::EMOJI_SUPPORT = true;
    EXPECT_EQ(out, "x" + kGrin);
}

TEST_F(EmojiDownloads, SecureDownloadLeavesNoFileOnAnyFailure) {
    const std::string body(50000, 'x');
    server_.set_route("/ok", obrinth_test::HttpsRoute::ok(body, "image/png"));
    auto cut = obrinth_test::HttpsRoute::ok(body, "image/png");
    cut.cut_after_body_bytes = 20000;
    server_.set_route("/cut", cut);
    auto slow = obrinth_test::HttpsRoute::ok(body, "image/png");
    slow.stall = 5s;
    server_.set_route("/stall", slow);
    server_.set_route("/to-http", obrinth_test::HttpsRoute::redirect("http://127.0.0.1:1/x"));
    server_.set_route("/to-ok", obrinth_test::HttpsRoute::redirect(server_.url("/ok")));
    server_.set_route("/huge", obrinth_test::HttpsRoute::ok(std::string(5 * 1024 * 1024, 'x'), "image/png"));

    obrinth_test::TempDir dir;
    const fs::path dest = dir / "file.png";
    EXPECT_TRUE(dur_id_ave::_secure_download(server_.url("/ok"), dest));
    EXPECT_EQ(obrinth_test::read_file(dest), body);
    EXPECT_TRUE(dur_id_ave::_secure_download(server_.url("/to-ok"), dest));

    struct Case {
        const char* name;
        std::string url;
        fs::path ca;
    };
    const Case failures[] = {
        {"404", server_.url("/missing"), server_.ca_bundle_path()},
        {"cut connection", server_.url("/cut"), server_.ca_bundle_path()},
        {"stall", server_.url("/stall"), server_.ca_bundle_path()},
        {"redirect to http", server_.url("/to-http"), server_.ca_bundle_path()},
        {"plain http", "http://127.0.0.1:" + std::to_string(server_.port()) + "/ok", server_.ca_bundle_path()},
        {"over the size cap", server_.url("/huge"), server_.ca_bundle_path()},
        {"certificate from another authority", server_.url("/ok"), server_.unrelated_ca_bundle_path()},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.name);
        dur_id_ave::forget_failed_hosts();  // each case meets the host afresh
        dur_id_ave::settings().ca_bundle = c.ca;
        obrinth_test::write_file(dest, "older file");  // also removed when the call fails
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(dur_id_ave::_secure_download(c.url, dest));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
        EXPECT_TRUE(files_in(dir.path()).empty());
    }
}

TEST(EmojiCacheDir, LocalAppDataOrHomeCache) {
    std::string saved = std::getenv("LOCALAPPDATA") ? std::getenv("LOCALAPPDATA") : "";
    ::setenv("LOCALAPPDATA", "/data/local", 1);
    EXPECT_EQ(EmojiHandler::_get_default_cache_dir(), fs::path("/data/local/Obrinth/.emoji_cache"));
    ::setenv("LOCALAPPDATA", "", 1);
    EXPECT_EQ(EmojiHandler::_get_default_cache_dir(), fs::path(std::getenv("HOME")) / ".cache/Obrinth/.emoji_cache");
    ::setenv("LOCALAPPDATA", saved.c_str(), 1);
    EXPECT_EQ(&dur_id_ave::get_emoji_handler(), &dur_id_ave::get_emoji_handler());
    EXPECT_TRUE(fs::is_directory(dur_id_ave::get_emoji_handler().cache_dir));
}

// The element goes into a paragraph as it is: the layout library reads the escaped path back and
// loads the picture, also from a folder whose name holds markup characters.
TEST_F(EmojiDownloads, ParagraphLoadsTheImageFromAnOddFolder) {
    obrinth_test::TempDir odd("obrinth-a&b\"c<d>");
    use_resources(odd.path());
    obrinth_test::write_file(odd / "emoji/noto/emoji_u1f600.png", png_bytes(72));
    EmojiHandler handler(cache_.path());
    std::string markup = handler.replace_emojis_with_images("Tom &amp; Jerry " + kGrin + "!");
    pdf_layout::Paragraph paragraph(markup, pdf_layout::ParagraphStyle{});
    auto size = paragraph.wrap(432, 1000);
    EXPECT_GT(size.height, 0);
    EXPECT_EQ(paragraph.plain_text(), "Tom & Jerry \uFFFC!");
}

// A render thread holding a cache file may wait for the disk without its turn at the processor;
// threads that want the same file wait without theirs, so it can come back even when they are as
// many as the turns.
TEST(EmojiCacheFile, WaitingForAFileGivesUpTheProcessorTurn) {
    std::atomic<bool> held{false}, done{false};
    std::atomic<int> wanting{0};
    std::thread watchdog([&] {
        for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!done) {
            std::fprintf(stderr, "the render threads wait for each other\n");
            std::_Exit(1);
        }
    });
    // Only its name matters: the lock is taken by name.
    const std::filesystem::path file = std::filesystem::temp_directory_path() / "obrinth-lock-test" / "apple_emoji_1f600.png";
    dur_id_ave::OrderedWork w;
    w.count = 3;
    w.workers = 2;  // two turns, three threads
    w.spare_threads = 1;
    w.work = [&](unsigned, std::size_t i) {
        if (i == 0) {
            const auto lock = dur_id_ave::render_detail::lock_cache_file(file);
            held = true;
            const obrinth_platform::AwayFromProcessor disk;
            while (wanting < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // both are waiting now
            return;
        }
        while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++wanting;
        const auto lock = dur_id_ave::render_detail::lock_cache_file(file);
    };
    w.run();
    done = true;
    watchdog.join();
    EXPECT_EQ(wanting.load(), 2);
}
