#include "http/date.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <type_traits>

#include <fmt/format.h>

namespace zelvora::http {
namespace {

using namespace std::chrono;

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over the text; every step fails softly by returning false.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  bool Literal(std::string_view lit) {
    if (s_.substr(0, lit.size()) != lit) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  // Exactly n digits.
  bool Digits(int n, int& out) {
    if (s_.size() < static_cast<size_t>(n)) return false;
    out = 0;
    for (int i = 0; i < n; ++i) {
      char c = s_[static_cast<size_t>(i)];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    s_.remove_prefix(static_cast<size_t>(n));
    return true;
  }
  template <size_t N>
  bool OneOf(const std::array<std::string_view, N>& names, int& index) {
    for (size_t i = 0; i < N; ++i) {
      if (Literal(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool Time(int& h, int& m, int& sec) {
    return Digits(2, h) && Literal(":") && Digits(2, m) && Literal(":") && Digits(2, sec);
  }
  bool Done() const { return s_.empty(); }

 private:
  std::string_view s_;
};

std::optional<int64_t> ToUnix(int year, int month0, int day, int h, int m, int s) {
  // A leap second (60) is accepted and counts as the next second.
  if (h > 23 || m > 59 || s > 60) return std::nullopt;
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month0 + 1)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return std::nullopt;
  int64_t days = sys_days{ymd}.time_since_epoch().count();
  return days * 86400 + h * 3600 + m * 60 + s;
}

std::optional<int64_t> ParseIMF(std::string_view s) {
  Cursor c(s);
  int wd, day, mon, year, h, m, sec;
  if (c.OneOf(kDays, wd) && c.Literal(", ") && c.Digits(2, day) && c.Literal(" ") && c.OneOf(kMonths, mon) &&
      c.Literal(" ") && c.Digits(4, year) && c.Literal(" ") && c.Time(h, m, sec) && c.Literal(" GMT") && c.Done()) {
    return ToUnix(year, mon, day, h, m, sec);
  }
  return std::nullopt;
}

std::optional<int64_t> ParseRFC850(std::string_view s) {
  Cursor c(s);
  int wd, day, mon, yy, h, m, sec;
  if (c.OneOf(kLongDays, wd) && c.Literal(", ") && c.Digits(2, day) && c.Literal("-") && c.OneOf(kMonths, mon) &&
      c.Literal("-") && c.Digits(2, yy) && c.Literal(" ") && c.Time(h, m, sec) && c.Literal(" GMT") && c.Done()) {
    return ToUnix(yy < 70 ? 2000 + yy : 1900 + yy, mon, day, h, m, sec);
  }
  return std::nullopt;
}

std::optional<int64_t> ParseAsctime(std::string_view s) {
  Cursor c(s);
  int wd, mon, day, year, h, m, sec;
  if (!c.OneOf(kDays, wd) || !c.Literal(" ") || !c.OneOf(kMonths, mon) || !c.Literal(" ")) return std::nullopt;
  // The day is two digits or a blank and one digit.
  if (!(c.Literal(" ") ? c.Digits(1, day) : c.Digits(2, day))) return std::nullopt;
  if (c.Literal(" ") && c.Time(h, m, sec) && c.Literal(" ") && c.Digits(4, year) && c.Done()) {
    return ToUnix(year, mon, day, h, m, sec);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> FormatHTTPDate(int64_t t) {
  // The form has four digits for the year: 0001-01-01T00:00:00Z up to
  // 9999-12-31T23:59:59Z. Checking first also keeps the calendar arithmetic
  // below far from the ends of int64.
  constexpr int64_t kFirst = -62135596800;
  constexpr int64_t kLast = 253402300799;
  if (t < kFirst || t > kLast) return std::nullopt;
  const sys_seconds tp{seconds{t}};
  const sys_days day = floor<days>(tp);
  const year_month_day ymd{day};
  const hh_mm_ss hms{tp - day};
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[weekday{day}.c_encoding()],
                     static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
}

std::string HttpDate() {
  // The text of the current second, kept per thread in plain storage: with
  // the Windows toolchain a thread_local object that has a destructor is
  // destroyed after its storage was freed, so no string may live here.
  thread_local sys_seconds cached_at{seconds(-1)};
  thread_local std::array<char, 32> cached{};
  thread_local size_t cached_len = 0;
  static_assert(std::is_trivially_destructible_v<decltype(cached)>);
  const sys_seconds now = floor<seconds>(system_clock::now());
  if (now != cached_at) {
    // UTC by the calendar arithmetic of <chrono>: no time zone and no system call.
    const sys_days day = floor<days>(now);
    const year_month_day ymd(day);
    const hh_mm_ss hms(now - day);
    // 29 characters for the years 1 to 9999; a longer text is cut, never
    // written past the buffer.
    const auto written = fmt::format_to_n(
        cached.data(), cached.size(), "{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[weekday(day).c_encoding()],
        static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
        hms.hours().count(), hms.minutes().count(), hms.seconds().count());
    cached_len = std::min(written.size, cached.size());
    cached_at = now;
  }
  return std::string(cached.data(), cached_len);
}

std::optional<int64_t> ParseHTTPDate(std::string_view s) {
  if (auto t = ParseIMF(s)) return t;
  if (auto t = ParseRFC850(s)) return t;
  return ParseAsctime(s);
}

}  // namespace zelvora::http
