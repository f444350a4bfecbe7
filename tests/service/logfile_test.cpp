/*
 * Exercises the daily log file on a real folder with a clock the test sets: where records go, when
 * a file is moved to a numbered part, which old files are pruned, and what happens when writing
 * fails. A size rotation renames the day's file to the part after the day's highest and starts the
 * plain name afresh, so the open file always has no number. The fixture supplies the time zone, a
 * temporary tree and a helper that opens the logger on dir_. The later tests put a sink with a
 * fallback on top and break the folder under it, the last one on a small mounted file system.
 */
#include "service/logfile.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "testing/log_capture.h"
#include "testing/scoped_tz.h"
#include "base/strings.h"
#include "testing/temp_tree.h"

namespace zelvora::service {
namespace {

namespace fs = std::filesystem;
using testing::ScopedTZ;
using testing::TempTree;
using namespace std::chrono;

// A clock the test sets; read by the logger under its own lock.
struct FakeClock {
  // Atomic because the test sets it without holding the logger's lock.
  std::atomic<int64_t> ms{0};
  // The time of day is in UTC; which local day it falls on depends on the time zone in force.
  void Set(sys_days day, milliseconds time) { ms = duration_cast<milliseconds>((day + time).time_since_epoch()).count(); }
  NowFunc Func() {
    return [this] { return WallTime(milliseconds(ms.load())); };
  }
};

constexpr sys_days kJune1 = sys_days(year(2024) / 6 / 1);

// A file that cannot be opened reads as empty text.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Moves on by one byte after a match, so overlapping matches count too.
size_t count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

class LogFileTest : public ::testing::Test {
 protected:
  // At UTC the local day equals the day set on the clock. The midnight test puts another zone on
  // top for its own duration.
  ScopedTZ tz_{"UTC0"};
  TempTree tree_;
  FakeClock clock_;
  // Built from tree_, so it must be declared after it. Some tests point it at another tree before
  // opening; both open and file follow it.
  std::string dir_ = tree_.Path("logs");

  void SetUp() override { clock_.Set(kJune1, hours(12)); }

  // The default of 100 files is high enough to keep pruning out of tests about other things. On
  // failure it records the error and returns null.
  std::shared_ptr<FileLogger> open(int64_t maxBytes, int maxFiles = 100) {
    auto l = OpenLog(dir_, maxBytes, maxFiles, clock_.Func());
    EXPECT_TRUE(l.has_value()) << l.error().text();
    return l ? *l : nullptr;
  }
  std::string file(std::string_view name) const { return dir_ + "/" + std::string(name); }
};

TEST_F(LogFileTest, OpenRefusesABlankFolderAndOneBelowAFile) {
  auto blank = OpenLog(" \t\n", 0, 0);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "log klasörü boş");

