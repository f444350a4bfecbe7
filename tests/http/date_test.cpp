#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "http/session.h"

namespace zelvora::http::detail {
namespace {

// The Date header against the C library's own UTC calendar.
TEST(HttpDate, MatchesTheSystemsUtcCalendar) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::time_t before = std::time(nullptr);
    const std::string date = HttpDate();
    if (std::time(nullptr) != before) continue;  // a second boundary passed in between
    std::tm tm{};
    ASSERT_NE(gmtime_r(&before, &tm), nullptr);
    char want[64];
    ASSERT_GT(std::strftime(want, sizeof want, "%a, %d %b %Y %H:%M:%S GMT", &tm), 0u);
    EXPECT_EQ(date, want);
    return;
  }
  FAIL() << "the clock kept crossing second boundaries";
}

}  // namespace
}  // namespace zelvora::http::detail
