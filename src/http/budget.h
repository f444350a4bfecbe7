// ByteBudget bounds the bytes a server holds in memory at once for its
// connections (header buffers beyond a small allowance, bodies, the pieces of
// streamed answers), so that many slow or
// stalled clients cannot pin an unbounded amount of memory between them.
// A connection holds its share through a Lease, which gives it back when it is
// released or destroyed.
//
// ByteBudget is safe for concurrent use; a Lease belongs to one connection.
#pragma once

#include <atomic>
#include <cstddef>

namespace zelvora::http {

class ByteBudget {
 public:
  explicit ByteBudget(size_t limit) : limit_(limit) {}

  // Takes n bytes when they fit under the limit.
  bool TryTake(size_t n) {
    size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ || used > limit_ - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    Raise(used + n);
    return true;
  }
  // Takes n bytes whatever the limit (memory a connection needs in any case,
  // counted so that the figure is true).
  void Take(size_t n) { Raise(used_.fetch_add(n, std::memory_order_relaxed) + n); }
  void Give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  size_t Used() const { return used_.load(std::memory_order_relaxed); }
  // The most held at once since the last call, which starts the count anew.
  size_t TakePeak() { return peak_.exchange(Used(), std::memory_order_relaxed); }

 private:
  void Raise(size_t used) {
    size_t peak = peak_.load(std::memory_order_relaxed);
    while (peak < used && !peak_.compare_exchange_weak(peak, used, std::memory_order_relaxed)) {
    }
  }

  const size_t limit_;
  std::atomic<size_t> used_{0};
  std::atomic<size_t> peak_{0};
};

class Lease {
 public:
  explicit Lease(ByteBudget& budget) : budget_(&budget) {}
  ~Lease() { Release(); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // Makes the lease hold at least total bytes; false (holding what it held)
  // when the budget cannot give the difference.
  bool Cover(size_t total) {
    if (total <= held_) return true;
    if (!budget_->TryTake(total - held_)) return false;
    held_ = total;
    return true;
  }
  // Makes the lease hold at least total bytes, beyond the budget's limit if
  // need be.
  void Force(size_t total) {
    if (total <= held_) return;
    budget_->Take(total - held_);
    held_ = total;
  }
  void Release() {
    if (held_ > 0) budget_->Give(held_);
    held_ = 0;
  }
  size_t held() const { return held_; }

 private:
  ByteBudget* budget_;
  size_t held_ = 0;
};

}  // namespace zelvora::http