  tree_.File("dosya", "x");
  // The error names the path without the surrounding spaces, so the folder is trimmed before use.
  // A folder cannot be made below a regular file, whatever the permissions.
  auto below = OpenLog("  " + tree_.Path("dosya/logs") + " ", 0, 0);
  ASSERT_FALSE(below);
  EXPECT_TRUE(below.error().text().starts_with("log klasörü oluşturulamadı (" + tree_.Path("dosya/logs") + "): mkdir "))
      << below.error().text();
}

TEST_F(LogFileTest, OpenCreatesTheFolderAndAppendsToTheDaysFile) {
  tree_.File("logs/a/b/zelvora-2024-06-01.log", "dün\n");
  dir_ = tree_.Path("logs/a/b");
  // A limit of 0 selects the default size, so the text already there does not cause a rotation.
  auto l = open(0);
  EXPECT_EQ(l->Path(), file("zelvora-2024-06-01.log"));
  auto [n, err] = l->Write("bugün\n");
  // Bytes, not letters: the ü takes two, which makes 7 with the line end.
  EXPECT_EQ(n, 7u);
  EXPECT_FALSE(err);
  EXPECT_EQ(slurp(file("zelvora-2024-06-01.log")), "dün\nbugün\n");
}

TEST_F(LogFileTest, RotatesOnlyWhenARecordWouldPassTheLimit) {
  // The existing 90 bytes count toward the limit of 100.
  struct Case {
    size_t record;
    bool rotates;
  };
  // 90 + 10 = 100 just fits, while 90 + 11 = 101 passes the limit and moves the old file aside.
  for (const Case& tc : {Case{10, false}, Case{11, true}}) {
    TempTree tree;
    dir_ = tree.Path("logs");
    tree.File("logs/zelvora-2024-06-01.log", std::string(90, 'a'));
    auto l = open(100);
    // One byte less than the case's size, as the line end counts as part of the record.
    const std::string record(tc.record - 1, 'b');
    ASSERT_FALSE(l->Write(record + "\n").second);
    if (tc.rotates) {
      EXPECT_EQ(slurp(file("zelvora-2024-06-01.1.log")), std::string(90, 'a'));
      EXPECT_EQ(slurp(file("zelvora-2024-06-01.log")), record + "\n");
    } else {
      EXPECT_EQ(names(dir_), std::set<std::string>{"zelvora-2024-06-01.log"});
      EXPECT_EQ(slurp(file("zelvora-2024-06-01.log")).size(), 100u);
      // Exactly at the limit; the next byte rotates.
      ASSERT_FALSE(l->Write("c").second);
      EXPECT_EQ(slurp(file("zelvora-2024-06-01.1.log")).size(), 100u);
      EXPECT_EQ(slurp(file("zelvora-2024-06-01.log")), "c");
    }
  }
}

TEST_F(LogFileTest, SizeRotationTakesTheNumberAfterTheDaysHighest) {
  // A gap below the highest part (pruned earlier) is not filled: the new
  // part must sort after every older one. Another day's parts do not count.
  tree_.File("logs/zelvora-2024-06-01.1.log", "eski\n");
  tree_.File("logs/zelvora-2024-06-01.3.log", "daha sonraki\n");
  tree_.File("logs/zelvora-2024-05-31.7.log", "dün\n");
  tree_.File("logs/zelvora-2024-06-01.log", "ilk\n");
  // The day's file holds 4 bytes and the record has 7, so 11 passes the limit of 6 and forces the
  // rotation.
  auto l = open(6);
  ASSERT_FALSE(l->Write("ikinci\n").second);
  EXPECT_EQ(slurp(file("zelvora-2024-06-01.1.log")), "eski\n");
  EXPECT_FALSE(fs::exists(file("zelvora-2024-06-01.2.log")));
  EXPECT_EQ(slurp(file("zelvora-2024-06-01.3.log")), "daha sonraki\n");
  // The highest part of this day is 3, so the next is 4; yesterday's part 7 would have led to 8.
  EXPECT_EQ(slurp(file("zelvora-2024-06-01.4.log")), "ilk\n");
  EXPECT_EQ(slurp(file("zelvora-2024-06-01.log")), "ikinci\n");
  EXPECT_EQ(l->Path(), file("zelvora-2024-06-01.log"));
}

TEST_F(LogFileTest, WritingPastTheCountWithinADayKeepsTheNewestRecords) {
  // Every record takes a file of its own; three files are kept.
  auto l = open(6, 3);
  // A record has 4 bytes and two would make 8, past the limit of 6, so each write after the first
  // rotates. Twelve records give parts 1 to 11 plus the open file; parts 1 to 9 are pruned along
  // the way.
  for (int i = 1; i <= 12; ++i) ASSERT_FALSE(l->Write(fmt::format("k{:02d}\n", i)).second) << i;
  EXPECT_EQ(names(dir_), (std::set<std::string>{"zelvora-2024-06-01.10.log", "zelvora-2024-06-01.11.log",
                                                "zelvora-2024-06-01.log"}));
  EXPECT_EQ(slurp(file("zelvora-2024-06-01.10.log")), "k10\n");
  EXPECT_EQ(slurp(file("zelvora-2024-06-01.11.log")), "k11\n");
  EXPECT_EQ(slurp(file("zelvora-2024-06-01.log")), "k12\n");
}

TEST_F(LogFileTest, ARecordLargerThanTheLimitGoesWholeIntoAFreshFile) {
  auto l = open(10);
  // Into the empty file: nothing to move aside, so no empty part appears.
  const std::string big(25, 'x');
  ASSERT_FALSE(l->Write(big).second);
  EXPECT_EQ(names(dir_), std::set<std::string>{"zelvora-2024-06-01.log"});
  // The file already holds 25 bytes against a limit of 10, so even this short record rotates. The
  // next big one finds 6 bytes there and rotates again, which gives part 2.
  ASSERT_FALSE(l->Write("kısa\n").second);
  ASSERT_FALSE(l->Write(big).second);
  EXPECT_EQ(slurp(file("zelvora-2024-06-01.1.log")), big);
  EXPECT_EQ(slurp(file("zelvora-2024-06-01.2.log")), "kısa\n");
  EXPECT_EQ(slurp(file("zelvora-2024-06-01.log")), big);
}

TEST_F(LogFileTest, FirstWriteAfterLocalMidnightOpensTheNewDaysFile) {
  // At +03:00, 21:00 UTC is already the next local day.
  ScopedTZ istanbul("<+03>-3");
  // This is 23:59:59.9 local time, a tenth of a second before the day changes. The sign in a POSIX
  // zone string is reversed, so -3 means three hours ahead of UTC.
  clock_.Set(kJune1, hours(20) + minutes(59) + seconds(59) + milliseconds(900));
  // The limit is far above both records, so the date alone can cause the switch.
  auto l = open(1000);
  ASSERT_FALSE(l->Write("gece\n").second);
  clock_.Set(kJune1, hours(21));
  ASSERT_FALSE(l->Write("sabah\n").second);
  EXPECT_EQ(names(dir_), (std::set<std::string>{"zelvora-2024-06-01.log", "zelvora-2024-06-02.log"}));
  EXPECT_EQ(slurp(file("zelvora-2024-06-01.log")), "gece\n");
  EXPECT_EQ(slurp(file("zelvora-2024-06-02.log")), "sabah\n");
  EXPECT_EQ(l->Path(), file("zelvora-2024-06-02.log"));
}

TEST_F(LogFileTest, RotationPrunesTheOldestDaysAndSparesOthers) {
  // Ten older days, a folder and files that only look alike; the default
  // count (given as 0) keeps ten log files.
  for (int d = 1; d <= 10; ++d) tree_.File(fmt::format("logs/zelvora-2024-05-{:02d}.log", d), "x");
  const std::vector<std::string> untouched = {"Zelvora-2024-01-01.log", "zelvora-2024-01-01.txt",
                                              "zelvora-2024-01-01.log.gz", "baska.log"};
  for (const std::string& n : untouched) tree_.File("logs/" + n, "x");
  // A folder whose name fits the pattern exactly: it must be neither removed nor counted among the
  // ten.
  tree_.Dir("logs/zelvora-2024-01-02.log");
  tree_.File("logs/zelvora-2024-06-01.log", "bugün\n");
  // The day's file has 7 bytes, already past the limit of 6, so the first write rotates and
  // thereby prunes.
  auto l = open(6, 0);
  ASSERT_FALSE(l->Write("yarın\n").second);  // 12 log files after the rotation
  const std::set<std::string> left = names(dir_);
  EXPECT_FALSE(left.contains("zelvora-2024-05-01.log"));
  EXPECT_FALSE(left.contains("zelvora-2024-05-02.log"));
  // Ten older days, part 1 and the open file make 12, two more than are kept, so the first two
  // days go and the third is the oldest left.
  for (int d = 3; d <= 10; ++d) EXPECT_TRUE(left.contains(fmt::format("zelvora-2024-05-{:02d}.log", d))) << d;
  for (const std::string& n : untouched) EXPECT_TRUE(left.contains(n)) << n;
  EXPECT_TRUE(left.contains("zelvora-2024-01-02.log"));
  EXPECT_TRUE(left.contains("zelvora-2024-06-01.1.log"));
  EXPECT_TRUE(left.contains("zelvora-2024-06-01.log"));
}

TEST_F(LogFileTest, PruningComparesPartNumbersAsNumbersAndSparesTheOpenFile) {
  for (const char* n : {"zelvora-2024-06-01.1.log", "zelvora-2024-06-01.10.log", "zelvora-2024-06-01.2.log"}) {
    tree_.File(std::string("logs/") + n, "x");
  }
  tree_.File("logs/zelvora-2024-06-01.log", "dolu\n");
  // 5 + 5 bytes pass the limit of 5, giving parts 1, 2, 10 and 11 and the open file. Three are
  // kept, so 1 and 2 go. Compared as text, 10 would sort before 2 and be removed in its place.
  auto l = open(5, 3);
  ASSERT_FALSE(l->Write("yeni\n").second);  // moves the day's file to part 11
  EXPECT_EQ(names(dir_), (std::set<std::string>{"zelvora-2024-06-01.10.log", "zelvora-2024-06-01.11.log",
                                                "zelvora-2024-06-01.log"}));
  EXPECT_EQ(slurp(file("zelvora-2024-06-01.11.log")), "dolu\n");

  // The open file sorts first here (a clock set back); it stays, and only
  // the rest of the excess goes.
  TempTree tree;
  dir_ = tree.Path("logs");
  for (const char* n : {"zelvora-2024-06-02.log", "zelvora-2024-06-03.log", "zelvora-2024-06-04.log"}) {
    tree.File(std::string("logs/") + n, "x");
  }
  tree.File("logs/zelvora-2024-06-01.log", "dolu\n");
  // Due are part 1 of June 1, the open file of June 1 and June 2. The open one is spared and no
  // newer file goes instead, so three files remain although two were asked for.
  auto back = open(5, 2);
  ASSERT_FALSE(back->Write("yeni\n").second);  // 5 files, the 3 oldest are due
  EXPECT_EQ(names(dir_), (std::set<std::string>{"zelvora-2024-06-01.log", "zelvora-2024-06-03.log",
                                                "zelvora-2024-06-04.log"}));
}

TEST_F(LogFileTest, DefaultSizeLimitIsSixteenMebibytes) {
  const int64_t limit = 16 * 1024 * 1024;
  tree_.File("logs/zelvora-2024-06-01.log");
  // Setting the length avoids writing 16 MiB and leaves room for exactly 4 bytes. "1234" fills
  // them without a rotation; the next byte rotates.
  fs::resize_file(file("zelvora-2024-06-01.log"), static_cast<uintmax_t>(limit - 4));
  auto l = open(0);
  ASSERT_FALSE(l->Write("1234").second);
  EXPECT_FALSE(fs::exists(file("zelvora-2024-06-01.1.log")));
  ASSERT_FALSE(l->Write("5").second);
  EXPECT_EQ(fs::file_size(file("zelvora-2024-06-01.1.log")), static_cast<uintmax_t>(limit));
}

TEST_F(LogFileTest, CloseEndsTheLoggerForGood) {
  auto l = open(100);
  EXPECT_FALSE(l->Close());
  // Closing twice is no error. Afterwards the path is empty and a write fails with ErrLogClosed
  // instead of opening the file again.
  EXPECT_FALSE(l->Close());
  EXPECT_EQ(l->Path(), "");
  auto [n, err] = l->Write("geç\n");
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(Is(err, ErrLogClosed));
  EXPECT_EQ(err.text(), "log dosyası kapalı");
  EXPECT_EQ(slurp(file("zelvora-2024-06-01.log")), "");
}

TEST(DefaultLogDir, IsBesideTheExecutable) {
  EXPECT_EQ(DefaultLogDir("/opt/zelvora/zelvora"), "/opt/zelvora/logs");
  // A bare name has no folder part, so the result is relative; a blank path gives the same.
  EXPECT_EQ(DefaultLogDir("zelvora"), "logs");
  EXPECT_EQ(DefaultLogDir(""), "logs");
  EXPECT_EQ(DefaultLogDir(" \t"), "logs");
}

TEST_F(LogFileTest, ConcurrentRecordsStayWholeAndNoneIsLost) {
  // The records come to about 87,000 bytes, some twenty files of 4096. The count of 1000 rules out
  // pruning, which would look like lost records.
  auto l = open(4096, 1000);
  constexpr int kThreads = 4, kRecords = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) {
        // The number of dots varies from 0 to 49, so records of different lengths meet and a mixed
        // or cut one would not match its expected text. A failed assertion here leaves just this
        // thread's function.
        ASSERT_FALSE(l->Write(fmt::format("kayıt t={} i={:04d} {}\n", t, i, std::string(i % 50, '.'))).second);
      }
    });
  }
  for (auto& th : threads) th.join();
  // A multiset keeps duplicates, so a record written twice is noticed as well as a missing one.
  std::multiset<std::string> seen;
  for (const std::string& n : names(dir_)) {
    const std::string text = slurp(file(n));
    EXPECT_LE(text.size(), 4096u) << n;
    // A file that ends in the middle of a line would mean that a rotation split a record.
    ASSERT_TRUE(text.empty() || text.back() == '\n') << n;
    size_t start = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; start = nl + 1, nl = text.find('\n', start)) {
      seen.insert(text.substr(start, nl - start));
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kRecords));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRecords; ++i) {
      // With the total equal to the number of records, finding each of them once leaves no room
      // for stray or broken lines.
      EXPECT_EQ(seen.count(fmt::format("kayıt t={} i={:04d} {}", t, i, std::string(i % 50, '.'))), 1u);
    }
  }
}

