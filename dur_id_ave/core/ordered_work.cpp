#include "dur_id_ave/core/ordered_work.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "dur_id_ave/core/http_client.hpp"
#include "platform/processor_turns.hpp"

namespace dur_id_ave {
namespace {

// Turns at the processor for the threads of one run. A thread that comes back from a wait, or
// that has a laid-out piece to finish, goes before one starting a new piece, so that pieces begun
// are finished first and the window moves on.
class Turns final : public obrinth_platform::ProcessorTurns {
public:
    explicit Turns(unsigned turns) : free_(turns) {}

    // Waits for a turn; `first`: ahead of the threads starting new pieces.
    void take(bool first) {
        std::unique_lock lock(mu_);
        if (!first) {
            takers_.wait(lock, [&] { return free_ > 0 && first_waiting_ == 0; });
            --free_;
            return;
        }
        ++first_waiting_;
        firsts_.wait(lock, [&] { return free_ > 0; });
        --first_waiting_;
        --free_;
        if (first_waiting_ == 0 && free_ > 0) {
            lock.unlock();
            takers_.notify_all();
        }
    }
    void leave() override {
        std::unique_lock lock(mu_);
        ++free_;
        const bool to_first = first_waiting_ > 0;
        lock.unlock();
        if (to_first) {
            firsts_.notify_one();
        } else {
            takers_.notify_one();
        }
    }
    void come_back() override { take(true); }
    // Gives the turn up only when a thread waits to go first.
    bool yield_to_first() {
        {
            std::lock_guard lock(mu_);
            if (first_waiting_ == 0) return false;
            ++free_;
        }
        firsts_.notify_one();
        return true;
    }

private:
    std::mutex mu_;
    std::condition_variable takers_, firsts_;
    unsigned free_;
    unsigned first_waiting_ = 0;
};

// A thread's turn, kept from piece to piece while the thread has pieces to compute and nobody
// waits to go first: handing it over at every piece would put a thread to sleep and wake another
// each time. Given up before the thread waits for work, and when the thread ends.
class TurnKept {
public:
    explicit TurnKept(Turns* turns) : turns_(turns) {}
    ~TurnKept() { give_up(); }
    TurnKept(const TurnKept&) = delete;
    TurnKept& operator=(const TurnKept&) = delete;

