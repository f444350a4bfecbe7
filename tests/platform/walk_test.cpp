/*
 * Runs Walk over a small real tree and checks which entries it visits, in which order and with
 * what type or error. The visits() helper turns an entry into one string and hands the chosen
 * WalkAction back to Walk, so one list shows order, types, errors and the effect of SkipDir or
 * Stop. SetUp builds the tree before each test, and some tests add links or folders before they
 * walk.
 */
#include "platform/walk.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_tree.h"

namespace zelvora::platform {
namespace {

using zelvora::testing::NoReadOverride;
using zelvora::testing::TempTree;

const char* typeName(FileType t) {
  switch (t) {
    case FileType::Regular: return "file";
    case FileType::Directory: return "dir";
    case FileType::Symlink: return "link";
    default: return "other";
  }
}

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.File("s/B.txt", "bb");
    tree_.File("s/a/x.jpg", "xxx");
    tree_.File("s/a/sub/y.png");
    tree_.File("s/a.txt", "12345", 1'700'000'000);
    tree_.File("s/ç/z.mp3");
    tree_.Link("s/link", "a");
    ASSERT_EQ(mkfifo(tree_.Path("s/fifo").c_str(), 0600), 0);
    start_ = tree_.Path("s");
  }

  // Each visit as "relative-path type", with " ERR" when an error came along.
  std::vector<std::string> visits(const std::string& start, bool follow,
                                  const std::function<WalkAction(const WalkEntry&)>& decide = nullptr) {
    std::vector<std::string> got;
    // The entry is recorded before decide is asked, so one that answers SkipDir or Stop still
    // appears in the list.
    Walk(start, follow, [&](const WalkEntry& e) {
      std::string rel = e.path == start ? "." : std::string(e.path.substr(start.size() + 1));
      EXPECT_EQ(e.name, e.path.substr(e.path.rfind('/') + 1));
      got.push_back(rel + " " + typeName(e.type) + (e.err ? " ERR" : ""));
      return decide ? decide(e) : WalkAction::Continue;
    });
    return got;
  }

  TempTree tree_;
  std::string start_;
};

TEST_F(WalkTest, LexicalOrderNoLinksFollowed) {
  // Names are compared by bytes within one folder: "B" sorts before "a", and "ç" after all ASCII
  // names. Comparing full paths instead would put a.txt before a/sub, as "." sorts before "/".
  const std::vector<std::string> want = {
      ". dir",          "B.txt file", "a dir",       "a/sub dir", "a/sub/y.png file", "a/x.jpg file",
      "a.txt file",     "fifo other", "link link",   "ç dir",     "ç/z.mp3 file",
  };
  EXPECT_EQ(visits(start_, false), want);
}

TEST_F(WalkTest, SkipDirAndStop) {
  auto skip_a = visits(start_, false, [](const WalkEntry& e) {
    return e.name == "a" ? WalkAction::SkipDir : WalkAction::Continue;
  });
  // Only the three entries below "a" are missing from the eleven; its siblings are still visited.
  EXPECT_EQ(skip_a, (std::vector<std::string>{". dir", "B.txt file", "a dir", "a.txt file", "fifo other",
                                               "link link", "ç dir", "ç/z.mp3 file"}));
  auto stop = visits(start_, false, [](const WalkEntry& e) {
    return e.name == "sub" ? WalkAction::Stop : WalkAction::Continue;
  });
  EXPECT_EQ(stop, (std::vector<std::string>{". dir", "B.txt file", "a dir", "a/sub dir"}));
}

TEST_F(WalkTest, InfoIsTheEntryItself) {
  Walk(start_, false, [&](const WalkEntry& e) {
    auto info = e.Info();
    EXPECT_TRUE(info) << e.path;
    if (e.name == "a.txt") {
      EXPECT_EQ(info->size, 5);
      EXPECT_EQ(info->mtime, 1'700'000'000);
      EXPECT_TRUE(info->IsRegular());
    }
    if (e.name == "link") {
      EXPECT_TRUE(info->IsSymlink());
    }
    return WalkAction::Continue;
  });
}

TEST_F(WalkTest, StartingPoints) {
  // A start that is a link to a folder: entered only when asked to.
  tree_.Link("s-link", "s");
  EXPECT_EQ(visits(tree_.Path("s-link"), false), std::vector<std::string>{". link"});
  // Eleven is the count of the plain walk. The inner link to "a" would add more if it were
  // entered, so follow applies to the start alone.
  EXPECT_EQ(visits(tree_.Path("s-link"), true).size(), 11u);
  // A missing start is visited once with its error.
  EXPECT_EQ(visits(tree_.Path("none"), true), std::vector<std::string>{". other ERR"});
  // A file as start is visited as the file.
  EXPECT_EQ(visits(tree_.Path("s/B.txt"), true), std::vector<std::string>{". file"});
}

TEST_F(WalkTest, UnreadableFolderIsVisitedAgainWithItsError) {
  tree_.File("s/locked/hidden.txt");
  ASSERT_EQ(chmod(tree_.Path("s/locked").c_str(), 0), 0);
  // Root can read a folder of mode 0, so the test makes sense only where that power is out of the
  // way.
  NoReadOverride no_override;
  if (!no_override.ok()) GTEST_SKIP() << "cannot make an unreadable folder here";
  auto got = visits(start_, false);
  chmod(tree_.Path("s/locked").c_str(), 0755);
  // The locked folder comes first as an ordinary entry, then again with the error from reading it.
  // hidden.txt never shows up, and the walk goes on to "ç".
  const std::vector<std::string> want = {
      ". dir",      "B.txt file", "a dir",     "a/sub dir",     "a/sub/y.png file", "a/x.jpg file", "a.txt file",
      "fifo other", "link link",  "locked dir", "locked dir ERR", "ç dir",            "ç/z.mp3 file",
  };
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace zelvora::platform
