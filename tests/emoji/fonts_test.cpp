/*
 * Checks where the resources folder is looked up and how the Roboto and emoji fonts get registered
 * from resources, system folders, a cache or a download. The registration tests pass their search
 * places in as arguments, so the outcome shows in three records: the face and path pairs that
 * reached the registrar, the requests the local server counted and the captured log lines.
 * Settings, registrar and the two registered flags are shared by the whole process, so the fixture
 * saves them before each test and puts them back afterwards.
 */
#include <gtest/gtest.h>

#include "dur_id_ave/core/settings.hpp"
#include "dur_id_ave/render/fonts.hpp"
#include "tests/fixtures/https_server.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/support/test_util.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Real font files are needed because the fixture's registrar also runs the real registration,
// which rejects anything that does not load.
const fs::path kRoboto = fs::path(OBRINTH_TEST_RESOURCES_DIR) / "fonts";

void touch(const fs::path& p, const std::string& content = "x") { obrinth_test::write_file(p, content); }

}  // namespace

TEST(ResourcesDir, SearchOrder) {
    obrinth_test::TempDir t;
    fs::create_directories(t / "build/resources");
    fs::create_directories(t / "prefix/share/obrinth/resources");
    fs::create_directories(t / "prefix/bin/resources");
    fs::create_directories(t / "bare/bin");

    dur_id_ave::ResourcePlaces from_build{t / "build/resources", false, std::nullopt, t / "build/apps"};
    EXPECT_EQ(dur_id_ave::find_resources_dir(from_build), t / "build/resources");
    // From the build tree the executable's folder is never looked at.
    dur_id_ave::ResourcePlaces build_without{t / "build/missing", false, std::nullopt, t / "prefix/bin"};
    // prefix/bin/resources does exist at this point, so the empty result comes from the false flag
    // and not from an empty disk.
    EXPECT_EQ(dur_id_ave::find_resources_dir(build_without), std::nullopt);

    // With the flag set, the build folder is passed over although it still exists, and "resources"
    // is appended to the share folder.
    dur_id_ave::ResourcePlaces installed{t / "build/resources", true, t / "prefix/share/obrinth", t / "prefix/bin"};
    EXPECT_EQ(dur_id_ave::find_resources_dir(installed), t / "prefix/share/obrinth/resources");
    // The same places now fall through to the folder beside the executable, which also shows that
    // the disk is looked at again on each call.
    fs::remove_all(t / "prefix/share");
    EXPECT_EQ(dur_id_ave::find_resources_dir(installed), t / "prefix/bin/resources");
    // Neither installed place exists here, and build/resources, which does, must not serve as a
    // fallback.
    dur_id_ave::ResourcePlaces bare{t / "build/resources", true, t / "bare/share/obrinth", t / "bare/bin"};
    EXPECT_EQ(dur_id_ave::find_resources_dir(bare), std::nullopt);

    // The test program runs from the build tree: the resources folder built there.
    EXPECT_EQ(dur_id_ave::get_bundled_resources_dir(), fs::path(OBRINTH_TEST_RESOURCES_DIR));
}

TEST(ResourcesDir, BuildShipsFontsAndEmojiImages) {
    fs::path res = OBRINTH_TEST_RESOURCES_DIR;
    EXPECT_TRUE(fs::exists(res / "fonts/Roboto-Regular.ttf"));
    EXPECT_TRUE(fs::exists(res / "fonts/Roboto-Bold.ttf"));
    // Names are lowercase hex code points joined by underscores. The samples cover single code
    // points, a keycap, a flag pair, a skin tone and a family joined with 200d; the variation
    // selector fe0f is left out of the keycap's name.
    for (const char* name : {"emoji_u1f600.png", "emoji_u2764.png", "emoji_u0023_20e3.png", "emoji_u1f1fa_1f1f8.png",
                             "emoji_u1f44d_1f3fd.png", "emoji_u1f468_200d_1f469_200d_1f467.png"}) {
        EXPECT_TRUE(fs::exists(res / "emoji/noto" / name)) << name;
    }
}

