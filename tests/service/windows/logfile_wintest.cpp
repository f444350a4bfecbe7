// The rotating file log on Windows paths: parts moved aside and pruned
// within a day, the switch to the next day's file, in a folder named with
// Turkish letters and one whose path is longer than 260 characters.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/path.h"
#include "platform/walk.h"
#include "platform/windows/win_temp.h"
#include "platform/windows/win_util.h"
#include "service/logfile.h"

namespace zelvora::service {
namespace {

using namespace std::chrono;
using testing::WinTemp;

// Noon UTC keeps the local date whatever zone Wine reports.
WallTime Noon(int day) { return WallTime(sys_days(year{2024} / June / day) + hours(12)); }

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  auto entries = platform::ReadDir(dir);
  EXPECT_TRUE(entries.has_value()) << entries.error().text();
  if (entries) {
    for (const auto& e : *entries) out.insert(e.name);
  }
  return out;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(std::filesystem::path(platform::LongPath(path)), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class LogFileWin : public ::testing::TestWithParam<bool> {
 protected:
  // The log folder: "günlükler" below the temporary folder, or a chain of
  // folders that takes the path past 260 characters.
  std::string LogDir() {
    if (!GetParam()) return tmp_.Path("günlükler");
    std::string dir = tmp_.path();
    while (dir.size() < 280) dir += "\\" + std::string(40, 'k');
    return dir + "\\günlükler";
  }

  WinTemp tmp_;
  WallTime now_ = Noon(1);
};

TEST_P(LogFileWin, PartsRotateAndTheOldestArePruned) {
  const std::string dir = LogDir();
  auto l = OpenLog(dir, 6, 3, [this] { return now_; });
  ASSERT_TRUE(l.has_value()) << l.error().text();
  // Every record takes a file of its own; three files are kept, the newest.
  for (int i = 1; i <= 12; ++i) ASSERT_FALSE((*l)->Write(fmt::format("k{:02d}\n", i)).second) << i;
  EXPECT_EQ(Names(dir), (std::set<std::string>{"zelvora-2024-06-01.10.log", "zelvora-2024-06-01.11.log",
                                               "zelvora-2024-06-01.log"}));
  EXPECT_EQ(Slurp(dir + "\\zelvora-2024-06-01.10.log"), "k10\n");
  EXPECT_EQ(Slurp(dir + "\\zelvora-2024-06-01.log"), "k12\n");
  EXPECT_EQ((*l)->Path(), dir + "\\zelvora-2024-06-01.log");

  // The next day's first record opens that day's file; the count still holds.
  now_ = Noon(2);
  ASSERT_FALSE((*l)->Write("ertesi gün\n").second);
  EXPECT_EQ(Names(dir), (std::set<std::string>{"zelvora-2024-06-01.11.log", "zelvora-2024-06-01.log",
                                               "zelvora-2024-06-02.log"}));
  EXPECT_EQ(Slurp(dir + "\\zelvora-2024-06-02.log"), "ertesi gün\n");
  EXPECT_EQ((*l)->Path(), dir + "\\zelvora-2024-06-02.log");
  EXPECT_FALSE((*l)->Close());

  // A restart on the same day goes on in the day's file.
  auto again = OpenLog(dir, 1000, 3, [this] { return now_; });
  ASSERT_TRUE(again.has_value()) << again.error().text();
  ASSERT_FALSE((*again)->Write("yeniden\n").second);
  EXPECT_EQ(Slurp(dir + "\\zelvora-2024-06-02.log"), "ertesi gün\nyeniden\n");
}

INSTANTIATE_TEST_SUITE_P(Folders, LogFileWin, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "LongPath" : "TurkishName"; });

}  // namespace
}  // namespace zelvora::service
