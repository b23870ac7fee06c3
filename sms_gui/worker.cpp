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
    running.fetch_add(1);
    try {
        std::thread thread = dur_id_ave::start_worker_thread(
            [gate, job = std::move(job)] {
                struct Done {
                    ~Done() { running.fetch_sub(1); }
                } done;
                job(*gate);
            },
            name);
        thread.detach();
    } catch (...) {
        running.fetch_sub(1);
        throw;
    }
}

}  // namespace sms_gui
