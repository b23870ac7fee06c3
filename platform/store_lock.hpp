// What the stores (contacts, settings) need of the system to share one file between processes:
// a lock that every writer of a folder takes, and whether a file or folder may be written.
#pragma once

#include <filesystem>

namespace obrinth_platform {

// An exclusive lock, across processes, on a folder: two stores that write files in it take turns.
// The lock goes with the process (a killed writer never leaves it held). When the folder cannot be
// opened, nothing is held and the caller goes on unlocked: its write fails on its own terms.
class FolderLock {
public:
    explicit FolderLock(const std::filesystem::path& folder);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Whether this process may write `path` (a file, or a folder to make files in), by its
// permissions, without writing anything.
bool may_write(const std::filesystem::path& path);

}  // namespace obrinth_platform
