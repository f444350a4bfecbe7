#include "http/session.h"

#include <chrono>

namespace zelvora::http::detail {

std::string HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  using namespace std::chrono;
  thread_local sys_seconds cached_at{seconds(-1)};
  thread_local std::string cached;
  const sys_seconds now = floor<seconds>(system_clock::now());
  if (now != cached_at) {
    // UTC by the calendar arithmetic of <chrono>: no time zone and no system call.
    const sys_days day = floor<days>(now);
    const year_month_day ymd(day);
    const hh_mm_ss hms(now - day);
    cached = fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[weekday(day).c_encoding()],
                         static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                         static_cast<int>(ymd.year()), hms.hours().count(), hms.minutes().count(),
                         hms.seconds().count());
    cached_at = now;
  }
  return cached;
}

bool IsParseError(const beast::error_code& ec) {
  static const auto& category = bhttp::make_error_code(bhttp::error::bad_method).category();
  if (ec.category() != category) return false;
  return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != bhttp::error::need_more && ec != bhttp::error::need_buffer;
}

std::string SanitizeHeaderValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\r' || c == '\n') {
      out += ' ';
    } else if (c != '\0') {
      out += c;
    }
  }
  return out;
}

std::string PlainAnswer(int status, std::string_view text) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, StatusText(status), text.size(), text);
}

bool WantsContinue(const Request& req) {
  return req.version >= 11 && EqualFold(req.headers.Get("Expect"), "100-continue");
}

}  // namespace zelvora::http::detail
