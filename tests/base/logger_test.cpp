#include "base/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include "testing/log_capture.h"
#include "testing/scoped_tz.h"

namespace zelvora {
namespace {

using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;

// 2026-12-15T07:04:05.123456789Z
const SysTime kTime = SysTime(std::chrono::duration_cast<SysTime::duration>(1797318245s + 123456789ns));

using testing::CaptureSink;

using testing::ScopedTZ;

TEST(FormatLogRecord, TimeLevelAndMessage) {
  const struct {
    SysTime t;
    int offset;
    LogLevel level;
    const char* want;
  } cases[] = {
      {kTime, 3 * 3600, LogLevel::Info, "time=2026-12-15T10:04:05.123+03:00 level=INFO msg=m\n"},
      {kTime, 0, LogLevel::Error, "time=2026-12-15T07:04:05.123Z level=ERROR msg=m\n"},
      {kTime, -(5 * 3600 + 30 * 60), LogLevel::Warn, "time=2026-12-15T01:34:05.123-05:30 level=WARN msg=m\n"},
      {kTime, -8 * 3600, LogLevel::Debug, "time=2026-12-14T23:04:05.123-08:00 level=DEBUG msg=m\n"},
      // Milliseconds are truncated, also before 1970.
      {SysTime(999999us), 0, LogLevel::Info, "time=1970-01-01T00:00:00.999Z level=INFO msg=m\n"},
      {SysTime(-1ms), 0, LogLevel::Info, "time=1969-12-31T23:59:59.999Z level=INFO msg=m\n"},
      {SysTime(-1us), 0, LogLevel::Info, "time=1969-12-31T23:59:59.999Z level=INFO msg=m\n"},
      // Leap day, and levels between the named ones.
      {SysTime(951782400s), 0, LogLevel(2), "time=2000-02-29T00:00:00.000Z level=INFO+2 msg=m\n"},
      {SysTime(951782400s), 0, LogLevel(-8), "time=2000-02-29T00:00:00.000Z level=DEBUG-4 msg=m\n"},
      {SysTime(951782400s), 0, LogLevel(12), "time=2000-02-29T00:00:00.000Z level=ERROR+4 msg=m\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLogRecord(c.t, c.offset, c.level, "m", {}), c.want);
}

TEST(FormatLogRecord, QuotesOnlyWhenNeeded) {
  const struct {
    std::string text;
    const char* want;
  } cases[] = {
      {"zelvora", "zelvora"},
      {"sürüm", "sürüm"},
      {"ÇĞİÖŞÜ-çğıöşü", "ÇĞİÖŞÜ-çğıöşü"},
      {"C:\\arşiv\\a.jpg", "C:\\arşiv\\a.jpg"},  // a backslash alone stays bare
      {"/api/v1/thumb/42?x=1", R"("/api/v1/thumb/42?x=1")"},
      {"", R"("")"},
      {"zelvora başlıyor", R"("zelvora başlıyor")"},
      {"a\"b", R"("a\"b")"},
      {"a\tb", R"("a\tb")"},
      {"satır\n", R"("satır\n")"},
      {"x\x7f", R"("x\x7f")"},
      {"bad\xff", R"("bad\xff")"},
      {"nbsp\u00a0", R"("nbsp\u00a0")"},
      {"zw\u200b", R"("zw\u200b")"},
      {"\ufffd", "\"\ufffd\""},
      {"'tek'", "'tek'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLogRecord(kTime, 0, LogLevel::Info, c.text, {}),
              std::string("time=2026-12-15T07:04:05.123Z level=INFO msg=") + c.want + "\n")
        << "as message: " << c.text;
    EXPECT_EQ(FormatLogRecord(kTime, 0, LogLevel::Info, "m", {{c.text, c.text}}),
              std::string("time=2026-12-15T07:04:05.123Z level=INFO msg=m ") + c.want + "=" + c.want + "\n")
        << "as key and value: " << c.text;
  }
}

TEST(FormatLogRecord, ValueKinds) {
  const Error base = Error::New("kök yok");
  const struct {
    LogValue value;
    const char* want;
  } cases[] = {
      {42, "42"},
      {-7L, "-7"},
      {std::numeric_limits<unsigned long long>::max(), "18446744073709551615"},
      {true, "true"},
      {false, "false"},
      {1.5, "1.5"},
      {0.25, "0.25"},
      {100000.0, "100000"},
      {123456.0, "123456"},
      {1e6, "1e+06"},
      {1234567.0, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-2.5e-7, "-2.5e-07"},
      {1e21, "1e+21"},
      {0.0, "0"},
      {std::nan(""), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {Error::Wrap("yapılandırma okunamadı", base), R"("yapılandırma okunamadı: kök yok")"},
      {Error::New("bitti"), "bitti"},
      {Error(), "<nil>"},
      {90s, "1m30s"},
      {1500ms, "1.5s"},
      {250ms, "250ms"},
      {24h, "24h0m0s"},
      {std::chrono::microseconds(3), "3\u00b5s"},  // durations are never quoted
      {std::string_view("a b"), R"("a b")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLogRecord(kTime, 0, LogLevel::Info, "m", {{"k", c.value}}),
              std::string("time=2026-12-15T07:04:05.123Z level=INFO msg=m k=") + c.want + "\n");
  }
}

TEST(Logger, WritesOneRecordPerCallWithFixedAttributesFirst) {
  ScopedTZ tz("XYZ-3");  // three hours east of UTC, no zone files needed
  auto sink = std::make_shared<CaptureSink>();
  Logger base = Logger(sink, LogLevel::Info).WithClock([] { return kTime; });
  Logger agent = base.With("bilesen", "tunel-agent");
  Logger nested = agent.With("oturum", 3);

  base.Info("zelvora başlıyor", {{"sürüm", "1.0.0"}, {"adres", "127.0.0.1:7788"}});
  agent.Warn("bağlantı koptu", {{"bekleme", 2s}});
  nested.Error("x", {});
  base.Debug("görünmez");
  agent.Debug("görünmez");

  ASSERT_EQ(sink->records().size(), 3u);
  EXPECT_EQ(sink->records()[0],
            "time=2026-12-15T10:04:05.123+03:00 level=INFO msg=\"zelvora başlıyor\" sürüm=1.0.0 "
            "adres=127.0.0.1:7788\n");
  EXPECT_EQ(sink->records()[1],
            "time=2026-12-15T10:04:05.123+03:00 level=WARN msg=\"bağlantı koptu\" bilesen=tunel-agent bekleme=2s\n");
  EXPECT_EQ(sink->records()[2],
            "time=2026-12-15T10:04:05.123+03:00 level=ERROR msg=x bilesen=tunel-agent oturum=3\n");
  EXPECT_FALSE(base.Enabled(LogLevel::Debug));
  EXPECT_TRUE(base.Enabled(LogLevel::Info));
}

TEST(Logger, LocalZoneOffsetAndUtc) {
  auto sink = std::make_shared<CaptureSink>();
  Logger l = Logger(sink, LogLevel::Debug).WithClock([] { return kTime; });
  {
    ScopedTZ tz("UTC0");
    l.Debug("a");
  }
  {
    ScopedTZ tz("XYZ+5:30");  // five and a half hours west
    l.Debug("b");
  }
  ASSERT_EQ(sink->records().size(), 2u);
  EXPECT_EQ(sink->records()[0], "time=2026-12-15T07:04:05.123Z level=DEBUG msg=a\n");
  EXPECT_EQ(sink->records()[1], "time=2026-12-15T01:34:05.123-05:30 level=DEBUG msg=b\n");
}

TEST(Logger, LineLoggerMakesOneRecordPerLine) {
  ScopedTZ tz("UTC0");
  auto sink = std::make_shared<CaptureSink>();
  Logger l = Logger(sink, LogLevel::Debug).WithClock([] { return kTime; }).With("bilesen", "yamux-agent");
  auto lines = l.LineLogger(LogLevel::Warn);
  lines("http: TLS handshake error\n");
  lines("birinci\r\nikinci");
  auto quiet = Logger(sink, LogLevel::Info).LineLogger(LogLevel::Debug);
  quiet("gizli\n");
  ASSERT_EQ(sink->records().size(), 3u);
  EXPECT_EQ(sink->records()[0],
            "time=2026-12-15T07:04:05.123Z level=WARN msg=\"http: TLS handshake error\" bilesen=yamux-agent\n");
  EXPECT_EQ(sink->records()[1], "time=2026-12-15T07:04:05.123Z level=WARN msg=birinci bilesen=yamux-agent\n");
  EXPECT_EQ(sink->records()[2], "time=2026-12-15T07:04:05.123Z level=WARN msg=ikinci bilesen=yamux-agent\n");
}

TEST(Logger, DefaultLoggerIsReplaceable) {
  Logger saved = DefaultLogger();
  auto sink = std::make_shared<CaptureSink>();
  SetDefaultLogger(Logger(sink, LogLevel::Debug));
  DefaultLogger().Debug("varsayılan");
  SetDefaultLogger(saved);
  DefaultLogger().Debug("eski logger info düzeyinde");
  ASSERT_EQ(sink->records().size(), 1u);
  EXPECT_NE(sink->records()[0].find(" level=DEBUG msg=varsayılan\n"), std::string::npos);
}

// Records from many threads reach a file whole and one per line, also when a
// record is larger than what one pipe write keeps together.
TEST(Logger, FdSinkKeepsConcurrentRecordsWhole) {
  char path[] = "/tmp/zv-logger-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  {
    Logger l(NewFdSink(fd), LogLevel::Info);
    const std::string big(8000, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; t++) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 100; i++) l.Info(big, {{"is", t}, {"sira", i}});
      });
    }
    for (auto& th : threads) th.join();
  }
  close(fd);
  std::ifstream in(path);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    count++;
    EXPECT_NE(line.find(" level=INFO msg=" + std::string(8000, 'x') + " is="), std::string::npos);
  }
  EXPECT_EQ(count, 600);
  unlink(path);
}

}  // namespace
}  // namespace zelvora
