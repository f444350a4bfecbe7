// WorkPool runs blocking work (HTTP handlers, reads of response bodies) on a
// bounded set of threads, so that the I/O threads never wait on a catalog
// lock, a disk or a child process. Threads start as work arrives, up to the
// limit; work beyond that waits its turn in order.
//
// Submit and Stop may be called from any thread, also from a job.
#pragma once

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

  explicit WorkPool(size_t max_threads);
  // Stops, as Stop does.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  void Submit(Job job);
  // Refuses new work, calls the queued jobs with false, and waits for the
  // running ones to end. A job may call Stop (it is then not waited for) but
  // must not destroy its pool.
  void Stop();

 private:
  void Loop();

  const size_t max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;       // guarded by mu_
  std::vector<std::thread> threads_;  // guarded by mu_
  size_t idle_ = 0;             // guarded by mu_
  bool stopped_ = false;        // guarded by mu_
};

}  // namespace zelvora::http
