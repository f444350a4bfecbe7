// HTTP dates: the parser and writer of Last-Modified and the preconditions,
// and the Date header the server stamps on every answer.
#include "http/date.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <limits>
#include <string>

namespace zelvora::http {
namespace {

TEST(HTTPDate, ReadsTheThreeForms) {
  constexpr int64_t k1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", k1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", k1994},
      {"Sun Nov  6 08:49:37 1994", k1994},
      {"Sun Nov 06 08:49:37 1994", k1994},
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
      {"Monday, 01-Jan-29 00:00:00 GMT", 1861920000},  // two-digit years below 70 are 20xx
      {"Sat, 29 Feb 2020 00:00:00 GMT", 1582934400},
      // Not dates.
      {"", std::nullopt},
      {"garbage", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 30 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 29 Feb 2021 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 gmt", std::nullopt},
      {"sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHTTPDate(c.text), c.want) << c.text;
}

TEST(HTTPDate, WritesIMFFixdateThatReadsBack) {
  EXPECT_EQ(FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatHTTPDate(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
  EXPECT_EQ(FormatHTTPDate(253402300799), "Fri, 31 Dec 9999 23:59:59 GMT");
  for (int64_t t : {int64_t{1}, int64_t{951782400}, int64_t{1700000000}, int64_t{-86400 * 365}}) {
    EXPECT_EQ(ParseHTTPDate(FormatHTTPDate(t).value()), t) << t;
  }
}

// A file's time may be anything its owner set: outside the four-digit years
// there is no date to write (and no arithmetic is done near the ends of int64).
TEST(HTTPDate, WritesNothingOutsideTheYearsItCanShow) {
  EXPECT_EQ(FormatHTTPDate(-62135596800), "Mon, 01 Jan 0001 00:00:00 GMT");
  const int64_t outside[] = {-62135596801, 253402300800, std::numeric_limits<int64_t>::min(),
                             std::numeric_limits<int64_t>::min() + 86400, std::numeric_limits<int64_t>::max()};
  for (int64_t t : outside) EXPECT_EQ(FormatHTTPDate(t), std::nullopt) << t;
}

// The Date header against the C library's own UTC calendar.
TEST(HttpDate, MatchesTheSystemsUtcCalendar) {
  // The clock the field is made from: time() may read a coarser one, a few
  // milliseconds behind at a second boundary.
  auto now = [] { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); };
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::time_t before = now();
    const std::string date = HttpDate();
    if (now() != before) continue;  // a second boundary passed in between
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
}  // namespace zelvora::http
