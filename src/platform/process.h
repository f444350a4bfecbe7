// Facts about the running process that only the operating system knows.
#pragma once

#include <string>

namespace zelvora::platform {

// The absolute path of the running executable, or "" when it cannot be found.
std::string ExePath();

// The niceness background work takes on Linux: the service's requests come
// first, while an idle processor still runs the work at full speed.
inline constexpr int kBackgroundNice = 10;

// Puts the calling thread below normal priority, for the processor and for
// its disk reads and writes, as background work that must yield to requests:
// on Linux the thread takes a niceness kBackgroundNice above the process's
// own (at most 19) and the lowest best-effort I/O level, and the threads it
// starts afterwards inherit both; on Windows the thread enters background
// mode.
// Best effort: a system that refuses leaves the thread as it was.
void LowerThreadPriority();

}  // namespace zelvora::platform
