// Spreading of waits, so that many processes started together (agents after a
// relay restart, services checking for updates) do not act in step: a
// duration moved by a random amount within a given fraction of itself.
//
// The process-wide random source is seeded once from the system and guarded
// by a mutex: every function here is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>

#include "base/duration.h"

namespace zelvora {

// A uniform value in [0, n); 0 when n <= 0.
using UniformFunc = std::function<int64_t(int64_t n)>;

// A uniform value in [0, n) from the process-wide random source; 0 when n <= 0.
int64_t RandInt63n(int64_t n);

// d spread by ±fraction: a value in [d - s, d + s) where s is d * fraction in
// whole nanoseconds; d itself when s is 0 (d <= 0, a fraction of 0 or less, or
// d too short for one nanosecond of it). fraction is at most 1.
Duration Jitter(Duration d, double fraction);

// The same with the draw made by uniform, which tests fix to reach the ends
// of the range.
Duration Jitter(Duration d, double fraction, const UniformFunc& uniform);

}  // namespace zelvora
