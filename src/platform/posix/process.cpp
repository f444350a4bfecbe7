/*
 * Finds the running program's path through procfs and moves the calling thread to background CPU
 * and I/O priority.
 */
#include "platform/process.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

#include "platform/posix/priority.h"

namespace zelvora::platform {

std::string ExePath() {
  std::vector<char> buf(1024);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return "";
    // readlink truncates silently, so a full buffer may be cut short and is retried at double
    // size.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    if (buf.size() >= (1u << 16)) return "";
    buf.resize(buf.size() * 2);
  }
}

void LowerThreadPriority() {
  posix::lowerPriority(static_cast<pid_t>(::syscall(SYS_gettid)), posix::backgroundNice());
}

}  // namespace zelvora::platform
