// What a run needs of the system to touch only its own files in an output folder: a claim on the
// folder that a second run sees, a private folder where the files of documents not yet finished
// wait for their names, and the clean-up of what a killed run left.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace obrinth_platform {

// An exclusive claim, across processes and within one, on an output folder for as long as the
// object lives. It goes with the process: a killed run never leaves it held.
class OutputClaim {
public:
    // Throws std::system_error: EWOULDBLOCK when another run holds the folder, else why the
    // folder cannot be opened. On a file system without such locks nothing is held (held() is
    // false) and the run goes on as before, unclaimed.
    explicit OutputClaim(const std::filesystem::path& dir);
    ~OutputClaim();
    OutputClaim(const OutputClaim&) = delete;
    OutputClaim& operator=(const OutputClaim&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// A new owner-only hidden folder ".obrinth-run-XXXXXX" in an output folder. Whatever is in it is
// the run's own and has no final name yet; publish() moves a file out under its final name. The
// folder and what is still in it go when the object is destroyed, when the process is stopped by
// SIGINT or SIGTERM (through install_interrupt_cleanup), and, after a kill, when the next run
// claims the output folder (remove_dead_run_leftovers).
class StagingFolder {
public:
    // Throws std::system_error.
    explicit StagingFolder(const std::filesystem::path& dir);
    ~StagingFolder();
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Gives the staged file `name` the name `target`, replacing a file of that name. Throws
    // std::system_error naming the target.
    void publish(const std::string& name, const std::filesystem::path& target);
    // Removes the staged file `name`, if there.
    void discard(const std::string& name) noexcept;

private:
    std::filesystem::path path_;
    std::string name_;
    int dir_fd_ = -1;
    int parent_fd_ = -1;
    int slot_ = -1;
};

// Runs `step`, which gives finished files their names, so that SIGINT or SIGTERM handled by
// install_interrupt_cleanup lands wholly before it (and it never runs) or after it: a document
// and its attachments are published together or not at all.
void publish_unless_stopping(const std::function<void()>& step);

// For the interrupt handler: empties and removes the staging folders of this process. Async-signal
// safe.
void remove_staging_folders_on_stop() noexcept;

// Removes, from `dir` and its `subfolders`, what runs killed there left: staging folders and hidden
// temporary files of the names this program gives them (".NAME.tmp-XXXXXXXX", and a thumbnail's
// ".NAME.tmp-XXXXXX.jpg"), regular files of this user only. Only while holding the folder's
// OutputClaim: no live run is using them then. Gives back what was removed.
std::vector<std::filesystem::path> remove_dead_run_leftovers(const std::filesystem::path& dir,
                                                             const std::vector<std::string>& subfolders);

// Whether `inner` is `outer` or lies inside it, symbolic links resolved as far as the paths exist.
bool same_or_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace obrinth_platform
