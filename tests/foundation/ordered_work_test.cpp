// Work spread over threads, with what must happen in order kept in order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dur_id_ave/core/ordered_work.hpp"
#include "platform/processor_turns.hpp"

using dur_id_ave::OrderedWork;

// The events vector has no lock, so this test also relies on before and after never running at the
// same time. The expected order is b0, a0, b1, a1 and so on: before(i) comes directly ahead of
// after(i), not when piece i starts computing.
TEST(OrderedWork, BeforeAndAfterInOrderWhateverTheFinishingOrder) {
    struct Pool {
        unsigned workers, spare;
    };
    for (const Pool pool : {Pool{1, 0}, Pool{2, 0}, Pool{4, 0}, Pool{2, 2}, Pool{4, 2}}) {
        const unsigned workers = pool.workers;
        SCOPED_TRACE(::testing::Message() << workers << " workers, " << pool.spare << " spare");
        std::vector<std::string> events;
        std::atomic<int> running{0}, most{0};
        std::vector<int> results(40, -1);
        OrderedWork w;
        w.count = results.size();
        w.workers = workers;
        w.spare_threads = pool.spare;
        w.window = 6;
        // The sleep length follows (40 - i) % 7, so piece 0 takes 1000 microseconds and piece 5
        // none. Pieces 1 to 5 can therefore be done while piece 0 still computes, which makes the
        // order of the events a real check.
        w.work = [&](unsigned worker, std::size_t i) {
            // Spare threads have worker indexes of their own, so a pool of 4 workers and 2 spare
            // may pass 0 to 5. Storage kept per worker must allow for both numbers.
            EXPECT_LT(worker, workers + pool.spare);
            const int now = ++running;
            // Raises the recorded peak without a lock. A failed exchange reloads m, so the loop
            // ends either when this thread has stored its count or when another has already stored
            // one at least as high.
            for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
            }
            // Early pieces take longest, so later ones finish first.
            std::this_thread::sleep_for(std::chrono::microseconds(200 * static_cast<int>((40 - i) % 7)));
            results[i] = static_cast<int>(i) * 2;
            --running;
        };
        w.before = [&](std::size_t i) { events.push_back("b" + std::to_string(i)); };
        w.after = [&](std::size_t i) {
            // The slot held -1 until work wrote it, so this also shows that the piece was
            // computed, and its result visible, before it was passed on.
            EXPECT_EQ(results[i], static_cast<int>(i) * 2);
            events.push_back("a" + std::to_string(i));
        };
        w.run();
        // An assertion rather than an expectation, because the loop below indexes all 80 events,
        // two for each of the 40 pieces.
        ASSERT_EQ(events.size(), 80u);
        for (std::size_t i = 0; i < 40; ++i) {
            EXPECT_EQ(events[2 * i], "b" + std::to_string(i));
            EXPECT_EQ(events[2 * i + 1], "a" + std::to_string(i));
        }
        // Spare threads only go on while others wait: never more pieces computing than workers.
        EXPECT_LE(most.load(), static_cast<int>(workers));
    }
}

