// The wall clock, injectable wherever time decides behaviour (log record times,
// the API's timestamp window, scan stamps, rotation and update schedules), so
// tests set the time instead of sleeping. An empty NowFunc reads the system
// clock. Waiting and time limits use the steady Clock of base/context.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace zelvora {

using WallTime = std::chrono::system_clock::time_point;
using NowFunc = std::function<WallTime()>;

// now(), or the system clock when now is empty.
inline WallTime ReadClock(const NowFunc& now) { return now ? now() : std::chrono::system_clock::now(); }

// Whole Unix seconds, rounded toward the past.
inline int64_t UnixSeconds(WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace zelvora
