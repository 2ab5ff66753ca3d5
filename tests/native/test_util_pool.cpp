// The task pool: every task runs once, the failure named is the
// lowest-numbered failing task whatever the threads, and a poll that says
// stop ends the run with every worker joined.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/base.h"
#include "util/pool.h"

namespace {

TEST(Pool, EveryTaskRunsOnceOnAnyNumberOfThreads) {
  for (int threads : {1, 2, 3, 8}) {
    std::vector<std::atomic<int>> runs(257);
    for (auto& r : runs) r = 0;
    long long polled_done = -1;
    const korvessa::PoolOutcome out = korvessa::run_pool(
        static_cast<long long>(runs.size()), threads,
        [&](long long t, int worker) {
          ASSERT_GE(worker, 0);
          ASSERT_LT(worker, threads);
          ++runs[static_cast<size_t>(t)];
        },
        [&](long long done) {
          polled_done = done;
          return true;
        });
    EXPECT_FALSE(out.stopped);
    EXPECT_EQ(out.failed_task, -1);
    EXPECT_EQ(polled_done, 257);  // the last poll sees every task done
    for (auto& r : runs) EXPECT_EQ(r.load(), 1) << threads << " threads";
  }
}

TEST(Pool, TheFailureNamedIsTheLowestFailingTask) {
  for (int threads : {1, 2, 4}) {
    const korvessa::PoolOutcome out = korvessa::run_pool(
        200, threads,
        [&](long long t, int) {
          // later failures come first in time: the lower one must still win
          if (t == 150) throw std::runtime_error("late");
          if (t == 37) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            throw std::runtime_error("task 37");
          }
          if (t == 90) throw korvessa::EngineInterrupted();
        },
        [](long long) { return true; });
    EXPECT_EQ(out.failed_task, 37) << threads << " threads";
    EXPECT_EQ(out.message, "task 37");
    EXPECT_FALSE(out.failure_interrupted);
  }
}

TEST(Pool, AStopFromThePollEndsTheRunSoon) {
  for (int threads : {1, 2}) {
    std::atomic<long long> started{0};
    const auto t0 = std::chrono::steady_clock::now();
    const korvessa::PoolOutcome out = korvessa::run_pool(
        1000000, threads,
        [&](long long, int) {
          ++started;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        [&](long long) {
          return std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(100);
        },
        10);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(out.stopped);
    EXPECT_LT(started.load(), 1000000);
    EXPECT_LT(seconds, 1.0) << threads << " threads";
  }
}

}  // namespace
