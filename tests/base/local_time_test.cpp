#include "base/local_time.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testing/scoped_tz.h"

namespace zelvora {
namespace {

using namespace std::chrono;

// Instants given as UTC calendar times, zones as POSIX TZ rules (no zone files needed).
TEST(LocalUtcOffset, FollowsTheZoneRulesAtTheInstant) {
  const sys_seconds winter = sys_days{2024y / January / 15} + 12h;
  const sys_seconds summer = sys_days{2024y / July / 1} + 12h;
  // The US rule: summer time from the second Sunday of March, 02:00 local.
  const sys_seconds before_switch = sys_days{2024y / March / 10} + 6h + 59min + 59s;
  const sys_seconds after_switch = sys_days{2024y / March / 10} + 7h;
  const struct {
    const char* tz;
    sys_seconds t;
    int want;
  } cases[] = {
      {"UTC0", summer, 0},
      {"XYZ-3", winter, 3 * 3600},
      {"XYZ+5:30", summer, -(5 * 3600 + 30 * 60)},
      {"EST5EDT,M3.2.0,M11.1.0", winter, -5 * 3600},
      {"EST5EDT,M3.2.0,M11.1.0", summer, -4 * 3600},
      {"EST5EDT,M3.2.0,M11.1.0", before_switch, -5 * 3600},
      {"EST5EDT,M3.2.0,M11.1.0", after_switch, -4 * 3600},
  };
  for (const auto& c : cases) {
    testing::ScopedTZ tz(c.tz);
    EXPECT_EQ(LocalUtcOffset(c.t), c.want) << c.tz << " " << c.t.time_since_epoch().count();
  }
}

}  // namespace
}  // namespace zelvora
