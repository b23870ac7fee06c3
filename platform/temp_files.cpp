#include "platform/temp_files.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include "platform/run_folder.hpp"

namespace obrinth_platform {

namespace fs = std::filesystem;

namespace {

// ---- names the interrupt handler removes ----
// A fixed table of lock-free slots, so that the handler reads it without taking a lock or
// allocating (both forbidden in a signal handler).
constexpr int kSlots = 256;
enum : int { kFree = 0, kFilling = 1, kInUse = 2 };
struct Slot {
    std::atomic<int> state{kFree};
    std::atomic<bool> making{false};  // a thread is making the file of this name
    char path[PATH_MAX];
};
Slot g_slots[kSlots];
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);
std::atomic<bool> g_stopping{false};
thread_local volatile sig_atomic_t t_making = -1;  // the slot this thread is making the file of

// Runs `make`, the call that makes the file recorded in `slot`, so that an interrupt either comes
// before it (and it never runs) or waits for it before removing the name: the handler runs on
// one thread while the others go on, and a file another thread made just after the handler's
// removal would be left behind.
template <class Make>
int make_recorded(int slot, Make make) {
    if (slot < 0) return make();
    g_slots[slot].making.store(true);
    t_making = slot;
    if (g_stopping.load()) {
        t_making = -1;
        g_slots[slot].making.store(false);
        for (;;) ::pause();  // the handler ends the process
    }
    const int result = make();
    t_making = -1;
    g_slots[slot].making.store(false);
    return result;
}

int record_name(const fs::path& path) {
    const std::string& text = path.native();
    if (text.size() >= PATH_MAX) return -1;
    for (int i = 0; i < kSlots; ++i) {
        int expected = kFree;
        if (!g_slots[i].state.compare_exchange_strong(expected, kFilling)) continue;
        std::memcpy(g_slots[i].path, text.c_str(), text.size() + 1);
        g_slots[i].state.store(kInUse);
        return i;
    }
    return -1;  // a full table only means that this name is not removed on an interrupt
}

void forget_name(int slot) noexcept {
    if (slot >= 0 && slot < kSlots) g_slots[slot].state.store(kFree);
}

void remove_recorded_names() noexcept {
    // First, while a PDF being given its name (with its attachments) may still finish: it waits
    // for that.
    remove_staging_folders_on_stop();
    g_stopping.store(true);
    for (int i = 0; i < kSlots; ++i) {
        Slot& slot = g_slots[i];
        // A file being made on another thread is waited for (a second at most); on this thread
        // the call has returned before the handler ran.
        for (int waited = 0; waited < 1000 && i != t_making && slot.making.load(); ++waited) {
            const timespec millisecond{0, 1'000'000};
            ::nanosleep(&millisecond, nullptr);
        }
        if (slot.state.load() == kInUse) ::unlink(slot.path);
    }
}

extern "C" void on_stop_signal(int sig) {
    remove_recorded_names();
    static const char kNote[] = "\nInterrupted\n";
    ssize_t ignored = ::write(STDERR_FILENO, kNote, sizeof kNote - 1);
    (void)ignored;
    ::_exit(128 + sig);
}

// ---- files without a name ----

std::atomic<bool> g_unnamed_allowed{true};

bool unnamed_files_possible() {
#ifdef O_TMPFILE
    if (!g_unnamed_allowed.load()) return false;
    // Naming such a file later goes through /proc.
    static const bool proc = ::access("/proc/self/fd", F_OK) == 0;
    return proc;
#else
    return false;
#endif
}

// The file system or kernel has no O_TMPFILE: use a named file instead.
bool no_unnamed_files_here(int err) {
    return err == EOPNOTSUPP || err == ENOTSUP || err == EISDIR || err == EINVAL || err == ENOSYS;
}

int open_unnamed(const fs::path& dir, mode_t mode) {
#ifdef O_TMPFILE
    if (!unnamed_files_possible()) return -1;
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (no_unnamed_files_here(errno)) return -1;
    throw std::system_error(errno, std::generic_category(), "cannot create a file in " + dir.string());
#else
    (void)dir;
    (void)mode;
    return -1;
#endif
}

fs::path stand_in_name(const fs::path& dir, const fs::path& target) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string name = "." + target.filename().string() + ".tmp-";
    for (int i = 0; i < 8; ++i) name += kLetters[rng() % (sizeof kLetters - 1)];
    return dir / name;
}

fs::path folder_of(const fs::path& target) {
    return target.parent_path().empty() ? fs::path(".") : target.parent_path();
}

// The folder, open for making and removing names in it.
int open_folder(const fs::path& dir) { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

}  // namespace

