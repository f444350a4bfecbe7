/*
 * Walks and lists real folder trees and compares the order, sizes and errors reported with what
 * the test put there. The first test builds a tree with non-ASCII names and one very long path and
 * checks Walk, ReadDir and ReadFile on it. The second checks how the action returned by the
 * callback steers the walk, and what happens when the start does not exist.
 */
#include "platform/walk.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/temp_file.h"
#include "platform/windows/win_temp.h"

namespace zelvora::platform {
namespace {

using testing::WinTemp;

// Turkish names in every folder, and a folder chain that takes the deepest
// file's path well past 260 characters, made through the platform's own calls.
TEST(WalkWin, TurkishNamesAndPathsBeyond260Characters) {
  WinTemp t;
  ASSERT_FALSE(MkdirAll(t.Path("çalışma\\Ğüz")));
  t.File("çalışma\\ılık.txt", "1");
  t.File("çalışma\\İzmir.txt", "22");
  t.File("çalışma\\şeker.txt", "333");
  t.File("çalışma\\Ğüz\\öğle.txt", "4444");
  std::string deep = "çalışma";
  for (int i = 0; i < 12; ++i) deep += "\\uzun-klasör-adı-" + std::to_string(i);
  ASSERT_FALSE(MkdirAll(t.Path(deep)));
  auto tmp = CreateTemp(t.Path(deep), ".tmp-");
  ASSERT_TRUE(tmp) << tmp.error().text();
  ASSERT_FALSE(WriteAll(*tmp, "derin"));
  ASSERT_FALSE(Sync(*tmp));
  const std::string tmp_name = tmp->name();
  tmp->Close();
  const std::string deep_file = t.Path(deep + "\\son dosya ş.txt");
  ASSERT_FALSE(Rename(std::string_view(tmp_name), std::string_view(deep_file)));
  // Guards the premise of the test: with a shorter path the calls above and below would pass
  // without handling long paths.
  ASSERT_GT(deep_file.size(), 260u);

  std::vector<std::string> seen;
  std::vector<int64_t> sizes;
  Walk(t.Path("çalışma"), false, [&](const WalkEntry& e) {
    EXPECT_FALSE(e.err) << e.path << ": " << e.err.text();
    // Cuts off the temporary folder and the backslash after it, leaving the relative path that
    // want holds.
    seen.emplace_back(e.path.substr(t.path().size() + 1));
    auto info = e.Info();
    EXPECT_TRUE(info) << e.path;
    // A failed Info still adds an entry, so that sizes and seen keep matching indexes.
    sizes.push_back(info ? info->size : -1);
    return WalkAction::Continue;
  });
  // Sorted by the bytes of the names: "u" (0x75) before "Ğ" (C4 9E), "İ" (C4 B0),
  // "ı" (C4 B1) and "ş" (C5 9F).
  std::vector<std::string> want = {"çalışma"};
  // A folder comes before its content, and its content before its next sibling. So want has
  // çalışma at 0, the twelve nested folders at 1 to 12, the deep file at 13, Ğüz at 14 and
  // öğle.txt at 15.
  std::string chain = "çalışma";
  for (int i = 0; i < 12; ++i) {
    chain += "\\uzun-klasör-adı-" + std::to_string(i);
    want.push_back(chain);
  }
  want.push_back(chain + "\\son dosya ş.txt");
  for (const char* rest : {"Ğüz", "Ğüz\\öğle.txt", "İzmir.txt", "ılık.txt", "şeker.txt"}) {
    want.push_back(std::string("çalışma\\") + rest);
  }
  EXPECT_EQ(seen, want);
  // Fatal, because the fixed indexes below would otherwise read past the end.
  ASSERT_EQ(sizes.size(), want.size());
  EXPECT_EQ(sizes[13], 5);     // the deep file
  EXPECT_EQ(sizes[15], 4);     // öğle.txt
  EXPECT_EQ(sizes.back(), 3);  // şeker.txt

  auto listed = ReadDir(t.Path("çalışma"));
  ASSERT_TRUE(listed) << listed.error().text();
  std::vector<std::string> names;
  for (const auto& d : *listed) names.push_back(d.name);
  // ReadDir gives bare names of one level only, in the same byte order as the walk.
  EXPECT_EQ(names, (std::vector<std::string>{"uzun-klasör-adı-0", "Ğüz", "İzmir.txt", "ılık.txt", "şeker.txt"}));
  EXPECT_EQ((*listed)[1].type, FileType::Directory);

  auto content = ReadFile(deep_file);
  ASSERT_TRUE(content) << content.error().text();
  EXPECT_EQ(*content, "derin");
}

TEST(WalkWin, SkipsAndStopsAndReportsAMissingStart) {
  WinTemp t;
  ASSERT_FALSE(MkdirAll(t.Path("a\\b")));
  t.File("a\\b\\x", "");
  t.File("a\\c", "");
  std::vector<std::string> seen;
  Walk(t.Path("a"), false, [&](const WalkEntry& e) {
    seen.emplace_back(e.name);
    // SkipDir leaves out the content of b, so x is not seen, but the walk goes on to its sibling
    // c.
    return e.name == "b" ? WalkAction::SkipDir : WalkAction::Continue;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
  seen.clear();
  Walk(t.Path("a"), false, [&](const WalkEntry& e) {
    seen.emplace_back(e.name);
    // Stop ends the whole walk, so c is not seen either.
    return e.name == "b" ? WalkAction::Stop : WalkAction::Continue;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));

  int visits = 0;
  // A missing start is reported through the callback, once and with the error set, and Continue
  // does not lead to a second visit.
  Walk(t.Path("yok"), false, [&](const WalkEntry& e) {
    ++visits;
    EXPECT_TRUE(e.err.Is(ErrNotExist)) << e.err.text();
    return WalkAction::Continue;
  });
  EXPECT_EQ(visits, 1);
}

}  // namespace
}  // namespace zelvora::platform