TEST(OrderedWork, PiecesMadeKnownAsTheRunGoesArePassedOnInOrder) {
    struct Pool {
        unsigned workers, spare;
        bool two_stage;
    };
    for (const Pool pool : {Pool{1, 0, false}, Pool{3, 0, false}, Pool{3, 2, true}}) {
        for (const bool fails : {false, true}) {
            SCOPED_TRACE(::testing::Message() << pool.workers << "+" << pool.spare << (fails ? " failing" : ""));
            const auto caller = std::this_thread::get_id();
            std::size_t known = 0, asked = 0;
            std::vector<std::size_t> passed;
            OrderedWork w;
            w.workers = pool.workers;
            w.spare_threads = pool.spare;
            // Returns the total known so far, not the number added: 1, 7, 11, 13, 20, 25 and so
            // on, capped at 50. After that it keeps returning 50, the only sign here that no more
            // pieces will come. It is expected on the thread that called run(), so known and asked
            // need no lock.
            w.more = [&] {
                EXPECT_EQ(std::this_thread::get_id(), caller);
                if (fails && known >= 20) throw std::runtime_error("unreadable");
                known = std::min<std::size_t>(50, known + 1 + (asked++ * 5) % 7);
                return known;
            };
            w.work = [&](unsigned, std::size_t i) {
                std::this_thread::sleep_for(std::chrono::microseconds(100 * static_cast<int>(i % 4)));
            };
            if (pool.two_stage) {
                // Neither function does anything; setting them is what brings the second stage
                // into this run.
                w.number = [](std::size_t) {};
                w.finish = [](unsigned, std::size_t) {};
            }
            w.after = [&](std::size_t i) { passed.push_back(i); };
            if (fails) {
                EXPECT_THROW(w.run(), std::runtime_error);
            } else {
                w.run();
            }
            // In the failing run the sixth call throws with known at 20. The pieces announced
            // before the failure must still be passed on, so 20 are expected and not fewer.
            const std::size_t expected = fails ? known : 50;
            ASSERT_EQ(passed.size(), expected);
            for (std::size_t i = 0; i < expected; ++i) EXPECT_EQ(passed[i], i);
        }
    }
}

TEST(OrderedWork, APieceAwayFromTheProcessorLetsASpareThreadCompute) {
    // Two turns, both taken by pieces that wait for the third: it can only run on the spare
    // thread, with a turn given up by a waiting piece.
    std::mutex mu;
    std::condition_variable cv;
    bool third_done = false;
    std::atomic<int> waits_ended{0};
    OrderedWork w;
    w.count = 3;
    w.workers = 2;
    w.spare_threads = 1;
    ASSERT_EQ(w.threads(), 3u);
    w.work = [&](unsigned, std::size_t i) {
        if (i == 2) {
            std::lock_guard lock(mu);
            third_done = true;
            cv.notify_all();
            return;
        }
        // Gives up this piece's turn for the length of the wait. It is declared before the lock,
        // so the lock is released first on the way out and mu is not held while the turn's scope
        // ends.
        const obrinth_platform::AwayFromProcessor away;
        std::unique_lock lock(mu);
        // The time limit turns a deadlock into a failed test: if piece 2 never gets to run, the
        // wait returns false and waits_ended stays below 2.
        if (cv.wait_for(lock, std::chrono::seconds(20), [&] { return third_done; })) ++waits_ended;
    };
    w.run();
    EXPECT_TRUE(third_done);
    EXPECT_EQ(waits_ended.load(), 2);
}

TEST(OrderedWork, FirstFailureInOrderStopsTheRun) {
    for (unsigned workers : {1u, 3u}) {
        SCOPED_TRACE(workers);
        std::mutex mu;
        std::vector<std::size_t> started, passed;
        OrderedWork w;
        w.count = 100;
        w.workers = workers;
        // While piece 9 has not been passed on, pieces up to 9 + 4 - 1 = 12 may start. With three
        // workers piece 11 can thus throw before piece 9 does, and run() must still report "nine".
        w.window = 4;
        w.work = [&](unsigned, std::size_t i) {
            {
                // Work runs on several threads at once, so started needs the mutex; passed is
                // filled by after, one piece at a time, and does without.
                std::lock_guard lock(mu);
                started.push_back(i);
            }
            if (i == 9) throw std::runtime_error("nine");
            if (i == 11) throw std::runtime_error("eleven");
        };
        w.after = [&](std::size_t i) { passed.push_back(i); };
        try {
            w.run();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "nine");
        }
        ASSERT_EQ(passed.size(), 9u);
        for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(passed[i], i);
        // Nothing beyond the window past the failure was started.
        for (std::size_t i : started) EXPECT_LT(i, 9u + 4u);
    }
}

