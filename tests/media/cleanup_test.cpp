/*
 * Runs the media manager's orphan cleanup against real files in a temporary tree and checks what
 * stays on disk, what the returned counters say and what reaches the log. A test puts outputs with
 * chosen modification times under onizleme, points database rows at some of them, then runs
 * CleanupOrphans, or reaches removeOutput and cleanupLoop through the peer. The manager's clock is
 * replaced before each round, so a file's age follows from its timestamp and not from the day the
 * tests run.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "media/manager.h"
#include "manager_peer.h"
#include "media_fixture.h"
#include "platform/rooted_open.h"

namespace zelvora::media {
namespace {

using namespace std::chrono_literals;
using testing::bg;
namespace fs = std::filesystem;

// The manager's clock stands at kNow; files older than a day are "old".
constexpr int64_t kNow = 1800000000;
constexpr int64_t kOld = kNow - 2 * 86400;
constexpr int64_t kFresh = kNow - 3600;
// Both keys are 32 lower-case hex digits and differ only in the first two, which are also the
// folder each key is filed under when a row owns it.
const std::string kKey = "0838fa3cb650d78cc71acb463dfd9302";
const std::string kKey2 = "3f38fa3cb650d78cc71acb463dfd9302";

class CleanupTest : public testing::MediaTest {
 protected:
  std::shared_ptr<Manager> cleaner() {
    auto m = manager();
    m->SetClock([] { return WallTime(std::chrono::seconds(kNow)); });
    return m;
  }
  // The default content is four bytes long, and the loop test counts on that in its logged byte
  // total.
  void output(const std::string& rel, int64_t mtime, std::string_view content = "veri") {
    tree.File("onizleme/" + rel, content, mtime);
  }
  bool exists(const std::string& rel) { return fs::exists(tree.Path("onizleme/" + rel)); }
};

TEST_F(CleanupTest, RemovesOrphansAndOldTemporariesOnly) {
  auto m = cleaner();
  const index::File owner = addFile("a.jpg", "image");
  const index::File gone = addFile("b.jpg", "image", 1, 1, true);
  exec(fmt::format("UPDATE files SET thumb = '08/{}.jpg' WHERE id = {}", kKey, owner.ID));
  exec(fmt::format("UPDATE files SET web_variant = '3f/{}.web.mp4' WHERE id = {}", kKey2, gone.ID));
  output("08/" + kKey + ".jpg", kOld);             // owned
  output("3f/" + kKey2 + ".web.mp4", kOld);        // owned by a row marked missing
  // A row holds this key, but as 3f/….web.mp4. The file goes all the same, because ownership is
  // decided by the whole relative path and not by the key alone.
  output("08/" + kKey2 + ".jpg", kOld, "12345");   // orphan
  output("3f/" + kKey + ".jpg", kFresh);           // orphan, but fresh
  output("3f/.tmp-42", kOld, "abcde");             // a crash's leftover
  output("08/.tmp-43", kFresh);                    // a write in progress
  output(kKey + ".jpg", kOld);                     // directly in the folder
  output("08/09/" + kKey + ".jpg", kOld);          // two deep
  output("AB/" + kKey + ".jpg", kOld);             // upper-case folder
  // The folder name is fine here, so the upper-case file name alone gets it ignored.
  output("08/" + std::string("0838FA3CB650D78CC71ACB463DFD9302") + ".jpg", kOld);
  tree.Link("onizleme/08/bag.jpg", "../" + kKey + ".jpg");

  auto [res, err] = m->CleanupOrphans(bg);
  ASSERT_FALSE(err) << err.text();
  // Examined are the first six outputs above. Two of them are owned, two are fresh and two are
  // deleted at 5 bytes each, giving 10. The five ignored are the file at the top, the nested
  // folder, AB, the upper-case name and the link.
  EXPECT_EQ(res, (CleanupResult{.Examined = 6, .Deleted = 2, .Bytes = 10, .SkippedFresh = 2, .Ignored = 5, .Errors = 0}));
  EXPECT_TRUE(exists("08/" + kKey + ".jpg"));
  EXPECT_TRUE(exists("3f/" + kKey2 + ".web.mp4"));
  EXPECT_FALSE(exists("08/" + kKey2 + ".jpg"));
  EXPECT_TRUE(exists("3f/" + kKey + ".jpg"));
  EXPECT_FALSE(exists("3f/.tmp-42"));
  EXPECT_TRUE(exists("08/.tmp-43"));
  EXPECT_TRUE(exists(kKey + ".jpg"));
  EXPECT_TRUE(exists("08/09/" + kKey + ".jpg"));
  EXPECT_TRUE(exists("AB/" + kKey + ".jpg"));
  const std::string log = sink->all();
  EXPECT_NE(log.find("msg=\"yetim çıktı silindi\" dosya=08/" + kKey2 + ".jpg bayt=5 tür=cikti"), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"yetim çıktı silindi\" dosya=3f/.tmp-42 bayt=5 tür=gecici"), std::string::npos) << log;

  // Once the row lets go of its output, the next round removes it.
  exec("UPDATE files SET thumb = NULL");
  // Only one file can go: web_variant still holds the other output, and the fixed clock keeps the
  // fresh ones fresh.
  auto [res2, err2] = m->CleanupOrphans(bg);
  EXPECT_EQ(res2.Deleted, 1);
  EXPECT_FALSE(exists("08/" + kKey + ".jpg"));
}

TEST_F(CleanupTest, AnUnreadableFolderIsCountedAndSkipped) {
  zelvora::testing::NoReadOverride no_override;
  if (!no_override.ok()) GTEST_SKIP() << "cannot make unreadable folders here";
  auto m = cleaner();
  output("ab/" + kKey + ".jpg", kOld);
  output("cd/" + kKey + ".jpg", kOld);
  chmod(tree.Path("onizleme/ab").c_str(), 0);
  auto [res, err] = m->CleanupOrphans(bg);
  // The mode is restored before any check, since exists() has to look inside the folder.
  chmod(tree.Path("onizleme/ab").c_str(), 0755);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(res.Errors, 1);
  EXPECT_EQ(res.Deleted, 1);
  EXPECT_TRUE(exists("ab/" + kKey + ".jpg"));
}

TEST_F(CleanupTest, StopsAfter5000RemovalsAndWhenCancelled) {
  auto m = cleaner();
  for (int i = 0; i < 6000; ++i) {
    // Spreads the files over 256 folders with a distinct name each: i = 300 gives folder 2c and a
    // name ending in 012c.
    output(fmt::format("{:02x}/{:032x}.jpg", i % 256, i), kOld, "x");
  }
  auto [res, err] = m->CleanupOrphans(bg);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(res.Deleted, 5000);
  auto [rest, err2] = m->CleanupOrphans(bg);
  EXPECT_FALSE(err2);
  EXPECT_EQ(rest.Deleted, 1000);

  // The round takes its time once, after it has opened the folder and
  // prepared its statement: a cancellation then stops the walk at once.
  auto [ctx, cancel] = Context::WithCancel(bg);
  m->SetClock([cancel = cancel] {
    cancel();
    return WallTime(std::chrono::seconds(kNow));
  });
  // With an orphan waiting, zero deletions show that the round stopped, not that it had nothing to
  // do.
  output("ab/" + kKey + ".jpg", kOld);
  auto [none, err3] = m->CleanupOrphans(ctx);
  EXPECT_TRUE(Is(err3, ErrCanceled));
  EXPECT_EQ(err3.text(), "önizleme klasörü taranamadı: context canceled");
  EXPECT_EQ(none.Deleted, 0);
}

TEST_F(CleanupTest, RemoveOutputStaysInsideThePreviewFolder) {
  auto m = cleaner();
  // The file really exists one level above the preview folder, so its survival proves the refusal.
  tree.File("disarida.jpg", "gizli");
  auto dir = platform::RootDir::Open(thumbs());
  ASSERT_TRUE(dir.has_value());
  Error err = peer(m).removeOutput(*dir, "../disarida.jpg");
  EXPECT_EQ(err.text(), "güvenlik: \"../disarida.jpg\" önizleme klasörünün dışında, silinmedi");
  EXPECT_TRUE(fs::exists(tree.Path("disarida.jpg")));
}

TEST_F(CleanupTest, TheLoopRunsRoundsUntilCancelled) {
  Options o = options();
  o.Cleanup = {true, 20ms, 24h};
  auto m = manager(o);
  m->SetClock([] { return WallTime(std::chrono::seconds(kNow)); });
  output("ab/" + kKey + ".jpg", kOld);
  auto [ctx, cancel] = Context::WithCancel(bg);
  // The thread uses m and ctx by reference, so it must be joined before they go out of scope. A
  // fatal assertion before the join would return with the thread still joinable and end the
  // process.
  std::thread loop([&] { peer(m).cleanupLoop(ctx); });
  // Rounds go on after the first: one that finds nothing to remove is logged too.
  for (int i = 0; i < 3000 && sink->all().find("silinecek dosya yok") == std::string::npos; ++i) {
    // Waits at most 3000 times 10 ms, about 30 seconds, so a missing log line ends in a failed
    // check.
    std::this_thread::sleep_for(10ms);
  }
  cancel();
  loop.join();
  EXPECT_FALSE(exists("ab/" + kKey + ".jpg"));
  const std::string log = sink->all();
  EXPECT_NE(log.find("msg=\"yetim çıktı temizliği bitti\" silinen=1 kazanılan_bayt=4 incelenen=1 atlanan_taze=0 hata=0"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("level=DEBUG msg=\"yetim çıktı temizliği bitti — silinecek dosya yok\" incelenen=0 atlanan_taze=0"),
            std::string::npos)
      << log;
  // Ending the loop by cancellation must not be logged as a failed cleanup.
  EXPECT_EQ(log.find("temizliği başarısız"), std::string::npos);
}

}  // namespace
}  // namespace zelvora::media
