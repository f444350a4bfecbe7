#include "base/jitter.h"

#include <gtest/gtest.h>

#include <chrono>

namespace zelvora {
namespace {

using namespace std::chrono_literals;

// The lowest and the highest draw reach exactly the ends of the range.
TEST(Jitter, TheRangeIsDPlusOrMinusTheFraction) {
  const struct {
    Duration d;
    double fraction;
    Duration lo, hi;  // [lo, hi)
  } cases[] = {
      {1s, 0.2, 800ms, 1200ms},
      {6h, 0.1, 5h + 24min, 6h + 36min},
      {10s, 0.5, 5s, 15s},
      {10s, 1.0, 0s, 20s},
      {10s, 3.0, 0s, 20s},  // more than the whole of d is the whole of d
      {10ns, 0.1, 9ns, 11ns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.d.count() << "ns ±" << c.fraction);
    int64_t asked = -1;
    auto draw = [&](int64_t pick) {
      return Jitter(c.d, c.fraction, [&](int64_t n) {
        asked = n;
        return pick < 0 ? n + pick : pick;
      });
    };
    EXPECT_EQ(draw(0), c.lo);
    EXPECT_EQ(asked, (c.hi - c.lo).count());
    EXPECT_EQ(draw(-1), c.hi - 1ns);
  }
}

TEST(Jitter, NothingToSpreadLeavesDAsItIs) {
  const struct {
    Duration d;
    double fraction;
  } cases[] = {
      {4ns, 0.2},  // a fifth of it is less than a nanosecond
      {9ns, 0.1},
      {0s, 0.2},
      {-1s, 0.2},
      {1s, 0},
      {1s, -0.5},
  };
  for (const auto& c : cases) {
    bool drawn = false;
    EXPECT_EQ(Jitter(c.d, c.fraction,
                     [&](int64_t) {
                       drawn = true;
                       return int64_t{0};
                     }),
              c.d)
        << c.d.count() << "ns ±" << c.fraction;
    EXPECT_FALSE(drawn);
  }
}

// The process-wide source: every draw within the range, and both ends of it
// reached (the outer fifths each hold a draw with all but certainty).
TEST(Jitter, RealDrawsStayWithinAndSpread) {
  for (double fraction : {0.1, 0.2}) {
    SCOPED_TRACE(fraction);
    const Duration d = 1s;
    const Duration spread = std::chrono::duration_cast<Duration>(d * fraction);
    bool low = false, high = false;
    for (int i = 0; i < 2000; ++i) {
      const Duration j = Jitter(d, fraction);
      ASSERT_GE(j, d - spread);
      ASSERT_LT(j, d + spread);
      low |= j < d - spread * 3 / 5;
      high |= j >= d + spread * 3 / 5;
    }
    EXPECT_TRUE(low && high) << "both ends of the range are reached";
  }
  EXPECT_EQ(RandInt63n(0), 0);
  EXPECT_EQ(RandInt63n(-5), 0);
  EXPECT_EQ(RandInt63n(1), 0);
}

TEST(Jitter, TheLongestDurationsDoNotOverflow) {
  const Duration max = Duration::max();
  EXPECT_EQ(Jitter(max, 0.5, [](int64_t) { return int64_t{0}; }), max);
  const Duration big = max / 4 * 3;
  const Duration top = Jitter(big, 1.0, [](int64_t n) { return n - 1; });
  EXPECT_GT(top, big);
  EXPECT_LT(top, max);
}

}  // namespace
}  // namespace zelvora
