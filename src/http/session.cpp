#include "http/session.h"

#include <ctime>

namespace zelvora::http::detail {

ServerCore::ServerCore(ServerOptions o)
    : opts(std::move(o)),
      pool(static_cast<size_t>(std::max(1, opts.handler_threads))),
      budget(opts.max_buffered_bytes) {
  std::tie(ctx, cancel) = Context::WithCancel(Context::Background());
}

ServerCore::~ServerCore() { cancel(); }

void ServerCore::Log(std::string_view text) const {
  if (!opts.error_log) return;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) opts.error_log(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

std::string HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cached_at = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    cached = fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                         kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_at = now;
  }
  return cached;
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
