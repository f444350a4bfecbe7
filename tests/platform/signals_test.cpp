#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

namespace zelvora::platform {
namespace {

using namespace std::chrono_literals;

// Waits until ctx ends or a generous limit passes; true when it ended.
bool endsSoon(const Context& ctx) {
  auto [limit, cancel] = Context::WithTimeout(Context::Background(), 10s);
  auto reg = ctx.OnDone(cancel);
  limit.Wait();
  return ctx.Done();
}

void* currentHandler(int sig) {
  struct sigaction sa{};
  sigaction(sig, nullptr, &sa);
  return reinterpret_cast<void*>(sa.sa_handler);
}

TEST(StopSignals, FirstSignalCancelsLaterOnesAreAbsorbed) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    auto watcher = StopSignals::Watch(Context::Background());
    ASSERT_TRUE(watcher) << watcher.error().text();
    const Context& ctx = (*watcher)->context();
    EXPECT_FALSE(ctx.Done());

    ASSERT_EQ(::raise(sig), 0);
    ASSERT_TRUE(endsSoon(ctx)) << sig;
    EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));

    // A second and third request neither kill the process nor change anything.
    ASSERT_EQ(::raise(SIGINT), 0);
    ASSERT_EQ(::raise(sig), 0);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));
    (*watcher)->Stop();
  }
}

TEST(StopSignals, StopRestoresThePreviousHandling) {
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGTERM, SIG_DFL);
  {
    auto watcher = StopSignals::Watch(Context::Background());
    ASSERT_TRUE(watcher);
    EXPECT_NE(currentHandler(SIGINT), reinterpret_cast<void*>(SIG_IGN));
    EXPECT_NE(currentHandler(SIGTERM), reinterpret_cast<void*>(SIG_DFL));

    // Only one watcher at a time.
    EXPECT_FALSE(StopSignals::Watch(Context::Background()));
    (*watcher)->Stop();
    (*watcher)->Stop();  // idempotent
    EXPECT_EQ(currentHandler(SIGINT), reinterpret_cast<void*>(SIG_IGN));
    EXPECT_EQ(currentHandler(SIGTERM), reinterpret_cast<void*>(SIG_DFL));
    EXPECT_FALSE((*watcher)->context().Done());
  }
  ::signal(SIGINT, SIG_DFL);

  // A new watcher starts clean and ends with its parent.
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto watcher = StopSignals::Watch(parent);
  ASSERT_TRUE(watcher);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE((*watcher)->context().Done());
  cancel();
  EXPECT_TRUE((*watcher)->context().Done());
}

}  // namespace
}  // namespace zelvora::platform
