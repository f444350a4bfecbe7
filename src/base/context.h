// Context carries cancellation and a deadline down a call tree. A child ends
// when its parent ends; Err() tells a cancellation (ErrCanceled) from a passed
// deadline (ErrDeadlineExceeded). Waits on a context (SleepFor, Wait,
// WaitUntil) wake as soon as it ends, and callbacks registered with OnDone can
// kill a child process or close a socket.
//
// A Context is a cheap handle; copies share one state, which is safe to use
// from any number of threads. Cancel functions may be called any number of
// times from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"

namespace zelvora {

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

using Clock = std::chrono::steady_clock;
using CancelFunc = std::function<void()>;

class Context;

// Undoes an OnDone registration when stopped or destroyed. After Stop returns
// the callback is not running and will not run.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&& other) noexcept;
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();
  void Stop();

 private:
  friend class Context;
  struct State;
  Registration(std::shared_ptr<void> state, uint64_t id);
  std::shared_ptr<void> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The root context: never ends, no deadline.
  static Context Background();

  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

  // Default-constructed contexts are Background().
  Context();

  bool Done() const;
  // Empty while the context lives; ErrCanceled or ErrDeadlineExceeded after.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends.
  void Wait() const;
  // Sleeps for d unless the context ends first. Returns true when the full time
  // passed, false when the context ended.
  bool SleepFor(Clock::duration d) const;

  // Runs fn once when the context ends, on the thread that ends it; runs it at
  // once on this thread when the context has already ended.
  Registration OnDone(std::function<void()> fn) const;

  // Waits on cv (with lk held, as std::condition_variable::wait) until pred()
  // holds or the context ends; returns pred(). The wake-up on cancellation takes
  // lk's mutex, so no notification is lost. After the context has ended, lk may
  // be released for a moment before the return (as in a spurious wake-up);
  // pred() is evaluated again with lk held.
  template <typename Pred>
  bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Pred pred) const {
    Registration reg = registerWaker(lk.mutex(), &cv);
    while (!pred() && !Done()) cv.wait(lk);
    releaseWaker(reg, lk);
    return pred();
  }
  // As WaitUntil, but also gives up at the time point.
  template <typename Pred>
  bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Clock::time_point until,
                 Pred pred) const {
    Registration reg = registerWaker(lk.mutex(), &cv);
    while (!pred() && !Done()) {
      if (cv.wait_until(lk, until) == std::cv_status::timeout) break;
    }
    releaseWaker(reg, lk);
    return pred();
  }

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  // Registers a callback that locks mu and notifies cv; never runs it inline
  // (the caller holds mu).
  Registration registerWaker(std::mutex* mu, std::condition_variable* cv) const;
  // Undoes registerWaker with lk held. When the context's end has already
  // taken the wake-up, which needs lk's mutex, lk is released while the
  // wake-up finishes and taken again.
  void releaseWaker(Registration& reg, std::unique_lock<std::mutex>& lk) const;
  std::shared_ptr<State> s_;
};

}  // namespace zelvora
