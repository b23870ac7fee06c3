#include "platform/inside_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace obrinth_platform {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void refuse(const fs::path& path, const std::string& why) {
    throw FileRefused("cannot read " + path.string() + ": " + why);
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

}  // namespace

InsideFile::~InsideFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::vector<std::uint8_t> InsideFile::read_all(const fs::path& shown_as) {
    std::vector<std::uint8_t> data(static_cast<std::size_t>(size_));
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t got = ::read(fd_, data.data() + done, data.size() - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            refuse(shown_as, std::strerror(errno));
        }
        if (got == 0) break;  // shorter than it was: what is there is the file
        done += static_cast<std::size_t>(got);
    }
    data.resize(done);
    // One byte more would mean the file grows while we read it: not a stored file.
    std::uint8_t extra = 0;
    ssize_t more = 0;
    do {
        more = ::read(fd_, &extra, 1);
    } while (more < 0 && errno == EINTR);
    if (more > 0) refuse(shown_as, "the file grows while it is read");
    return data;
}

std::optional<InsideFile> open_regular_file_inside(const fs::path& root, const fs::path& relative,
                                                   std::uint64_t max_bytes) {
    const fs::path shown = root / relative;
    Fd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        refuse(root, std::strerror(errno));
    }
    std::vector<std::string> names;
    for (const auto& part : relative) {
        const std::string name = part.string();
        if (name.empty() || name == "." || name == "/") continue;
        if (name == "..") refuse(shown, "the path leads out of its folder");
        names.push_back(name);
    }
    if (names.empty()) refuse(shown, "no file name");

    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        Fd next(::openat(folder.get(), names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) {
            const int err = errno;
            if (err == ENOENT) return std::nullopt;
            if (err == ELOOP || err == ENOTDIR) {
                struct stat st {};
                if (::fstatat(folder.get(), names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                    refuse(shown, "a folder on its path is a symbolic link");
                if (err == ENOTDIR) return std::nullopt;
            }
            refuse(shown, std::strerror(err));
        }
        folder.reset(next.release());
    }

    // Non-blocking, so that a FIFO in the file's place cannot hold the open; a regular file is
    // read the same either way.
    Fd file(::openat(folder.get(), names.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) {
        const int err = errno;
        if (err == ENOENT) return std::nullopt;
        if (err == ELOOP) refuse(shown, "it is a symbolic link");
        refuse(shown, std::strerror(err));
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) refuse(shown, std::strerror(errno));
    if (S_ISDIR(st.st_mode)) refuse(shown, "it is a folder");
    if (!S_ISREG(st.st_mode)) refuse(shown, "it is not a regular file");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > max_bytes)
        refuse(shown, "it is larger than " + std::to_string(max_bytes) + " bytes (" + std::to_string(size) + ")");
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    return InsideFile(file.release(), size);
}

std::optional<std::vector<std::uint8_t>> read_regular_file_inside(const fs::path& root, const fs::path& relative,
                                                                  std::uint64_t max_bytes) {
    auto file = open_regular_file_inside(root, relative, max_bytes);
    if (!file) return std::nullopt;
    return file->read_all(root / relative);
}

}  // namespace obrinth_platform
