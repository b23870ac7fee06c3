#include "dur_id_ave/core/ordered_work.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace dur_id_ave {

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

    const std::size_t limit = std::max<std::size_t>(window == 0 ? 16 * std::size_t{workers} : window, workers);
    std::mutex mu;
    std::condition_variable cv;
    std::size_t next = 0;  // the next number to hand out
    std::size_t head = 0;  // every piece below it is passed on
    bool stop = false;
    std::vector<char> done(count, 0);
    std::vector<std::exception_ptr> errors(count);

    const auto worker_loop = [&](unsigned w) {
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
    const unsigned started = static_cast<unsigned>(std::min<std::size_t>(workers, count));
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
