/*
 * Checks how attachments become files: their names and numbers, what a failed save reports, and
 * how a video gets its thumbnail. Each test builds a MediaSaver on a temporary folder, calls its
 * save methods and compares returned paths, file contents and captured log lines. Thumbnail tests
 * swap the ffmpeg program through the global settings, using shell scripts or a path with nothing
 * there, and tell from the picture's size whether ffmpeg or the frame reader made it. Because
 * settings and the frame-reader switch are global, a SettingsGuard must exist before a test
 * changes them.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <vips/vips8>

#include "dur_id_ave/core/process_util.hpp"
#include "dur_id_ave/core/settings.hpp"
#include "dur_id_ave/render/media_files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/support/test_util.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using dur_id_ave::Blob;
using dur_id_ave::Bytes;
using dur_id_ave::LocalDateTime;
using dur_id_ave::MediaEntry;
using dur_id_ave::MediaSaver;

namespace {

// Appears as 20240305_140709 in file names and as "Mar 05, 2024 02:07:09 PM" in log lines, so one
// value checks both the 24-hour and the 12-hour form.
const LocalDateTime kStamp{2024, 3, 5, 14, 7, 9, 0};
const LocalDateTime kLater{2024, 3, 6, 8, 0, 1, 0};

// These stand-alone rules are handed to the saver, so the video and audio extensions expected
// below come from here: any video type but video/3gpp gives .mp4, any audio type but audio/amr
// gives .m4a.
std::string video_ext(const std::string& type) { return type == "video/3gpp" ? ".3gp" : ".mp4"; }
std::string audio_ext(const std::string& type) { return type == "audio/amr" ? ".amr" : ".m4a"; }

// The order of the switches is videos, images, audio, the same as in the constructor; three bools
// in a row compile in any order.
MediaSaver make_saver(const fs::path& out, bool videos, bool images, bool audio) {
    return MediaSaver(out, videos, images, audio, video_ext, audio_ext);
}

Blob blob(const std::string& s) { return Blob(Bytes(s.begin(), s.end())); }

// Passing nullopt gives an entry without data, while an empty Blob gives one whose data holds no
// bytes. The tests use both and expect neither to be saved.
MediaEntry media(const std::string& content_type, std::optional<Blob> data) {
    MediaEntry m;
    m.content_type = content_type;
    m.data = std::move(data);
    return m;
}

// Turns a missing path into text, so a save that gave nothing shows up as a plain mismatch instead
// of reading an empty optional.
std::string name_of(const std::optional<fs::path>& p) { return p ? p->filename().string() : "<none>"; }

// Restores the settings and the frame-reader switch a test changes.
class SettingsGuard {
public:
    // Copies both globals on construction and writes them back on destruction, which also covers a
    // test that leaves early through a failed ASSERT.
    SettingsGuard() : saved_(dur_id_ave::settings()), frame_support_(dur_id_ave::VIDEO_FRAME_SUPPORT) {}
    ~SettingsGuard() {
        dur_id_ave::settings() = saved_;
        dur_id_ave::VIDEO_FRAME_SUPPORT = frame_support_;
    }

private:
    dur_id_ave::Settings saved_;
    bool frame_support_;
};

// Writes a shell script and sets its execute bits, without which it could not be started as a
// program. The returned path can go straight into ffmpeg_path.
fs::path write_script(const fs::path& path, const std::string& body) {
    obrinth_test::write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

// Lists the names in one folder that begin with a dot, the mark these tests take for a temporary
// file. It does not descend into subfolders, so callers pass the folder that holds the media, and
// that folder must exist.
std::vector<std::string> leftover_temp_files(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().rfind(".", 0) == 0) out.push_back(e.path().filename().string());
    }
    return out;
}

// Gives width, then height. An unreadable picture throws, so a test that calls this also proves
// that the file is a real image.
std::pair<int, int> image_size(const fs::path& p) {
    vips::VImage img = vips::VImage::new_from_file(p.c_str());
    return {img.width(), img.height()};
}

bool have_ffmpeg() { return dur_id_ave::find_executable("ffmpeg").has_value(); }

// A test clip made by the real ffmpeg: colour bars, `frames` frames at 10 per second.
std::string make_clip(const fs::path& dir, const std::string& size, int frames) {
    // Size and frame count are part of the name, so clips of different shapes can share a folder.
    fs::path out = dir / ("clip_" + size + "_" + std::to_string(frames) + ".mp4");
    // At 10 frames per second, 20 frames last 2 seconds and 3 frames only 0.3. The longer clip
    // therefore has a picture at the 1 second mark that the thumbnail command asks for.
    auto r = obrinth_test::run_command({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                        "testsrc=size=" + size + ":rate=10", "-frames:v", std::to_string(frames),
                                        "-pix_fmt", "yuv420p", "-y", out.string()});
    // Throws because this function returns a value, and an ASSERT works only in functions
    // returning void.
    if (r.exit_code != 0) throw std::runtime_error("ffmpeg failed: " + r.err);
    return obrinth_test::read_file(out);
}

}  // namespace

// Anything outside the table falls back to .jpg: upper case, an empty type, and a known type
// followed by parameters.
TEST(PictureExtension, ExactCaseSensitiveTable) {
    const std::pair<const char*, const char*> cases[] = {
        {"image/jpeg", ".jpg"}, {"image/png", ".png"},  {"image/gif", ".gif"},  {"image/webp", ".webp"},
        {"image/heic", ".heic"}, {"image/heif", ".heif"}, {"image/jpg", ".jpg"}, {"IMAGE/PNG", ".jpg"},
        {"", ".jpg"},           {"image/png; x=1", ".jpg"}};
    for (const auto& [type, ext] : cases) EXPECT_EQ(dur_id_ave::picture_extension(type), ext) << type;
}

// The index is the count divided by 10, rounded down and held at 10: 19 gives 1, 55 gives 5,
// 100000 gives 10. An unknown count and a count of 0 both give 5.
TEST(FallbackFrame, TenthOfTheCountCappedAtTen) {
    const std::pair<std::optional<std::int64_t>, std::int64_t> cases[] = {
        {std::nullopt, 5}, {0, 5}, {1, 0}, {9, 0}, {10, 1}, {19, 1}, {55, 5}, {100, 10}, {100000, 10}};
    for (const auto& [count, frame] : cases) {
        EXPECT_EQ(dur_id_ave::fallback_frame_index(count), frame) << (count ? *count : -1);
    }
}

TEST(MediaSaver, FoldersFollowTheSwitches) {
    obrinth_test::TempDir dir;
    auto saver = make_saver(dir.path(), false, true, true);
    EXPECT_FALSE(saver.videos_dir);
    EXPECT_EQ(saver.images_dir, dir / "images");
    EXPECT_EQ(saver.audio_dir, dir / "audio");
    EXPECT_TRUE(fs::is_directory(dir / "images"));
    EXPECT_FALSE(fs::exists(dir / "videos"));
    auto again = make_saver(dir.path(), true, true, true);  // existing folders are no error
    EXPECT_TRUE(fs::is_directory(dir / "videos"));
    // The saver creates its own subfolders but not the output folder above them, so a missing
    // parent is an error at construction rather than at the first save.
    EXPECT_THROW(make_saver(dir / "missing" / "deeper", true, true, true), fs::filesystem_error);
}

// Numbers are per kind and run on across the PDFs of one renderer; a new renderer starts again at
// 001 and replaces the files of an earlier run.
TEST(MediaSaver, CountersAndFileNamesAcrossTwoRuns) {
    SettingsGuard guard;
    // The payloads are short text, not real video. With the switch off no thumbnail is tried,
    // which lets the test demand an empty log at the end.
    dur_id_ave::VIDEO_FRAME_SUPPORT = false;
    obrinth_test::TempDir dir;
    obrinth_test::LogCapture log;
    {
        auto saver = make_saver(dir.path(), true, true, true);
        // first PDF of the run
        EXPECT_EQ(saver._save_image(blob("PNG1"), "image/png", kStamp), dir / "images/image_20240305_140709_001.png");
        EXPECT_EQ(name_of(saver._save_image(blob("JPG2"), "image/jpeg", kStamp)), "image_20240305_140709_002.jpg");
        auto [video, thumb] = saver._save_video(media("video/3gpp", blob("VID1")), kStamp);
        EXPECT_EQ(name_of(video), "video_20240305_140709_001.3gp");
        EXPECT_FALSE(thumb);
        // A new timestamp changes the date part only; the number runs on from 002 to 003, even
        // though a video was saved in between.
        EXPECT_EQ(name_of(saver._save_image(blob("GIF3"), "image/gif", kLater)), "image_20240306_080001_003.gif");
        EXPECT_EQ(name_of(saver._save_audio(media("audio/amr", blob("AUD1")), kStamp)), "voice_20240305_140709_001.amr");
        // nothing to save: no number used, no log line
        EXPECT_FALSE(saver._save_image(std::nullopt, "image/png", kStamp));
        EXPECT_FALSE(saver._save_image(Blob(), "image/png", kStamp));
        EXPECT_EQ(saver._save_video(media("video/mp4", std::nullopt), kStamp), std::make_pair(std::optional<fs::path>(), std::optional<fs::path>()));
        EXPECT_FALSE(saver._save_audio(media("audio/amr", Blob()), kStamp));
        // second PDF of the same run
        EXPECT_EQ(name_of(saver._save_image(blob("PNG4"), "image/png", kLater)), "image_20240306_080001_004.png");
        EXPECT_EQ(name_of(saver._save_video(media("video/mp4", blob("VID2")), kLater).first), "video_20240306_080001_002.mp4");
        EXPECT_EQ(name_of(saver._save_audio(media("audio/mp4", blob("AUD2")), kLater)), "voice_20240306_080001_002.m4a");
        // Four images, two videos and two voice files were written; the four calls without data
        // left the counters alone.
        EXPECT_EQ(saver.image_counter, 4);
        EXPECT_EQ(saver.video_counter, 2);
        EXPECT_EQ(saver.audio_counter, 2);
    }
    EXPECT_EQ(obrinth_test::read_file(dir / "images/image_20240305_140709_001.png"), "PNG1");
    EXPECT_EQ(obrinth_test::read_file(dir / "videos/video_20240305_140709_001.3gp"), "VID1");
    EXPECT_EQ(obrinth_test::read_file(dir / "audio/voice_20240306_080001_002.m4a"), "AUD2");
    {
        // A fresh saver counts from 001 again, and with the same timestamp and type it arrives at
        // the name of the first image, whose content "PNG1" is replaced.
        auto saver = make_saver(dir.path(), true, true, true);
        EXPECT_EQ(name_of(saver._save_image(blob("NEW"), "image/png", kStamp)), "image_20240305_140709_001.png");
    }
    EXPECT_EQ(obrinth_test::read_file(dir / "images/image_20240305_140709_001.png"), "NEW");
    EXPECT_TRUE(log.lines().empty());
    for (const char* sub : {"images", "videos", "audio"}) EXPECT_TRUE(leftover_temp_files(dir / sub).empty());
}

TEST(MediaSaver, ExtractionOffWritesNothing) {
    obrinth_test::TempDir dir;
    auto saver = make_saver(dir.path(), false, false, false);
    EXPECT_FALSE(saver._save_image(blob("x"), "image/png", kStamp));
    EXPECT_FALSE(saver._save_video(media("video/mp4", blob("x")), kStamp).first);
    EXPECT_FALSE(saver._save_audio(media("audio/amr", blob("x")), kStamp));
    // A kind that is switched off returns before taking a number, even when there is data to save.
    EXPECT_EQ(saver.image_counter + saver.video_counter + saver.audio_counter, 0);
}

// A save that fails is logged as an error, counted and reported with the attachment, its
// message and the reason, gives nothing, and its number is not used again.
TEST(MediaSaver, FailedSaveLeavesAGapAndIsReported) {
    SettingsGuard guard;
    dur_id_ave::VIDEO_FRAME_SUPPORT = false;
    obrinth_test::TempDir dir;
    obrinth_test::LogCapture log;
    auto saver = make_saver(dir.path(), true, true, true);
    std::vector<dur_id_ave::MediaSaveFailure> reported;
    saver.on_save_failure = [&](const dur_id_ave::MediaSaveFailure& f) { reported.push_back(f); };
    // The constructor has already made the folders, so removing them now makes the later writes
    // fail while the saver still believes each kind is switched on.
    fs::remove_all(dir / "images");
    fs::remove_all(dir / "videos");
    fs::remove_all(dir / "audio");
    EXPECT_FALSE(saver._save_image(blob("x"), "image/png", kStamp));
    EXPECT_EQ(saver._save_video(media("video/mp4", blob("x")), kStamp).first, std::nullopt);
    EXPECT_FALSE(saver._save_audio(media("audio/amr", blob("x")), kStamp));
    EXPECT_EQ(saver.failed_saves, 3);
    // One row per kind, in the order of the saves above, because the callback's reports are
    // compared by index. Each failed file carries number 001, as each kind has its own counter.
    const struct {
        const char* kind;
        const char* prefix;
        const char* file;
        const char* type;
    } cases[] = {
        {"image", "Could not save image: ", "image_20240305_140709_001.png", "image/png"},
        {"video", "Could not save video: ", "video_20240305_140709_001.mp4", "video/mp4"},
        {"audio", "Could not save audio: ", "voice_20240305_140709_001.amr", "audio/amr"},
    };
    // Stops the test on a wrong count, since the loop below indexes `reported` up to 2.
    ASSERT_EQ(reported.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& c = cases[i];
        const auto lines = log.find("error", c.prefix);
        ASSERT_EQ(lines.size(), 1u) << c.kind;
        EXPECT_NE(lines[0].find(c.file), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("message of Mar 05, 2024 02:07:09 PM"), std::string::npos) << lines[0];
        EXPECT_EQ(reported[i].kind, c.kind);
        EXPECT_EQ(reported[i].path.filename(), c.file);
        EXPECT_EQ(reported[i].content_type, c.type);
        EXPECT_EQ(reported[i].timestamp, kStamp);
        EXPECT_FALSE(reported[i].reason.empty());
    }
    EXPECT_TRUE(log.find("warning").empty());
    fs::create_directory(dir / "images");
    // The failed image used up 001, so the next one is 002. A later success does not lower the
    // failure count.
    EXPECT_EQ(name_of(saver._save_image(blob("y"), "image/png", kStamp)), "image_20240305_140709_002.png");
    EXPECT_EQ(saver.failed_saves, 3);
}

// Thumbnails with fake ffmpeg programs and the real clip behind them for the fallback.
class Thumbnails : public ::testing::Test {
protected:
    // The clips are encoded once for the whole suite and kept as strings, because each test only
    // needs their bytes. Without ffmpeg the pointer stays null, which the delete in the teardown
    // accepts.
    static void SetUpTestSuite() {
        if (!have_ffmpeg()) return;
        clip_dir_ = new obrinth_test::TempDir("obrinth-clips");
        clip_320_ = make_clip(clip_dir_->path(), "320x240", 20);
        clip_1280_ = make_clip(clip_dir_->path(), "1280x720", 3);
    }
    static void TearDownTestSuite() {
        delete clip_dir_;
        clip_dir_ = nullptr;
    }
    // Turns the frame reader on for each test. guard_ is a member, so it has saved the old values
    // before this runs and restores them when the fixture is destroyed.
    void SetUp() override {
        if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
        dur_id_ave::VIDEO_FRAME_SUPPORT = true;
    }

    // A JPEG of 7 x 5 pixels that no real thumbnail has.
    fs::path marker_jpeg() {
        fs::path p = dir_ / "marker.jpg";
        // Made on first use and kept for the rest of the test, since several cases copy the same
        // file. Its size is what lets a test recognise the fake program's output.
        if (!fs::exists(p)) vips::VImage::black(7, 5, vips::VImage::option()->set("bands", 3)).jpegsave(p.c_str());
        return p;
    }

    static obrinth_test::TempDir* clip_dir_;
    static std::string clip_320_;
    static std::string clip_1280_;
    SettingsGuard guard_;
    obrinth_test::TempDir dir_;
    obrinth_test::LogCapture log_;
};
obrinth_test::TempDir* Thumbnails::clip_dir_ = nullptr;
std::string Thumbnails::clip_320_;
std::string Thumbnails::clip_1280_;

TEST_F(Thumbnails, RealFfmpegMakesA200PixelThumbnailBesideTheVideo) {
    fs::path out = dir_ / "out";
    fs::create_directory(out);
    auto saver = make_saver(out, true, false, false);
    // These bytes are no video, so the number is used without a picture. The next video and its
    // thumbnail must then both carry 002, which shows that they share a number.
    saver._save_video(media("video/mp4", blob("first")), kStamp);  // uses number 001; no thumbnail
    auto [video, thumb] = saver._save_video(media("video/mp4", blob(clip_320_)), kStamp);
    EXPECT_EQ(name_of(video), "video_20240305_140709_002.mp4");
    ASSERT_TRUE(thumb);
    EXPECT_EQ(*thumb, out / "videos/thumb_20240305_140709_002.jpg");
    // The width becomes 200 and the height follows: 240 * 200 / 320 = 150. The fallback would have
    // kept 320 x 240, so this size also shows that ffmpeg made the picture.
    EXPECT_EQ(image_size(*thumb), std::make_pair(200, 150));
    EXPECT_TRUE(log_.find("debug", "ffmpeg thumbnail failed: ").empty());
    EXPECT_TRUE(leftover_temp_files(out / "videos").empty());
    // Saved files get the usual permissions, not those of a private temporary file.
    mode_t mask = ::umask(022);
    ::umask(mask);
    // The umask can only be read by setting it, hence the two calls that put it back at once. With
    // a mask of 022 the expected mode is 0644.
    auto expected = static_cast<fs::perms>(0666 & ~mask);
    EXPECT_EQ(fs::status(*thumb).permissions(), expected);
    EXPECT_EQ(fs::status(*video).permissions(), expected);
}

// One behaviour of the ffmpeg program. A null script means that no program exists at the
// configured path.
struct FakeCase {
    const char* name;
    const char* script;        // body of the fake ffmpeg; $ARGS names a file for its arguments
    bool from_ffmpeg;          // the thumbnail is the fake's marker picture
    const char* debug_prefix;  // expected DEBUG line, "" for none
};

TEST_F(Thumbnails, FakeFfmpegProgramsAndTheFallback) {
    // The output path is the tenth argument: -ss 1 -i VIDEO -vframes 1 -vf SCALE -y OUTPUT. The
    // shell needs the braces, as $10 would mean $1 followed by a 0. Only a timeout and a program
    // that cannot start log the debug line; a bad exit code or an unusable picture leads to the
    // fallback without it.
    const FakeCase cases[] = {
        {"writes its picture", "cp \"$MARKER\" \"${10}\"", true, ""},
        {"exits 1 after writing", "cp \"$MARKER\" \"${10}\"; exit 1", false, ""},
        {"writes nothing", "exit 0", false, ""},
        {"writes garbage", "echo garbage > \"${10}\"", false, ""},
        {"sleeps past the limit", "sleep 30", false, "ffmpeg thumbnail failed: "},
        {"is missing", nullptr, false, "ffmpeg thumbnail failed: "},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        // Each case has its own folder because each new saver starts at 001, and files of the
        // previous case would otherwise carry the same names.
        fs::path out = dir_ / ("out" + std::to_string(++n));
        fs::create_directory(out);
        fs::path args = out / "args.txt";
        if (c.script) {
            // Arguments are recorded before the case's own commands run, so the list is complete
            // even for the program that is stopped while sleeping.
            std::string body = "MARKER='" + marker_jpeg().string() + "'\nfor a in \"$@\"; do echo \"$a\" >> '" +
                               args.string() + "'; done\n" + c.script;
            dur_id_ave::settings().ffmpeg_path = write_script(out / "fake-ffmpeg", body);
        } else {
            dur_id_ave::settings().ffmpeg_path = out / "no-such-ffmpeg";
        }
        dur_id_ave::settings().ffmpeg_timeout = 300ms;
        auto saver = make_saver(out, true, false, false);
        // A thumbnail of an earlier run under the same name must not pass for this one.
        obrinth_test::write_file(out / "videos/thumb_20240305_140709_001.jpg", "stale");
        auto start = std::chrono::steady_clock::now();
        auto [video, thumb] = saver._save_video(media("video/mp4", blob(clip_320_)), kStamp);
        // The sleeper would take 30 seconds and the limit is 300 ms, so staying under 10 seconds
        // shows that the saver did not wait for it, with ample room for a slow machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        ASSERT_TRUE(video);
        ASSERT_TRUE(thumb);
        EXPECT_EQ(*thumb, out / "videos/thumb_20240305_140709_001.jpg");
        // 7 x 5 is the fake's marker. 320 x 240 is the clip's own frame, which the fallback leaves
        // unscaled. The stale text file would make image_size throw.
        EXPECT_EQ(image_size(*thumb), c.from_ffmpeg ? std::make_pair(7, 5) : std::make_pair(320, 240));
        EXPECT_EQ(log_.find("debug", "ffmpeg thumbnail failed: ").size(), std::string(c.debug_prefix).empty() ? 0u : 1u);
        EXPECT_TRUE(log_.find("warning").empty());
        if (c.script) {
            std::string lines = obrinth_test::read_file(args);
            // The script writes one argument per line, so the fixed arguments can be compared as a
            // prefix. What remains is the output path, whose exact name is left open: it must lie
            // in the videos folder and end in .jpg. The last character cut off is the newline.
            std::string expected = "-ss\n1\n-i\n" + video->string() + "\n-vframes\n1\n-vf\nscale=200:-1\n-y\n";
            EXPECT_EQ(lines.substr(0, expected.size()), expected);
            std::string target = lines.substr(expected.size());
            EXPECT_EQ(fs::path(target.substr(0, target.size() - 1)).parent_path(), out / "videos");
            EXPECT_TRUE(target.ends_with(".jpg\n")) << target;
        }
        EXPECT_TRUE(leftover_temp_files(out / "videos").empty());
    }
}

TEST_F(Thumbnails, WideFallbackFrameIsScaledTo400Pixels) {
    dur_id_ave::settings().ffmpeg_path = dir_ / "no-such-ffmpeg";
    auto saver = make_saver(dir_.path(), true, false, false);
    auto [video, thumb] = saver._save_video(media("video/mp4", blob(clip_1280_)), kStamp);
    ASSERT_TRUE(thumb);
    // The fallback narrows 1280 to 400, and the height follows: 720 * 400 / 1280 = 225.
    EXPECT_EQ(image_size(*thumb), std::make_pair(400, 225));
}

// A still frame over the pixel limit is never decoded, whoever made it: a picture from ffmpeg over
// the limit gives way to the frame reader's, and a video whose frames are over it gets no
// thumbnail (with the warning that says why). A frame of exactly the limit is kept.
TEST_F(Thumbnails, StillFramesWithinThePixelLimit) {
    // 400 x 400 is 160000 pixels, over the limit of 320 * 240 = 76800 used in the last case, and
    // its size cannot be confused with the clip's frame.
    const fs::path big = dir_ / "big.jpg";
    vips::VImage::black(400, 400, vips::VImage::option()->set("bands", 3)).jpegsave(big.c_str());
    const struct {
        const char* name;
        std::uint64_t limit;
        const char* script;  // the fake ffmpeg's body; nullptr: none installed
        std::optional<std::pair<int, int>> thumbnail;
    } cases[] = {
        {"frame of exactly the limit", 320 * 240, nullptr, std::make_pair(320, 240)},
        {"frame one pixel over", 320 * 240 - 1, nullptr, std::nullopt},
        {"ffmpeg's picture over, the frame within", 320 * 240, "cp \"$BIG\" \"${10}\"", std::make_pair(320, 240)},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        const fs::path out = dir_ / ("out" + std::to_string(++n));
        fs::create_directory(out);
        dur_id_ave::settings().max_picture_pixels = c.limit;
        dur_id_ave::settings().ffmpeg_path =
            c.script ? write_script(out / "fake-ffmpeg", "BIG='" + big.string() + "'\n" + c.script) : out / "none";
        auto saver = make_saver(out, true, false, false);
        const auto [video, thumb] = saver._save_video(media("video/mp4", blob(clip_320_)), kStamp);
        ASSERT_TRUE(video);
        // Compares optionals, so a missing thumbnail and one of the wrong size both fail here
        // without reading an empty path.
        EXPECT_EQ(thumb ? std::optional(image_size(*thumb)) : std::nullopt, c.thumbnail);
        const auto warnings = log_.find("warning", "Could not extract thumbnail: ");
        EXPECT_EQ(warnings.size(), c.thumbnail ? 0u : 1u);
        // The size check above does not stop the test, so the list is tested again before its
        // first line is read.
        if (!c.thumbnail && !warnings.empty()) {
            EXPECT_NE(warnings[0].find("picture too large"), std::string::npos) << warnings[0];
        }
        EXPECT_TRUE(leftover_temp_files(out / "videos").empty());
    }
}

TEST_F(Thumbnails, NoFrameReaderMeansNoThumbnailAndNoFfmpeg) {
    dur_id_ave::VIDEO_FRAME_SUPPORT = false;
    // The script creates this file when it runs, so its absence proves that ffmpeg was not
    // started. The clip is a valid one, which rules out unreadable data as the reason for the
    // missing thumbnail.
    fs::path ran = dir_ / "ran";
    dur_id_ave::settings().ffmpeg_path = write_script(dir_ / "fake-ffmpeg", "touch '" + ran.string() + "'");
    auto saver = make_saver(dir_.path(), true, false, false);
    auto [video, thumb] = saver._save_video(media("video/mp4", blob(clip_320_)), kStamp);
    EXPECT_TRUE(video);
    EXPECT_FALSE(thumb);
    EXPECT_FALSE(fs::exists(ran));
}

// When neither ffmpeg nor the frame reader gives a picture, the video stays and the old file of
// an earlier run is gone rather than shown as this video's thumbnail.
TEST_F(Thumbnails, UnreadableVideoKeepsItsPathAndLeavesNoStaleThumbnail) {
    // The program succeeds but writes nothing, which passes the work on to the frame reader; that
    // fails on the text payload.
    dur_id_ave::settings().ffmpeg_path = write_script(dir_ / "fake-ffmpeg", "exit 0");
    auto saver = make_saver(dir_.path(), true, false, false);
    obrinth_test::write_file(dir_ / "videos/thumb_20240305_140709_001.jpg", "stale");
    auto [video, thumb] = saver._save_video(media("video/mp4", blob("not a video")), kStamp);
    ASSERT_TRUE(video);
    EXPECT_EQ(obrinth_test::read_file(*video), "not a video");
    EXPECT_FALSE(thumb);
    EXPECT_FALSE(fs::exists(dir_ / "videos/thumb_20240305_140709_001.jpg"));
    // One warning covers the whole failed attempt. The debug line stays away because the program
    // did start and end in time.
    EXPECT_EQ(log_.find("warning", "Could not extract thumbnail: ").size(), 1u);
    EXPECT_TRUE(log_.find("debug", "ffmpeg thumbnail failed: ").empty());
    EXPECT_TRUE(leftover_temp_files(dir_ / "videos").empty());
}