    bool needed() const { return turns_ && !held_; }
    bool held() const { return held_; }
    void take(bool first) {
        turns_->take(first);
        held_ = true;
        obrinth_platform::set_processor_turns(turns_);
    }
    void give_up() {
        if (!held_) return;
        obrinth_platform::set_processor_turns(nullptr);
        held_ = false;
        turns_->leave();
    }
    void yield_to_first() {
        if (!held_) return;
        obrinth_platform::set_processor_turns(nullptr);
        if (turns_->yield_to_first()) {
            held_ = false;
        } else {
            obrinth_platform::set_processor_turns(turns_);
        }
    }

private:
    Turns* turns_;
    bool held_ = false;
};

}  // namespace

void OrderedWork::run() const {
    const auto call = [](const std::function<void(std::size_t)>& f, std::size_t i) {
        if (f) f(i);
    };
    if (workers <= 1 || (count <= 1 && !more)) {
        for (std::size_t i = 0, known = count;; ++i) {
            if (i == known) {
                const std::size_t grown = more ? more() : known;
                if (grown <= known) break;
                known = grown;
            }
            call(before, i);
            work(0, i);
            call(number, i);
            if (finish) finish(0, i);
            call(after, i);
        }
        return;
    }

    const bool two_stage = static_cast<bool>(finish);
    const std::size_t limit = std::max<std::size_t>(window == 0 ? 16 * std::size_t{workers} : window, threads());
    std::mutex mu;
    std::condition_variable cv;
    std::size_t next = 0;    // the next number to hand out
    std::size_t head = 0;    // every piece below it is passed on
    std::size_t known = 0;        // the pieces known so far
    bool all_known = !more;       // more() has no further pieces
    bool no_more = false;    // a first step failed: no further piece is started
    bool stop = false;       // the run is over: the threads leave
    // Numbered pieces waiting for the thread that worked them (each in rising order).
    std::vector<std::deque<std::size_t>> to_finish(threads());
    // Per piece; grown (under mu) as pieces become known.
    std::deque<unsigned> worked_by;
    std::deque<char> worked, finished;
    std::deque<std::exception_ptr> work_errors, finish_errors;
    const auto grow = [&](std::size_t to) {
        for (std::size_t i = known; i < to; ++i) {
            worked_by.push_back(0);
            worked.push_back(0);
            finished.push_back(0);
            work_errors.emplace_back();
            finish_errors.emplace_back();
        }
        known = std::max(known, to);
    };
    grow(count);
    std::optional<Turns> turns;
    if (spare_threads > 0) turns.emplace(workers);

    // The workers answer the same stop as this thread in the web requests they make.
    const std::stop_token request_stop = current_request_stop();
    const auto worker_loop = [&](unsigned w) {
        const RequestStopScope stop_requests(request_stop);
        TurnKept turn(turns ? &*turns : nullptr);
        auto& mine = to_finish[w];
        for (;;) {
            std::size_t i = 0;
            bool finishing = false;
            {
                std::unique_lock lock(mu);
                const auto may_start = [&] { return !no_more && next < known && next < head + limit; };
                const auto ready = [&] { return stop || !mine.empty() || may_start(); };
                for (;;) {
                    if (!ready()) {
                        // Never kept while waiting: the piece the window waits for may be one
                        // wanting a turn.
                        if (turn.held()) {
                            lock.unlock();
                            turn.give_up();
                            lock.lock();
                            continue;
                        }
                        cv.wait(lock, ready);
                    }
                    if (stop) return;
                    if (!turn.needed()) break;
                    // No piece is taken while waiting for a turn, so none waits with it.
                    const bool first = !mine.empty();
                    lock.unlock();
                    turn.take(first);
                    lock.lock();
                }
                // Finishing first: a finished piece lets the window move and frees what it holds.
                if (!mine.empty()) {
                    finishing = true;
                    i = mine.front();
                    mine.pop_front();
                } else {
                    i = next++;
                    worked_by[i] = w;
                }
            }
            std::exception_ptr error;
            try {
                if (finishing) {
                    finish(w, i);
                } else {
                    work(w, i);
                }
            } catch (...) {
                error = std::current_exception();
            }
            {
                std::lock_guard lock(mu);
                if (finishing) {
                    finish_errors[i] = error;
                    finished[i] = 1;
                } else {
                    work_errors[i] = error;
                    worked[i] = 1;
                }
            }
            cv.notify_all();
            turn.yield_to_first();
        }
    };

    std::vector<std::thread> threads;
    const auto end_run = [&] {
        {
            std::lock_guard lock(mu);
            stop = true;
        }
        cv.notify_all();
        for (auto& t : threads)
            if (t.joinable()) t.join();
    };
    const unsigned started =
        static_cast<unsigned>(more ? this->threads() : std::min<std::size_t>(this->threads(), count));
    std::exception_ptr held;  // the failure of a first step, thrown once the pieces numbered are passed on
    try {
        for (unsigned w = 0; w < started; ++w) threads.emplace_back(worker_loop, w);
        std::size_t numbered = 0;  // pieces below it are numbered
        std::size_t passed = 0;    // pieces below it are passed on
        bool let_in = false;       // before(numbered) has been called
        const auto hold = [&](std::exception_ptr error) {
            held = std::move(error);
            {
                std::lock_guard lock(mu);
                no_more = true;
            }
            cv.notify_all();
        };
        // Further pieces are asked for while the threads still have some to start.
        std::exception_ptr more_error;
        const auto wants_more = [&] { return !all_known && !no_more && known - next < this->threads(); };
        for (;;) {
            bool ask = false;
            {
                std::lock_guard lock(mu);
                ask = wants_more();
            }
            if (ask) {
                std::size_t grown = 0;
                try {
                    grown = more();
                } catch (...) {
                    // As for one worker asking once every known piece is passed on: those go
                    // on, then the failure is thrown.
                    more_error = std::current_exception();
                }
                {
                    std::lock_guard lock(mu);
                    if (grown <= known) all_known = true;
                    grow(grown);
                }
                cv.notify_all();
                continue;
            }
            if (passed == known && (all_known || held)) break;
            if (held && passed == numbered) break;
            // One worker calls before(i) once every piece below i is passed on; a second stage
            // only needs them numbered.
            if (!held && !let_in && numbered < known && (two_stage || passed == numbered)) {
                try {
                    call(before, numbered);
                    let_in = true;
                } catch (...) {
                    hold(std::current_exception());
                }
                continue;
            }
            std::exception_ptr error;
            bool pass = false;
            {
                std::unique_lock lock(mu);
                cv.wait(lock, [&] {
                    return (passed < numbered && finished[passed]) || (let_in && worked[numbered]) || wants_more();
                });
                pass = passed < numbered && finished[passed];
                if (!pass && !(let_in && worked[numbered])) continue;  // more pieces to ask for
                error = pass ? finish_errors[passed] : work_errors[numbered];
            }
            if (pass) {
                if (error) std::rethrow_exception(error);
                call(after, passed);
                {
                    std::lock_guard lock(mu);
                    head = ++passed;
                }
                cv.notify_all();
                continue;
            }
            let_in = false;
            if (error) {
                hold(error);
                continue;
            }
            try {
                call(number, numbered);
            } catch (...) {
                hold(std::current_exception());
                continue;
            }
            {
                std::lock_guard lock(mu);
                if (two_stage) {
                    to_finish[worked_by[numbered]].push_back(numbered);
                } else {
                    finished[numbered] = 1;
                }
                ++numbered;
            }
            cv.notify_all();
        }
        if (!held) held = more_error;
    } catch (...) {
        end_run();
        throw;
    }
    end_run();
    if (held) std::rethrow_exception(held);
}

}  // namespace dur_id_ave
