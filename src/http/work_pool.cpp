/*
 * Submit queues a job and asks dispatchLocked how many more threads may work; it reserves idle
 * ones or starts new ones, and the caller notifies the reserved ones after unlocking. Each pool
 * thread runs Loop, taking the next queued job itself when one ends. The watcher, started by the
 * first accepted Submit, asks again as running jobs turn stale. Stop empties the queue and joins
 * the threads.
 */
#include "http/work_pool.h"

#include <algorithm>

namespace zelvora::http {

namespace {

constexpr auto kNoJob = WorkPool::Clock::time_point::max();

// hardware_concurrency may return 0, which counts as one processor: 0 or 2 give 4, 8 give 16.
size_t DefaultParallel() { return std::max<size_t>(4, 2 * std::max(1u, std::thread::hardware_concurrency())); }

}  // namespace

WorkPool::WorkPool(Options opts)
    : max_threads_(std::max<size_t>(1, opts.max_threads)),
      parallel_(std::clamp<size_t>(opts.parallel == 0 ? DefaultParallel() : opts.parallel, 1, max_threads_)),
      stall_(opts.stall > Clock::duration::zero() ? opts.stall : std::chrono::milliseconds(2)) {}

WorkPool::~WorkPool() { Stop(); }

size_t WorkPool::freshLocked(Clock::time_point now) const {
  size_t n = 0;
  for (auto t : started_) {
    // Without the kNoJob test an idle slot would count as fresh, since now minus max() is
    // negative.
    if (t != kNoJob && now - t < stall_) ++n;
  }
  return n;
}

size_t WorkPool::dispatchLocked(Clock::time_point now) {
  if (queue_.empty() || stopped_) return 0;
  // Threads woken or started but not yet looking count as busy, or quick submits would wake too
  // many. With parallel_ 4, two fresh jobs and one notified thread, one more may go.
  const size_t busy = freshLocked(now) + notified_ + starting_;
  if (busy >= parallel_) return 0;
  size_t wake = 0;
  for (size_t want = std::min(queue_.size(), parallel_ - busy); want > 0; --want) {
    // A woken thread stays in idle_ until it has the lock again, so only the surplus over
    // notified_ is still free to wake.
    if (idle_ > notified_) {
      ++notified_;
      ++wake;
    } else if (threads_.size() < max_threads_) {
      ++starting_;
      const size_t slot = started_.size();
      started_.push_back(kNoJob);
      threads_.emplace_back([this, slot] { Loop(slot); });
    } else {
      break;
    }
  }
  return wake;
}

void WorkPool::wake(size_t n) {
  // Outside the lock, so that the woken thread does not wait for it at once.
  for (; n > 0; --n) cv_.notify_one();
}

void WorkPool::Submit(Job job) {
  bool refused = false;
  size_t n = 0;
  {
    std::lock_guard lk(mu_);
    if (stopped_) {
      refused = true;
    } else {
      queue_.push_back(std::move(job));
      n = dispatchLocked(Clock::now());
      if (!watcher_.joinable()) {
        watcher_ = std::thread([this] { Watch(); });
      } else if (watcher_idle_ && queue_.size() > n) {
        // More jobs wait than threads are being woken for them: they wait
        // behind fresh ones, and the watcher must see when those turn stale.
        watcher_idle_ = false;
        watch_cv_.notify_one();
      }
    }
  }
  if (refused) {
    job(false);
    return;
  }
  wake(n);
}

void WorkPool::Loop(size_t slot) {
  std::unique_lock lk(mu_);
  --starting_;
  for (;;) {
    if (stopped_) return;
    const auto now = Clock::now();
    if (!queue_.empty() && freshLocked(now) < parallel_) {
      Job job = std::move(queue_.front());
      queue_.pop_front();
      started_[slot] = now;
      ++running_;
      most_running_ = std::max(most_running_, running_);
      lk.unlock();
      job(true);
      job = nullptr;  // whatever the job holds is released off the lock
      lk.lock();
      started_[slot] = kNoJob;
      --running_;
      continue;
    }
    ++idle_;
    cv_.wait(lk);
    --idle_;
    // Spurious wakeups and Stop's notify_all come without a reservation, so the count may already
    // be zero here.
    if (notified_ > 0) --notified_;
  }
}

void WorkPool::Watch() {
  std::unique_lock lk(mu_);
  while (!stopped_) {
    if (queue_.empty()) {
      watcher_idle_ = true;
      watch_cv_.wait(lk);
      watcher_idle_ = false;
      continue;
    }
    // Jobs wait: once a running one has run for the stall time, another
    // thread may take the next.
    const auto now = Clock::now();
    const size_t n = dispatchLocked(now);
    if (n > 0) {
      lk.unlock();
      wake(n);
      lk.lock();
      continue;
    }
    // Sleeps until the next fresh job turns stale: with a 2 ms stall and a job started 1.5 ms ago,
    // 0.5 ms. Stale starts are skipped, as a deadline in the past would make the loop spin.
    auto next = now + stall_;
    for (auto t : started_) {
      if (t != kNoJob && t + stall_ > now) next = std::min(next, t + stall_);
    }
    watch_cv_.wait_until(lk, next);
  }
}

void WorkPool::Stop() {
  std::deque<Job> dropped;
  std::vector<std::thread> threads;
  std::thread watcher;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
    watcher.swap(watcher_);
  }
  cv_.notify_all();
  watch_cv_.notify_all();
  for (auto& job : dropped) job(false);
  if (watcher.joinable()) watcher.join();
  for (auto& t : threads) {
    // A job that calls Stop runs on one of these threads, and a thread cannot join itself.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

WorkPool::Counts WorkPool::counts() {
  std::lock_guard lk(mu_);
  return {running_, most_running_, threads_.size()};
}

}  // namespace zelvora::http
