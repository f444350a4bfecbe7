#include "base/local_time.h"

#include <ctime>

namespace zelvora {

int LocalUtcOffset(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
#ifdef _WIN32
  if (localtime_s(&local, &secs) != 0) return 0;
  // _mkgmtime reads the local fields as if they were UTC; the difference is the offset.
  const std::time_t as_utc = _mkgmtime(&local);
  if (as_utc == static_cast<std::time_t>(-1)) return 0;
  return static_cast<int>(as_utc - secs);
#else
  if (localtime_r(&secs, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff);
#endif
}

}  // namespace zelvora
