#include "service/handler.h"

#include <algorithm>
#include <thread>

namespace zelvora::service {

namespace {

platform::ServiceStatus status(uint32_t state, uint32_t accepts = 0) {
  platform::ServiceStatus s;
  s.state = state;
  s.accepts = accepts;
  return s;
}

// The longest the stop wait sleeps before it reads the clock again, so that
// a clock other than the real one is followed too.
constexpr std::chrono::milliseconds kClockPoll{50};

}  // namespace

handler::handler(RunFunc run_fn, std::function<Clock::time_point()> now)
    : run(std::move(run_fn)), now_(now ? std::move(now) : [] { return Clock::now(); }) {}

void handler::Control(const platform::ServiceRequest& request) {
  {
    std::lock_guard lk(shared_->mu);
    shared_->requests.push_back(request);
  }
  shared_->cv.notify_all();
}

uint32_t handler::Execute(const std::function<void(const platform::ServiceStatus&)>& report) {
  report(status(platform::kServiceStartPending));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The thread owns what it touches: a copy of the run and the shared state.
  std::thread([shared = shared_, run_fn = run, ctx = ctx] {
    Error err = run_fn(ctx);
    {
      std::lock_guard lk(shared->mu);
      shared->result = std::move(err);
    }
    shared->cv.notify_all();
  }).detach();
  report(status(platform::kServiceRunning, platform::kAcceptStop | platform::kAcceptShutdown));

  uint32_t code = 0;
  std::unique_lock lk(shared_->mu);
  for (;;) {
    shared_->cv.wait(lk, [&] { return !shared_->requests.empty() || shared_->result.has_value(); });
    if (shared_->requests.empty()) {
      // The run ended by itself (a start-up failure, a listener that died).
      code = exitCode(*shared_->result);
      lk.unlock();
      report(status(platform::kServiceStopPending));
      break;
    }
    const platform::ServiceRequest req = shared_->requests.front();
    shared_->requests.pop_front();
    if (req.control == platform::kControlInterrogate) {
      lk.unlock();
      report(req.current);
      lk.lock();
      continue;
    }
    if (req.control != platform::kControlStop && req.control != platform::kControlShutdown) continue;
    // The limit counts from the stop request, read before the stop is
    // reported: whoever sees the report may already be counting.
    const Clock::time_point deadline = now_() + kStopLimit;
    lk.unlock();
    report(status(platform::kServiceStopPending));
    cancel();
    lk.lock();
    while (!shared_->result.has_value()) {
      const Clock::duration left = deadline - now_();
      if (left <= Clock::duration::zero()) break;
      shared_->cv.wait_for(lk, std::min<Clock::duration>(left, kClockPoll));
    }
    code = shared_->result.has_value() ? exitCode(*shared_->result) : 1;
    break;
  }
  if (lk.owns_lock()) lk.unlock();
  cancel();
  return code;
}

}  // namespace zelvora::service
