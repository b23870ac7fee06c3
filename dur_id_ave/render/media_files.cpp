/*
 * Saves message attachments under numbered names and makes a JPEG thumbnail for each video it can.
 * Each public saver calls its private worker, which turns an exception into a counted, logged
 * failure and an empty result, and then records the paths that were written. A thumbnail is tried
 * with the ffmpeg program first and with the linked-in decoder second. The paths handed out are
 * the final ones even while the bytes wait in a staging folder, so a saved file must be read back
 * through readable_media. The counters are plain members without a lock: one saver serves one
 * thread at a time.
 */
#include "dur_id_ave/render/media_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <vips/vips8>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "dur_id_ave/core/app_logger.hpp"
#include "dur_id_ave/core/image_library.hpp"
#include "dur_id_ave/core/process_util.hpp"
#include "dur_id_ave/core/settings.hpp"
#include "platform/run_folder.hpp"
#include "platform/temp_files.hpp"

namespace dur_id_ave {

// The frame reader is linked in, so it is always there; the flag stays for callers and tests.
bool VIDEO_FRAME_SUPPORT = true;

namespace {

namespace fs = std::filesystem;

// Three digits are a minimum, not a limit: 7 gives "007" and 1000 gives "1000".
std::string counter_text(int counter) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%03d", counter);
    return buf;
}

// A unique empty file in `dir` whose name starts with "." + `stem` and ends with `suffix`.
fs::path make_temp_file(const fs::path& dir, const std::string& stem, const std::string& suffix) {
    // mkstemps wants six X characters directly before the suffix and needs the suffix length to
    // find them. It writes the chosen letters into tmpl itself, which is why tmpl is returned.
    // Making the file in the target folder keeps the later rename within one file system, where it
    // replaces the target in one step.
    std::string tmpl = (dir / ("." + stem + ".tmp-XXXXXX" + suffix)).string();
    int fd = ::mkstemps(tmpl.data(), static_cast<int>(suffix.size()));
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot create a temporary file in " + dir.string());
    }
    ::close(fd);
    return tmpl;
}

// mkstemps creates files that only their owner can read, so a finished thumbnail needs the usual
// mode set explicitly.
void give_default_permissions(const fs::path& p) { ::chmod(p.c_str(), default_file_mode()); }

// Used for clean-up after a failure: the error code form does not throw on a file system error, so
// the first error is not replaced by one from the removal.
void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// A configured path that cannot be found is an error and does not fall back to the PATH. The
// thumbnail code catches it and goes on to the linked-in decoder.
fs::path locate_ffmpeg() {
    const fs::path& configured = settings().ffmpeg_path;
    if (!configured.empty()) {
        if (auto found = find_executable(configured.string())) return *found;
        throw ProcessError("ffmpeg executable not found: " + configured.string());
    }
    if (auto found = find_executable("ffmpeg")) return *found;
    throw ProcessError("ffmpeg executable not found on the PATH");
}

