#include "sms_gui/worker.hpp"

#include <thread>

namespace sms_gui {

namespace {
std::atomic<int> running{0};
}

bool WorkerGate::post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (!context_) return false;
    // Holding the lock keeps close() (and so the context's destruction) from overtaking the post.
    return QMetaObject::invokeMethod(context_, std::move(fn), Qt::QueuedConnection);
}

void WorkerGate::close() {
    std::lock_guard lock(mutex_);
    context_ = nullptr;
}

bool WorkerGate::is_open() const {
    std::lock_guard lock(mutex_);
    return context_ != nullptr;
}

int running_workers() { return running.load(); }

void start_worker(const std::shared_ptr<WorkerGate>& gate, std::function<void(WorkerGate&)> job,
                  const std::optional<std::string>& name) {
    std::string thread_name = (name && !name->empty()) ? *name : dur_id_ave::next_thread_name();
    running.fetch_add(1);
    try {
        std::thread thread([gate, job = std::move(job), thread_name = std::move(thread_name)] {
            // The count drops only once the library's wrapper has logged whatever escaped the job.
            dur_id_ave::run_thread_body(thread_name, [&] { job(*gate); });
            running.fetch_sub(1);
        });
        thread.detach();
    } catch (...) {
        running.fetch_sub(1);
        throw;
    }
}

}  // namespace sms_gui
