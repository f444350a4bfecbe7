// The catalog's answers against the statements they stand for. DB::Search,
// DB::Folders and DB::Stats answer from counters, list indexes and a cache of
// recent answers; here every answer is compared with the statements of the
// catalog's query rules, written out as they stand and run on the same
// database at the same moment: on random archives, after every few batches
// while scans change rows, mark them missing and bring them back, around
// preview and job writes, after a scan killed at a random moment and a
// restart, after other writers changed rows behind the scanner's back, and
// after the counters were damaged.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "db_fixture.h"
#include "killed_scan.h"
#include "index/path.h"
#include "index/db_internal.h"
#include "index/scanner.h"
#include "index/search.h"
#include "testing/temp_tree.h"

namespace zelvora::index {
namespace {

using testing::ExecSQL;
using testing::QueryText;
using zelvora::testing::TempTree;

const Context bg = Context::Background();

// ---- the statements as written -------------------------------------------

// The ORDER BY of a sort; other names order like mtime_desc.
std::string refOrder(const std::string& sort) {
  if (sort == "name_asc") return "f.name COLLATE NOCASE ASC, f.id ASC";
  if (sort == "size_desc") return "f.size DESC, f.id DESC";
  return "f.mtime DESC, f.id DESC";
}

std::string refPrefixEnd(std::string s) {
  for (std::size_t i = s.size(); i-- > 0;) {
    if (static_cast<unsigned char>(s[i]) != 0xFF) {
      s[i] = static_cast<char>(static_cast<unsigned char>(s[i]) + 1);
      s.resize(i + 1);
      return s;
    }
  }
  return s;
}

// Characters as SQLite counts them in valid UTF-8.
int64_t refChars(const std::string& s) {
  int64_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void bindAll(Stmt& st, const std::vector<Param>& params) {
  int i = 0;
  for (const Param& p : params) {
    ++i;
    std::visit([&](const auto& v) { st.Bind(i, v); }, p);
  }
}

Result<SearchResult> refSearch(Conn& conn, const Query& q) {
  SearchResult res;
  res.Page = q.Page < 1 ? 1 : q.Page;
  res.PerPage = q.PerPage < 1 ? 60 : std::min(q.PerPage, 200);
  const std::string sort = ValidSort(q.Sort) ? q.Sort : "mtime_desc";
  std::string join;
  std::vector<std::string> conds;
  std::vector<Param> params;
  if (!q.Text.empty()) {
    std::string fts = FTSQuery(q.Text);
    if (fts.empty()) return res;
    join = "JOIN files_fts ON files_fts.rowid = f.id";
    conds.push_back("files_fts MATCH ?");
    params.emplace_back(fts);
  }
  if (!q.Root.empty()) {
    conds.push_back("f.root_id = ?");
    params.emplace_back(q.Root);
  }
  if (!q.Path.empty()) {
    auto folder = NormalizeRel(q.Path);
    if (!folder) return Fail(folder.error());
    if (!folder->empty()) {
      std::string prefix = *folder + "/";
      conds.push_back("f.rel_path >= ? AND f.rel_path < ?");
      params.emplace_back(prefix);
      params.emplace_back(refPrefixEnd(prefix));
      if (!q.Recursive) {
        conds.push_back("instr(substr(f.rel_path, ?), '/') = 0");
        params.emplace_back(refChars(prefix) + 1);
      }
    } else if (!q.Recursive) {
      conds.push_back("instr(f.rel_path, '/') = 0");
    }
  }
  if (!q.Kind.empty()) {
    conds.push_back("f.kind = ?");
    params.emplace_back(q.Kind);
  }
  if (q.From > 0) {
    conds.push_back("f.mtime >= ?");
    params.emplace_back(q.From);
  }
  if (q.To > 0) {
    conds.push_back("f.mtime <= ?");
    params.emplace_back(q.To);
  }
  if (!q.IncludeMissing) conds.push_back("f.missing = 0");
  if (conds.empty()) conds.push_back("1 = 1");
  const std::string where = "WHERE " + Join(conds, " AND ");

  auto count = conn.PrepareOnce(fmt::format("SELECT COUNT(*) FROM files f {} {}", join, where));
  if (!count) return Fail(count.error());
  bindAll(*count, params);
  auto row = count->Step();
  if (!row) return Fail(row.error());
  res.Total = count->Int64(0);
  if (res.Total == 0) return res;
  auto list = conn.PrepareOnce(fmt::format("SELECT {} FROM files f {} {} ORDER BY {} LIMIT ? OFFSET ?", kFileColumns,
                                           join, where, refOrder(sort)));
  if (!list) return Fail(list.error());
  bindAll(*list, params);
  const int n = static_cast<int>(params.size());
  list->Bind(n + 1, int64_t{res.PerPage}).Bind(n + 2, int64_t{res.PerPage} * (res.Page - 1));
  for (;;) {
    auto r = list->Step();
    if (!r) return Fail(r.error());
    if (!*r) break;
    auto file = scanFile(*list);
    if (!file) return Fail(file.error());
    res.Items.push_back(std::move(*file));
  }
  return res;
}

Result<DB::FolderListing> refFolders(Conn& conn, const std::string& root, const std::string& folder) {
  auto normal = NormalizeRel(folder);
  if (!normal) return Fail(normal.error());
  const std::string prefix = normal->empty() ? "" : *normal + "/";
  const int64_t s = refChars(prefix) + 1;
  auto st = conn.PrepareOnce(fmt::format(
      "SELECT CASE WHEN instr(substr(rel_path, ?), '/') > 0 THEN substr(rel_path, ?, instr(substr(rel_path, ?), '/') - 1) "
      "ELSE '' END AS seg, COUNT(*) FROM files WHERE {} GROUP BY seg ORDER BY seg",
      prefix.empty() ? "root_id = ? AND missing = 0" : "root_id = ? AND missing = 0 AND rel_path >= ? AND rel_path < ?"));
  if (!st) return Fail(st.error());
  st->BindAll(s, s, s, root);
  if (!prefix.empty()) st->Bind(5, prefix).Bind(6, refPrefixEnd(prefix));
  DB::FolderListing out;
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return out;
    std::string seg = st->Text(0);
    if (seg.empty()) {
      out.direct_files = st->Int64(1);
    } else {
      out.folders.push_back(Folder{seg, prefix + seg, st->Int64(1)});
    }
  }
}

Stats refStats(DB& db) {
  Stats s;
  auto num = [&](const std::string& sql) { return std::stoll("0" + QueryText(db, sql)); };
  s.Files = num("SELECT COUNT(*) FROM files");
  s.Missing = num("SELECT COALESCE(SUM(missing), 0) FROM files");
  s.QueueDepth = num("SELECT COUNT(*) FROM jobs WHERE state IN ('pending', 'running')");
  s.LastScan = num("SELECT COALESCE((SELECT v FROM meta WHERE k = 'last_scan_ended'), 0)");
  return s;
}

std::string describe(const Query& q) {
  return fmt::format("root={:?} path={:?} recursive={} text={:?} kind={:?} from={} to={} page={} per_page={} sort={} "
                     "include_missing={}",
                     q.Root, q.Path, q.Recursive, q.Text, q.Kind, q.From, q.To, q.Page, q.PerPage, q.Sort,
                     q.IncludeMissing);
}

std::string show(const Result<SearchResult>& r) {
  if (!r) return "error: " + r.error().text();
  std::vector<std::string> items;
  for (const File& f : r->Items) {
    items.push_back(fmt::format("{}:{}:{}:{}:{}:{}", f.ID, f.RootID, f.RelPath, f.Missing, f.Thumb.value_or("-"),
                                f.Width.value_or(-1)));
  }
  return fmt::format("total {} page {}/{} [{}]", r->Total, r->Page, r->PerPage, Join(items, " "));
}

std::string show(const Result<DB::FolderListing>& l) {
  if (!l) return "error: " + l.error().text();
  std::vector<std::string> parts;
  for (const Folder& f : l->folders) parts.push_back(fmt::format("{}={}({})", f.Name, f.Path, f.FileCount));
  return fmt::format("{} | {}", Join(parts, " "), l->direct_files);
}

// ---- random archives -------------------------------------------------------

constexpr time_t kBase = 1'500'000'000;
// Names chosen to meet at the edges of byte order and character counting:
// "a" beside "a b", "a.b" and "ab"; dotless and dotted i; upper and lower case.
const char* const kFolders[] = {"a", "a b", "a.b", "ab", "Işık", "ışık", "Şehir", "deniz", "Deniz", "2024", "é", "ç x"};
const char* const kWords[] = {"deniz", "güneş", "kedi", "Deniz", "ışık", "foto", "IMG", "a", "yaz tatili"};
const char* const kExts[] = {".jpg", ".JPG", ".mp4", ".mov", ".mp3", ".txt", ".pdf", ""};
const char* const kRoots[] = {"r1", "r2"};
const char* const kKinds[] = {"", "image", "video", "audio", "other"};
const char* const kSorts[] = {"mtime_desc", "name_asc", "size_desc"};

class Archive {
 public:
  Archive(const TempTree& tree, uint64_t seed) : tree_(tree), rng_(seed) {
    for (const char* r : kRoots) tree_.Dir(r);
  }

