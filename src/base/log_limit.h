// Keeping floods of one record out of the log. LogLimit lets at most a burst
// of records of one kind through in each interval and counts the rest, so that
// a client repeating a refused request costs a few lines, not one per request;
// the count is handed to the first record let through after them, which
// reports it. LogField cuts a value taken from a request to a size a record
// can carry.
//
// LogLimit is safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/duration.h"

namespace zelvora {

class LogLimit {
 public:
  LogLimit(size_t burst, Duration interval) : burst_(burst), interval_(interval) {}

  struct Pass {
    bool write = false;      // the record may be written
    uint64_t held_back = 0;  // records not written since the last one that was
  };
  Pass Take(WallTime now);

 private:
  std::mutex mu_;
  const size_t burst_;
  const Duration interval_;
  bool started_ = false;
  WallTime window_{};  // when the current interval began
  size_t written_ = 0;  // records written in it
  uint64_t held_ = 0;
};

// The longest text of a request a record carries.
inline constexpr size_t kLogFieldBytes = 256;

// v itself when it is at most max bytes long; else its first bytes (cut at a
// character boundary) and a mark of how many bytes were left out:
// "/api/v1/aaaa…(+1048320 bayt)".
std::string LogField(std::string_view v, size_t max = kLogFieldBytes);

}  // namespace zelvora
