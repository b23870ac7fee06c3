// Runs a job on a worker thread of our own and hands its result to the UI thread.
//
// The job runs inside the library's thread wrapper, so an error that escapes it is logged at ERROR
// under the thread's name and ends only that thread. Its result is posted to the UI thread and
// applied there only while the window (the gate's context) still exists. Worker threads are
// detached: closing the window never waits for them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <QMetaObject>
#include <QObject>

#include "dur_id_ave/core/app_logger.hpp"

namespace sms_gui {

// The UI-thread object that results are posted to, shared with every worker. close() (called when
// the object goes away) makes later posts do nothing; a post in progress finishes first, and Qt
// drops events still queued for an object that is destroyed.
class WorkerGate {
public:
    explicit WorkerGate(QObject* context) : context_(context) {}

    // Runs `fn` on the UI thread later, unless the gate has been closed by then.
    bool post(std::function<void()> fn);
    void close();
    bool is_open() const;

private:
    mutable std::mutex mutex_;
    QObject* context_;
};

// How many worker threads are running, process-wide.
int running_workers();

// Starts `job` on a named worker thread (an unnamed one gets "Thread-N"). It runs inside the library's
// thread wrapper, with the gate for posting its results.
void start_worker(const std::shared_ptr<WorkerGate>& gate, std::function<void(WorkerGate&)> job,
                  const std::optional<std::string>& name = std::nullopt);

// Runs `job` on a worker thread and `apply` with its result on the UI thread (only while the gate is
// open). An error of `job` is logged by the thread wrapper and nothing is applied.
template <typename R>
void run_in_worker(const std::shared_ptr<WorkerGate>& gate, std::function<R()> job, std::function<void(R)> apply,
                   const std::optional<std::string>& name = std::nullopt) {
    start_worker(
        gate,
        [job = std::move(job), apply = std::move(apply)](WorkerGate& g) {
            R result = job();
            g.post([apply, result = std::move(result)]() mutable { apply(std::move(result)); });
        },
        name);
}

}  // namespace sms_gui
