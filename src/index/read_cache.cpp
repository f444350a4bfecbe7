/*
 * Pairs a recency list with a hash index of list positions. Get and Put move the entry they touch
 * to the front; Put and SetCapacity evict from the back, updating both structures under one lock.
 */
#include "index/read_cache.h"

#include <fmt/format.h>

namespace zelvora::index {

std::string ReadCache::Key(uint64_t serial, uint32_t version, std::string_view request) {
  // The request comes last, so colons inside it cannot make two different keys equal.
  return fmt::format("{}:{}:{}", serial, version, request);
}

std::shared_ptr<const void> ReadCache::Get(const std::string& key) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->second;
}

void ReadCache::Put(std::string key, std::shared_ptr<const void> value) {
  std::lock_guard<std::mutex> lk(mu_);
  if (capacity_ == 0) return;
  if (auto it = index_.find(key); it != index_.end()) {
    // The node keeps its old key string, which the index views.
    it->second->second = std::move(value);
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  lru_.emplace_front(std::move(key), std::move(value));
  // The index's key views the string held in the list node, which never moves.
  index_.emplace(lru_.front().first, lru_.begin());
  while (lru_.size() > capacity_) {
    // Erased before the node goes, because the index's key views the string in it.
    index_.erase(lru_.back().first);
    lru_.pop_back();
  }
}

void ReadCache::SetCapacity(std::size_t capacity) {
  std::lock_guard<std::mutex> lk(mu_);
  capacity_ = capacity;
  while (lru_.size() > capacity_) {
    index_.erase(lru_.back().first);
    lru_.pop_back();
  }
}

bool ReadCache::Enabled() {
  std::lock_guard<std::mutex> lk(mu_);
  return capacity_ > 0;
}

}  // namespace zelvora::index
