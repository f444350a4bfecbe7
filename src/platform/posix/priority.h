// Background priority on Linux, shared by the thread and the process runner:
// a niceness kBackgroundNice above the service's own (at most 19), and the
// lowest level of the best-effort I/O class.
#pragma once

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/process.h"

namespace zelvora::platform::posix {

// The niceness background work takes: kBackgroundNice above the process's
// main thread.
inline int backgroundNice() {
  errno = 0;
  const int base = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  return errno != 0 ? kBackgroundNice : std::min(19, base + kBackgroundNice);
}

// Puts the thread tid (0: the calling one) at niceness nice unless it is
// already lower in priority, and at the lowest best-effort I/O level; only
// system calls, so a child may call it between fork and exec.
inline void lowerPriority(pid_t tid, int nice) {
  constexpr int kIoprioWhoProcess = 1, kIoprioClassShift = 13, kIoprioClassBestEffort = 2, kIoprioLowest = 7;
  const int saved = errno;
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (errno == 0 && now < nice) ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);
  ::syscall(SYS_ioprio_set, kIoprioWhoProcess, static_cast<int>(tid),
            (kIoprioClassBestEffort << kIoprioClassShift) | kIoprioLowest);
  errno = saved;
}

}  // namespace zelvora::platform::posix