// Registrations with a recording registrar over temporary folders and a local font CDN.
class RobotoRegistration : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = dur_id_ave::settings();
        dur_id_ave::settings().font_base_url = server_.base_url();
        dur_id_ave::settings().ca_bundle = server_.ca_bundle_path();
        dur_id_ave::settings().font_download_timeout = 1s;
        // The previous registrar is returned by the very call that installs this one, so the
        // lambda reads previous_ only when it runs. A failing registration throws before the
        // emplace_back, so registered_ holds successes only, in call order.
        previous_ = dur_id_ave::set_font_registrar([this](const std::string& face, const fs::path& file) {
            previous_(face, file);  // the real registration: a damaged file fails
            registered_.emplace_back(face, file);
        });
        roboto_flag_ = dur_id_ave::ROBOTO_FONT_REGISTERED;
        emoji_flag_ = dur_id_ave::EMOJI_FONT_REGISTERED;
        // Cleared so that a true left by an earlier registration in the process cannot satisfy a
        // test.
        dur_id_ave::ROBOTO_FONT_REGISTERED = false;
        dur_id_ave::EMOJI_FONT_REGISTERED = false;
    }
    void TearDown() override {
        // The installed lambda captures this fixture, so it has to be replaced before the fixture
        // is destroyed.
        dur_id_ave::set_font_registrar(previous_);
        dur_id_ave::settings() = saved_;
        dur_id_ave::ROBOTO_FONT_REGISTERED = roboto_flag_;
        dur_id_ave::EMOJI_FONT_REGISTERED = emoji_flag_;
    }
    using Registered = std::vector<std::pair<std::string, fs::path>>;

    obrinth_test::HttpsServer server_;
    obrinth_test::TempDir t_;
    obrinth_test::LogCapture log_;
    dur_id_ave::Settings saved_;
    dur_id_ave::FontRegistrar previous_;
    Registered registered_;
    bool roboto_flag_ = false;
    bool emoji_flag_ = false;
};

TEST_F(RobotoRegistration, ResourcesFolderWithRegularOnly) {
    // The comma expression creates the folder while the arguments are evaluated, so it exists
    // before the copy starts, and then yields copy_options::none.
    fs::copy_file(kRoboto / "Roboto-Regular.ttf", t_ / "res/fonts/Roboto-Regular.ttf",
                  (fs::create_directories(t_ / "res/fonts"), fs::copy_options::none));
    fs::create_directories(t_ / "sys");
    fs::copy_file(kRoboto / "Roboto-Regular.ttf", t_ / "sys/Roboto-Regular.ttf");
    EXPECT_TRUE(dur_id_ave::register_roboto_font_from(t_ / "res", {t_ / "sys"}, t_ / "cache"));
    // The copy in sys is not used, and the absent bold file is neither an error nor a reason to
    // download.
    EXPECT_EQ(registered_, (Registered{{"Roboto", t_ / "res/fonts/Roboto-Regular.ttf"}}));
    EXPECT_TRUE(dur_id_ave::ROBOTO_FONT_REGISTERED);
    EXPECT_FALSE(fs::exists(t_ / "cache"));
    // A second call registers again from the same place.
    EXPECT_TRUE(dur_id_ave::register_roboto_font_from(t_ / "res", {t_ / "sys"}, t_ / "cache"));
    // The list was not cleared, so it holds one entry from each call.
    EXPECT_EQ(registered_.size(), 2u);
}

