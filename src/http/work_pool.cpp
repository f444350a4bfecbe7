#include "http/work_pool.h"

#include <algorithm>

namespace zelvora::http {

WorkPool::WorkPool(size_t max_threads) : max_threads_(std::max<size_t>(1, max_threads)) {}

WorkPool::~WorkPool() { Stop(); }

void WorkPool::Submit(Job job) {
  {
    std::lock_guard lk(mu_);
    if (!stopped_) {
      queue_.push_back(std::move(job));
      if (idle_ < queue_.size() && threads_.size() < max_threads_) {
        threads_.emplace_back([this] { Loop(); });
      } else {
        cv_.notify_one();
      }
      return;
    }
  }
  job(false);
}

void WorkPool::Loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lk, [&] { return stopped_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopped
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    job(true);
    job = nullptr;  // whatever the job holds is released off the lock
    lk.lock();
  }
}

void WorkPool::Stop() {
  std::deque<Job> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& job : dropped) job(false);
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

}  // namespace zelvora::http
