// Saving the attachments of messages into the media folders beside the PDFs, with numbered names,
// and the thumbnails of saved videos.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dur_id_ave/core/atomic_file.hpp"
#include "dur_id_ave/core/datetime.hpp"
#include "dur_id_ave/core/records.hpp"

namespace obrinth_platform {
class StagingFolder;
}

namespace dur_id_ave {

// Whether the video frame reader is available; thumbnails are attempted only when it is. Set once
// when the library loads; tests may switch it off.
extern bool VIDEO_FRAME_SUPPORT;

// ".jpg", ".png", ".gif", ".webp", ".heic" or ".heif" by exact match of the MIME type; ".jpg"
// for anything else.
std::string picture_extension(const std::string& mime_type);

// "%Y%m%d_%H%M%S" of a message's time.
std::string media_timestamp(const LocalDateTime& timestamp);

// The frame the fallback thumbnail is taken from: a tenth into the video, at most frame 10;
// frame 5 when the container gives no frame count.
std::int64_t fallback_frame_index(std::optional<std::int64_t> frame_count);

// The frame count the video's container records for its video stream, std::nullopt when it
// records none. Throws std::runtime_error when the file has no readable video stream.
std::optional<std::int64_t> read_video_frame_count(const std::filesystem::path& video_path);

// Decodes the video up to frame `index` (counted from 0) and writes it, no wider than
// `max_width` pixels (Lanczos, never enlarged), as a JPEG of quality 85 at `jpeg_path`.
// Throws std::runtime_error when the frame cannot be had or the file not written.
void write_video_frame_jpeg(const std::filesystem::path& video_path, std::int64_t index,
                            int max_width, const std::filesystem::path& jpeg_path);

// Whether a picture file decodes completely.
bool image_file_decodes(const std::filesystem::path& path);

// One attachment that could not be written to its media folder.
struct MediaSaveFailure {
    std::string kind;                 // "image", "video" or "audio"
    std::filesystem::path path;       // the file it was to become; empty when no name was made
    std::string content_type;         // its MIME type as the message gives it
    LocalDateTime timestamp;          // the time of the message that holds it
    std::string reason;               // why it failed
};

// The media folders of one renderer, their counters and the savers that write into them. The
// renderer owns one for its whole export run, so numbers run on across all its PDFs.
class MediaSaver {
public:
    // The file extension of a video or voice message's MIME type (the Android reader's tables).
    using ExtensionFn = std::function<std::string(const std::string&)>;

    // Creates "videos", "images" and "audio" under `output_dir` (which must exist) for the kinds
    // that are extracted; an existing folder is no error. Throws std::filesystem::filesystem_error.
    MediaSaver(const std::filesystem::path& output_dir, bool extract_videos, bool extract_images,
               bool extract_audio, ExtensionFn video_extension, ExtensionFn audio_extension);

    std::filesystem::path output_dir;
    bool extract_videos = false;
    bool extract_images = false;
    bool extract_audio = false;
    // The savers test these folders, not the switches: a kind without a folder is never written.
    std::optional<std::filesystem::path> videos_dir;
    std::optional<std::filesystem::path> images_dir;
    std::optional<std::filesystem::path> audio_dir;
    int video_counter = 0;
    int image_counter = 0;
    int audio_counter = 0;
    // Attachments this run could not write (a full disk, a folder gone): each is logged at
    // ERROR, counted here and handed to `on_save_failure`, so that the caller can tell the user
    // the export is not complete. A thumbnail that cannot be made does not count.
    int failed_saves = 0;
    std::function<void(const MediaSaveFailure&)> on_save_failure;

    // When set, every file written (attachment or thumbnail) is added to it, so that the files of
    // a PDF that is never written can be taken away again.
    std::vector<std::filesystem::path>* written_log = nullptr;
    // When set, attachments and thumbnails are written into the run's private folder under their
    // own file names, and the paths given back name where they are to go: the run gives them
    // their names with the PDF that links them (or drops them with it), so that files of the same
    // names an earlier export left are replaced only by files whose PDF is written.
    obrinth_platform::StagingFolder* staging = nullptr;
    // Where a file this saver gave back can be read now (its staged copy while it waits).
    std::filesystem::path readable_media(const std::filesystem::path& path) const;

    // The path written, or std::nullopt (nothing to save, or a failure that is logged).
    std::optional<std::filesystem::path> _save_image(const std::optional<Blob>& img_data,
                                                     const std::string& img_type,
                                                     const LocalDateTime& timestamp);
    // (video path, thumbnail path); (none, none) when the video was not written.
    std::pair<std::optional<std::filesystem::path>, std::optional<std::filesystem::path>> _save_video(
        const MediaEntry& video, const LocalDateTime& timestamp);
    std::optional<std::filesystem::path> _save_audio(const MediaEntry& audio,
                                                     const LocalDateTime& timestamp);
    // The thumbnail of the video just saved, named after the current video number.
    std::optional<std::filesystem::path> _extract_video_thumbnail(const std::filesystem::path& video_path,
                                                                  const LocalDateTime& timestamp);

private:
    std::optional<std::filesystem::path> save_image_now(const std::optional<Blob>& img_data, const std::string& img_type,
                                                        const LocalDateTime& timestamp);
    std::pair<std::optional<std::filesystem::path>, std::optional<std::filesystem::path>> save_video_now(
        const MediaEntry& video, const LocalDateTime& timestamp);
    std::optional<std::filesystem::path> save_audio_now(const MediaEntry& audio, const LocalDateTime& timestamp);
    void write_media(const std::filesystem::path& path, const Blob& data);
    void written(const std::optional<std::filesystem::path>& path) {
        if (written_log && path) written_log->push_back(*path);
    }

    void report_failure(const char* kind, const std::filesystem::path& path, const std::string& content_type,
                        const LocalDateTime& timestamp, const std::string& reason);

    ExtensionFn video_extension_;
    ExtensionFn audio_extension_;
};

}  // namespace dur_id_ave
