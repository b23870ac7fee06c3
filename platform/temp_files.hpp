// Files that are not visible under their final name until they are complete, and the clean-up
// of temporary files when the process is stopped.
//
// Where the system allows it (Linux, with O_TMPFILE on a file system that has it), a file in the
// making has no name at all: if the process dies, even by SIGKILL, the kernel drops it. It gets
// its name only when complete. Elsewhere it is a hidden file beside the target, recorded so that
// the interrupt handler removes it, and removed on any failure.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace obrinth_platform {

// A new file in `dir`, open for reading and writing, that becomes `target` only by publish().
// Destroying it unpublished discards it. Throws std::system_error when it cannot be created.
class PendingFile {
public:
    // `target` names the file it is to become; a named stand-in is called ".NAME.tmp-XXXXXX".
    // `mode` is the file's permission bits (the umask applies).
    PendingFile(const std::filesystem::path& target, mode_t mode);
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    int fd() const { return fd_; }
    // A path under which this process can open the file while it is open (for libraries that
    // want a path): /proc/self/fd/N for a file without a name, else the stand-in's name.
    std::filesystem::path readable_path() const;
    // True when the file has no name until published.
    bool unnamed() const { return unnamed_; }
    // Closes the file and gives it the target's name, replacing a file of that name in one step.
    // Throws std::system_error; the file is then discarded.
    void publish();
    // The same, but a file of that name already there is kept: throws std::system_error with
    // EEXIST then, and the file stays pending (to be published under another name, or dropped).
    void publish_new();
    // Another name the pending file is to take.
    void retarget(const std::filesystem::path& target) { target_ = target; }
    // Closes and forgets the file (nothing is left on disk).
    void discard() noexcept;

private:
    std::filesystem::path target_;
    std::filesystem::path named_;  // the stand-in's name, when the file has one
    // The folder the stand-in was made in, held open: a stand-in is removed from it even when the
    // folder has been moved or renamed meanwhile (its old path then names nothing).
    int named_dir_ = -1;
    int fd_ = -1;
    int slot_ = -1;  // its entry in the interrupt handler's list
    bool unnamed_ = false;
};

// A scratch file in `dir` that never has a name (created without one, or removed at once),
// open for reading and writing, owner-only. The caller closes the descriptor. Throws
// std::system_error.
int open_scratch_file(const std::filesystem::path& dir, const std::string& prefix);

// Records a temporary file's name for removal by the interrupt handler; release() (or the
// destructor) forgets it again. Safe to use from any thread.
class TempNameGuard {
public:
    TempNameGuard() = default;
    explicit TempNameGuard(const std::filesystem::path& path);
    ~TempNameGuard() { release(); }
    TempNameGuard(const TempNameGuard&) = delete;
    TempNameGuard& operator=(const TempNameGuard&) = delete;
    void release() noexcept;

private:
    int slot_ = -1;
};

// Makes SIGINT and SIGTERM stop the process at once: the recorded temporary files are removed,
// a line goes to standard error and the process ends with status 128 + the signal's number (130
// for SIGINT, 143 for SIGTERM). For programs, not for the library: call once from main.
void install_interrupt_cleanup();

// Tests only: with false, files are made as on a system without unnamed files.
void set_unnamed_files_for_testing(bool allowed);

}  // namespace obrinth_platform