// A day's file that cannot be opened (a folder stands in its way) leaves the
// logger without a file; records then go to standard error after one
// warning, and the file log resumes as soon as the name is free.
TEST_F(LogFileTest, SinkFallsBackToStandardErrorAndResumes) {
  // The limit of 1000 bytes keeps size rotation out of the test; the day change is what closes the
  // file.
  auto l = open(1000);
  auto fallback = std::make_shared<testing::CaptureSink>();
  Logger logger(NewFileLogSink(l, fallback), LogLevel::Info);
  logger.Info("birinci");
  tree_.Dir("logs/zelvora-2024-06-02.log");
  clock_.Set(kJune1 + days(1), hours(1));
  // This record triggers the day switch. The old file is closed and the new one cannot be opened,
  // so the warning goes to the fallback, followed by the record itself. The next record fails too
  // but brings no second warning.
  logger.Info("ikinci");
  logger.Info("üçüncü");
  EXPECT_EQ(l->Path(), "");
  const std::string err = fallback->all();
  EXPECT_EQ(count(err, "level=WARN"), 1u) << err;
  EXPECT_NE(err.find("msg=\"log dosyasına yazılamıyor; kayıtlar standart hataya yazılıyor\" hata=\"log dosyası "
                     "açılamadı (" +
                     file("zelvora-2024-06-02.log") + "): open "),
            std::string::npos)
      << err;
  EXPECT_LT(err.find("level=WARN"), err.find("msg=ikinci"));
  EXPECT_NE(err.find("msg=üçüncü"), std::string::npos);

  tree_.Remove("logs/zelvora-2024-06-02.log");
  // The sink tries the file again on its own; nobody has to reopen the logger. The notice of
  // resumption counts the two records that went to the fallback.
  logger.Info("dördüncü");
  EXPECT_EQ(fallback->all(), err);  // nothing more on standard error
  EXPECT_EQ(l->Path(), file("zelvora-2024-06-02.log"));
  const std::string day2 = slurp(file("zelvora-2024-06-02.log"));
  EXPECT_NE(day2.find("msg=dördüncü\n"), std::string::npos) << day2;
  EXPECT_NE(day2.find("msg=\"log dosyasına yazma yeniden başladı\" standart_hataya_giden=2\n"), std::string::npos)
      << day2;
  EXPECT_NE(slurp(file("zelvora-2024-06-01.log")).find("msg=birinci"), std::string::npos);
}

