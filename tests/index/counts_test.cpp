#include "index/counts.h"
#include "index/db_internal.h"

#include <sqlite3.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "db_fixture.h"
#include "index/scanner.h"
#include "index/schema.h"
#include "testing/temp_tree.h"

namespace zelvora::index {
namespace {

using testing::ExecSQL;
using testing::OpenMigrated;
using testing::QueryText;
using zelvora::testing::TempTree;

const Context bg = Context::Background();

TEST(ForEachFolder, EveryFolderAPathLiesBelow) {
  const struct {
    const char* path;
    const char* want;  // parent|name, ...
  } cases[] = {
      {"x.jpg", ""},
      {"a/b/c.jpg", "|a, a/|b"},
      {"Işık/Şehir/", "|Işık, Işık/|Şehir"},
      {"a//x.jpg", "|a, a/|"},
      {"/x.jpg", "|"},
      {"a b/./c", "|a b, a b/|."},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    forEachFolder(std::string_view(c.path),
                  [&](std::string_view parent, std::string_view name) { got.push_back(fmt::format("{}|{}", parent, name)); });
    EXPECT_EQ(Join(got, ", "), c.want) << c.path;
  }
  EXPECT_EQ(dirOf("a/b/c.jpg"), "a/b/");
  EXPECT_EQ(dirOf("c.jpg"), "");
}

std::string Counters(DB& db) {
  return QueryText(db,
                   "SELECT COALESCE((SELECT group_concat(root_id || ':' || kind || '=' || files || '/' || missing || '/' || "
                   "present, ' ') FROM file_counts), '') || ' | ' || COALESCE((SELECT group_concat(root_id || ':' || parent "
                   "|| name || '=' || files || '/' || present, ' ') FROM folder_counts), '') || ' | ' || "
                   "COALESCE((SELECT group_concat(state || '=' || jobs, ' ') FROM job_counts), '') || ' | ' || "
                   "(SELECT dirty || writing FROM counts_state)");
}

// A catalog of the earlier schema, with rows and jobs, is brought up to date
// by the next start: the counters are made and counted in the migration, and
// a second start finds nothing to put right.
TEST(SyncCounts, CatalogOfTheEarlierSchemaIsCountedAtStart) {
  TempTree dir;
  const std::string path = dir.Path("eski.db");
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    const std::string sql = std::string(kSchema) + R"SQL(
INSERT INTO meta VALUES ('schema_version', '1');
INSERT INTO files (root_id, rel_path, name, ext, kind, size, mtime, indexed_at, missing) VALUES
  ('r', 'a/b/x.jpg', 'x.jpg', '.jpg', 'image', 1, 1, 1, 0),
  ('r', 'a/y.mp4', 'y.mp4', '.mp4', 'video', 1, 1, 1, 1),
  ('r', 'z.jpg', 'z.jpg', '.jpg', 'image', 1, 1, 1, 0);
INSERT INTO jobs (file_id, kind, state, created_at, updated_at) VALUES (1, 'thumb', 'pending', 1, 1), (2, 'thumb', 'done', 1, 1);
)SQL";
    ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    sqlite3_close(raw);
  }
  auto db = OpenMigrated(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(Counters(*db),
            "r:image=2/0/2 r:video=1/1/0 | r:a=2/1 r:a/b=1/1 | done=1 pending=1 | 00");
  auto [stats, err] = db->Stats(bg);
  EXPECT_FALSE(err);
  EXPECT_EQ(stats, (Stats{3, 1, 1, 0}));

  auto conn = index::PoolOf(*db)->Acquire(bg);
  ASSERT_TRUE(conn);
  auto again = SyncCounts(**conn);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(*again);
}

// Rows written past the scanner mark the counters dirty, so that nothing is
// answered from them, and the next scan counts again before it writes.
TEST(SyncCounts, OtherWritersMakeThemDirtyUntilTheNextScan) {
  TempTree dir;
  dir.File("arsiv/a/b.jpg", "xy");
  auto db = OpenMigrated(dir.Path("k.db"));
  ASSERT_TRUE(db);
  auto usable = [&] {
    auto conn = index::PoolOf(*db)->Acquire(bg);
    return conn && CountsUsable(**conn).value_or(false);
  };
  ScanOptions o;
  o.Roots = {{"r", "R", dir.Path("arsiv")}};
  ASSERT_FALSE(Scanner(db, o).Run(bg).second);
  EXPECT_TRUE(usable());
  // The media manager's columns are not counted: its writes leave them usable.
  ExecSQL(*db, "UPDATE files SET thumb = 't.jpg', width = 3, web_variant = 'w.mp4'");
  EXPECT_TRUE(usable());

  ExecSQL(*db, "INSERT INTO files (root_id, rel_path, name, ext, kind, size, mtime, indexed_at, missing) "
               "VALUES ('r', 'elle.jpg', 'elle.jpg', '.jpg', 'image', 1, 1, 1, 0)");
  EXPECT_FALSE(usable());
  auto [stats, err] = db->Stats(bg);
  EXPECT_FALSE(err);
  EXPECT_EQ(stats.Files, 2);

  ASSERT_FALSE(Scanner(db, o).Run(bg).second);
  EXPECT_TRUE(usable());
  EXPECT_EQ(Counters(*db), "r:image=2/1/1 | r:a=1/1 |  | 00");
}

// A scan into an empty catalog writes its rows without the root list indexes
// and makes them at its end; a later scan makes any that are gone.
TEST(ListIndexes, FirstScanMakesThemAtItsEndLaterScansWhenGone) {
  TempTree dir;
  for (int i = 0; i < 30; ++i) dir.File(fmt::format("arsiv/d{}/f{}.jpg", i % 3, i), "xy");
  auto db = OpenMigrated(dir.Path("k.db"));
  ASSERT_TRUE(db);
  auto lists = [&] {
    return QueryText(*db, "SELECT COALESCE(group_concat(name, ','), '') FROM (SELECT name FROM sqlite_schema "
                          "WHERE name IN ('idx_files_root_mtime', 'idx_files_root_name', 'idx_files_root_size') "
                          "ORDER BY name)");
  };
  const std::string all = "idx_files_root_mtime,idx_files_root_name,idx_files_root_size";
  ASSERT_EQ(lists(), all);
  ScanOptions o;
  o.Roots = {{"r", "R", dir.Path("arsiv")}};
  o.BatchSize = 10;
  std::vector<std::string> during;
  o.OnProgress = [&](const ScanState&) { during.push_back(lists()); };
  ASSERT_FALSE(Scanner(db, o).Run(bg).second);
  EXPECT_EQ(Join(during, "|"), "||");
  EXPECT_EQ(lists(), all);

  ExecSQL(*db, "DROP INDEX idx_files_root_name");
  during.clear();
  ASSERT_FALSE(Scanner(db, o).Run(bg).second);
  EXPECT_EQ(Join(during, "|"), fmt::format("{}|{}|{}", all, all, all));
  EXPECT_EQ(lists(), all);
}

}  // namespace
}  // namespace zelvora::index
