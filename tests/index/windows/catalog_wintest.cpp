// The catalog on Windows: a catalog file in a folder with Turkish letters, a
// scan of a root holding Turkish names and a path past 260 characters, the
// full-text search, listings and the job queue, all on the Windows build of
// SQLite and the platform layer.
#include <gtest/gtest.h>

#include <string>

#include "index/db.h"
#include "index/jobs.h"
#include "index/scanner.h"
#include "index/search.h"
#include "platform/windows/win_temp.h"

namespace zelvora::index {
namespace {

const Context bg = Context::Background();

TEST(CatalogWin, ScanSearchListAndQueueOnWindowsPaths) {
  testing::WinTemp tmp;
  tmp.Dir("arşiv");
  tmp.Dir("arşiv\\Fotoğraflar");
  tmp.File("arşiv\\Fotoğraflar\\deniz kenarı.jpg", "jpeg");
  tmp.File("arşiv\\Fotoğraflar\\Çekim.png", "png");
  tmp.File("arşiv\\ses.mp3", "mp3");
  // A folder chain that takes a file's path past 260 characters.
  std::string deep = "arşiv";
  for (int i = 0; i < 6; i++) {
    deep += "\\" + std::string(40, static_cast<char>('a' + i));
    tmp.Dir(deep);
  }
  tmp.File(deep + "\\derin deniz.jpg", "jpeg");
  ASSERT_GT(tmp.Path(deep + "\\derin deniz.jpg").size(), 260u);

  tmp.Dir("katalog ğüş");
  auto opened = DB::Open(tmp.Path("katalog ğüş\\zelvora.db"));
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  std::shared_ptr<DB> db = *opened;
  ASSERT_FALSE(db->Migrate(bg));

  ScanOptions o;
  o.Roots = {Root{"arsiv", "Arşiv", tmp.Path("arşiv")}};
  auto [state, err] = Scanner(db, o).Run(bg);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(state.Added, 4);
  EXPECT_EQ(state.Errors, 0);

  Query q;
  q.Text = "deniz";
  q.Sort = "name_asc";
  auto found = db->Search(bg, q);
  ASSERT_TRUE(found.has_value()) << found.error().text();
  ASSERT_EQ(found->Total, 2);
  EXPECT_EQ(found->Items[0].Name, "deniz kenarı.jpg");
  EXPECT_EQ(found->Items[0].RelPath, "Fotoğraflar/deniz kenarı.jpg");
  EXPECT_EQ(found->Items[1].Name, "derin deniz.jpg");
  EXPECT_EQ(found->Items[1].RelPath.size(), deep.size() - std::string("arşiv").size() - 1 + 16);

  q.Text = "çekim";  // a search word in any case
  EXPECT_EQ(db->Search(bg, q)->Total, 1);

  auto listing = db->Folders(bg, "arsiv", "");
  ASSERT_TRUE(listing.has_value()) << listing.error().text();
  ASSERT_EQ(listing->folders.size(), 2u);
  // In byte order of the names.
  EXPECT_EQ(listing->folders[0].Name, "Fotoğraflar");
  EXPECT_EQ(listing->folders[0].FileCount, 2);
  EXPECT_EQ(listing->folders[1].Name, std::string(40, 'a'));
  EXPECT_EQ(listing->folders[1].FileCount, 1);
  EXPECT_EQ(listing->direct_files, 1);

  auto job = db->Jobs().Enqueue(bg, found->Items[0].ID, kJobThumb, kJobPending, 1);
  ASSERT_TRUE(job.has_value()) << job.error().text();
  auto claimed = db->Jobs().Claim(bg, kJobThumb, 2);
  ASSERT_TRUE(claimed.has_value() && claimed->has_value());
  ASSERT_FALSE(db->Jobs().Finish(bg, **claimed, kJobDone, std::nullopt, 3, {.Thumb = "ab/x.jpg"}));
  EXPECT_EQ(db->Get(bg, found->Items[0].ID)->Thumb, "ab/x.jpg");

  // An unchanged rescan only stamps the rows.
  auto [again, err2] = Scanner(db, o).Run(bg);
  ASSERT_FALSE(err2) << err2.text();
  EXPECT_EQ(again.Unchanged, 4);
  EXPECT_FALSE(db->Close());
}

}  // namespace
}  // namespace zelvora::index
