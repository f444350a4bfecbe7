// Duration text: parsing of configuration durations ("90s", "1h30m", "1.5h",
// "-2m", "0") and the short printed form ("30s", "1m0s", "6h0m0s", "1.5s",
// "250ms", "1µs", "0s"), both as Go's time package spells them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zelvora {

using Duration = std::chrono::nanoseconds;

// Units ns, us, µs (also the Greek mu), ms, s, m, h; each number may carry a
// fraction; an optional leading + or -; a bare 0 is zero. Errors are
// `time: invalid duration "x"`, `time: missing unit in duration "x"` and
// `time: unknown unit "u" in duration "x"`; the texts are quoted with every
// byte of a non-ASCII or control character as \xNN (as Go's time package does).
Result<Duration> ParseDuration(std::string_view text);

std::string FormatDuration(Duration d);

}  // namespace zelvora