std::string av_error_text(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

// These deleters let every early throw below release what was opened. The FFmpeg functions that
// want the address of a pointer, to set it to null, get the address of the deleter's own
// parameter; sws_freeContext takes the pointer itself.
struct FormatCloser {
    void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};
struct CodecCloser {
    void operator()(AVCodecContext* ctx) const { avcodec_free_context(&ctx); }
};
struct FrameCloser {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketCloser {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsCloser {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};

// Once open_video has returned it, stream_index is a valid index into the format's streams.
struct OpenVideo {
    std::unique_ptr<AVFormatContext, FormatCloser> format;
    int stream_index = -1;
};

OpenVideo open_video(const fs::path& video_path) {
    // This setting holds for the whole process. FFmpeg prints nothing itself; failures are
    // reported through the exceptions below.
    av_log_set_level(AV_LOG_QUIET);
    AVFormatContext* raw = nullptr;
    int rc = avformat_open_input(&raw, video_path.c_str(), nullptr, nullptr);
    if (rc < 0) throw std::runtime_error("cannot open video " + video_path.string() + ": " + av_error_text(rc));
    OpenVideo v;
    // Owned from here on, so the throws below close the file. When opening fails there is nothing
    // to close, as FFmpeg frees the context itself.
    v.format.reset(raw);
    rc = avformat_find_stream_info(raw, nullptr);
    if (rc < 0) throw std::runtime_error("cannot read video " + video_path.string() + ": " + av_error_text(rc));
    v.stream_index = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (v.stream_index < 0) throw std::runtime_error("no video stream in " + video_path.string());
    return v;
}

}  // namespace

// Only the name follows the type: the bytes are saved as they came. Case counts, so "IMAGE/PNG"
// gets ".jpg".
std::string picture_extension(const std::string& mime_type) {
    if (mime_type == "image/jpeg") return ".jpg";
    if (mime_type == "image/png") return ".png";
    if (mime_type == "image/gif") return ".gif";
    if (mime_type == "image/webp") return ".webp";
    if (mime_type == "image/heic") return ".heic";
    if (mime_type == "image/heif") return ".heif";
    return ".jpg";
}

// 5 March 2024, 15:07:09 gives "20240305_150709". The fixed widths make names of one kind sort by
// time. Messages of the same second give the same text, and the counter added by the savers tells
// them apart.
std::string media_timestamp(const LocalDateTime& t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d_%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return buf;
}

std::int64_t fallback_frame_index(std::optional<std::int64_t> frame_count) {
    if (!frame_count || *frame_count == 0) return 5;
    // 37 frames give frame 3, 9 frames give frame 0, and 100 or more give frame 10. The lower
    // bound turns a negative count into frame 0.
    return std::min<std::int64_t>(10, std::max<std::int64_t>(0, *frame_count / 10));
}

// Reads the container's own figure without decoding anything. FFmpeg gives 0 when the figure is
// unknown, which becomes std::nullopt.
std::optional<std::int64_t> read_video_frame_count(const fs::path& video_path) {
    OpenVideo v = open_video(video_path);
    std::int64_t n = v.format->streams[v.stream_index]->nb_frames;
    if (n <= 0) return std::nullopt;
    return n;
}

// Decodes from the start and throws frames away until the wanted one comes, so the cost grows with
// `index`. The picture then goes from the decoder's pixel format to RGB, and from there through
// libvips for shrinking and saving.
void write_video_frame_jpeg(const fs::path& video_path, std::int64_t index, int max_width,
                            const fs::path& jpeg_path) {
    OpenVideo v = open_video(video_path);
    AVStream* stream = v.format->streams[v.stream_index];
    // The size the container declares (when it declares one), before the decoder makes a frame of it.
    const int declared_width = stream->codecpar->width, declared_height = stream->codecpar->height;
    if (declared_width > 0 && declared_height > 0) {
        if (auto refusal = picture_size_refusal(declared_width, declared_height))
            throw std::runtime_error("the video frame is refused: " + *refusal);
    }
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) throw std::runtime_error("no decoder for the video stream of " + video_path.string());
    std::unique_ptr<AVCodecContext, CodecCloser> dec(avcodec_alloc_context3(codec));
    if (!dec) throw std::runtime_error("out of memory");
    // The decoder is opened only if the parameters were copied; one check then covers both calls,
    // with rc holding the first error.
    int rc = avcodec_parameters_to_context(dec.get(), stream->codecpar);
    if (rc >= 0) rc = avcodec_open2(dec.get(), codec, nullptr);
    if (rc < 0) throw std::runtime_error("cannot open the video decoder: " + av_error_text(rc));

    std::unique_ptr<AVPacket, PacketCloser> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameCloser> frame(av_frame_alloc());
    if (!packet || !frame) throw std::runtime_error("out of memory");

    std::int64_t decoded = 0;
    bool found = false;
    bool flushing = false;
    // One packet may yield no frame or several, so frames are taken until the decoder asks for
    // more input (EAGAIN) or has been emptied (EOF).
    auto drain = [&]() {
        while (true) {
            int r = avcodec_receive_frame(dec.get(), frame.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
            if (r < 0) throw std::runtime_error("cannot decode the video: " + av_error_text(r));
            // Compares before counting: index 0 matches the first frame, and `decoded` is 1
            // afterwards. On a match the frame is not released, because the conversion below reads
            // it.
            if (decoded++ == index) {
                found = true;
                return;
            }
            av_frame_unref(frame.get());
        }
    };
    // Each turn feeds one packet of the video stream and takes out what it yields. After the flush
    // the drain runs one last time and the loop ends, found or not.
    while (!found && !flushing) {
        rc = av_read_frame(v.format.get(), packet.get());
        if (rc < 0) {
            flushing = true;
            // Any read error, the end of the file included, ends the input. The null packet tells
            // the decoder so, and it gives up the frames it was still holding back; without it the
            // last frames of a short video would be missed.
            avcodec_send_packet(dec.get(), nullptr);
        } else if (packet->stream_index == v.stream_index) {
            int s = avcodec_send_packet(dec.get(), packet.get());
            // Released before the check, so that the packet is empty for the next read.
            av_packet_unref(packet.get());
            if (s < 0 && s != AVERROR(EAGAIN)) throw std::runtime_error("cannot decode the video: " + av_error_text(s));
        } else {
            av_packet_unref(packet.get());
            continue;
        }
        drain();
    }
    // A short video can end here: with no recorded count the caller asks for frame 5, which a clip
    // of 3 frames does not have.
    if (!found) {
        throw std::runtime_error("the video has no frame " + std::to_string(index) + " (" +
                                 std::to_string(decoded) + " frames decoded)");
    }

    const int width = frame->width;
    const int height = frame->height;
    if (width <= 0 || height <= 0) throw std::runtime_error("the video frame has no size");
    // Checked again because the container may have declared no size, or one that differs from the
    // decoded frame.
    if (auto refusal = picture_size_refusal(width, height))
        throw std::runtime_error("the video frame is refused: " + *refusal);
    // Input and output have the same size: only the pixel format changes here, and the shrinking
    // is left to libvips.
    std::unique_ptr<SwsContext, SwsCloser> sws(
        sws_getContext(width, height, static_cast<AVPixelFormat>(frame->format), width, height, AV_PIX_FMT_RGB24,
                       SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!sws) throw std::runtime_error("cannot convert the video frame");
    // The sides are widened before they are multiplied, so a large frame does not overflow int.
    // Rows are packed without padding, width * 3 bytes each, which is the layout new_from_memory
    // expects.
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    std::uint8_t* dst[4] = {rgb.data(), nullptr, nullptr, nullptr};
    int dst_stride[4] = {width * 3, 0, 0, 0};
    sws_scale(sws.get(), frame->data, frame->linesize, 0, height, dst, dst_stride);

    start_image_library();
    // new_from_memory only points at the caller's bytes; copy_memory gives the image pixels of its
    // own.
    vips::VImage image =
        vips::VImage::new_from_memory(rgb.data(), rgb.size(), width, height, 3, VIPS_FORMAT_UCHAR).copy_memory();
    // Changes only the tag that says the three bands are sRGB colour; the pixel values stay as
    // they are.
    image = image.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    if (width > max_width) {
        // The size is cut to whole pixels first; the scale factors then give exactly that size.
        double ratio = static_cast<double>(max_width) / width;
        int new_width = static_cast<int>(width * ratio);
        // With a limit of 400, 1280 by 722 has the ratio 0.3125 and becomes 400 by 225, the
        // fraction of 225.625 being cut off. A strip of 2000 by 3 would get height 0, which the
        // lower bound raises to 1.
        int new_height = std::max(1, static_cast<int>(height * ratio));
        image = image.resize(static_cast<double>(new_width) / width,
                             vips::VImage::option()
                                 ->set("vscale", static_cast<double>(new_height) / height)
                                 ->set("kernel", VIPS_KERNEL_LANCZOS3));
    }
    image.jpegsave(jpeg_path.c_str(), vips::VImage::option()->set("Q", 85));
}

bool image_file_decodes(const fs::path& path) {
    try {
        start_image_library();
        std::error_code ec;
        // The temporary file for a thumbnail may exist, empty, before ffmpeg runs, so an empty
        // file means that no picture was made.
        if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) == 0) return false;
        // By default libvips tolerates damaged or cut-off files and fills in what is missing; with
        // fail_on such a file fails to load and counts as not decoding.
        vips::VImage image = vips::VImage::new_from_file(
            path.c_str(), vips::VImage::option()->set("fail_on", VIPS_FAIL_ON_ERROR));
        // Only the header is read so far: a picture declaring too many pixels is never decoded.
        if (picture_size_refusal(image.width(), image.height())) return false;
        // On this thread: a file that fails half-way must not fail inside the library's workers.
        return decode_on_this_thread(image.get_image());
    } catch (const std::exception&) {
        return false;
    }
}

// Inside the body the plain names mean the parameters, which hide the members of the same name. A
// kind that is switched off keeps its folder unset, and its saver then returns at once.
MediaSaver::MediaSaver(const fs::path& output_dir, bool extract_videos, bool extract_images, bool extract_audio,
                       ExtensionFn video_extension, ExtensionFn audio_extension)
    : output_dir(output_dir),
      extract_videos(extract_videos),
      extract_images(extract_images),
      extract_audio(extract_audio),
      video_extension_(std::move(video_extension)),
      audio_extension_(std::move(audio_extension)) {
    if (extract_videos) {
        videos_dir = output_dir / "videos";
        fs::create_directory(*videos_dir);
    }
    if (extract_images) {
        images_dir = output_dir / "images";
        fs::create_directory(*images_dir);
    }
    if (extract_audio) {
        audio_dir = output_dir / "audio";
        fs::create_directory(*audio_dir);
    }
}

fs::path MediaSaver::readable_media(const fs::path& path) const {
    // The staging folder is flat: videos, pictures and audio lose their subfolders there. Their
    // names still differ, thanks to the prefixes image_, video_, voice_ and thumb_; a new kind of
    // file needs a prefix of its own.
    return staging ? staging->path() / path.filename() : path;
}

void MediaSaver::write_media(const fs::path& path, const Blob& data) {
    if (!staging) {
        write_file_atomically(path, data);
        return;
    }
    // A folder in the way would keep the file from its name when its PDF is written: the save
    // fails now, as writing there at once fails.
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link to a folder does not count as a folder.
    // When nothing is there the test is simply false.
    if (fs::is_directory(fs::symlink_status(path, ec)))
        throw std::system_error(EISDIR, std::generic_category(), "cannot write " + path.string());
    write_file_atomically(staging->path() / path.filename(), data);
}

void MediaSaver::report_failure(const char* kind, const fs::path& path, const std::string& content_type,
                                const LocalDateTime& timestamp, const std::string& reason) {
    // Counted first, so the callback already sees the new total.
    ++failed_saves;
    get_logger()->error(std::string("Could not save ") + kind + ": " + reason + " (" +
                        (path.empty() ? std::string("unnamed") : path.filename().string()) + ", " +
                        (content_type.empty() ? std::string("no content type") : content_type) +
                        ", message of " + format_message_time(timestamp) + ")");
    if (on_save_failure) {
        MediaSaveFailure failure{kind, path, content_type, timestamp, reason};
        try {
            on_save_failure(failure);
        } catch (...) {  // telling the user must not stop the export
        }
    }
}

std::optional<fs::path> MediaSaver::_save_image(const std::optional<Blob>& img_data, const std::string& img_type,
                                                const LocalDateTime& timestamp) {
    auto result = save_image_now(img_data, img_type, timestamp);
    written(result);
    return result;
}

// The two paths are recorded separately: a video without a thumbnail is still recorded, and an
// empty path is skipped.
std::pair<std::optional<fs::path>, std::optional<fs::path>> MediaSaver::_save_video(const MediaEntry& video,
                                                                                    const LocalDateTime& timestamp) {
    auto result = save_video_now(video, timestamp);
    written(result.first);
    written(result.second);
    return result;
}

std::optional<fs::path> MediaSaver::_save_audio(const MediaEntry& audio, const LocalDateTime& timestamp) {
    auto result = save_audio_now(audio, timestamp);
    written(result);
    return result;
}

std::optional<fs::path> MediaSaver::save_image_now(const std::optional<Blob>& img_data, const std::string& img_type,
                                                   const LocalDateTime& timestamp) {
    // Nothing to save is no failure: no number is used up and nothing is logged.
    if (!images_dir || !img_data || img_data->empty()) return std::nullopt;
    // Declared outside the try so that the handler can name the file; it is still empty if the
    // failure came before the name was made.
    fs::path path;
    try {
        // Raised before the write, so a failed save uses up its number and no later file of the
        // run gets the same one.
        ++image_counter;
        std::string name =
            "image_" + media_timestamp(timestamp) + "_" + counter_text(image_counter) + picture_extension(img_type);
        path = *images_dir / name;
        write_media(path, *img_data);
        return path;
    } catch (const std::exception& e) {
        report_failure("image", path, img_type, timestamp, e.what());
        return std::nullopt;
    }
}

std::pair<std::optional<fs::path>, std::optional<fs::path>> MediaSaver::save_video_now(const MediaEntry& video,
                                                                                       const LocalDateTime& timestamp) {
    if (!videos_dir || !video.data || video.data->empty()) return {std::nullopt, std::nullopt};
    fs::path path;
    try {
        ++video_counter;
        if (!video_extension_) throw std::logic_error("no video extension table");
        std::string name = "video_" + media_timestamp(timestamp) + "_" + counter_text(video_counter) +
                           video_extension_(video.content_type);
        path = *videos_dir / name;
        write_media(path, *video.data);
        std::optional<fs::path> thumbnail;
        // Runs after the video is written, since it reads that file, and before video_counter
        // moves on, since the thumbnail takes the same number: video_20240305_150709_003 goes with
        // thumb_20240305_150709_003.jpg. Its ordinary failures come back as std::nullopt, so the
        // video still counts as saved.
        if (VIDEO_FRAME_SUPPORT) thumbnail = _extract_video_thumbnail(path, timestamp);
        return {path, thumbnail};
    } catch (const std::exception& e) {
        report_failure("video", path, video.content_type, timestamp, e.what());
        return {std::nullopt, std::nullopt};
    }
}

// Works as the image saver does, with a counter of its own and the extension taken from the table
// given to the constructor.
std::optional<fs::path> MediaSaver::save_audio_now(const MediaEntry& audio, const LocalDateTime& timestamp) {
    if (!audio_dir || !audio.data || audio.data->empty()) return std::nullopt;
    fs::path path;
    try {
        ++audio_counter;
        if (!audio_extension_) throw std::logic_error("no audio extension table");
        std::string name = "voice_" + media_timestamp(timestamp) + "_" + counter_text(audio_counter) +
                           audio_extension_(audio.content_type);
        path = *audio_dir / name;
        write_media(path, *audio.data);
        return path;
    } catch (const std::exception& e) {
        report_failure("audio", path, audio.content_type, timestamp, e.what());
        return std::nullopt;
    }
}

// Two attempts under one outer handler: whatever goes wrong with ffmpeg leads on to the decoder,
// and an error there ends in a warning and std::nullopt.
std::optional<fs::path> MediaSaver::_extract_video_thumbnail(const fs::path& video_path,
                                                             const LocalDateTime& timestamp) {
    try {
        if (!videos_dir) throw std::logic_error("videos are not extracted");
        const std::string stem = "thumb_" + media_timestamp(timestamp) + "_" + counter_text(video_counter);
        const fs::path thumb_path = *videos_dir / (stem + ".jpg");
        const fs::path video_now = readable_media(video_path);
        // Staged, it is made under its own name among the run's waiting files; else beside the
        // video under a temporary name, renamed once whole.
        const auto make_file = [&] { return staging ? readable_media(thumb_path) : make_temp_file(*videos_dir, stem, ".jpg"); };
        // The mode is set before the rename, so the file never stands under its final name with
        // the narrow one.
        const auto finish_file = [&](const fs::path& made) {
            give_default_permissions(made);
            if (!staging) fs::rename(made, thumb_path);
        };
        // A thumbnail left by an earlier run under this name must not pass for this video's. (A
        // staged one replaces it only with its PDF; until then it stays the earlier PDF's.)
        if (!staging) fs::remove(thumb_path);

        fs::path temp;
        try {
            // Looked up before a temporary file is made, so a missing ffmpeg leaves nothing to
            // remove.
            fs::path exe = locate_ffmpeg();
            temp = make_file();
            std::optional<obrinth_platform::TempNameGuard> recorded;
            if (!staging) recorded.emplace(temp);
            // Takes one frame at second 1, scaled to 200 pixels wide with the height in
            // proportion. -y is needed because make_temp_file has already created the output file,
            // and ffmpeg would otherwise not overwrite it unasked.
            std::vector<std::string> argv = {exe.string(), "-ss", "1", "-i", video_now.string(), "-vframes", "1",
                                             "-vf", "scale=200:-1", "-y", temp.string()};
            int status = run_process(argv, settings().ffmpeg_timeout);
            // Exit status 0 is not enough: ffmpeg can end normally without writing a frame, for
            // instance when the video is shorter than the second it skips to. The fallback goes by
            // frame number and can still serve such a clip.
            if (status == 0 && image_file_decodes(temp)) {
                finish_file(temp);
                return thumb_path;
            }
            remove_quietly(temp);
        } catch (const std::exception& e) {
            if (!temp.empty()) remove_quietly(temp);
            get_logger()->debug(std::string("ffmpeg thumbnail failed: ") + e.what() + ", trying fallback...");
        }

        // Here the frame is chosen by count: 30 recorded frames give frame 3, no record gives
        // frame 5. A file that cannot be opened throws, and the outer handler reports it.
        const std::int64_t index = fallback_frame_index(read_video_frame_count(video_now));
        fs::path fallback_temp = make_file();
        std::optional<obrinth_platform::TempNameGuard> recorded;
        if (!staging) recorded.emplace(fallback_temp);
        try {
            write_video_frame_jpeg(video_now, index, 400, fallback_temp);
            finish_file(fallback_temp);
        } catch (...) {
            // The unfinished file is removed before the error goes on to the outer handler.
            remove_quietly(fallback_temp);
            throw;
        }
        return thumb_path;
    } catch (const std::exception& e) {
        get_logger()->warn(std::string("Could not extract thumbnail: ") + e.what());
        return std::nullopt;
    }
}

}  // namespace dur_id_ave
