// Recent answers of the catalog's list and folder reads, so that a request
// repeated before the catalog changes (the next page of a search, a folder
// listing many clients open, a client polling) is answered without reading
// the rows again.
//
// An answer is kept under its request together with the connection's serial
// number and the data version that connection read it at (Conn::Serial,
// Conn::DataVersion). Any commit, by this process or another, gives every
// connection a new data version, so an entry can only be found by a read of
// exactly the data it was made from: nothing is ever invalidated, stale entries
// simply stop matching and age out. The least recently used entry goes when
// the cache is full.
//
// Safe for concurrent use; one mutex guards the entries and is held only to
// look up, insert and evict.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zelvora::index {

class ReadCache {
 public:
  explicit ReadCache(std::size_t capacity) : capacity_(capacity) {}

  // The key of a request read on a connection at a data version.
  static std::string Key(uint64_t serial, uint32_t version, std::string_view request);

  // The answer kept under key, or nullptr.
  std::shared_ptr<const void> Get(const std::string& key);
  void Put(std::string key, std::shared_ptr<const void> value);

  // 0 turns the cache off (and empties it); for measuring the reads alone.
  void SetCapacity(std::size_t capacity);
  bool Enabled();

 private:
  using Entry = std::pair<std::string, std::shared_ptr<const void>>;
  std::mutex mu_;
  std::size_t capacity_;
  std::list<Entry> lru_;  // most recent first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

}  // namespace zelvora::index
