// Reading a file that lives inside a folder the user handed us (a backup, an extracted package)
// without being led out of it: no symbolic link is followed below the folder, only a regular
// file is opened (never a FIFO, a device or a folder), and its size is bounded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <vector>

namespace obrinth_platform {

// A file that is there but must not or cannot be read; what() tells why, with the path.
class FileRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An open regular file found under a folder. Closes its descriptor when destroyed.
class InsideFile {
public:
    InsideFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    ~InsideFile();
    InsideFile(InsideFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }
    InsideFile& operator=(InsideFile&&) = delete;
    InsideFile(const InsideFile&) = delete;
    InsideFile& operator=(const InsideFile&) = delete;

    int fd() const { return fd_; }
    std::uint64_t size() const { return size_; }
    // The whole content (at most the size found at opening, plus a check that nothing followed).
    // Throws FileRefused when reading fails or the file grew.
    std::vector<std::uint8_t> read_all(const std::filesystem::path& shown_as);

private:
    int fd_;
    std::uint64_t size_;
};

// Opens `relative` (plain names, no "..") below `root`. The root itself may be reached through a
// link; nothing below it may be one. None when nothing is there; throws FileRefused for a link,
// anything but a regular file, a file larger than `max_bytes`, or one that cannot be opened.
std::optional<InsideFile> open_regular_file_inside(const std::filesystem::path& root,
                                                   const std::filesystem::path& relative,
                                                   std::uint64_t max_bytes);

// open_regular_file_inside and read_all in one.
std::optional<std::vector<std::uint8_t>> read_regular_file_inside(const std::filesystem::path& root,
                                                                  const std::filesystem::path& relative,
                                                                  std::uint64_t max_bytes);

}  // namespace obrinth_platform
