/*
 * Checks how the handler turns a run function into a service's life: the statuses it reports, the
 * controls it obeys and the exit code it ends with. A fake dispatcher runs Execute on a thread of
 * its own and collects what it reports, while the test thread sends controls and waits for the
 * next status or the code. Those waits are in real time with a limit. The 60-second patience with
 * a run that does not stop is measured on a clock the test moves by hand.
 */
#include "service/handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace zelvora::service {
namespace {

using namespace std::chrono_literals;
using platform::ServiceStatus;

// Plays the service manager's dispatcher: runs Execute on its own thread,
// keeps every status it reports and sends control requests with the status
// last reported, as the real one does.
class FakeDispatcher {
 public:
  // The thread is started in the body because mu_, cv_ and statuses_ are declared after thread_
  // and must exist before Execute reports its first status.
  explicit FakeDispatcher(handler& h) : h_(h) {
    thread_ = std::thread([this] {
      const uint32_t code = h_.Execute([this](const ServiceStatus& s) {
        std::lock_guard lk(mu_);
        statuses_.push_back(s);
        cv_.notify_all();
      });
      std::lock_guard lk(mu_);
      code_ = code;
      cv_.notify_all();
    });
  }
  // Blocks until Execute returns, so a test has to end the run before its dispatcher leaves scope.
  // The handler is declared first and therefore outlives the thread.
  ~FakeDispatcher() {
    if (thread_.joinable()) thread_.join();
  }

  void Send(uint32_t control) {
    platform::ServiceRequest req{control, {}};
    {
      std::lock_guard lk(mu_);
      if (!statuses_.empty()) req.current = statuses_.back();
    }
    // Called with mu_ released: the status callback takes the same lock, and a status reported
    // from within Control would otherwise deadlock.
    h_.Control(req);
  }
  // Waits (in real time) until n statuses have come.
  std::vector<ServiceStatus> WaitStatuses(size_t n) {
    std::unique_lock lk(mu_);
    // After a timeout this returns whatever has come, and it may also return more than n, so
    // callers check the size themselves.
    cv_.wait_for(lk, 10s, [&] { return statuses_.size() >= n; });
    return statuses_;
  }
  // The exit code once Execute has returned, waiting at most `wait`.
  std::optional<uint32_t> Code(std::chrono::milliseconds wait = 10s) {
    std::unique_lock lk(mu_);
    // An empty result means Execute was still running when the wait ended; tests use short waits
    // to show just that.
    cv_.wait_for(lk, wait, [&] { return code_.has_value(); });
    return code_;
  }

 private:
  handler& h_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ServiceStatus> statuses_;
  std::optional<uint32_t> code_;
};

// A steady clock the test moves by hand.
struct FakeClock {
  // Atomic because the test advances it while the handler reads it from another thread.
  std::atomic<int64_t> ns{0};
  std::function<Clock::time_point()> Func() {
    return [this] { return Clock::time_point(std::chrono::nanoseconds(ns.load())); };
  }
  void Advance(Clock::duration d) { ns += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }
};

// A run that waits for its context and returns result then.
RunFunc stoppingRun(Error result, std::atomic<bool>* saw_cancel = nullptr) {
  return [result, saw_cancel](const Context& ctx) {
    ctx.Wait();
    if (saw_cancel) *saw_cancel = true;
    return result;
  };
}

std::pair<uint32_t, uint32_t> stateOf(const ServiceStatus& s) { return {s.state, s.accepts}; }

// Pairs of state and accepted controls, as stateOf returns them. Nothing is accepted while
// starting or stopping.
const std::pair<uint32_t, uint32_t> kStarting{2, 0}, kRunning{4, 5}, kStopping{3, 0};

TEST(Handler, StopAndShutdownEndTheRunThroughItsContext) {
  struct Case {
    uint32_t control;
    Error result;
    uint32_t code;
  };
  const Case cases[] = {
      {platform::kControlStop, Error(), 0},
      {platform::kControlShutdown, Error(), 0},
      {platform::kControlStop, Error::New("kapanırken hata"), 1},
  };
  for (const Case& tc : cases) {
    std::atomic<bool> canceled{false};
    handler h(stoppingRun(tc.result, &canceled));
    FakeDispatcher d(h);
    // The run is still waiting for its context, so exactly two statuses can be there before a
    // control is sent.
    auto s = d.WaitStatuses(2);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(stateOf(s[0]), kStarting);
    EXPECT_EQ(stateOf(s[1]), kRunning);
    EXPECT_EQ(s[1].win32_exit_code, 0u);
    d.Send(tc.control);
    EXPECT_EQ(d.Code(), tc.code) << tc.control;
    // Read after the exit code has come, when the run has already returned and set the flag.
    EXPECT_TRUE(canceled);
    s = d.WaitStatuses(3);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(stateOf(s[2]), kStopping);
  }
}

TEST(Handler, InterrogationReportsTheCurrentStatusAndOtherRequestsAreIgnored) {
  handler h(stoppingRun(Error()));
  FakeDispatcher d(h);
  d.WaitStatuses(2);
  d.Send(platform::kControlInterrogate);
  auto s = d.WaitStatuses(3);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(stateOf(s[2]), kRunning);
  d.Send(2);   // pause
  d.Send(16);  // something new
  // Must bring exactly the fourth status: an answer to either ignored request would have taken
  // that place or raised the count.
  d.Send(platform::kControlInterrogate);
  s = d.WaitStatuses(4);
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(stateOf(s[3]), kRunning);
  EXPECT_FALSE(d.Code(50ms).has_value());
  // Without this the run would wait for ever and the dispatcher's destructor with it.
  d.Send(platform::kControlStop);
  EXPECT_EQ(d.Code(), 0u);
}

TEST(Handler, ARunThatEndsByItselfStopsTheService) {
  for (const Error& result : {Error(), Error::New("önizleme klasörü oluşturulamadı")}) {
    handler h([result](const Context&) { return result; });
    FakeDispatcher d(h);
    // No control is sent here. The run's own result decides: an error gives 1, a normal return 0,
    // and the stopping status is reported either way.
    EXPECT_EQ(d.Code(), result ? 1u : 0u);
    auto s = d.WaitStatuses(3);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(stateOf(s[0]), kStarting);
    EXPECT_EQ(stateOf(s[1]), kRunning);
    EXPECT_EQ(stateOf(s[2]), kStopping);
  }
}

TEST(Handler, ARunThatIgnoresTheStopForSixtySecondsStopsWithExitCodeOne) {
  FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, returned = false;
  // The run holds references to the locals above and outlives Execute, so the test may not return
  // before it has finished.
  handler h(
      [&](const Context&) {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return release; });
        returned = true;
        cv.notify_all();
        return Error();
      },
      clock.Func());
  {
    FakeDispatcher d(h);
    d.WaitStatuses(2);
    d.Send(platform::kControlStop);
    d.WaitStatuses(3);
    clock.Advance(59s);
    // At 59s the handler must still be waiting; the 300ms of real time give it a chance to end too
    // early. The next step brings the clock to 60.001s, past the limit.
    EXPECT_FALSE(d.Code(300ms).has_value());
    clock.Advance(1s + 1ms);
    EXPECT_EQ(d.Code(), 1u);
  }
  // The late run still finishes on its own thread, after Execute has gone.
  std::unique_lock lk(mu);
  release = true;
  cv.notify_all();
  // Waiting releases mu, which lets the run wake, see release and set returned.
  EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return returned; }));
}

}  // namespace
}  // namespace zelvora::service
