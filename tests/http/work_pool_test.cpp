// The handler pool: few threads for short jobs, more once jobs wait.

#include "http/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <vector>

namespace zelvora::http {
namespace {

using namespace std::chrono_literals;

void Spin(std::chrono::microseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
  }
}

TEST(WorkPool, ShortJobsRunOnAFewThreadsBackToBack) {
  WorkPool pool({.max_threads = 16, .parallel = 2, .stall = 10s});
  constexpr int kJobs = 200;
  std::atomic<int> ran{0};
  std::latch done(kJobs);
  for (int i = 0; i < kJobs; i++) {
    pool.Submit([&](bool run) {
      if (run) {
        Spin(200us);
        ++ran;
      }
      done.count_down();
    });
  }
  done.wait();
  EXPECT_EQ(ran.load(), kJobs);
  EXPECT_LE(pool.counts().most_running, 2u);
  EXPECT_LE(pool.counts().threads, 2u);
}

TEST(WorkPool, JobsThatWaitLetTheNextStartElsewhere) {
  WorkPool pool({.max_threads = 8, .parallel = 2, .stall = 5ms});
  // Four jobs that wait until released: two start at once, the other two once
  // the first have run longer than the stall time.
  std::latch release(1);
  std::latch started(4);
  std::latch blocked_done(4);
  std::atomic<int> released{0};
  for (int i = 0; i < 4; i++) {
    pool.Submit([&](bool run) {
      if (run) {
        started.count_down();
        release.wait();
        ++released;
      }
      blocked_done.count_down();
    });
  }
  started.wait();
  // A quick job behind them runs while all four still wait.
  std::promise<int> quick;
  auto quick_done = quick.get_future();
  pool.Submit([&](bool run) { quick.set_value(run ? released.load() : -1); });
  ASSERT_EQ(quick_done.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(quick_done.get(), 0);
  release.count_down();
  blocked_done.wait();
}

TEST(WorkPool, AJobQueuedWhileIdleThreadsWakeIsNotForgotten) {
  WorkPool pool({.max_threads = 8, .parallel = 2, .stall = 5ms});
  // Two threads made and left idle.
  {
    std::latch both(2);
    std::latch done(2);
    for (int i = 0; i < 2; i++) {
      pool.Submit([&](bool) {
        both.arrive_and_wait();
        done.count_down();
      });
    }
    done.wait();
  }
  // Two jobs that wait and a quick one, handed in at once: the idle threads
  // are woken for the first two, and the third must still start once those
  // have waited past the stall time.
  std::latch release(1);
  std::latch blocked_done(2);
  for (int i = 0; i < 2; i++) {
    pool.Submit([&](bool run) {
      if (run) release.wait();
      blocked_done.count_down();
    });
  }
  std::promise<bool> quick;
  auto quick_done = quick.get_future();
  pool.Submit([&](bool run) { quick.set_value(run); });
  EXPECT_EQ(quick_done.wait_for(20s), std::future_status::ready);
  release.count_down();
  blocked_done.wait();
}

TEST(WorkPool, NeverMoreThreadsThanTheLimitAndStopDropsTheQueue) {
  auto pool = std::make_unique<WorkPool>(WorkPool::Options{.max_threads = 3, .parallel = 1, .stall = 1ms});
  std::latch release(1);
  std::latch started(3);
  std::atomic<int> ran{0};
  std::atomic<int> dropped{0};
  for (int i = 0; i < 5; i++) {
    pool->Submit([&](bool run) {
      if (!run) {
        ++dropped;
        return;
      }
      ++ran;
      started.count_down();
      release.wait();
    });
  }
  started.wait();
  std::this_thread::sleep_for(50ms);  // long past the stall time: still three
  EXPECT_EQ(pool->counts().running, 3u);
  EXPECT_EQ(pool->counts().threads, 3u);
  std::thread stopper([&] { pool->Stop(); });
  // Stop calls the two queued jobs with false at once, then waits for the
  // running ones.
  while (dropped.load() < 2) std::this_thread::sleep_for(1ms);
  release.count_down();
  stopper.join();
  EXPECT_EQ(ran.load(), 3);
  EXPECT_EQ(dropped.load(), 2);
  // Work after the stop is not run.
  bool after = true;
  pool->Submit([&](bool run) { after = run; });
  EXPECT_FALSE(after);
}

}  // namespace
}  // namespace zelvora::http
