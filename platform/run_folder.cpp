#include "platform/run_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace obrinth_platform {

namespace fs = std::filesystem;

namespace {

constexpr char kStagingPrefix[] = ".obrinth-run-";

// ---- staging folders the interrupt handler removes ----
// A fixed table read without locks or allocation, as a signal handler must.
constexpr int kSlots = 16;
enum : int { kFree = 0, kFilling = 1, kInUse = 2 };
struct Slot {
    std::atomic<int> state{kFree};
    int dir_fd = -1;
    int parent_fd = -1;
    char name[NAME_MAX + 1] = {};
};
Slot g_slots[kSlots];
std::atomic<bool> g_stopping{false};
std::atomic<int> g_publishing{0};
thread_local volatile sig_atomic_t t_publishing = 0;

int record_folder(int dir_fd, int parent_fd, const std::string& name) {
    if (name.size() > NAME_MAX) return -1;
    for (int i = 0; i < kSlots; ++i) {
        int expected = kFree;
        if (!g_slots[i].state.compare_exchange_strong(expected, kFilling)) continue;
        g_slots[i].dir_fd = dir_fd;
        g_slots[i].parent_fd = parent_fd;
        std::memcpy(g_slots[i].name, name.c_str(), name.size() + 1);
        g_slots[i].state.store(kInUse);
        return i;
    }
    return -1;  // not removed on an interrupt then; the next run into the folder removes it
}

void sleep_a_millisecond() noexcept {
    const timespec millisecond{0, 1'000'000};
    ::nanosleep(&millisecond, nullptr);
}

bool dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Unlinks every entry of the folder (a staging folder holds files only) and then the folder.
// Async-signal safe where getdents64 is there: other threads may still be adding files, so this is
// tried a few times.
void empty_and_remove(int dir_fd, int parent_fd, const char* name) noexcept {
    for (int round = 0; round < 50; ++round) {
#ifdef __linux__
        ::lseek(dir_fd, 0, SEEK_SET);
        alignas(8) char buf[4096];
        for (;;) {
            const ssize_t n = ::getdents64(dir_fd, buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* entry = reinterpret_cast<const struct dirent64*>(buf + at);
                at += entry->d_reclen;
                if (!dot_or_dot_dot(entry->d_name)) ::unlinkat(dir_fd, entry->d_name, 0);
            }
        }
#endif
        if (::unlinkat(parent_fd, name, AT_REMOVEDIR) == 0 || errno != ENOTEMPTY) return;
        sleep_a_millisecond();
    }
}

// The same outside a signal handler, on any system.
void empty_and_remove_now(int dir_fd, int parent_fd, const std::string& name) noexcept {
    const int listing_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd >= 0) {
        if (DIR* d = ::fdopendir(listing_fd)) {
            while (const dirent* entry = ::readdir(d))
                if (!dot_or_dot_dot(entry->d_name)) ::unlinkat(dir_fd, entry->d_name, 0);
            ::closedir(d);
        } else {
            ::close(listing_fd);
        }
    }
    ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
}

// ".NAME.tmp-XXXXXXXX" (a file in the making under a stand-in name) or ".NAME.tmp-XXXXXX.jpg" (a
// thumbnail in the making).
bool temporary_name(const std::string& name) {
    if (name.size() < 2 || name[0] != '.') return false;
    const auto at = name.rfind(".tmp-");
    if (at == std::string::npos || at < 2) return false;
    std::string tail = name.substr(at + 5);
    if (tail.size() == 10 && tail.ends_with(".jpg")) {
        tail.resize(6);
    } else if (tail.size() != 8) {
        return false;
    }
    for (const char c : tail)
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

bool own_entry(int dir_fd, const char* name, mode_t type, struct stat& st) {
    return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && (st.st_mode & S_IFMT) == type &&
           st.st_uid == ::geteuid();
}

void remove_temporaries(const fs::path& dir, bool with_staging, std::vector<fs::path>& removed) {
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) return;
    const int listing_fd = ::dup(dir_fd);
    DIR* d = listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr;
    if (!d) {
        if (listing_fd >= 0) ::close(listing_fd);
        ::close(dir_fd);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(d)) names.emplace_back(entry->d_name);
    ::closedir(d);
    for (const auto& name : names) {
        struct stat st {};
        if (with_staging && name.starts_with(kStagingPrefix) && own_entry(dir_fd, name.c_str(), S_IFDIR, st)) {
            const int staged = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (staged >= 0) {
                empty_and_remove_now(staged, dir_fd, name);
                ::close(staged);
                removed.push_back(dir / name);
            }
        } else if (temporary_name(name) && own_entry(dir_fd, name.c_str(), S_IFREG, st)) {
            if (::unlinkat(dir_fd, name.c_str(), 0) == 0) removed.push_back(dir / name);
        }
    }
    ::close(dir_fd);
}

}  // namespace

