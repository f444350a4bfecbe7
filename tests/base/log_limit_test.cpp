#include "base/log_limit.h"

#include <gtest/gtest.h>

namespace zelvora {
namespace {

using namespace std::chrono_literals;

TEST(LogLimit, BurstPerIntervalThenTheCountOfWhatWasHeldBack) {
  LogLimit limit(3, 10s);
  const WallTime t0 = WallTime(1797318245s);
  struct Step {
    Duration at;
    bool write;
    uint64_t held_back;
  } steps[] = {
      {0s, true, 0}, {1s, true, 0}, {2s, true, 0},
      {3s, false, 0}, {4s, false, 0}, {9s, false, 0},
      {10s, true, 3},  // a new interval: the first record carries the count
      {11s, true, 0}, {12s, true, 0}, {13s, false, 0},
      {5s, true, 1},   // the clock went back: a new interval too
  };
  for (const auto& s : steps) {
    auto p = limit.Take(t0 + s.at);
    EXPECT_EQ(p.write, s.write) << FormatDuration(s.at);
    EXPECT_EQ(p.held_back, s.held_back) << FormatDuration(s.at);
  }
}

TEST(LogField, CutsLongValuesAtACharacterWithAMark) {
  EXPECT_EQ(LogField("/api/v1/health"), "/api/v1/health");
  EXPECT_EQ(LogField(std::string(256, 'a')), std::string(256, 'a'));
  std::string cut(256, 'a');
  cut += "…(+1048320 bayt)";
  EXPECT_EQ(LogField(std::string(1 << 20, 'a')), cut);
  // "ş" is two bytes: a cut in its middle moves before it.
  EXPECT_EQ(LogField("abş", 3), "ab…(+2 bayt)");
  EXPECT_EQ(LogField("abşc", 4), "abş…(+1 bayt)");
}

}  // namespace
}  // namespace zelvora