// With a second stage each piece is numbered in order from what the pieces before it made, and
// finished by the thread that worked it; a failure anywhere leaves the prefix one worker would
// have passed on.
TEST(OrderedWork, SecondStageNumbersInOrderAndFailsAsOneWorker) {
    struct Pool {
        unsigned workers, spare;
    };
    struct Failure {
        const char* where;  // "", "before", "work", "number", "finish"
        std::size_t at;
    };
    for (const Pool pool : {Pool{1, 0}, Pool{2, 0}, Pool{4, 0}, Pool{3, 2}}) {
        for (const Failure failure : {Failure{"", 0}, Failure{"before", 5}, Failure{"work", 9},
                                      Failure{"number", 13}, Failure{"finish", 6}}) {
            SCOPED_TRACE(::testing::Message() << pool.workers << "+" << pool.spare << " " << failure.where);
            const std::size_t n = 40;
            std::vector<int> pages(n, 0), first(n, -1);
            // Each piece has its own atomic element because finish may run for several pieces at
            // once. A vector<bool> would pack neighbours together, and writing them from different
            // threads would be a race.
            std::vector<std::atomic<bool>> finished(n);
            std::vector<std::thread::id> worked_on(n);
            std::vector<std::size_t> numbered_order, passed;
            int next_first = 1;
            // Throws only when both stage and piece match, with the stage's name as the message,
            // so the text caught below can be compared with failure.where. The empty name matches
            // no stage and gives the run without a failure.
            const auto fail = [&](const char* where, std::size_t i) {
                if (std::string(failure.where) == where && i == failure.at) throw std::runtime_error(where);
            };
            OrderedWork w;
            w.count = n;
            w.workers = pool.workers;
            w.spare_threads = pool.spare;
            w.window = 5;
            w.work = [&](unsigned, std::size_t i) {
                std::this_thread::sleep_for(std::chrono::microseconds(100 * static_cast<int>((n - i) % 7)));
                fail("work", i);
                pages[i] = 1 + static_cast<int>(i % 4);
                worked_on[i] = std::this_thread::get_id();
            };
            w.before = [&](std::size_t i) { fail("before", i); };
            // Works on next_first without a lock, so it depends on being called for one piece at a
            // time, in order, after that piece's work. Page counts 1, 2, 3, 4 give first pages 1,
            // 2, 4, 7, and the next piece starts at 11.
            w.number = [&](std::size_t i) {
                EXPECT_GT(pages[i], 0);
                fail("number", i);
                numbered_order.push_back(i);
                first[i] = next_first;
                next_first += pages[i];
            };
            w.finish = [&](unsigned worker, std::size_t i) {
                // With a single worker one extra index is allowed, so index 1 is accepted there;
                // the pool of 3 and 2 stays below 5.
                EXPECT_LT(worker, pool.workers + pool.spare + (pool.workers == 1 ? 1 : 0));
                EXPECT_GT(first[i], 0);
                EXPECT_EQ(std::this_thread::get_id(), worked_on[i]) << i;
                // Uneven delays let finishes end out of order: piece 4 sleeps 400 microseconds and
                // piece 5 none. After must still see them in sequence.
                std::this_thread::sleep_for(std::chrono::microseconds(100 * static_cast<int>(i % 5)));
                fail("finish", i);
                finished[i] = true;
            };
            w.after = [&](std::size_t i) {
                EXPECT_TRUE(finished[i]);
                passed.push_back(i);
            };
            std::string thrown;
            try {
                w.run();
            } catch (const std::runtime_error& e) {
                thrown = e.what();
            }
            EXPECT_EQ(thrown, failure.where);
            // A failure at piece k, in whichever stage, leaves exactly pieces 0 to k - 1 passed
            // on. Later pieces may already have been numbered when finish fails at 6, so only this
            // prefix of numbered_order is compared.
            const std::size_t whole = *failure.where ? failure.at : n;
            ASSERT_EQ(passed.size(), whole);
            for (std::size_t i = 0; i < whole; ++i) {
                EXPECT_EQ(passed[i], i);
                EXPECT_EQ(numbered_order[i], i);
                EXPECT_EQ(first[i], i == 0 ? 1 : first[i - 1] + pages[i - 1]);
            }
        }
    }
}
