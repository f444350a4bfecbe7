// The local time zone's offset from UTC at an instant, by the system's zone
// rules (the TZ variable on POSIX, the zone settings on Windows). The logger's
// record times and the file log's day names read the zone only through here.
// Safe from any thread.
#pragma once

#include <chrono>

namespace zelvora {

// Seconds east of UTC at t (10800 for +03:00); 0 when the system cannot tell.
int LocalUtcOffset(std::chrono::system_clock::time_point t);

}  // namespace zelvora