  void Grow(int n) {
    for (int i = 0; i < n; ++i) Add();
  }

  // A round of changes: files vanish (some with their folder), come back as
  // they were or changed, change in place, and new ones appear.
  void Change() {
    for (int i = 0, n = pick(1, 12); i < n && !live_.empty(); ++i) Remove(pick(0, static_cast<int>(live_.size()) - 1));
    if (chance(3) && !live_.empty()) {
      // A whole folder goes.
      const std::string dir = live_[pick(0, static_cast<int>(live_.size()) - 1)].path;
      const std::string folder = dir.substr(0, dir.rfind('/'));
      for (std::size_t i = live_.size(); i-- > 0;) {
        if (live_[i].path.starts_with(folder + "/")) Remove(static_cast<int>(i));
      }
    }
    for (int i = 0, n = pick(0, 8); i < n && !gone_.empty(); ++i) {
      const int at = pick(0, static_cast<int>(gone_.size()) - 1);
      Entry e = gone_[at];
      gone_.erase(gone_.begin() + at);
      if (chance(3)) e.size += 1 + pick(0, 5);  // back, but changed
      Write(e);
    }
    for (int i = 0, n = pick(0, 6); i < n && !live_.empty(); ++i) {
      Entry& e = live_[pick(0, static_cast<int>(live_.size()) - 1)];
      if (chance(2)) e.size += 1; else e.mtime += 60;
      tree_.File(e.path, std::string(e.size, 'x'), e.mtime);
    }
    Grow(pick(0, 25));
  }

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int one_in) { return pick(1, one_in) == 1; }
  std::mt19937_64& rng() { return rng_; }