TEST_F(RobotoRegistration, SystemFolderTakesRegularBeforeCondensed) {
    fs::create_directories(t_ / "a");
    fs::create_directories(t_ / "b");
    // Only the file name marks these as condensed; the contents are the ordinary Roboto files.
    fs::copy_file(kRoboto / "Roboto-Regular.ttf", t_ / "a/RobotoCondensed-Regular.ttf");
    fs::copy_file(kRoboto / "Roboto-Bold.ttf", t_ / "a/RobotoCondensed-Bold.ttf");
    EXPECT_TRUE(dur_id_ave::register_roboto_font_from(t_ / "no-res", {t_ / "a", t_ / "b"}, t_ / "cache"));
    EXPECT_EQ(registered_, (Registered{{"Roboto", t_ / "a/RobotoCondensed-Regular.ttf"},
                                       {"Roboto-Bold", t_ / "a/RobotoCondensed-Bold.ttf"}}));
    registered_.clear();
    fs::copy_file(kRoboto / "Roboto-Regular.ttf", t_ / "b/Roboto-Regular.ttf");
    EXPECT_TRUE(dur_id_ave::register_roboto_font_from(std::nullopt, {t_ / "a", t_ / "b"}, t_ / "cache"));
    // The regular name in the second folder beats the condensed one in the first, so name outranks
    // folder order. The condensed bold from a is not paired with the regular from b.
    EXPECT_EQ(registered_, (Registered{{"Roboto", t_ / "b/Roboto-Regular.ttf"}}));
}

TEST_F(RobotoRegistration, EmptyCacheWithoutNetworkTriesTheRegularFileOnce) {
    EXPECT_FALSE(dur_id_ave::register_roboto_font_from(std::nullopt, {}, t_ / "cache"));
    // No route is set, so the first download fails. One request means no retry and no attempt at
    // the bold file.
    EXPECT_EQ(server_.total_requests(), 1u);
    EXPECT_EQ(server_.requests()[0].path, "/fontsource/fonts/roboto@latest/latin-400-normal.ttf");
    auto warnings = log_.find("warning");
    ASSERT_EQ(warnings.size(), 1u);
    // rfind with position 0 is a prefix test; the rest of the message is the error's own text.
    EXPECT_EQ(warnings[0].rfind("Could not download Roboto-Regular.ttf: ", 0), 0u) << warnings[0];
    // is_empty throws for a path that does not exist, so this also requires the cache folder to
    // have been created, with no partial file in it.
    EXPECT_TRUE(fs::is_empty(t_ / "cache"));
    EXPECT_FALSE(dur_id_ave::ROBOTO_FONT_REGISTERED);
    EXPECT_TRUE(registered_.empty());
}

TEST_F(RobotoRegistration, DownloadsBothFilesUnderTheCacheNames) {
    server_.set_route("/fontsource/fonts/roboto@latest/latin-400-normal.ttf",
                      obrinth_test::HttpsRoute::ok(obrinth_test::read_file(kRoboto / "Roboto-Regular.ttf"), "font/ttf"));
    server_.set_route("/fontsource/fonts/roboto@latest/latin-700-normal.ttf",
                      obrinth_test::HttpsRoute::ok(obrinth_test::read_file(kRoboto / "Roboto-Bold.ttf"), "font/ttf"));
    // Neither cache nor deep exists yet, so the download has to create both levels.
    EXPECT_TRUE(dur_id_ave::register_roboto_font_from(std::nullopt, {}, t_ / "cache/deep"));
    EXPECT_EQ(registered_, (Registered{{"Roboto", t_ / "cache/deep/Roboto-Regular.ttf"},
                                       {"Roboto-Bold", t_ / "cache/deep/Roboto-Bold.ttf"}}));
    EXPECT_EQ(log_.find("info", "Downloading "),
              (std::vector<std::string>{"Downloading Roboto-Regular.ttf...", "Downloading Roboto-Bold.ttf..."}));
    EXPECT_EQ(obrinth_test::read_file(t_ / "cache/deep/Roboto-Bold.ttf"),
              obrinth_test::read_file(kRoboto / "Roboto-Bold.ttf"));
    // Never fetched again once there.
    EXPECT_TRUE(dur_id_ave::download_roboto_fonts_to(t_ / "cache/deep"));
    // Both requests belong to the first call; the second returned true from the files on disk.
    EXPECT_EQ(server_.total_requests(), 2u);
}

