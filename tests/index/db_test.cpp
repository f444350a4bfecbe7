#include "index/db.h"
#include "index/db_internal.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <filesystem>
#include <thread>
#include <vector>

#include "db_fixture.h"
#include "testing/temp_tree.h"
#include "index/schema.h"
#include "index/sqlite.h"

namespace zelvora::index {
namespace {

namespace fs = std::filesystem;
using testing::ExecSQL;
using testing::OpenMigrated;
using testing::QueryText;
using zelvora::testing::TempTree;

const Context bg = Context::Background();

// Every schema object with its SQL, and the meta rows: what a migration may change.
std::string Snapshot(DB& db) {
  return QueryText(db, "SELECT group_concat(type || ' ' || name || ' ' || coalesce(sql, ''), char(10)) "
                       "FROM (SELECT * FROM sqlite_master ORDER BY name)") +
         "|" + QueryText(db, "PRAGMA schema_version") + "|" +
         QueryText(db, "SELECT group_concat(k || '=' || coalesce(v, 'NULL')) FROM meta");
}

// Writes a raw database holding only a meta table with one schema_version.
void WriteVersionOnly(const std::string& path, const char* version) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  std::string sql = std::string("CREATE TABLE meta (k TEXT PRIMARY KEY, v TEXT); INSERT INTO meta VALUES ('schema_version', '") +
                    version + "');";
  ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
}

TEST(DBMigrate, FreshThenSecondChangesNothing) {
  TempTree dir;
  auto db = OpenMigrated(dir.Path("cat.db"));
  ASSERT_TRUE(db);
  std::string names = QueryText(*db, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                                     "WHERE type IN ('table','index','trigger') AND name NOT LIKE 'sqlite_%' "
                                     "AND name NOT LIKE 'files_fts_%' OR name LIKE 'files_fts_a_' ORDER BY name)");
  // The catalog's own objects, then the counters and the root list indexes.
  EXPECT_EQ(names,
            "counts_state,file_counts,files,files_counts_ad,files_counts_ai,files_counts_au,files_fts,files_fts_ad,"
            "files_fts_ai,files_fts_au,folder_counts,idx_files_hits,idx_files_kind_mtime,idx_files_root_direct,idx_files_root_mtime,"
            "idx_files_root_name,idx_files_root_path,idx_files_root_size,idx_files_thumb,idx_files_web_variant,"
            "idx_jobs_file,idx_jobs_state,job_counts,job_counts_ad,job_counts_ai,job_counts_au,jobs,meta");
  EXPECT_EQ(QueryText(*db, "SELECT v FROM meta WHERE k = 'schema_version'"), "1");

  std::string before = Snapshot(*db);
  EXPECT_FALSE(db->Migrate(bg));
  EXPECT_EQ(Snapshot(*db), before);

  // The migrated catalog survives a reopen with the same contents.
  ASSERT_FALSE(db->Close());
  auto again = OpenMigrated(dir.Path("cat.db"));
  ASSERT_TRUE(again);
  EXPECT_EQ(Snapshot(*again), before);
}

TEST(DBMigrate, StoredVersions) {
  struct Case {
    const char* stored;
    std::string want_err;  // empty: accepted
  };
  const Case cases[] = {
      {"1", ""},
      {"0", ""},  // older: accepted and kept as it is
      {"2", "veritabanı şeması sürüm 2, bu sürüm en fazla 1 destekliyor — zelvora'i güncelleyin"},
      {"abc", "şema sürümü okunamadı: \"abc\" sayı değil"},
      {"1.0", "şema sürümü okunamadı: \"1.0\" sayı değil"},
      {"99999999999999999999", "şema sürümü okunamadı: \"99999999999999999999\" sayı değil"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    TempTree dir;
    WriteVersionOnly(dir.Path("cat.db"), c.stored);
    auto db = DB::Open(dir.Path("cat.db"));
    ASSERT_TRUE(db) << db.error().text();
    std::string before = Snapshot(**db);
    Error err = (*db)->Migrate(bg);
    if (c.want_err.empty()) {
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(QueryText(**db, "SELECT v FROM meta WHERE k = 'schema_version'"), c.stored);
      EXPECT_EQ(QueryText(**db, "SELECT count(*) FROM sqlite_master WHERE name = 'files_fts_au'"), "1");
    } else {
      EXPECT_EQ(err.text(), c.want_err);
      // Refused: not one schema object was created.
      EXPECT_EQ(Snapshot(**db), before);
      EXPECT_EQ(QueryText(**db, "SELECT count(*) FROM sqlite_master WHERE name = 'files'"), "0");
    }
  }
}

TEST(DBOpen, PathRules) {
  TempTree dir;
  for (const char* blank : {"", "   ", "\t\n"}) {
    auto db = DB::Open(blank);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().text(), "veritabanı yolu boş");
  }

  // A bare file name creates no folder, only the database and its companions.
  std::string old = fs::current_path();
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  {
    auto db = DB::Open("bare.db");
    ASSERT_TRUE(db) << db.error().text();
    EXPECT_EQ((*db)->Path(), "bare.db");
    for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_FALSE(e.is_directory()) << e.path();
  }
  ASSERT_EQ(chdir(old.c_str()), 0);

  // Missing parents are made with 0755.
  mode_t mask = umask(022);
  std::string nested = dir.Path("a/b/cat.db");
  auto db = DB::Open(nested);
  umask(mask);
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_EQ((*db)->Path(), nested);
  EXPECT_TRUE(fs::exists(nested));
  struct stat st {};
  ASSERT_EQ(stat(dir.Path("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // A parent that is a file cannot become a folder.
  { std::ofstream(dir.Path("plain")) << "x"; }
  auto bad = DB::Open(dir.Path("plain/sub/cat.db"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("veritabanı klasörü oluşturulamadı (" + dir.Path("plain/sub") + "): "))
      << bad.error().text();

  // A file that is not a database fails to open and leaves nothing open.
  { std::ofstream(dir.Path("junk.db")) << std::string(4096, 'j'); }
  auto junk = DB::Open(dir.Path("junk.db"));
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().text().starts_with("veritabanı açılamadı (" + dir.Path("junk.db") + "): file is not a database"))
      << junk.error().text();
}

// The mode bits of a file, or -1 when it does not exist.
int ModeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// A migrated and closed catalog in dir whose file has the mode 0444; its path.
std::string ReadOnlyCatalog(const TempTree& dir) {
  const std::string path = dir.Path("cat.db");
  auto db = OpenMigrated(path);
  EXPECT_TRUE(db);
  if (db) {
    EXPECT_FALSE(db->Close());
  }
  EXPECT_EQ(chmod(path.c_str(), 0444), 0);
  return path;
}

// A run on a database file that cannot be written used to go on read-only
// (SQLite opens such a file read-only without a word): it served reads,
// failed every scan and left "-shm" and "-wal" behind with the file's mode
// 0444, so that the next start failed even with the file writable again.
// Open refuses the file before anything is read, and the next start works.
TEST(DBOpen, ReadOnlyFileIsRefusedAndLeavesNothingBehind) {
  TempTree dir;
  const std::string path = ReadOnlyCatalog(dir);
  zelvora::testing::NoReadOverride no_override;  // root would write the file regardless
  if (!no_override.ok()) GTEST_SKIP() << "cannot make a file unwritable here";
  {
    auto db = DB::Open(path);
    ASSERT_FALSE(db) << "a read-only catalog was opened";
    EXPECT_EQ(db.error().text(),
              fmt::format("veritabanı açılamadı ({}): attempt to write a readonly database (kod 8)", path));
  }
  EXPECT_EQ(ModeOf(path + "-shm"), -1);
  EXPECT_EQ(ModeOf(path + "-wal"), -1);

  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  auto db = OpenMigrated(path);
  ASSERT_TRUE(db);
  EXPECT_FALSE(db->SetMeta(bg, "after", "1"));
}

// A catalog left by such a run before Open refused it: its "-wal" and "-shm"
// have the database file's old mode 0444. The next start gives them the file's
// mode back and can write.
TEST(DBOpen, ReadOnlyCompanionsOfAnEarlierRunAreRepaired) {
  TempTree dir;
  const std::string path = ReadOnlyCatalog(dir);
  {
    // What the read-only run did: read through the WAL, which makes "-wal"
    // and "-shm" with the file's mode, and close without the right to remove
    // them.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "SELECT count(*) FROM files", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }
  ASSERT_EQ(ModeOf(path + "-wal"), 0444);
  ASSERT_EQ(ModeOf(path + "-shm"), 0444);
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);

  zelvora::testing::NoReadOverride no_override;
  if (!no_override.ok()) GTEST_SKIP() << "cannot make a file unwritable here";
  auto db = OpenMigrated(path);
  ASSERT_TRUE(db);
  EXPECT_FALSE(db->SetMeta(bg, "after", "1"));
  EXPECT_EQ(ModeOf(path + "-wal"), 0640);
  EXPECT_EQ(ModeOf(path + "-shm"), 0640);
}

TEST(DBOpen, URIFileNames) {
  struct Case {
    std::string path, uri;
  };
  const Case cases[] = {
      {"/var/zv/cat.db", "file:/var/zv/cat.db"},
      {"C:\\Zelvora\\data\\cat.db", "file:C:/Zelvora/data/cat.db"},
      {"cat.db", "file:cat.db"},
      {"/x/a?mode=memory", "file:/x/a%3fmode=memory"},
      {"/x/a#b%41.db", "file:/x/a%23b%2541.db"},
      {"\\\\server\\share\\cat.db", "file:////server/share/cat.db"},
  };
  for (const Case& c : cases) EXPECT_EQ(Pool::URIFor(c.path), c.uri) << c.path;

  // A name that looks like URI parameters is just a name: no in-memory or
  // read-only database slips in.
  TempTree dir;
  std::string tricky = dir.Path("cat.db?mode=memory&x=%41#frag");
  auto db = OpenMigrated(tricky);
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->SetMeta(bg, "k", "v"));
  ASSERT_FALSE(db->Close());
  EXPECT_TRUE(fs::exists(tricky));
  auto again = OpenMigrated(tricky);
  ASSERT_TRUE(again);
  auto v = again->Meta(bg, "k");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->value_or("<none>"), "v");
}

TEST(DBOpen, ConnectionSettings) {
  TempTree dir;
  auto db = OpenMigrated(dir.Path("cat.db"));
  ASSERT_TRUE(db);
  EXPECT_EQ(QueryText(*db, "PRAGMA busy_timeout"), "10000");
  EXPECT_EQ(QueryText(*db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(QueryText(*db, "PRAGMA synchronous"), "1");  // NORMAL
  EXPECT_EQ(QueryText(*db, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(QueryText(*db, "PRAGMA mmap_size"), "1073741824");  // reads share the system's copy of the pages
  EXPECT_TRUE(fs::exists(dir.Path("cat.db-wal")));

  // Foreign keys hold on every connection: a job must name a file.
  auto conn = index::PoolOf(*db)->Acquire(bg);
  ASSERT_TRUE(conn);
  Error err = (*conn)->Exec("INSERT INTO jobs(file_id, kind, state, created_at, updated_at) VALUES (42, 'thumb', 'pending', 1, 1)");
  EXPECT_TRUE(Is(err, ErrConstraint)) << err.text();
}

TEST(DBMeta, ReadWriteAndInts) {
  TempTree dir;
  auto db = OpenMigrated(dir.Path("cat.db"));
  ASSERT_TRUE(db);

  auto none = db->Meta(bg, "yok");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  ASSERT_FALSE(db->SetMeta(bg, "update_state", "bekliyor"));
  ASSERT_FALSE(db->SetMeta(bg, "update_state", "güncel"));  // overwrites
  auto v = db->Meta(bg, "update_state");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->value_or(""), "güncel");
  ASSERT_FALSE(db->SetMeta(bg, "empty", ""));
  v = db->Meta(bg, "empty");
  ASSERT_TRUE(v && v->has_value());
  EXPECT_EQ(**v, "");

  struct IntCase {
    const char* stored;  // nullptr: no row
    int64_t want;
  };
  const IntCase ints[] = {{nullptr, 0},   {"1700000000", 1700000000}, {"-5", -5}, {"+7", 7},
                          {"abc", 0},     {"12x", 0},                 {"", 0},     {" 3", 0},
                          {"9223372036854775807", INT64_MAX},         {"9223372036854775808", 0}};
  for (const IntCase& c : ints) {
    SCOPED_TRACE(c.stored ? c.stored : "<none>");
    std::string key = std::string("int_") + (c.stored ? c.stored : "none");
    if (c.stored) {
      ASSERT_FALSE(db->SetMeta(bg, key, c.stored));
    }
    auto n = db->MetaInt(bg, key);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, c.want);
  }

  // A NULL value is a read failure naming the key, for Meta and MetaInt alike.
  ExecSQL(*db, "INSERT INTO meta(k, v) VALUES ('nul', NULL)");
  auto nul = db->Meta(bg, "nul");
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().text(), "meta okunamadı (nul): değer NULL");
  auto nulInt = db->MetaInt(bg, "nul");
  ASSERT_FALSE(nulInt);
  EXPECT_EQ(nulInt.error().text(), "meta okunamadı (nul): değer NULL");
}

TEST(DBStats, EmptyAndFilled) {
  TempTree dir;
  auto db = OpenMigrated(dir.Path("cat.db"));
  ASSERT_TRUE(db);
  auto [empty, err] = db->Stats(bg);
  EXPECT_FALSE(err);
  EXPECT_EQ(empty, (Stats{0, 0, 0, 0}));

  ExecSQL(*db, R"(
    INSERT INTO files(id, root_id, rel_path, name, ext, kind, size, mtime, indexed_at, missing) VALUES
      (1, 'r', 'a.jpg', 'a.jpg', '.jpg', 'image', 1, 1, 1, 0),
      (2, 'r', 'b.jpg', 'b.jpg', '.jpg', 'image', 1, 1, 1, 1),
      (3, 'r', 'c.jpg', 'c.jpg', '.jpg', 'image', 1, 1, 1, 0);
    INSERT INTO jobs(file_id, kind, state, created_at, updated_at) VALUES
      (1, 'thumb', 'pending', 1, 1), (1, 'transcode', 'running', 1, 1),
      (2, 'thumb', 'done', 1, 1), (3, 'thumb', 'error', 1, 1);
    INSERT INTO meta(k, v) VALUES ('last_scan_ended', '1700000123');
  )");
  auto [s, err2] = db->Stats(bg);
  EXPECT_FALSE(err2);
  EXPECT_EQ(s, (Stats{3, 1, 2, 1700000123}));

  // A failed last-scan read still hands back the counters.
  ExecSQL(*db, "UPDATE meta SET v = NULL WHERE k = 'last_scan_ended'");
  auto [s3, err3] = db->Stats(bg);
  EXPECT_EQ(err3.text(), "meta okunamadı (last_scan_ended): değer NULL");
  EXPECT_EQ(s3, (Stats{3, 1, 2, 0}));
}

// The full-text index's stored segments: changed by any write to files_fts.
std::string FTSData(DB& db) { return QueryText(db, "SELECT group_concat(id || ':' || hex(block)) FROM files_fts_data"); }

int64_t Matches(DB& db, const std::string& fts) {
  auto conn = index::PoolOf(db)->Acquire(bg);
  auto st = (*conn)->Prepare("SELECT count(*) FROM files_fts WHERE files_fts MATCH ?");
  st->Bind(1, fts);
  auto row = st->Step();
  EXPECT_TRUE(row) << row.error().text();
  return st->Int64(0);
}

TEST(DBSchema, FullTextTriggersFireOnlyForIndexedColumns) {
  TempTree dir;
  auto db = OpenMigrated(dir.Path("cat.db"));
  ASSERT_TRUE(db);
  ExecSQL(*db, "INSERT INTO files(id, root_id, rel_path, name, ext, kind, size, mtime, indexed_at) "
               "VALUES (1, 'r', 'Tatil/deniz.jpg', 'deniz.jpg', '.jpg', 'image', 10, 100, 1)");
  EXPECT_EQ(Matches(*db, "\"deniz\""), 1);
  EXPECT_EQ(Matches(*db, "\"tatil\""), 1);

  const std::string untouched = FTSData(*db);
  for (const char* set : {"missing = 1", "thumb = 'ab/abc.jpg'", "web_variant = 'x.web.mp4'", "size = 11, mtime = 101",
                          "indexed_at = 5", "width = 1, height = 2, duration_ms = 3, taken_at = 4", "kind = 'other', ext = ''"}) {
    ExecSQL(*db, std::string("UPDATE files SET ") + set + " WHERE id = 1");
    EXPECT_EQ(FTSData(*db), untouched) << set;
  }

  for (const char* set : {"name = 'dağ.jpg'", "rel_path = 'Yaz/dağ.jpg'", "title = 'başlık'", "uploader = 'ayşe'"}) {
    ExecSQL(*db, std::string("UPDATE files SET ") + set + " WHERE id = 1");
    EXPECT_NE(FTSData(*db), untouched) << set;
  }
  EXPECT_EQ(Matches(*db, "\"deniz\""), 0);
  EXPECT_EQ(Matches(*db, "\"tatil\""), 0);
  EXPECT_EQ(Matches(*db, "\"dağ\" \"yaz\" \"başlık\" \"ayşe\""), 1);

  ExecSQL(*db, "DELETE FROM files WHERE id = 1");
  EXPECT_EQ(Matches(*db, "\"dağ\""), 0);
  ExecSQL(*db, "INSERT INTO files_fts(files_fts) VALUES ('integrity-check')");
}

TEST(DBClose, LaterCallsFailCleanly) {
  TempTree dir;
  auto db = OpenMigrated(dir.Path("cat.db"));
  ASSERT_TRUE(db);
  auto pool = index::PoolOf(*db);
  // A connection lent out at Close stays usable until it comes back.
  auto lent = pool->Acquire(bg);
  ASSERT_TRUE(lent);
  ASSERT_FALSE(db->Close());
  EXPECT_FALSE(db->Close());  // a second Close is harmless
  EXPECT_FALSE((*lent)->Exec("SELECT 1"));
  lent = PooledConn();
  EXPECT_EQ(pool->counts().open, 0);

  auto m = db->Meta(bg, "k");
  ASSERT_FALSE(m);
  EXPECT_TRUE(Is(m.error(), ErrClosed));
  EXPECT_EQ(m.error().text(), "meta okunamadı (k): veritabanı kapalı");
  EXPECT_TRUE(Is(db->SetMeta(bg, "k", "v"), ErrClosed));
  EXPECT_TRUE(Is(db->Migrate(bg), ErrClosed));
  EXPECT_TRUE(Is(db->Stats(bg).second, ErrClosed));
  EXPECT_TRUE(Is(db->MetaInt(bg, "k").error(), ErrClosed));
  EXPECT_TRUE(Is(pool->Acquire(bg).error(), ErrClosed));
}

TEST(DBClose, WakesWaitersAndOutlivesTheHandle) {
  TempTree dir;
  auto db = OpenMigrated(dir.Path("cat.db"));
  ASSERT_TRUE(db);
  auto pool = index::PoolOf(*db);
  std::vector<PooledConn> all;
  for (int i = 0; i < 8; i++) all.push_back(std::move(*pool->Acquire(bg)));
  std::thread waiter([&] { EXPECT_TRUE(Is(pool->Acquire(bg).error(), ErrClosed)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(db->Close());
  waiter.join();
  // The handle may go before its last lent connection; the pool lives on.
  db.reset();
  all.clear();
  EXPECT_EQ(pool->counts().open, 0);
}

TEST(Pool, LimitsUnderConcurrency) {
  TempTree dir;
  auto db = OpenMigrated(dir.Path("cat.db"));
  ASSERT_TRUE(db);
  auto pool = index::PoolOf(*db);

  // Eight lent: the ninth waits until its deadline.
  std::vector<PooledConn> held;
  for (int i = 0; i < 8; i++) {
    auto c = pool->Acquire(bg);
    ASSERT_TRUE(c) << c.error().text();
    held.push_back(std::move(*c));
  }
  auto [ctx, cancel] = Context::WithTimeout(bg, std::chrono::milliseconds(50));
  auto ninth = pool->Acquire(ctx);
  ASSERT_FALSE(ninth);
  EXPECT_TRUE(Is(ninth.error(), ErrDeadlineExceeded));

  // A waiter gets the first connection given back.
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto c = pool->Acquire(bg);
    got = c.has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(got);
  held.pop_back();
  waiter.join();
  EXPECT_TRUE(got);
  held.clear();
  EXPECT_EQ(pool->counts().open, 4);  // four idle kept, the rest closed
  EXPECT_EQ(pool->counts().idle, 4);

  // Many threads, readers and writers mixed: never more than eight open, no
  // busy failures for writers that take the write lock at the start.
  std::atomic<int> max_in_use{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; i++) {
        auto c = pool->Acquire(bg);
        if (!c) {
          failures++;
          continue;
        }
        int now = pool->counts().in_use;
        for (int m = max_in_use.load(); now > m && !max_in_use.compare_exchange_weak(m, now);) {
        }
        if (t % 2 == 0) {
          auto tx = Tx::Begin(**c, Tx::Mode::Immediate);
          if (!tx) {
            failures++;
            continue;
          }
          auto st = (*c)->Prepare("INSERT INTO meta(k, v) VALUES(?, ?)");
          if (!st || st->BindAll(fmt::format("k{}_{}", t, i), "v").Exec() || tx->Commit()) failures++;
        } else {
          auto st = (*c)->Prepare("SELECT count(*) FROM meta");
          if (!st || !st->Step()) failures++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(max_in_use, 8);
  EXPECT_LE(pool->counts().idle, 4);
  EXPECT_EQ(pool->counts().in_use, 0);
  EXPECT_EQ(QueryText(*db, "SELECT count(*) FROM meta WHERE k LIKE 'k%'"), "320");
}

TEST(Pool, ConnectionsGivenBackGoToWaitersInsteadOfBeingReopened) {
  TempTree dir;
  auto db = OpenMigrated(dir.Path("cat.db"));
  ASSERT_TRUE(db);
  auto pool = index::PoolOf(*db);

  // Eight lent and eight callers waiting: as the eight come back, each goes
  // to a waiter; none is closed for being beyond the idle four.
  const int64_t made_before = pool->counts().made;
  std::vector<PooledConn> held;
  for (int i = 0; i < 8; i++) {
    auto c = pool->Acquire(bg);
    ASSERT_TRUE(c) << c.error().text();
    held.push_back(std::move(*c));
  }
  std::atomic<int> served{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; i++) {
    waiters.emplace_back([&] {
      auto c = pool->Acquire(bg);
      if (c) served++;
    });
  }
  while (pool->counts().waiting < 8) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(served.load(), 0);
  held.clear();  // all eight at once, before most waiters run
  for (auto& t : waiters) t.join();
  EXPECT_EQ(served.load(), 8);
  EXPECT_LE(pool->counts().made, std::max<int64_t>(made_before, 8));
  EXPECT_EQ(pool->counts().idle, 4);  // the surplus closed once nobody waits
  EXPECT_EQ(pool->counts().open, 4);
}

TEST(Pool, ContextEndInterruptsStatement) {
  TempTree dir;
  auto db = OpenMigrated(dir.Path("cat.db"));
  ASSERT_TRUE(db);
  auto [ctx, cancel] = Context::WithCancel(bg);
  auto conn = index::PoolOf(*db)->Acquire(ctx);
  ASSERT_TRUE(conn);
  auto st = (*conn)->Prepare("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n");
  ASSERT_TRUE(st);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  auto row = st->Step();
  stopper.join();
  ASSERT_FALSE(row);
  Error err = conn->Explain(row.error());
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.text();
  EXPECT_TRUE(err.text().starts_with("interrupted")) << err.text();
  st = Stmt();
  *conn = PooledConn();
  // The connection goes back clean: the next user is not interrupted.
  EXPECT_FALSE(db->SetMeta(bg, "after", "1"));
}

// SQLite forgets an interrupt that comes while no statement runs, so a
// context that ended between two statements (a search's count and its page)
// let the second run to its end. The pool's connection stays halted instead.
TEST(Pool, ContextEndedBetweenStatementsStopsTheNext) {
  TempTree dir;
  auto db = OpenMigrated(dir.Path("cat.db"));
  ASSERT_TRUE(db);
  constexpr std::string_view kLong =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) SELECT count(*) FROM n";
  auto [ctx, cancel] = Context::WithCancel(bg);
  {
    auto conn = index::PoolOf(*db)->Acquire(ctx);
    ASSERT_TRUE(conn);
    cancel();  // while no statement runs
    auto st = (*conn)->Prepare(kLong);
    ASSERT_TRUE(st);
    st->Bind(1, int64_t{10'000'000});
    auto row = st->Step();
    ASSERT_FALSE(row) << "the statement ran to its end after the context ended";
    Error err = conn->Explain(row.error());
    EXPECT_TRUE(Is(err, ErrCanceled)) << err.text();
  }
  // The connection goes back unhalted: the next borrower runs to the end.
  auto conn = index::PoolOf(*db)->Acquire(bg);
  ASSERT_TRUE(conn);
  EXPECT_EQ(index::PoolOf(*db)->counts().open, 1);
  auto st = (*conn)->Prepare(kLong);
  ASSERT_TRUE(st);
  st->Bind(1, int64_t{100'000});
  auto row = st->Step();
  ASSERT_TRUE(row && *row) << (row ? "no row" : row.error().text());
  EXPECT_EQ(st->Int64(0), 100'000);
}

TEST(Conn, StatementCacheAndTransactions) {
  TempTree dir;
  auto db = OpenMigrated(dir.Path("cat.db"));
  ASSERT_TRUE(db);
  auto conn = index::PoolOf(*db)->Acquire(bg);
  ASSERT_TRUE(conn);
  Conn& c = **conn;
  ASSERT_FALSE(c.Exec("INSERT INTO meta VALUES ('a', '1'), ('b', '2')"));
  size_t cached = c.CachedStatements();
  {
    // The same text while the first copy is mid-result: a private copy.
    auto outer = c.Prepare("SELECT v, k FROM meta WHERE k = ?");
    ASSERT_TRUE(outer);
    outer->Bind(1, "a");
    ASSERT_TRUE(*outer->Step());
    auto inner = c.Prepare("SELECT v, k FROM meta WHERE k = ?");
    ASSERT_TRUE(inner);
    inner->Bind(1, "b");
    ASSERT_TRUE(*inner->Step());
    EXPECT_EQ(outer->Text(0), "1");
    EXPECT_EQ(inner->Text(0), "2");
  }
  EXPECT_EQ(c.CachedStatements(), cached + 1);
  {
    // Handed out again reset and unbound.
    auto again = c.Prepare("SELECT v, k FROM meta WHERE k = ?");
    auto row = again->Step();
    ASSERT_TRUE(row);
    EXPECT_FALSE(*row);  // k = NULL matches nothing
  }
  EXPECT_EQ(c.CachedStatements(), cached + 1);

  // A bind failure surfaces at Step.
  {
    auto st = c.Prepare("SELECT ?");
    st->Bind(5, int64_t{1});
    auto row = st->Step();
    ASSERT_FALSE(row);
    EXPECT_TRUE(row.error().text().starts_with("column index out of range")) << row.error().text();
  }

  // Nullable columns.
  {
    auto st = c.Prepare("SELECT NULL, 7, 'x', ?");
    st->Bind(1, std::optional<std::string>());
    ASSERT_TRUE(*st->Step());
    EXPECT_EQ(st->OptInt64(0), std::nullopt);
    EXPECT_EQ(st->OptInt64(1), 7);
    EXPECT_EQ(st->OptText(2), "x");
    EXPECT_EQ(st->OptText(3), std::nullopt);
  }

  // A transaction dropped without Commit rolls back; a committed one stays.
  {
    auto tx = Tx::Begin(c, Tx::Mode::Immediate);
    ASSERT_TRUE(tx);
    ASSERT_FALSE(c.Exec("INSERT INTO meta VALUES ('gone', '1')"));
  }
  EXPECT_FALSE(c.InTransaction());
  {
    auto tx = Tx::Begin(c);
    ASSERT_FALSE(c.Exec("INSERT INTO meta VALUES ('kept', '1')"));
    ASSERT_FALSE(tx->Commit());
  }
  // A syntax error names SQLite's reason and code.
  Error err = c.Exec("SELEC 1");
  EXPECT_EQ(err.text(), "near \"SELEC\": syntax error (kod 1)");
  *conn = PooledConn();
  EXPECT_EQ(QueryText(*db, "SELECT group_concat(k) FROM meta WHERE k IN ('gone', 'kept')"), "kept");

  // A connection given back inside a transaction is rolled back first.
  {
    auto c2 = index::PoolOf(*db)->Acquire(bg);
    ASSERT_FALSE((*c2)->Exec("BEGIN; INSERT INTO meta VALUES ('open', '1')"));
  }
  EXPECT_EQ(QueryText(*db, "SELECT count(*) FROM meta WHERE k = 'open'"), "0");
  EXPECT_FALSE(db->SetMeta(bg, "writable", "1"));
}

}  // namespace
}  // namespace zelvora::index
