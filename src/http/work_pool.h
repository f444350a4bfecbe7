// WorkPool runs blocking work (HTTP handlers, reads of response bodies) on a
// bounded set of threads, so that the I/O threads never wait on a catalog
// lock, a disk or a child process.
//
// Short jobs run on a few threads only: at most `parallel` jobs that started
// less than `stall` ago run at once, so a burst of quick requests is worked
// off back to back by those threads instead of waking dozens that fight over
// two cores and the same locks. A job that has run longer than `stall` no
// longer counts against that number (it is most likely waiting on a lock, a
// disk or a child), so work behind it starts on another thread, up to
// max_threads in all. Work beyond that waits its turn in order.
//
// Submit and Stop may be called from any thread, also from a job.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zelvora::http {

class WorkPool {
 public:
  // A job is called once: with true on a pool thread, or with false (on the
  // caller's thread) when the pool has stopped and the job will not run.
  using Job = std::move_only_function<void(bool run)>;
  using Clock = std::chrono::steady_clock;

  struct Options {
    size_t max_threads = 32;
    // 0: twice the processor count, at least 4.
    size_t parallel = 0;
    Clock::duration stall = std::chrono::milliseconds(2);
  };

  explicit WorkPool(size_t max_threads) : WorkPool(Options{.max_threads = max_threads}) {}
  explicit WorkPool(Options opts);
  // Stops, as Stop does.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  void Submit(Job job);
  // Refuses new work, calls the queued jobs with false, and waits for the
  // running ones to end. A job may call Stop (it is then not waited for) but
  // must not destroy its pool.
  void Stop();

  // How many jobs run now, and the most that ran at once so far.
  struct Counts {
    size_t running = 0;
    size_t most_running = 0;
    size_t threads = 0;
  };
  Counts counts();

 private:
  void Loop(size_t slot);
  void Watch();
  // Jobs that started less than stall_ ago; under mu_.
  size_t freshLocked(Clock::time_point now) const;
  // Starts threads for queued jobs that may start, and counts the idle ones
  // to wake (with wake, after mu_ is let go); under mu_.
  size_t dispatchLocked(Clock::time_point now);
  void wake(size_t n);

  const size_t max_threads_;
  const size_t parallel_;
  const Clock::duration stall_;
  std::mutex mu_;
  std::condition_variable cv_;        // idle threads wait here
  std::condition_variable watch_cv_;  // the watcher waits here
  std::deque<Job> queue_;             // guarded by mu_
  std::vector<std::thread> threads_;  // guarded by mu_
  // The start of each thread's current job; max() while it has none.
  std::vector<Clock::time_point> started_;  // guarded by mu_
  std::thread watcher_;                     // guarded by mu_
  size_t idle_ = 0;                         // guarded by mu_
  size_t notified_ = 0;                     // idle threads woken, not yet up; guarded by mu_
  size_t starting_ = 0;                     // threads started, not yet looking; guarded by mu_
  bool watcher_idle_ = false;               // waits for work to watch; guarded by mu_
  size_t running_ = 0;                      // guarded by mu_
  size_t most_running_ = 0;                 // guarded by mu_
  bool stopped_ = false;                    // guarded by mu_
};

}  // namespace zelvora::http
