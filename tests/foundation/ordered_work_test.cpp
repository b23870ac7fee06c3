// Work spread over threads, with what must happen in order kept in order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "dur_id_ave/core/ordered_work.hpp"

using dur_id_ave::OrderedWork;

TEST(OrderedWork, BeforeAndAfterInOrderWhateverTheFinishingOrder) {
    for (unsigned workers : {1u, 2u, 4u}) {
        SCOPED_TRACE(workers);
        std::vector<std::string> events;
        std::atomic<int> running{0}, most{0};
        std::vector<int> results(40, -1);
        OrderedWork w;
        w.count = results.size();
        w.workers = workers;
        w.window = 6;
        w.work = [&](unsigned worker, std::size_t i) {
            EXPECT_LT(worker, workers);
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
        EXPECT_LE(most.load(), static_cast<int>(workers));
    }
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