// A private mount namespace with a small tmpfs, for a full disk and a
// read-only folder; skipped where the process may not mount.
class TmpfsLog : public LogFileTest {
 protected:
  void SetUp() override {
    LogFileTest::SetUp();
    // Needs a privilege the process may lack. Skipping here leaves out the test body, but TearDown
    // still runs.
    if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "cannot make a mount namespace: " << std::strerror(errno);
    // Marks all mounts private first, so that the tmpfs below does not spread to the host's mount
    // table.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    // The mount point must exist before the tmpfs is put over it.
    tree_.Dir("logs");
    ASSERT_EQ(::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    // Detaches the mount even if something is still in use there, so the temporary tree below can
    // be removed. mounted_ keeps this from running after a skip or a failed mount.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted_ = false;
};

TEST_F(TmpfsLog, FullDiskAndReadOnlyFolderNeverStopTheLog) {
  auto l = open(16 * 1024, 10);
  auto fallback = std::make_shared<testing::CaptureSink>();
  Logger logger(NewFileLogSink(l, fallback), LogLevel::Info);
  logger.Info("önce");

  // Fill the disk; records then fail to be written.
  {
    std::ofstream filler(file("dolgu"), std::ios::binary);
    const std::string block(4096, 'd');
    // Flushed block by block so that the failure shows as soon as the disk is full, not later from
    // the stream's buffer.
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
    }
  }
  // The log's last memory page can still have room after the disk is full, so some records may
  // succeed. The loop goes on until the first one reaches the fallback.
  for (int i = 0; i < 100 && fallback->all().empty(); ++i) logger.Info("doluyor", {{"sıra", i}});
  logger.Info("disk dolu");
  std::string err = fallback->all();
  ASSERT_NE(err.find("msg=\"disk dolu\""), std::string::npos) << err;
  EXPECT_EQ(count(err, "level=WARN"), 1u);
  EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;

  // Freeing space is enough: the next record goes to the file again and the fallback gets nothing
  // more.
  fs::remove(file("dolgu"));
  logger.Info("yer açıldı");
  EXPECT_EQ(fallback->all(), err);
  std::string day = slurp(file("zelvora-2024-06-01.log"));
  EXPECT_NE(day.find("msg=\"yer açıldı\"\n"), std::string::npos);
  EXPECT_NE(day.find("msg=\"log dosyasına yazma yeniden başladı\""), std::string::npos);

  // A read-only folder at the day switch: a folder in the new day's place
  // keeps the old file closed, so the file system can be made read-only.
  tree_.Dir("logs/zelvora-2024-06-02.log");
  clock_.Set(kJune1 + days(1), hours(1));
  logger.Info("gün döndü");
  ASSERT_EQ(l->Path(), "");
  // With the blocking folder gone, the read-only file system is the one thing that still stops the
  // new day's file from being created.
  fs::remove(file("zelvora-2024-06-02.log"));
  ASSERT_EQ(::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=64k"), 0) << std::strerror(errno);
  // Goes straight to the logger, past the sink, so it is not part of the sink's count of diverted
  // records.
  auto [n, ro] = l->Write("doğrudan\n");
  EXPECT_NE(ro.text().find("Read-only file system"), std::string::npos) << ro.text();
  logger.Info("salt okunur");
  err = fallback->all();
  EXPECT_NE(err.find("msg=\"salt okunur\""), std::string::npos);
  // The full disk gave the first warning. The second came with the day switch, and the read-only
  // error that followed belongs to the same run of failures.
  EXPECT_EQ(count(err, "level=WARN"), 2u);  // one per run of failures

  ASSERT_EQ(::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT, "size=64k"), 0) << std::strerror(errno);
  logger.Info("yazılabilir");
  EXPECT_EQ(fallback->all(), err);
  day = slurp(file("zelvora-2024-06-02.log"));
  EXPECT_NE(day.find("msg=yazılabilir\n"), std::string::npos) << day;
  // Counts the two records of this second run, one at the day switch and one while read-only. The
  // count from the full disk is not carried over.
  EXPECT_NE(day.find("standart_hataya_giden=2\n"), std::string::npos) << day;
}

}  // namespace
}  // namespace zelvora::service