TEST_F(RobotoRegistration, CutDownloadOfTheSecondFileStopsThere) {
    server_.set_route("/fontsource/fonts/roboto@latest/latin-400-normal.ttf",
                      obrinth_test::HttpsRoute::ok(obrinth_test::read_file(kRoboto / "Roboto-Regular.ttf"), "font/ttf"));
    auto cut = obrinth_test::HttpsRoute::ok(obrinth_test::read_file(kRoboto / "Roboto-Bold.ttf"), "font/ttf");
    // The response body breaks off after 1000 bytes, so the transfer starts and then fails midway.
    cut.cut_after_body_bytes = 1000;
    server_.set_route("/fontsource/fonts/roboto@latest/latin-700-normal.ttf", cut);
    EXPECT_FALSE(dur_id_ave::download_roboto_fonts_to(t_ / "cache"));
    EXPECT_TRUE(fs::exists(t_ / "cache/Roboto-Regular.ttf"));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(t_ / "cache")) names.push_back(e.path().filename().string());
    // Listing the whole folder catches a leftover under a temporary name too, not just a truncated
    // Roboto-Bold.ttf. The finished regular file stays although the call returned false.
    EXPECT_EQ(names, std::vector<std::string>{"Roboto-Regular.ttf"});
    EXPECT_EQ(log_.find("warning", "Could not download Roboto-Bold.ttf: ").size(), 1u);
}

TEST_F(RobotoRegistration, DamagedCacheFileIsAWarningWithoutDownload) {
    touch(t_ / "cache/Roboto-Regular.ttf", "not a font");
    EXPECT_FALSE(dur_id_ave::register_roboto_font_from(std::nullopt, {}, t_ / "cache"));
    // A file under the cache name counts as present, so its bad contents surface at registration
    // and do not trigger a new download.
    EXPECT_EQ(server_.total_requests(), 0u);
    EXPECT_EQ(log_.find("warning", "Could not register Roboto font: ").size(), 1u);
    EXPECT_FALSE(dur_id_ave::ROBOTO_FONT_REGISTERED);
}

TEST_F(RobotoRegistration, CacheWithRegularOnly) {
    fs::create_directories(t_ / "cache");
    fs::copy_file(kRoboto / "Roboto-Regular.ttf", t_ / "cache/Roboto-Regular.ttf");
    EXPECT_TRUE(dur_id_ave::register_roboto_font_from(std::nullopt, {}, t_ / "cache"));
    EXPECT_EQ(registered_, (Registered{{"Roboto", t_ / "cache/Roboto-Regular.ttf"}}));
    // A cached regular file is enough on its own; the absent bold is not fetched.
    EXPECT_EQ(server_.total_requests(), 0u);
}

TEST_F(RobotoRegistration, EmojiFontFromTheSystemFolders) {
    fs::create_directories(t_ / "a");
    EXPECT_FALSE(dur_id_ave::register_emoji_font_from({t_ / "a"}));
    EXPECT_FALSE(dur_id_ave::EMOJI_FONT_REGISTERED);
    // Finding no emoji font is silent, unlike a failed Roboto download, which logs a warning.
    EXPECT_TRUE(log_.lines().empty());
    // The damaged file must not end the search: it never reaches registered_, and segoeui.ttf is
    // registered as EmojiFont instead.
    touch(t_ / "a/seguiemj.ttf", "damaged");
    fs::copy_file(kRoboto / "Roboto-Regular.ttf", t_ / "a/segoeui.ttf");
    EXPECT_TRUE(dur_id_ave::register_emoji_font_from({t_ / "a"}));
    EXPECT_EQ(registered_, (Registered{{"EmojiFont", t_ / "a/segoeui.ttf"}}));
    EXPECT_TRUE(dur_id_ave::EMOJI_FONT_REGISTERED);
}

TEST(SystemFontDirs, IncludeTheFoldersBelowFontconfigs) {
    auto dirs = dur_id_ave::system_font_dirs();
    bool found = false;
    // The check looks directly in each listed folder without descending, so the list itself must
    // contain the subfolder that holds the file. The result depends on the fonts installed on the
    // machine.
    for (const auto& d : dirs) found = found || fs::exists(d / "Roboto-Regular.ttf");
    EXPECT_TRUE(found) << "fonts-roboto-unhinted installs Roboto-Regular.ttf below a fontconfig folder";
}
