#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

namespace zelvora {
namespace {

using namespace std::chrono_literals;

// Runs fn on its own thread and fails the whole test program when it does not
// finish in time: a hung wait would otherwise block the run until the suite's
// time limit.
void FinishesWithin(Clock::duration limit, std::function<void()> fn, const char* what) {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  std::thread([fn = std::move(fn), done] {
    fn();
    done->set_value();
  }).detach();
  if (fut.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not finish: deadlock\n", what);
    std::fflush(stderr);
    std::_Exit(1);
  }
}

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_TRUE(bg.SleepFor(1ms));
  bool ran = false;
  auto reg = bg.OnDone([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(Context, CancelPropagatesDownNotUp) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, cancel_grandchild] = Context::WithCancel(child);
  auto [sibling, cancel_sibling] = Context::WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  EXPECT_FALSE(parent.Done()) << "a child's end must not reach its parent";
  EXPECT_FALSE(sibling.Done());

  cancel_parent();
  EXPECT_TRUE(Is(parent.Err(), ErrCanceled));
  EXPECT_TRUE(Is(sibling.Err(), ErrCanceled));
  cancel_parent();  // repeated cancels are harmless
  cancel_sibling();
  cancel_grandchild();
  EXPECT_EQ(parent.Err().text(), "context canceled");

  // A child made from an ended parent starts ended.
  auto [late, cancel_late] = Context::WithCancel(parent);
  EXPECT_TRUE(Is(late.Err(), ErrCanceled));
  cancel_late();
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  auto [child, cancel_child] = Context::WithCancel(ctx);
  EXPECT_EQ(child.Deadline(), ctx.Deadline()) << "children inherit the deadline";
  ctx.Wait();
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().text(), "context deadline exceeded");
  child.Wait();
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
  cancel();  // cancelling after the deadline keeps the first reason
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  cancel_child();

  auto [past, cancel_past] = Context::WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(Is(past.Err(), ErrDeadlineExceeded));
  cancel_past();

  // A later deadline than the parent's keeps the parent's.
  auto [outer, cancel_outer] = Context::WithTimeout(Context::Background(), 1h);
  auto [inner, cancel_inner] = Context::WithTimeout(outer, 2h);
  EXPECT_EQ(inner.Deadline(), outer.Deadline());
  // Cancelling a context with a deadline reports a cancellation.
  cancel_inner();
  EXPECT_TRUE(Is(inner.Err(), ErrCanceled));
  EXPECT_FALSE(outer.Done());
  cancel_outer();
}

TEST(Context, HugeTimeoutDoesNotOverflow) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), Clock::duration::max());
  EXPECT_FALSE(ctx.Done());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_FALSE(ctx.SleepFor(Clock::duration::max())) << "the sleep must last until the cancel";
  t.join();
}

TEST(Context, SleepForWakesOnCancel) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  EXPECT_TRUE(ctx.SleepFor(1ms));
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto start = Clock::now();
  EXPECT_FALSE(ctx.SleepFor(1h));
  EXPECT_LT(Clock::now() - start, 1h);
  t.join();
  EXPECT_FALSE(ctx.SleepFor(1h)) << "an ended context does not sleep";
}

TEST(Context, WaitUntilReturnsPredicateOrWakesOnCancel) {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;

  // Woken by the condition.
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::thread t([&] {
      std::this_thread::sleep_for(10ms);
      std::lock_guard g(mu);
      ready = true;
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    EXPECT_TRUE(ctx.WaitUntil(lk, cv, [&] { return ready; }));
    EXPECT_TRUE(lk.owns_lock());
    lk.unlock();
    t.join();
    cancel();
  }
  // Woken by the cancel with the condition still false.
  {
    ready = false;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::thread t([cancel = cancel] {
      std::this_thread::sleep_for(20ms);
      cancel();
    });
    std::unique_lock lk(mu);
    EXPECT_FALSE(ctx.WaitUntil(lk, cv, [&] { return ready; }));
    EXPECT_TRUE(lk.owns_lock());
    lk.unlock();
    t.join();
    // Already ended: returns at once.
    lk.lock();
    EXPECT_FALSE(ctx.WaitUntil(lk, cv, [&] { return ready; }));
    EXPECT_FALSE(ctx.WaitUntil(lk, cv, Clock::now() + 1h, [&] { return ready; }));
  }
  // The timed form gives up at its time point.
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::unique_lock lk(mu);
    EXPECT_FALSE(ctx.WaitUntil(lk, cv, Clock::now() + 20ms, [&] { return ready; }));
    cancel();
  }
}

