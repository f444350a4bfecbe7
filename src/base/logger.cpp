/*
 * Turns a log call into one line of text and hands it to a sink. Log checks the level, reads the
 * clock, puts the logger's fixed attributes ahead of the call's own and has FormatLogRecord build
 * the complete line, which then goes out in a single Write. Copies of a Logger share a constant
 * block holding sink, level and clock, so reading it takes no lock; the mutexes here guard only
 * the descriptor sink and the process default.
 */
#include "base/logger.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "base/local_time.h"
#include "base/quote.h"
#include "base/strings.h"

namespace zelvora {

namespace {

// Go's shortest 'g' form of a float: exponent notation ("1e+06",
// "1.5e-07") when the decimal exponent is below -4 or at least 6, plain
// decimals otherwise.
std::string FormatFloat(double d) {
  // NaN and the infinities must leave here: to_chars writes them without an exponent, and the
  // digit code below relies on finding an 'e'.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double, at
  // most 17, so they always fit in buf.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));  // "-1.2345e+08"
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  // Splits the text into bare digits and an exponent: 1234.5 arrives as "1.2345e+03" and becomes
  // digits "12345" and exp 3.
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  // from_chars accepts a leading '-' but not a '+', so a plus sign is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  int nd = static_cast<int>(digits.size());
  // 100000 has exponent 5 and stays plain, while 1000000 has 6 and becomes "1e+06"; a single digit
  // gets no decimal point.
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (nd > 1) out.append(".").append(digits, 1);
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    out.append(fmt::format("{:02d}", std::abs(exp)));
    return out;
  }
  // The point falls before, after or inside the digits. 0.00012 has dp -3 and gets three zeros
  // after "0."; 1500 has digits "15" and dp 4 and gets two zeros appended; 12.5 has digits "125"
  // and dp 2 and is split.
  int dp = exp + 1;  // digits before the decimal point
  if (dp <= 0) {
    out.append("0.").append(static_cast<size_t>(-dp), '0').append(digits);
  } else if (dp >= nd) {
    out.append(digits).append(static_cast<size_t>(dp - nd), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(dp)).append(".").append(digits, static_cast<size_t>(dp));
  }
  return out;
}

// Keys and text values are written bare unless quoting is needed to read
// them back: empty, white space, '=', '"', control characters, runes that
// are not printable and invalid UTF-8 (a backslash alone stays bare).
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      // The first comparison covers the space and all the C0 controls at once.
      if (b <= ' ' || b == '=' || b == '"' || b == 0x7F) return true;
      s.remove_prefix(1);
      continue;
    }
    DecodedRune d = DecodeRune(s);
    if (!d.valid || d.rune == 0xFFFD || !IsPrintRune(d.rune)) return true;
    s.remove_prefix(d.size);
  }
  return false;
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out.append(Quote(s));
  } else {
    out.append(s);
  }
}

// Names a level by the nearest named one at or below it plus the distance, so 2 gives "INFO+2" and
// 9 gives "ERROR+1". Levels under Debug still count from Debug: -6 gives "DEBUG-2".
std::string LevelText(LogLevel level) {
  int l = static_cast<int>(level);
  auto named = [](const char* base, int delta) {
    return delta == 0 ? std::string(base) : fmt::format("{}{:+d}", base, delta);
  };
  if (l < static_cast<int>(LogLevel::Info)) return named("DEBUG", l - static_cast<int>(LogLevel::Debug));
  if (l < static_cast<int>(LogLevel::Warn)) return named("INFO", l - static_cast<int>(LogLevel::Info));
  if (l < static_cast<int>(LogLevel::Error)) return named("WARN", l - static_cast<int>(LogLevel::Warn));
  return named("ERROR", l - static_cast<int>(LogLevel::Error));
}

// Rounds towards negative infinity, where '/' rounds towards zero. Times before 1970 need this: -1
// ms becomes second -1 with 999 ms, not second 0 with -1 ms.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

// "2026-12-15T10:04:05.123+03:00": the wall clock at the given offset with
// the milliseconds truncated; a zero offset prints Z.
void AppendTime(std::string& out, std::chrono::system_clock::time_point t, int utc_offset_seconds) {
  int64_t ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // The offset is added before the split into days, so the date moves along with the hour: 23:00
  // UTC at +03:00 prints 02:00 of the next day.
  int64_t secs = FloorDiv(ms, 1000) + utc_offset_seconds;
  int millis = static_cast<int>(ms - FloorDiv(ms, 1000) * 1000);
  int64_t days = FloorDiv(secs, 86400);
  int64_t sod = secs - days * 86400;
  // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
  int64_t z = days + 719468;
  // Days are counted from 1 March of year 0, which puts the leap day at the end of a year, and
  // grouped into 400-year eras of 146097 days. For 1970-01-01, z is 719468, era 4, doe 135080, yoe
  // 369 and doy 306.
  int64_t era = FloorDiv(z, 146097);
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. In the 1970 example mp is 10, which gives day 1 and month 1;
  // January and February belong to the next civil year, hence the 1 added to 1969.
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}", year, month, day,
                 sod / 3600, sod / 60 % 60, sod % 60, millis);
  if (utc_offset_seconds == 0) {
    out.push_back('Z');
    return;
  }
  // The zone is printed in whole minutes, with the sign written separately: -12600 gives "-03:30".
  int zone = utc_offset_seconds / 60;
  out.push_back(utc_offset_seconds < 0 ? '-' : '+');
  zone = std::abs(zone);
  fmt::format_to(std::back_inserter(out), "{:02d}:{:02d}", zone / 60, zone % 60);
}