 private:
  struct Entry {
    std::string path;  // below the tree: root folder first
    int size = 0;
    time_t mtime = 0;
  };

  void Add() {
    std::string path = kRoots[pick(0, 1)];
    for (int d = 0, depth = pick(0, 3); d < depth; ++d) path += std::string("/") + kFolders[pick(0, static_cast<int>(std::size(kFolders)) - 1)];
    path += fmt::format("/{} {}{}", kWords[pick(0, static_cast<int>(std::size(kWords)) - 1)], serial_++,
                        kExts[pick(0, static_cast<int>(std::size(kExts)) - 1)]);
    Write(Entry{path, pick(0, 40), kBase + pick(0, 1'000'000)});
  }

  void Write(const Entry& e) {
    tree_.File(e.path, std::string(e.size, 'x'), e.mtime);
    live_.push_back(e);
  }

  void Remove(int at) {
    tree_.Remove(live_[at].path);
    gone_.push_back(live_[at]);
    live_.erase(live_.begin() + at);
  }

  const TempTree& tree_;
  std::mt19937_64 rng_;
  std::vector<Entry> live_, gone_;
  int serial_ = 0;
};

// ---- comparing -------------------------------------------------------------

class Equivalence : public ::testing::Test {
 protected:
  void Open(bool migrate = true) {
    auto db = DB::Open(path_);
    ASSERT_TRUE(db);
    db_ = *db;
    if (migrate) { ASSERT_FALSE(db_->Migrate(bg)); }
  }
  void Restart(bool migrate = true) {
    ASSERT_FALSE(db_->Close());
    Open(migrate);
  }

  ScanOptions Options(int batch) {
    ScanOptions o;
    for (const char* r : kRoots) o.Roots.push_back({r, r, tree_.Path(r)});
    o.BatchSize = batch;
    o.Workers = 2;
    return o;
  }