// The cancelling thread's wake-up needs the waiter's mutex; a waiter that sees
// the end while it holds that mutex must not wait for the wake-up to finish.
TEST(Context, WaitUntilDoesNotDeadlockWithConcurrentCancel) {
  FinishesWithin(
      20s,
      [] {
        std::mutex mu;
        std::condition_variable cv;
        auto [ctx, cancel] = Context::WithCancel(Context::Background());
        std::thread canceller;
        std::unique_lock lk(mu);
        bool first = true;
        bool got = ctx.WaitUntil(lk, cv, [&] {
          if (first) {
            // Cancel while this thread holds mu, and give the cancel time to
            // reach the wake-up, which then blocks on mu.
            first = false;
            canceller = std::thread([cancel = cancel] { cancel(); });
            std::this_thread::sleep_for(50ms);
          }
          return false;
        });
        EXPECT_FALSE(got);
        lk.unlock();
        canceller.join();
      },
      "WaitUntil with a cancel racing the predicate");

  // Many waiters sharing one mutex and condition, as a worker pool does.
  FinishesWithin(
      60s,
      [] {
        for (int round = 0; round < 200; round++) {
          std::mutex mu;
          std::condition_variable cv;
          auto [ctx, cancel] = Context::WithCancel(Context::Background());
          std::vector<std::thread> waiters;
          for (int i = 0; i < 4; i++) {
            waiters.emplace_back([&, ctx = ctx] {
              std::unique_lock lk(mu);
              ctx.WaitUntil(lk, cv, [] { return false; });
            });
          }
          cancel();
          for (auto& w : waiters) w.join();
        }
      },
      "WaitUntil with several waiters on one mutex");
}

TEST(Context, OnDoneRunsOnce) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> runs{0};
  auto reg = ctx.OnDone([&] { runs++; });
  EXPECT_EQ(runs, 0);
  std::thread a([c = cancel] { c(); });
  std::thread b([c = cancel] { c(); });
  a.join();
  b.join();
  cancel();
  EXPECT_EQ(runs, 1);
  reg.Stop();
  EXPECT_EQ(runs, 1);
}

TEST(Context, OnDoneRunsInlineWhenAlreadyEnded) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  std::thread::id ran_on;
  auto reg = ctx.OnDone([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(Context, OnDoneRunsWhenParentEnds) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  int runs = 0;
  auto reg = child.OnDone([&] { runs++; });
  cancel();
  EXPECT_EQ(runs, 1);
  cancel_child();
}

TEST(Context, StoppedRegistrationNeverRuns) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int stopped_runs = 0, kept_runs = 0, destroyed_runs = 0;
  auto stopped = ctx.OnDone([&] { stopped_runs++; });
  auto kept = ctx.OnDone([&] { kept_runs++; });
  { auto destroyed = ctx.OnDone([&] { destroyed_runs++; }); }
  stopped.Stop();
  stopped.Stop();  // a second stop is harmless
  cancel();
  EXPECT_EQ(stopped_runs, 0);
  EXPECT_EQ(destroyed_runs, 0);
  EXPECT_EQ(kept_runs, 1);

  // A moved registration keeps working; the moved-from one is empty.
  auto [ctx2, cancel2] = Context::WithCancel(Context::Background());
  int moved_runs = 0;
  Registration target;
  {
    auto source = ctx2.OnDone([&] { moved_runs++; });
    target = std::move(source);
  }
  target.Stop();
  cancel2();
  EXPECT_EQ(moved_runs, 0);
}

TEST(Context, StopWaitsForRunningCallback) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> started{false}, finished{false};
  auto reg = ctx.OnDone([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread t([c = cancel] { c(); });
  while (!started) std::this_thread::yield();
  reg.Stop();
  EXPECT_TRUE(finished) << "Stop returned while the callback still ran";
  t.join();
}

TEST(Context, CallbackMayStopItsOwnRegistration) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Registration reg;
  int runs = 0;
  reg = ctx.OnDone([&] {
    runs++;
    reg.Stop();
  });
  FinishesWithin(10s, [c = cancel] { c(); }, "a callback stopping its own registration");
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace zelvora
