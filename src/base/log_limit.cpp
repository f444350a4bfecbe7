#include "base/log_limit.h"

#include <fmt/format.h>

namespace zelvora {

LogLimit::Pass LogLimit::Take(WallTime now) {
  std::lock_guard lk(mu_);
  // A clock that went back starts a new interval as well.
  if (!started_ || now - window_ >= interval_ || now < window_) {
    started_ = true;
    window_ = now;
    written_ = 0;
  }
  Pass p;
  if (written_ < burst_) {
    ++written_;
    p.write = true;
    p.held_back = held_;
    held_ = 0;
  } else {
    ++held_;
  }
  return p;
}

std::string LogField(std::string_view v, size_t max) {
  if (v.size() <= max) return std::string(v);
  size_t cut = max;
  // Back to the start of a UTF-8 character: continuation bytes are 10xxxxxx.
  while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}…(+{} bayt)", v.substr(0, cut), v.size() - cut);
}

}  // namespace zelvora
