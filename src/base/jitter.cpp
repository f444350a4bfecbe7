#include "base/jitter.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <random>

namespace zelvora {

int64_t RandInt63n(int64_t n) {
  if (n <= 0) return 0;
  static std::mutex mu;
  static std::mt19937_64 rng(std::random_device{}());
  std::lock_guard lk(mu);
  return std::uniform_int_distribution<int64_t>(0, n - 1)(rng);
}

Duration Jitter(Duration d, double fraction) { return Jitter(d, fraction, RandInt63n); }

Duration Jitter(Duration d, double fraction, const UniformFunc& uniform) {
  if (d <= Duration::zero() || !(fraction > 0)) return d;
  constexpr Duration::rep kMax = std::numeric_limits<Duration::rep>::max();
  auto spread = static_cast<Duration::rep>(static_cast<double>(d.count()) * std::min(fraction, 1.0));
  // Neither the range's width nor its top may pass the largest duration.
  spread = std::min({spread, kMax / 2, kMax - d.count()});
  if (spread <= 0) return d;
  return d - Duration(spread) + Duration(uniform(2 * spread));
}

}  // namespace zelvora
