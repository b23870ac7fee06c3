/*
 * Takes a blocking flock on the folder itself, with no separate lock file, and asks access() about
 * write permission.
 */
#include "platform/store_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace obrinth_platform {

FolderLock::FolderLock(const std::filesystem::path& folder) {
    const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    int rc = 0;
    // A signal may interrupt the wait, which then starts again; other failures leave held() false.
    do {
        rc = ::flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

FolderLock::~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

bool may_write(const std::filesystem::path& path) {
    const std::filesystem::path p = path.empty() ? std::filesystem::path(".") : path;
    // access() judges by the real user id, not the effective one.
    return ::access(p.c_str(), W_OK) == 0;
}

}  // namespace obrinth_platform
