// The structured text logger. A record is one line:
//   time=2026-12-15T10:04:05.123+03:00 level=INFO msg="zelvora başlıyor" sürüm=1.0.0
// Keys and text values are written bare unless they are empty or contain white
// space, '=', '"', control or non-printable characters or invalid UTF-8; then they
// are quoted with Quote(). Numbers are decimal, booleans true/false, errors their
// text, durations duration text.
//
// Logger is a cheap handle; all copies and children share one sink, and each
// record reaches the sink in exactly one write, so records from many threads never
// interleave. Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"

namespace zelvora {

enum class LogLevel : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One attribute value. Implicit constructors make `{"hata", err}` and
// `{"taranan", n}` read naturally at call sites.
class LogValue {
 public:
  LogValue(std::string_view s) : v_(std::string(s)) {}
  LogValue(const std::string& s) : v_(s) {}
  LogValue(std::string&& s) : v_(std::move(s)) {}
  LogValue(const char* s) : v_(std::string(s)) {}
  LogValue(bool b) : v_(b) {}
  LogValue(int n) : v_(static_cast<int64_t>(n)) {}
  LogValue(long n) : v_(static_cast<int64_t>(n)) {}
  LogValue(long long n) : v_(static_cast<int64_t>(n)) {}
  LogValue(unsigned n) : v_(static_cast<uint64_t>(n)) {}
  LogValue(unsigned long n) : v_(static_cast<uint64_t>(n)) {}
  LogValue(unsigned long long n) : v_(static_cast<uint64_t>(n)) {}
  LogValue(double d) : v_(d) {}
  LogValue(const Error& e) : v_(e) {}
  template <typename Rep, typename Period>
  LogValue(std::chrono::duration<Rep, Period> d) : v_(std::chrono::duration_cast<Duration>(d)) {}

  // The value as it appears in a record, before any quoting.
  std::string Text() const;
  // True for values that are written without the quoting test (numbers, bools).
  bool IsPlain() const;

 private:
  std::variant<std::string, bool, int64_t, uint64_t, double, Error, Duration> v_;
};

struct LogAttr {
  std::string key;
  LogValue value;
};

// Where records go. Write receives one whole record, newline included.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view record) = 0;
};

// A sink writing to a file descriptor (2 = standard error) with one write(2)
// per record.
std::shared_ptr<LogSink> NewFdSink(int fd);

class Logger {
 public:
  // A logger that writes to standard error at level info; the process default
  // until SetDefaultLogger replaces it.
  Logger();
  Logger(std::shared_ptr<LogSink> sink, LogLevel min_level);

  // A child carrying a fixed attribute written after msg on every record.
  Logger With(std::string key, LogValue value) const;

  bool Enabled(LogLevel level) const;
  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const;
  void Log(LogLevel level, std::string_view msg, const std::vector<LogAttr>& attrs) const;
  void Debug(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const { Log(LogLevel::Debug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const { Log(LogLevel::Info, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const { Log(LogLevel::Warn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const { Log(LogLevel::Error, msg, attrs); }

  // An adapter for code that reports plain text lines (a server's or a
  // multiplexer's own messages): each line of the text becomes one record at
  // `level` with the line, without its line break, as the message and no
  // attributes other than this logger's fixed ones.
  std::function<void(std::string_view text)> LineLogger(LogLevel level) const;

  // Replaces the clock (tests); the default is the system clock in local time.
  Logger WithClock(NowFunc now) const;

 private:
  struct Shared;
  std::shared_ptr<const Shared> shared_;
  std::vector<LogAttr> fixed_;
};

// Formats one record (without writing it). `utc_offset_seconds` is the zone
// offset to print; 0 prints Z.
std::string FormatLogRecord(std::chrono::system_clock::time_point t, int utc_offset_seconds, LogLevel level,
                            std::string_view msg, const std::vector<LogAttr>& attrs);

// The process-wide default logger; components given no logger use it.
Logger DefaultLogger();
void SetDefaultLogger(const Logger& logger);

}  // namespace zelvora