// Borrows the descriptor and never closes it, so the descriptor must stay open as long as the sink
// is in use. The mutex belongs to the sink object: two sinks on one descriptor do not wait for
// each other.
class FdSink : public LogSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view record) override {
    std::lock_guard<std::mutex> g(mu_);
    // One write usually takes the whole record. After a short write the loop sends the rest: if
    // 200 of 300 bytes went out, the last 100 follow under the same lock.
    while (!record.empty()) {
      ssize_t n = ::write(fd_, record.data(), record.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a record that cannot be written is dropped
      record.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::mutex mu_;  // keeps records whole when a write is split
};

std::mutex default_mu;
// Never deleted, so it remains usable while static objects are destroyed at exit.
Logger* default_logger = nullptr;  // guarded by default_mu; made on first use

}  // namespace

// Each type in the variant has its own overload. A new type needs one here too, or it may convert
// silently to another, and it needs a decision in IsPlain.
std::string LogValue::Text() const {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t n) const { return std::to_string(n); }
    std::string operator()(uint64_t n) const { return std::to_string(n); }
    std::string operator()(double d) const { return FormatFloat(d); }
    std::string operator()(const zelvora::Error& e) const { return e ? e.text() : "<nil>"; }
    std::string operator()(Duration d) const { return FormatDuration(d); }
  };
  return std::visit(Visitor{}, v_);
}

// Durations count as plain too. A type whose text can contain spaces, '=' or quotes must be
// excluded here, or its records can't be read back.
bool LogValue::IsPlain() const {
  return !std::holds_alternative<std::string>(v_) && !std::holds_alternative<zelvora::Error>(v_);
}

std::shared_ptr<LogSink> NewFdSink(int fd) { return std::make_shared<FdSink>(fd); }

// Attributes are written in the order given, and a repeated key appears each time. A line break
// inside a message, key or text value forces quoting and is escaped, so the only raw newline is
// the one ending the record.
std::string FormatLogRecord(std::chrono::system_clock::time_point t, int utc_offset_seconds, LogLevel level,
                            std::string_view msg, const std::vector<LogAttr>& attrs) {
  std::string out = "time=";
  AppendTime(out, t, utc_offset_seconds);
  out.append(" level=");
  AppendText(out, LevelText(level));
  out.append(" msg=");
  AppendText(out, msg);
  for (const auto& a : attrs) {
    out.push_back(' ');
    AppendText(out, a.key);
    out.push_back('=');
    if (a.value.IsPlain()) {
      out.append(a.value.Text());
    } else {
      AppendText(out, a.value.Text());
    }
  }
  out.push_back('\n');
  return out;
}

// Constant once built, which is what lets loggers on different threads share it. A change means
// building a new block, as WithClock does.
struct Logger::Shared {
  std::shared_ptr<LogSink> sink;
  LogLevel min_level;
  NowFunc now;  // empty: the system clock
};

Logger::Logger() : Logger(NewFdSink(STDERR_FILENO), LogLevel::Info) {}

Logger::Logger(std::shared_ptr<LogSink> sink, LogLevel min_level)
    : shared_(std::make_shared<const Shared>(Shared{std::move(sink), min_level, nullptr})) {}

// The child has its own copy of the attribute list, so the parent is unchanged. Chained calls keep
// their order: With("a", 1).With("b", 2) writes a=1 b=2.
Logger Logger::With(std::string key, LogValue value) const {
  Logger child = *this;
  child.fixed_.push_back(LogAttr{std::move(key), std::move(value)});
  return child;
}

Logger Logger::WithClock(NowFunc now) const {
  Logger l = *this;
  l.shared_ = std::make_shared<const Shared>(Shared{shared_->sink, shared_->min_level, std::move(now)});
  return l;
}

bool Logger::Enabled(LogLevel level) const { return static_cast<int>(level) >= static_cast<int>(shared_->min_level); }

void Logger::Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) const {
  // Tested here as well so that a suppressed record does not cost a copy of its attributes.
  if (!Enabled(level)) return;
  Log(level, msg, std::vector<LogAttr>(attrs));
}

void Logger::Log(LogLevel level, std::string_view msg, const std::vector<LogAttr>& attrs) const {
  if (!Enabled(level)) return;
  // One clock reading gives both the time and the zone offset, so the offset is the one in force
  // at that instant, also around a daylight saving change.
  auto t = ReadClock(shared_->now);
  std::string record;
  if (fixed_.empty()) {
    record = FormatLogRecord(t, LocalUtcOffset(t), level, msg, attrs);
  } else {
    std::vector<LogAttr> all = fixed_;
    all.insert(all.end(), attrs.begin(), attrs.end());
    record = FormatLogRecord(t, LocalUtcOffset(t), level, msg, all);
  }
  shared_->sink->Write(record);
}

// The returned function holds its own copy of the logger and may outlive it. Only one final line
// break is dropped: "a\r\nb\n" gives the records "a" and "b", "a\n\n" gives "a" and an empty one,
// and an empty text still gives one empty record.
std::function<void(std::string_view)> Logger::LineLogger(LogLevel level) const {
  return [logger = *this, level](std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    while (true) {
      size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      logger.Log(level, line, std::vector<LogAttr>{});
      if (nl == std::string_view::npos) break;
      text.remove_prefix(nl + 1);
    }
  };
}

// Returns a copy, so a component that keeps it stays with that sink even if SetDefaultLogger is
// called later.
Logger DefaultLogger() {
  std::lock_guard<std::mutex> g(default_mu);
  if (default_logger == nullptr) default_logger = new Logger();
  return *default_logger;
}

void SetDefaultLogger(const Logger& logger) {
  std::lock_guard<std::mutex> g(default_mu);
  if (default_logger == nullptr) {
    default_logger = new Logger(logger);
  } else {
    *default_logger = logger;
  }
}

}  // namespace zelvora
