// A watchdog for a step that must end soon (a stop request, say): when it is still running after
// `limit`, the stack of every thread of the process goes to standard error, so that a hang on a
// build machine can be read from its log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace obrinth_test {

class StackWatchdog {
public:
    StackWatchdog(std::string what, std::chrono::seconds limit = std::chrono::seconds(60));
    ~StackWatchdog();
    StackWatchdog(const StackWatchdog&) = delete;
    StackWatchdog& operator=(const StackWatchdog&) = delete;

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// The stack of every thread of this process, written to standard error.
void print_every_thread_stack();

}  // namespace obrinth_test
