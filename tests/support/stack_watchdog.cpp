#include "tests/support/stack_watchdog.hpp"

#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace obrinth_test {

namespace {

std::atomic<bool> g_printed{false};

extern "C" void print_own_stack(int) {
    char line[64];
    const int n = std::snprintf(line, sizeof line, "\n--- thread %ld ---\n", static_cast<long>(::syscall(SYS_gettid)));
    ssize_t ignored = ::write(STDERR_FILENO, line, static_cast<std::size_t>(n));
    (void)ignored;
    void* frames[64];
    const int depth = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, depth, STDERR_FILENO);
    g_printed.store(true);
}

}  // namespace

void print_every_thread_stack() {
    // backtrace() loads its unwinder on first use: done here, not inside the signal handler.
    void* warm[1];
    (void)::backtrace(warm, 1);
    struct sigaction sa {};
    sa.sa_handler = print_own_stack;
    sigemptyset(&sa.sa_mask);
    struct sigaction old {};
    ::sigaction(SIGURG, &sa, &old);
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        const long tid = std::stol(task.path().filename().string());
        g_printed.store(false);
        if (::syscall(SYS_tgkill, ::getpid(), tid, SIGURG) != 0) continue;
        for (int i = 0; i < 200 && !g_printed.load(); ++i) ::usleep(10000);
    }
    ::sigaction(SIGURG, &old, nullptr);
}

StackWatchdog::StackWatchdog(std::string what, std::chrono::seconds limit)
    : thread_([this, what = std::move(what), limit] {
          std::unique_lock lock(mu_);
          if (cv_.wait_for(lock, limit, [&] { return done_; })) return;
          std::fprintf(stderr, "%s has taken over %lld s; the stack of every thread:\n", what.c_str(),
                       static_cast<long long>(limit.count()));
          print_every_thread_stack();
      }) {}

StackWatchdog::~StackWatchdog() {
    {
        std::lock_guard lock(mu_);
        done_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

}  // namespace obrinth_test
