#include "dur_id_ave/core/ordered_work.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "dur_id_ave/core/http_client.hpp"
#include "platform/processor_turns.hpp"

namespace dur_id_ave {
namespace {

// Turns at the processor for the threads of one run. A thread coming back from a wait goes
// before one starting a new piece, so that pieces begun are finished first.
class Turns final : public obrinth_platform::ProcessorTurns {
public:
    explicit Turns(unsigned turns) : free_(turns) {}

    void take() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return free_ > 0 && returning_ == 0; });
        --free_;
    }
    void leave() override {
        {
            std::lock_guard lock(mu_);
            ++free_;
        }
        cv_.notify_all();
    }
    void come_back() override {
        std::unique_lock lock(mu_);
        ++returning_;
        cv_.wait(lock, [&] { return free_ > 0; });
        --returning_;
        --free_;
        if (returning_ == 0 && free_ > 0) {
            lock.unlock();
            cv_.notify_all();
        }
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    unsigned free_;
    unsigned returning_ = 0;
};

// A turn held for one piece, given back however the piece ends.
class TurnHeld {
public:
    explicit TurnHeld(Turns* turns) : turns_(turns) {
        if (!turns_) return;
        turns_->take();
        obrinth_platform::set_processor_turns(turns_);
    }
    ~TurnHeld() {
        if (!turns_) return;
        obrinth_platform::set_processor_turns(nullptr);
        turns_->leave();
    }
    TurnHeld(const TurnHeld&) = delete;
    TurnHeld& operator=(const TurnHeld&) = delete;

private:
    Turns* turns_;
};

}  // namespace

void OrderedWork::run() const {
    const auto call = [](const std::function<void(std::size_t)>& f, std::size_t i) {
        if (f) f(i);
    };
    if (workers <= 1 || count <= 1) {
        for (std::size_t i = 0; i < count; ++i) {
            call(before, i);
            work(0, i);
            call(after, i);
        }
        return;
    }

    const std::size_t limit = std::max<std::size_t>(window == 0 ? 16 * std::size_t{workers} : window, threads());
    std::mutex mu;
    std::condition_variable cv;
    std::size_t next = 0;  // the next number to hand out
    std::size_t head = 0;  // every piece below it is passed on
    bool stop = false;
    std::vector<char> done(count, 0);
    std::vector<std::exception_ptr> errors(count);
    std::optional<Turns> turns;
    if (spare_threads > 0) turns.emplace(workers);

    // The workers answer the same stop as this thread in the web requests they make.
    const std::stop_token request_stop = current_request_stop();
    const auto worker_loop = [&](unsigned w) {
        const RequestStopScope stop_requests(request_stop);
        for (;;) {
            std::size_t i = 0;
            {
                std::unique_lock lock(mu);
                cv.wait(lock, [&] { return stop || next >= count || next < head + limit; });
                if (stop || next >= count) return;
                i = next++;
            }
            std::exception_ptr error;
            try {
                // Taken once the piece is handed out, never while waiting for the window: the
                // piece the window waits for may be one wanting its turn back.
                const TurnHeld turn(turns ? &*turns : nullptr);
                work(w, i);
            } catch (...) {
                error = std::current_exception();
            }
            {
                std::lock_guard lock(mu);
                errors[i] = error;
                done[i] = 1;
            }
            cv.notify_all();
        }
    };

    std::vector<std::thread> threads;
    const auto finish = [&] {
        {
            std::lock_guard lock(mu);
            stop = true;
        }
        cv.notify_all();
        for (auto& t : threads)
            if (t.joinable()) t.join();
    };
    const unsigned started = static_cast<unsigned>(std::min<std::size_t>(this->threads(), count));
    try {
        for (unsigned w = 0; w < started; ++w) threads.emplace_back(worker_loop, w);
        for (std::size_t i = 0; i < count; ++i) {
            call(before, i);
            std::exception_ptr error;
            {
                std::unique_lock lock(mu);
                cv.wait(lock, [&] { return done[i] != 0; });
                error = errors[i];
            }
            if (error) std::rethrow_exception(error);
            call(after, i);
            {
                std::lock_guard lock(mu);
                head = i + 1;
            }
            cv.notify_all();
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

}  // namespace dur_id_ave