OutputClaim::OutputClaim(const fs::path& dir) {
    const fs::path folder = dir.empty() ? fs::path(".") : dir;
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + folder.string());
    int rc = 0;
    do {
        rc = ::flock(fd_, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        ::close(fd_);
        fd_ = -1;
        // A network or FUSE file system may have no such locks: refusing every run there would
        // be worse than a claim not taken.
        if (err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL) return;
        throw std::system_error(err, std::generic_category(), "cannot claim " + folder.string());
    }
}

OutputClaim::~OutputClaim() {
    if (fd_ >= 0) ::close(fd_);  // closing its only descriptor gives the claim up
}

StagingFolder::StagingFolder(const fs::path& dir) {
    const fs::path folder = dir.empty() ? fs::path(".") : dir;
    std::string tmpl = (folder / (std::string(kStagingPrefix) + "XXXXXX")).string();
    if (!::mkdtemp(tmpl.data()))
        throw std::system_error(errno, std::generic_category(), "cannot create a folder in " + folder.string());
    path_ = tmpl;
    name_ = path_.filename().string();
    parent_fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    dir_fd_ = parent_fd_ < 0 ? -1 : ::openat(parent_fd_, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd_ < 0) {
        const int err = errno;
        ::rmdir(path_.c_str());
        if (parent_fd_ >= 0) ::close(parent_fd_);
        throw std::system_error(err, std::generic_category(), "cannot open " + path_.string());
    }
    slot_ = record_folder(dir_fd_, parent_fd_, name_);
}

StagingFolder::~StagingFolder() {
    empty_and_remove_now(dir_fd_, parent_fd_, name_);
    if (slot_ >= 0) g_slots[slot_].state.store(kFree);
    ::close(dir_fd_);
    ::close(parent_fd_);
}

void StagingFolder::publish(const std::string& name, const fs::path& target) {
    if (::renameat(dir_fd_, name.c_str(), AT_FDCWD, target.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot write " + target.string());
}

void StagingFolder::discard(const std::string& name) noexcept { ::unlinkat(dir_fd_, name.c_str(), 0); }

void publish_unless_stopping(const std::function<void()>& step) {
    // A stop is not taken on this thread meanwhile (it would interrupt the step half-way): another
    // thread takes it and waits for the step, or it waits here until the step is done.
    sigset_t stops, before;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stops, &before);
    g_publishing.fetch_add(1);
    t_publishing = t_publishing + 1;
    struct Leave {
        const sigset_t& before;
        ~Leave() {
            t_publishing = t_publishing - 1;
            g_publishing.fetch_sub(1);
            ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        }
    } leave{before};
    if (g_stopping.load()) {
        for (;;) ::pause();  // the handler ends the process
    }
    step();
}

void remove_staging_folders_on_stop() noexcept {
    g_stopping.store(true);
    // Files being published on other threads are waited for (two seconds at most); on this thread
    // the handler interrupted a step it cannot wait for.
    for (int waited = 0; waited < 2000 && g_publishing.load() > t_publishing; ++waited) sleep_a_millisecond();
    for (auto& slot : g_slots)
        if (slot.state.load() == kInUse) empty_and_remove(slot.dir_fd, slot.parent_fd, slot.name);
}

std::vector<fs::path> remove_dead_run_leftovers(const fs::path& dir, const std::vector<std::string>& subfolders) {
    std::vector<fs::path> removed;
    remove_temporaries(dir, true, removed);
    for (const auto& sub : subfolders) remove_temporaries(dir / sub, false, removed);
    return removed;
}

bool same_or_inside(const fs::path& inner, const fs::path& outer) {
    std::error_code ec1, ec2;
    const fs::path a = fs::weakly_canonical(fs::absolute(inner), ec1);
    const fs::path b = fs::weakly_canonical(fs::absolute(outer), ec2);
    if (ec1 || ec2) return false;
    std::vector<fs::path> in, out;
    for (const auto& part : a)
        if (!part.empty()) in.push_back(part);
    for (const auto& part : b)
        if (!part.empty()) out.push_back(part);
    return out.size() <= in.size() && std::equal(out.begin(), out.end(), in.begin());
}

}  // namespace obrinth_platform
