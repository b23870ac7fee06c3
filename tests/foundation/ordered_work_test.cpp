// Work spread over threads, with what must happen in order kept in order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "dur_id_ave/core/ordered_work.hpp"
#include "platform/processor_turns.hpp"

using dur_id_ave::OrderedWork;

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
        w.work = [&](unsigned worker, std::size_t i) {
            EXPECT_LT(worker, workers + pool.spare);
            const int now = ++running;
            for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
            }
            // Early pieces take longest, so later ones finish first.
            std::this_thread::sleep_for(std::chrono::microseconds(200 * static_cast<int>((40 - i) % 7)));
            results[i] = static_cast<int>(i) * 2;
            --running;
        };
        w.before = [&](std::size_t i) { events.push_back("b" + std::to_string(i)); };
        w.after = [&](std::size_t i) {
            EXPECT_EQ(results[i], static_cast<int>(i) * 2);
            events.push_back("a" + std::to_string(i));
        };
        w.run();
        ASSERT_EQ(events.size(), 80u);
        for (std::size_t i = 0; i < 40; ++i) {
            EXPECT_EQ(events[2 * i], "b" + std::to_string(i));
            EXPECT_EQ(events[2 * i + 1], "a" + std::to_string(i));
        }
        // Spare threads only go on while others wait: never more pieces computing than workers.
        EXPECT_LE(most.load(), static_cast<int>(workers));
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
        const obrinth_platform::AwayFromProcessor away;
        std::unique_lock lock(mu);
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
        w.window = 4;
        w.work = [&](unsigned, std::size_t i) {
            {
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