  // Compares every answer of this moment with the statements as written.
  void Compare(Archive& a, const std::string& when) {
    ++states_;
    SCOPED_TRACE(when);
    // What the catalog holds decides what to ask: its folders and words.
    std::vector<std::pair<std::string, std::string>> folders = {{"r1", ""}, {"r2", ""}, {"r1", "yok"}};
    {
      auto conn = index::PoolOf(*db_)->Acquire(bg);
      ASSERT_TRUE(conn);
      auto st = (*conn)->PrepareOnce("SELECT DISTINCT root_id, rel_path FROM files");
      ASSERT_TRUE(st);
      std::set<std::pair<std::string, std::string>> seen;
      while (*st->Step()) {
        std::string rel = st->Text(1);
        for (std::size_t at = rel.find('/'); at != std::string::npos; at = rel.find('/', at + 1)) {
          seen.insert({st->Text(0), rel.substr(0, at)});
        }
      }
      std::vector<std::pair<std::string, std::string>> all(seen.begin(), seen.end());
      std::shuffle(all.begin(), all.end(), a.rng());
      for (std::size_t i = 0; i < all.size() && i < 6; ++i) folders.push_back(all[i]);
    }

    auto conn = index::PoolOf(*db_)->Acquire(bg);
    ASSERT_TRUE(conn);
    for (const auto& [root, folder] : folders) {
      auto want = refFolders(**conn, root, folder);
      for (int twice = 0; twice < 2; ++twice) {  // the second answer may come from the cache
        EXPECT_EQ(show(db_->Folders(bg, root, folder)), show(want)) << root << " " << folder;
        ++answers_;
      }
    }
    auto [stats, err] = db_->Stats(bg);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(stats, refStats(*db_));
    ++answers_;

    for (int i = 0; i < 40; ++i) {
      Query q;
      q.Root = a.chance(8) ? "" : kRoots[a.pick(0, 1)];
      switch (a.pick(0, 4)) {
        case 0: break;
        case 1: q.Path = "."; break;
        case 2: q.Path = "yok"; break;
        default: q.Path = folders[a.pick(0, static_cast<int>(folders.size()) - 1)].second; break;
      }
      q.Recursive = a.chance(2);
      q.Sort = kSorts[a.pick(0, 2)];
      if (a.chance(3)) q.Kind = kKinds[a.pick(1, 4)];
      q.IncludeMissing = a.chance(4);
      if (a.chance(4)) q.Text = a.chance(2) ? kWords[a.pick(0, static_cast<int>(std::size(kWords)) - 1)] : "ışı";
      if (a.chance(5)) q.From = kBase + a.pick(0, 500'000);
      if (a.chance(5)) q.To = kBase + a.pick(500'000, 1'000'000);
      const int per_page[] = {1, 2, 3, 7, 60};
      q.PerPage = per_page[a.pick(0, 4)];
      q.Page = a.chance(6) ? a.pick(1, 400) : a.pick(1, 3);
      auto want = refSearch(**conn, q);
      for (int twice = 0; twice < 2; ++twice) {
        EXPECT_EQ(show(db_->Search(bg, q)), show(want)) << describe(q);
        ++answers_;
      }
      // The other pages of a text search come from the hits its first page
      // kept: the next one, the last one and one past it.
      if (!q.Text.empty() && want) {
        const int pages = static_cast<int>((want->Total + q.PerPage - 1) / q.PerPage);
        for (int page : {q.Page + 1, pages, pages + 1}) {
          Query other = q;
          other.Page = std::max(page, 1);
          EXPECT_EQ(show(db_->Search(bg, other)), show(refSearch(**conn, other))) << describe(other);
          ++answers_;
        }
      }
    }
  }

  // A scan that compares after every few committed batches, while the writer
  // waits for the comparison.
  void ScanComparing(Archive& a, const std::string& when) {
    ScanOptions o = Options(25);
    int batches = 0;
    o.OnProgress = [&](const ScanState&) {
      if (++batches % 3 == 0) Compare(a, fmt::format("{}, during the scan after batch {}", when, batches));
    };
    auto [st, err] = Scanner(db_, o).Run(bg);
    ASSERT_FALSE(err) << err.text();
    Compare(a, when + ", after the scan");
  }

  // Writes of the media manager and the job queue: preview and size columns,
  // jobs made, moved along and removed.
  void MediaWrites(Archive& a) {
    const int64_t rows = std::stoll("0" + QueryText(*db_, "SELECT MAX(id) FROM files"));
    if (rows == 0) return;
    for (int i = 0; i < 6; ++i) {
      const int64_t id = 1 + a.pick(0, static_cast<int>(rows) - 1);
      ExecSQL(*db_, fmt::format("UPDATE files SET thumb = 'ab/{0}.jpg', width = {0}, height = 1, duration_ms = NULL, "
                                "web_variant = CASE WHEN {0} % 2 = 0 THEN 'ab/{0}.web.mp4' END WHERE id = {0}",
                                id));
      ExecSQL(*db_, fmt::format("INSERT INTO jobs (file_id, kind, state, created_at, updated_at) "
                                "SELECT id, 'thumb', 'pending', 1, 1 FROM files WHERE id = {}",
                                id));
    }
    ExecSQL(*db_, "UPDATE jobs SET state = 'running' WHERE id % 3 = 0 AND state = 'pending'");
    ExecSQL(*db_, "UPDATE jobs SET state = 'done' WHERE id % 5 = 0");
    ExecSQL(*db_, "DELETE FROM jobs WHERE id % 7 = 0");
  }

  // A scan in another process, killed at a random moment of its writing.
  void KilledScan(Archive& a) {
    ASSERT_FALSE(db_->Close());
    int batches = 0;
    testing::ScanKilled(path_, Options(10),
                        {.reached = [batches](const ScanState&) mutable { return ++batches == 2; },
                         .after = std::chrono::microseconds(a.pick(0, 3000))});
    // What the killed process left, read as it is and then after a start.
    Open(false);
    Compare(a, "after a killed scan");
    Restart();
    Compare(a, "after a killed scan and a restart");
  }

  // Rows changed by another writer than the scanner: the counters no longer
  // hold them, and the answers come from the rows until a scan counts again.
  void ForeignWrites(Archive& a) {
    ExecSQL(*db_, fmt::format("INSERT INTO files (root_id, rel_path, name, ext, kind, size, mtime, indexed_at, missing) "
                              "VALUES ('r1', 'elle/eklendi {0}.jpg', 'eklendi {0}.jpg', '.jpg', 'image', 1, {1}, 1, 0)",
                              a.pick(0, 1'000'000), kBase));
    ExecSQL(*db_, "UPDATE files SET missing = 1 - missing WHERE id IN (SELECT id FROM files ORDER BY id DESC LIMIT 3)");
    ExecSQL(*db_, "UPDATE files SET kind = 'other' WHERE id = (SELECT MIN(id) FROM files)");
    // Paths no scan writes, which the listing rules still place: an empty
    // segment, a leading or trailing '/', "." and ".." segments.
    for (const char* rel : {"a//çift.jpg", "/baştan.jpg", "a b/sonda/", "a/./nokta.jpg", "a/../geri.jpg", "Işık//x/y.mp4"}) {
      ExecSQL(*db_, fmt::format("INSERT INTO files (root_id, rel_path, name, ext, kind, size, mtime, indexed_at, missing) "
                                "VALUES ('r2', '{}', 'x', '.jpg', 'image', 1, {}, 1, 0)",
                                rel, kBase));
    }
    Compare(a, "after writes by another writer");
    Restart();
    Compare(a, "after writes by another writer and a restart");
  }

  // Counters damaged while the catalog was closed: the start counts again.
  void Damaged(Archive& a, int how) {
    const char* const damage[] = {
        "DELETE FROM folder_counts WHERE (root_id, parent, name) IN (SELECT root_id, parent, name FROM folder_counts LIMIT 2)",
        "UPDATE file_counts SET present = present + 3",
        "DROP TABLE folder_counts",
        "DROP TRIGGER files_counts_ai; INSERT INTO files (root_id, rel_path, name, ext, kind, size, mtime, indexed_at, "
        "missing) VALUES ('r2', 'sessiz.mp3', 'sessiz.mp3', '.mp3', 'audio', 1, 1, 1, 0)",
        "DROP INDEX idx_files_root_name; UPDATE job_counts SET jobs = jobs + 1",
    };
    ExecSQL(*db_, damage[how % std::size(damage)]);
    Restart();
    Compare(a, fmt::format("after damage {} and a restart", how % std::size(damage)));
  }

  TempTree tree_;
  std::string path_ = tree_.Path("katalog/zelvora.db");
  std::shared_ptr<DB> db_;
  int states_ = 0;
  int answers_ = 0;
};

TEST_F(Equivalence, AnswersMatchTheStatementsOnRandomCatalogs) {
  constexpr int kCatalogs = 4;
  constexpr int kRounds = 5;
  for (int seed = 1; seed <= kCatalogs && !HasFailure(); ++seed) {
    SCOPED_TRACE(fmt::format("catalog {}", seed));
    tree_.Remove("r1");
    tree_.Remove("r2");
    tree_.Remove("katalog");
    Archive a(tree_, seed);
    a.Grow(150);
    Open();
    ScanComparing(a, "first scan");
    for (int round = 1; round <= kRounds && !HasFailure(); ++round) {
      const std::string when = fmt::format("round {}", round);
      a.Change();
      MediaWrites(a);
      Compare(a, when + ", after preview and job writes");
      if (round == 2) KilledScan(a);
      if (round == 3) ForeignWrites(a);
      ScanComparing(a, when);
      Damaged(a, seed + round);
    }
    ASSERT_FALSE(db_->Close());
  }
  std::printf("compared %d answers in %d states of %d random catalogs\n", answers_, states_, kCatalogs);
  RecordProperty("catalogs", kCatalogs);
  RecordProperty("states", states_);
  RecordProperty("answers", answers_);
  // Every kind of moment above was reached.
  EXPECT_GE(states_, kCatalogs * (2 + kRounds * 4));
}

}  // namespace
}  // namespace zelvora::index