PendingFile::PendingFile(const fs::path& target, mode_t mode) : target_(target) {
    const fs::path dir = folder_of(target);
    fd_ = open_unnamed(dir, mode);
    if (fd_ >= 0) {
        unnamed_ = true;
        return;
    }
    named_dir_ = open_folder(dir);
    if (named_dir_ < 0) throw std::system_error(errno, std::generic_category(), "cannot create a file in " + dir.string());
    for (int attempt = 0; attempt < 100; ++attempt) {
        named_ = stand_in_name(dir, target);
        slot_ = record_name(named_);  // before it exists, so that no moment is unprotected
        fd_ = make_recorded(slot_, [&] {
            return ::openat(named_dir_, named_.filename().c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        });
        if (fd_ >= 0) return;
        const int err = errno;
        forget_name(slot_);
        slot_ = -1;
        named_.clear();
        if (err != EEXIST) {
            discard();
            throw std::system_error(err, std::generic_category(), "cannot create a file in " + dir.string());
        }
    }
    discard();
    throw std::system_error(EEXIST, std::generic_category(), "cannot create a file in " + dir.string());
}

PendingFile::~PendingFile() { discard(); }

fs::path PendingFile::readable_path() const {
    if (unnamed_) return fs::path("/proc/self/fd") / std::to_string(fd_);
    return named_;
}

void PendingFile::publish() {
    if (fd_ < 0) throw std::system_error(EBADF, std::generic_category(), "cannot write " + target_.string());
    const fs::path dir = folder_of(target_);
    if (unnamed_) {
        const std::string from = "/proc/self/fd/" + std::to_string(fd_);
        // Where the name is free the file is linked under it at once: no moment with a stand-in
        // name that a kill could leave behind.
        if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            discard();  // closes it
            return;
        }
        if (errno != EEXIST) {
            const int err = errno;
            discard();
            throw std::system_error(err, std::generic_category(), "cannot write " + target_.string());
        }
        // A name can only be linked where none exists: link under a stand-in name, then rename
        // that over the target in one step.
        if (named_dir_ >= 0) ::close(named_dir_);
        named_dir_ = open_folder(dir);
        if (named_dir_ < 0) {
            const int err = errno;
            discard();
            throw std::system_error(err, std::generic_category(), "cannot write " + target_.string());
        }
        for (int attempt = 0;; ++attempt) {
            named_ = stand_in_name(dir, target_);
            slot_ = record_name(named_);
            if (make_recorded(slot_, [&] {
                    return ::linkat(AT_FDCWD, from.c_str(), named_dir_, named_.filename().c_str(), AT_SYMLINK_FOLLOW);
                }) == 0)
                break;
            const int err = errno;
            forget_name(slot_);
            slot_ = -1;
            named_.clear();
            if (err != EEXIST || attempt >= 100) {
                discard();
                throw std::system_error(err, std::generic_category(), "cannot write " + target_.string());
            }
        }
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        const int err = errno;
        discard();
        throw std::system_error(err, std::generic_category(), "cannot write " + target_.string());
    }
    if (::rename(named_.c_str(), target_.c_str()) != 0) {
        const int err = errno;
        discard();
        throw std::system_error(err, std::generic_category(), "cannot write " + target_.string());
    }
    named_.clear();
    forget_name(slot_);
    slot_ = -1;
    if (named_dir_ >= 0) ::close(named_dir_);
    named_dir_ = -1;
}

void PendingFile::publish_new() {
    if (fd_ < 0) throw std::system_error(EBADF, std::generic_category(), "cannot write " + target_.string());
    const std::string from = unnamed_ ? "/proc/self/fd/" + std::to_string(fd_) : named_.string();
    // A link fails where the name is taken, which a rename would replace.
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, target_.c_str(), unnamed_ ? AT_SYMLINK_FOLLOW : 0) != 0) {
        const int err = errno;
        if (err != EEXIST) discard();
        throw std::system_error(err, std::generic_category(), "cannot write " + target_.string());
    }
    discard();  // closes it, and takes the stand-in's name away
}

void PendingFile::discard() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!named_.empty()) {
        if (named_dir_ >= 0) {
            ::unlinkat(named_dir_, named_.filename().c_str(), 0);
        } else {
            ::unlink(named_.c_str());
        }
    }
    if (named_dir_ >= 0) ::close(named_dir_);
    named_dir_ = -1;
    named_.clear();
    forget_name(slot_);
    slot_ = -1;
}

int open_scratch_file(const fs::path& dir, const std::string& prefix) {
    const int fd = open_unnamed(dir, S_IRUSR | S_IWUSR);
    if (fd >= 0) return fd;
    std::string tmpl = (dir / (prefix + "XXXXXX")).string();
    const int named = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (named < 0) throw std::system_error(errno, std::generic_category(), "cannot create a file in " + dir.string());
    ::fchmod(named, S_IRUSR | S_IWUSR);
    ::unlink(tmpl.c_str());  // open files stay readable without a name
    return named;
}

TempNameGuard::TempNameGuard(const fs::path& path) : slot_(record_name(path)) {}

void TempNameGuard::release() noexcept {
    forget_name(slot_);
    slot_ = -1;
}

void install_interrupt_cleanup() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGINT);
    sigaddset(&sa.sa_mask, SIGTERM);
    sa.sa_flags = 0;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    // A parent may have blocked them for its children.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}

void set_unnamed_files_for_testing(bool allowed) { g_unnamed_allowed.store(allowed); }

}  // namespace obrinth_platform
