#include "index/scanner.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "base/strings.h"
#include "index/counts.h"
#include "index/db_internal.h"
#include "index/kind.h"
#include "index/path.h"
#include "platform/path.h"
#include "platform/walk.h"

namespace zelvora::index {

namespace {

const Error ErrScanRunning = Error::New("tarama zaten sürüyor");

constexpr int kDefaultWorkers = 4;
constexpr int kDefaultBatchSize = 500;
// Rows a walker gathers before handing them to the queue in one go.
constexpr size_t kChunkRows = 128;

// Problems met while reading one root; they decide its missing-marking.
struct RootStat {
  std::atomic<int64_t> errors{0};
  std::atomic<bool> usable{false};  // the root folder could be listed
};

// One piece of walking work: the files directly in a root, or one of its
// top-level folders with everything below it.
struct WalkUnit {
  size_t root = 0;  // index into the roots
  std::string absRoot;
  std::string dir;
  bool topOnly = false;
};

// One regular file found by a walker. Its texts live in the chunk that
// carries it.
struct FileRow {
  uint32_t root = 0;  // index into the roots
  uint32_t unit = 0;  // index into the walk units
  uint32_t path_off = 0, path_len = 0, name_len = 0, ext_off = 0, ext_len = 0;
  std::string_view rel_path, ext;  // set when the chunk is sealed
  std::string_view kind;
  int64_t size = 0;
  int64_t mtime = 0;

  std::string_view name() const { return rel_path.substr(rel_path.size() - name_len); }
};

// Rows handed over together, with their texts in one buffer: a walker makes
// two allocations per chunk rather than two per file.
struct RowChunk {
  std::string text;
  std::vector<FileRow> rows;

  void add(uint32_t root, uint32_t unit, std::string_view rel, size_t name_len, std::string_view ext, std::string_view kind,
           int64_t size, int64_t mtime) {
    FileRow r;
    r.root = root;
    r.unit = unit;
    r.path_off = static_cast<uint32_t>(text.size());
    r.path_len = static_cast<uint32_t>(rel.size());
    // Disk paths turn into catalog paths on the way in.
    for (char c : rel) text.push_back(c == platform::kPathSeparator ? '/' : c);
    r.name_len = static_cast<uint32_t>(name_len);
    r.ext_off = static_cast<uint32_t>(text.size());
    r.ext_len = static_cast<uint32_t>(ext.size());
    text.append(ext);
    r.kind = kind;
    r.size = size;
    r.mtime = mtime;
    rows.push_back(r);
  }

  // Points the rows' views into the finished text.
  void seal() {
    const std::string_view t = text;
    for (FileRow& r : rows) {
      r.rel_path = t.substr(r.path_off, r.path_len);
      r.ext = t.substr(r.ext_off, r.ext_len);
    }
  }
};

// The bounded queue between the walkers and the writer. It holds at most
// `capacity` rows; walkers wait while it is full, so memory stays bounded and
// walking never runs far ahead of writing. After the writer fails the queue
// drops whatever is pushed, so walkers never wait for a writer that is gone.
class RowQueue {
 public:
  explicit RowQueue(size_t capacity) : capacity_(capacity) {}

  // Hands a sealed chunk over, waiting for room. False when the scan is
  // stopping.
  bool Push(std::unique_ptr<RowChunk> chunk, const std::atomic<bool>& stop) {
    const size_t n = chunk->rows.size();
    std::unique_lock<std::mutex> lk(mu_);
    not_full_.wait(lk, [&] {
      return dropping_ || stop.load(std::memory_order_relaxed) || rows_ == 0 || rows_ + n <= capacity_;
    });
    if (dropping_) return true;
    if (stop.load(std::memory_order_relaxed)) return false;
    rows_ += n;
    chunks_.push_back(std::move(chunk));
    not_empty_.notify_one();
    return true;
  }

  // Takes every queued chunk into out (appending), waiting for some. False
  // when the queue is closed and empty.
  bool Pop(std::vector<std::unique_ptr<RowChunk>>& out) {
    std::unique_lock<std::mutex> lk(mu_);
    not_empty_.wait(lk, [&] { return !chunks_.empty() || closed_; });
    if (chunks_.empty()) return false;
    for (auto& c : chunks_) out.push_back(std::move(c));
    chunks_.clear();
    rows_ = 0;
    not_full_.notify_all();
    return true;
  }

  void Close() {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    not_empty_.notify_all();
  }

  // From now on chunks are dropped (the writer has failed).
  void Drop() {
    std::lock_guard<std::mutex> lk(mu_);
    dropping_ = true;
    chunks_.clear();
    rows_ = 0;
    not_full_.notify_all();
  }

  // Wakes waiting walkers so that they see the stop flag.
  void Wake() {
    std::lock_guard<std::mutex> lk(mu_);
    not_full_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::vector<std::unique_ptr<RowChunk>> chunks_;
  size_t rows_ = 0;
  bool closed_ = false;
  bool dropping_ = false;
};

// The statements of a write batch. Rows are looked up, stamped and inserted
// a group at a time: the statement overhead is paid per group, and every
// statement that writes the full-text index makes it flush what it holds into
// a new segment, so an insert per row would write (and later merge) a segment
// per row. Rows whose content changed, or that come back, are rare and are
// updated one by one.
constexpr size_t kGroupRows = 100;
constexpr std::string_view kLookupHeadSQL =
    "SELECT v.column1, f.id, f.size, f.mtime, f.missing, f.kind FROM (VALUES ";
constexpr std::string_view kLookupRowSQL = "(?, ?, ?)";
constexpr std::string_view kLookupTailSQL =
    ") AS v CROSS JOIN files AS f ON f.root_id = v.column2 AND f.rel_path = v.column3";
constexpr std::string_view kInsertHeadSQL =
    "INSERT INTO files (root_id, rel_path, name, ext, kind, size, mtime, indexed_at, missing) VALUES ";
constexpr std::string_view kInsertRowSQL = "(?, ?, ?, ?, ?, ?, ?, ?, 0)";
constexpr std::string_view kUpdateSQL =
    "UPDATE files SET name = ?, ext = ?, kind = ?, size = ?, mtime = ?, indexed_at = ?, missing = 0 WHERE id = ?";
constexpr std::string_view kResetUpdateSQL =
    "UPDATE files SET name = ?, ext = ?, kind = ?, size = ?, mtime = ?, indexed_at = ?, missing = 0, "
    "thumb = NULL, web_variant = NULL WHERE id = ?";
constexpr std::string_view kDropJobsSQL = "DELETE FROM jobs WHERE file_id = ? AND state IN ('done', 'error')";
constexpr std::string_view kLookupSQL =
    "SELECT id, size, mtime, missing, kind FROM files WHERE root_id = ? AND rel_path = ?";
// The first scan inserts the files of a walk unit in walk order, so a rescan
// meets them in id order: the rows after the last one found of the same unit
// are read by id, in one pass along the table, instead of one index search
// per file.
constexpr std::string_view kRangeSQL =
    "SELECT id, root_id, rel_path, size, mtime, missing, kind FROM files WHERE id >= ? AND id < ?";
// Stamps a run of consecutive ids, all of them rows seen unchanged. Along
// the table itself: left to choose, the planner walks the search hit index
// (which begins with the id) and seeks the table once per row.
constexpr std::string_view kTouchSQL =
    "UPDATE OR FAIL files NOT INDEXED SET indexed_at = ? WHERE id >= ? AND id <= ?";
// The marked rows come back so that the counters can follow them. Two forms
// of one statement: through a list index, the root's present rows are found
// at once but each costs a seek into the table for its stamp; along the table,
// every row is read in order at a tenth of that. A root holding most of the
// table is marked along it.
constexpr std::string_view kMarkMissingSQL =
    "UPDATE files SET missing = 1 WHERE root_id = ? AND missing = 0 AND indexed_at < ? RETURNING kind, rel_path";
constexpr std::string_view kMarkMissingAlongSQL =
    "UPDATE files NOT INDEXED SET missing = 1 WHERE root_id = ? AND missing = 0 AND indexed_at < ? "
    "RETURNING kind, rel_path";
// The root's present rows and all rows, from the counters; only the choice
// between the two forms rests on them.
constexpr std::string_view kRootShareSQL =
    "SELECT COALESCE(SUM(present) FILTER (WHERE root_id = ?), 0), COALESCE(SUM(files), 0) FROM file_counts";

Error wrapped(std::string_view context, const Error& cause) { return Error::Wrap(context, cause); }

// A statement of n groups of `row`, between head and tail. The full-size one
// is prepared once per connection and kept; shorter ones end a batch and are
// made for the occasion.
Result<Stmt> prepareRows(Conn& conn, std::string_view head, std::string_view row, std::string_view tail, size_t n) {
  std::string sql(head);
  sql.reserve(head.size() + n * (row.size() + 2) + tail.size());
  for (size_t i = 0; i < n; ++i) sql.append(i ? ", " : "").append(row);
  sql.append(tail);
  return n == kGroupRows ? conn.Prepare(sql) : conn.PrepareOnce(sql);
}

// The writer's connection, held for a whole scan and set up for a long run
// of write transactions: a page cache of 64 MiB, and checkpoints every 8,192 WAL
// pages instead of 1,000, so that index pages rewritten by many batches are
// copied back to the database once rather than once per batch; no memory map,
// so that the pages a long scan passes through stay within that cache rather
// than in the process's resident memory. The connection's own settings come
// back when the scan ends.
class WriterConn {
 public:
  WriterConn(std::shared_ptr<Pool> pool, const Context& ctx) : pool_(std::move(pool)), ctx_(ctx) {}
  ~WriterConn() {
    if (!set_) return;
    (void)conn_->Exec(fmt::format("PRAGMA cache_size = {}; PRAGMA wal_autocheckpoint = {}; PRAGMA mmap_size = {}",
                                  cache_size_, checkpoint_, mmap_size_));
  }

  // Acquires the connection on first use; fails once the catalog is closed.
  Error Get() {
    if (pool_->closed()) return wrapped("tarama işlemi başlatılamadı", ErrClosed);
    if (conn_.get() != nullptr) return Error();
    auto c = pool_->Acquire(ctx_);
    if (!c) return wrapped("tarama işlemi başlatılamadı", c.error());
    conn_ = std::move(*c);
    auto cache = pragma("cache_size");
    auto checkpoint = pragma("wal_autocheckpoint");
    auto mmap = pragma("mmap_size");
    if (cache && checkpoint && mmap &&
        !conn_->Exec("PRAGMA cache_size = -65536; PRAGMA wal_autocheckpoint = 8192; PRAGMA mmap_size = 0")) {
      cache_size_ = *cache;
      checkpoint_ = *checkpoint;
      mmap_size_ = *mmap;
      set_ = true;
    }
    return Error();
  }

  Conn& operator*() const { return *conn_; }
  Error Explain(const Error& err) const { return conn_.get() ? conn_.Explain(err) : err; }

 private:
  Result<int64_t> pragma(std::string_view name) {
    auto st = conn_->PrepareOnce(fmt::format("PRAGMA {}", name));
    if (!st) return Fail(st.error());
    auto row = st->Step();
    if (!row) return Fail(row.error());
    return *row ? st->Int64(0) : 0;
  }

  std::shared_ptr<Pool> pool_;
  const Context& ctx_;
  PooledConn conn_;
  bool set_ = false;
  int64_t cache_size_ = 0;
  int64_t checkpoint_ = 0;
  int64_t mmap_size_ = 0;
};

}  // namespace

// The state of one Run: the roots' counters, the queue and the stop flag that
// the context's end raises.
struct Scanner::Scan {
  Scanner& sc;
  const Context& ctx;
  const int64_t T;
  std::vector<RootStat> roots;
  std::vector<WalkUnit> units;
  RowQueue queue;
  std::atomic<bool> stop{false};
  // Entries left out because no client path can name them (ReachableName).
  // They count as errors of the scan but not of their root: the scan knows
  // what they are, as it knows ignored names, so they do not hold back the
  // missing-marking.
  std::atomic<int64_t> unreachable{0};
  bool shared_ids = false;  // two roots share one ID
  // Per walk unit, the id after the last row found of it; 0 before any.
  std::vector<int64_t> next_id;
  CountsDelta counts;  // the writer's, for the transaction under way
  WriterConn writer;  // the writer's connection, also used for the marking

  Scan(Scanner& s, const Context& c, int64_t t)
      : sc(s),
        ctx(c),
        T(t),
        roots(s.opts_.Roots.size()),
        queue(2 * static_cast<size_t>(s.opts_.BatchSize)),
        writer(PoolOf(*s.db_), c) {
    std::unordered_set<std::string_view> ids;
    for (const auto& r : s.opts_.Roots) shared_ids = shared_ids || !ids.insert(r.ID).second;
  }

  void buildUnits() {
    buildUnitList();
    next_id.assign(units.size(), 0);
  }

  void buildUnitList() {
    const auto& cfg = sc.opts_.Roots;
    for (size_t i = 0; i < cfg.size(); ++i) {
      auto abs = platform::AbsPath(cfg[i].Path);
      if (!abs) {
        roots[i].errors.fetch_add(1);
        continue;
      }
      auto entries = platform::ReadDir(*abs);
      if (!entries) {
        roots[i].errors.fetch_add(1);
        continue;
      }
      roots[i].usable.store(true);
      units.push_back({i, *abs, *abs, true});
      for (const auto& e : *entries) {
        if (e.type != platform::FileType::Directory) continue;
        if (sc.ignore_dirs_.contains(lowerText(e.name))) continue;
        std::string dir = platform::JoinPath(*abs, e.name);
        if (sc.isExcludedClean(dir)) continue;
        if (!ReachableName(e.name, true)) {
          unreachable.fetch_add(1);
          continue;
        }
        units.push_back({i, *abs, std::move(dir), false});
      }
    }
  }

  // Walks one unit, handing its files to the queue.
  void walk(size_t unit) {
    const WalkUnit& u = units[unit];
    RootStat& rs = roots[u.root];
    const size_t chunk_rows = std::min(kChunkRows, static_cast<size_t>(sc.opts_.BatchSize));
    auto chunk = std::make_unique<RowChunk>();
    bool stopped = false;
    // The root folder itself may be a link; the folders below it were listed
    // as real folders and are never entered through a link.
    platform::Walk(u.dir, u.topOnly, [&](const platform::WalkEntry& e) {
      if (stop.load(std::memory_order_relaxed)) {
        stopped = true;
        return platform::WalkAction::Stop;
      }
      if (e.err) {
        rs.errors.fetch_add(1);
        return e.type == platform::FileType::Directory ? platform::WalkAction::SkipDir
                                                         : platform::WalkAction::Continue;
      }
      if (e.type == platform::FileType::Directory) {
        if (e.path.size() == u.dir.size()) return platform::WalkAction::Continue;
        if (u.topOnly) return platform::WalkAction::SkipDir;
        if (sc.ignore_dirs_.contains(lowerText(e.name)) || sc.isExcludedClean(e.path)) {
          return platform::WalkAction::SkipDir;
        }
        // A folder no client path can name would be listed under a path that
        // lists nothing (or another folder's files); it is left out whole.
        if (!ReachableName(e.name, false)) {
          unreachable.fetch_add(1);
          return platform::WalkAction::SkipDir;
        }
        return platform::WalkAction::Continue;
      }
      // Links and special files are left out.
      if (e.type != platform::FileType::Regular) return platform::WalkAction::Continue;
      if (sc.isExcludedClean(e.path)) return platform::WalkAction::Continue;
      const std::string ext = extOf(e.name);
      if (!sc.ignore_ext_.empty() && sc.ignore_ext_.contains(ext)) return platform::WalkAction::Continue;
      if (!ReachableName(e.name, u.topOnly)) {
        unreachable.fetch_add(1);
        return platform::WalkAction::Continue;
      }
      auto info = e.Info();
      if (!info) {
        rs.errors.fetch_add(1);
        return platform::WalkAction::Continue;
      }
      if (!info->IsRegular()) return platform::WalkAction::Continue;  // replaced since the listing
      if (auto rel = relBelow(u.absRoot, e.path)) {
        chunk->add(static_cast<uint32_t>(u.root), static_cast<uint32_t>(unit), *rel, e.name.size(), ext, KindForExt(ext), info->size, info->mtime);
      } else {
        auto slow = relFromAbs(u.absRoot, e.path);
        if (!slow || slow->empty()) {
          rs.errors.fetch_add(1);
          return platform::WalkAction::Continue;
        }
        chunk->add(static_cast<uint32_t>(u.root), static_cast<uint32_t>(unit), *slow, e.name.size(), ext, KindForExt(ext), info->size, info->mtime);
      }
      if (chunk->rows.size() >= chunk_rows) {
        chunk->seal();
        if (!queue.Push(std::exchange(chunk, std::make_unique<RowChunk>()), stop)) {
          stopped = true;
          return platform::WalkAction::Stop;
        }
      }
      return platform::WalkAction::Continue;
    });
    if (!stopped && !chunk->rows.empty()) {
      chunk->seal();
      queue.Push(std::move(chunk), stop);
    }
  }

  // What the catalog holds for each row of a group.
  struct Known {
    bool found = false;
    int64_t id = 0, size = 0, mtime = 0;
    int64_t missing = 0;  // the row's value, for the counters
    std::string kind;
  };

  // Finds what the catalog holds for rows [at, at+n) of the batch: rows that
  // follow a row already found of their walk unit are read by id and matched
  // in order; the others are looked up by root and path.
  Error lookupGroup(Conn& conn, const std::vector<const FileRow*>& batch, size_t at, size_t n,
                    std::vector<Known>& known) {
    known.assign(n, Known{});
    std::vector<size_t> by_path;
    for (size_t i = 0; i < n;) {
      const uint32_t unit = batch[at + i]->unit;
      int64_t& anchor = next_id[unit];
      if (anchor == 0 || shared_ids) {
        by_path.push_back(i++);
        continue;
      }
      // The run of rows of this unit; its rows come in id order.
      size_t end = i;
      while (end < n && batch[at + end]->unit == unit) ++end;
      while (i < end) {
        auto matched = matchRange(conn, batch, at, i, end, anchor, known);
        if (!matched) return matched.error();
        if (*matched > i) {
          i = *matched;
          continue;
        }
        // Not where the order puts it: a new file, or the first of a run the
        // first scan inserted elsewhere. One search finds it and sets the order
        // again.
        if (Error e = lookupOne(conn, *batch[at + i], known[i])) return e;
        if (known[i].found) anchor = known[i].id + 1;
        ++i;
      }
    }
    if (!by_path.empty()) {
      if (Error e = lookupByPath(conn, batch, at, by_path, known)) return e;
      for (size_t i : by_path) {
        if (known[i].found) next_id[batch[at + i]->unit] = std::max(next_id[batch[at + i]->unit], known[i].id + 1);
      }
    }
    return Error();
  }

  // Reads the stored rows from id anchor on and matches them, in order, to
  // the group's rows [from, end). Gives the first row that did not match;
  // anchor moves past the last match. Stored rows that match no row (files
  // that have gone, rows of other units) are passed over.
  Result<size_t> matchRange(Conn& conn, const std::vector<const FileRow*>& batch, size_t at, size_t from, size_t end,
                            int64_t& anchor, std::vector<Known>& known) {
    constexpr int64_t kSlack = 8;
    auto st = conn.Prepare(kRangeSQL);
    if (!st) return Fail(wrapped("sorgu hazırlanamadı", st.error()));
    st->Bind(1, anchor).Bind(2, anchor + static_cast<int64_t>(end - from) + kSlack);
    size_t i = from;
    int64_t passed = 0;  // stored rows passed over since the last match
    while (i < end && passed <= kSlack) {
      auto row = st->Step();
      if (!row) return Fail(wrapped("dosya sorgulanamadı", row.error()));
      if (!*row) break;
      const FileRow& r = *batch[at + i];
      if (r.rel_path != st->TextView(2) || sc.opts_.Roots[r.root].ID != st->TextView(1)) {
        ++passed;
        continue;
      }
      known[i] = {true, st->Int64(0), st->Int64(3), st->Int64(4), st->Int64(5), st->Text(6)};
      anchor = known[i].id + 1;
      passed = 0;
      ++i;
    }
    return i;
  }

  Error lookupOne(Conn& conn, const FileRow& r, Known& k) {
    auto st = conn.Prepare(kLookupSQL);
    if (!st) return wrapped("sorgu hazırlanamadı", st.error());
    st->BindAll(sc.opts_.Roots[r.root].ID, r.rel_path);
    auto row = st->Step();
    if (!row) return wrapped("dosya sorgulanamadı", row.error());
    if (*row) k = {true, st->Int64(0), st->Int64(1), st->Int64(2), st->Int64(3), st->Text(4)};
    return Error();
  }

  // Looks the rows at these positions of the group up by root and path, with
  // a statement of kGroupRows rows (the last row repeats to fill it).
  Error lookupByPath(Conn& conn, const std::vector<const FileRow*>& batch, size_t at, const std::vector<size_t>& pos,
                     std::vector<Known>& known) {
    for (size_t from = 0; from < pos.size(); from += kGroupRows) {
      auto st = prepareRows(conn, kLookupHeadSQL, kLookupRowSQL, kLookupTailSQL, kGroupRows);
      if (!st) return wrapped("sorgu hazırlanamadı", st.error());
      const size_t m = std::min(kGroupRows, pos.size() - from);
      for (size_t i = 0; i < kGroupRows; ++i) {
        const size_t g = pos[from + std::min(i, m - 1)];
        const FileRow& r = *batch[at + g];
        const int p = static_cast<int>(i) * 3;
        st->Bind(p + 1, static_cast<int64_t>(g)).Bind(p + 2, sc.opts_.Roots[r.root].ID).Bind(p + 3, r.rel_path);
      }
      for (;;) {
        auto row = st->Step();
        if (!row) return wrapped("dosya sorgulanamadı", row.error());
        if (!*row) break;
        const int64_t g = st->Int64(0);
        if (g < 0 || static_cast<size_t>(g) >= known.size()) continue;
        known[static_cast<size_t>(g)] = {true, st->Int64(1), st->Int64(2), st->Int64(3), st->Int64(4), st->Text(5)};
      }
    }
    return Error();
  }

  Error insertRows(Conn& conn, const std::vector<const FileRow*>& rows) {
    for (size_t at = 0; at < rows.size(); at += kGroupRows) {
      const size_t n = std::min(kGroupRows, rows.size() - at);
      auto st = prepareRows(conn, kInsertHeadSQL, kInsertRowSQL, "", n);
      if (!st) return wrapped("ekleme hazırlanamadı", st.error());
      for (size_t i = 0; i < n; ++i) {
        const FileRow& r = *rows[at + i];
        const int p = static_cast<int>(i) * 8;
        st->Bind(p + 1, sc.opts_.Roots[r.root].ID).Bind(p + 2, r.rel_path).Bind(p + 3, r.name()).Bind(p + 4, r.ext);
        st->Bind(p + 5, r.kind).Bind(p + 6, r.size).Bind(p + 7, r.mtime).Bind(p + 8, T);
      }
      if (Error e = st->Exec()) return wrapped("dosya eklenemedi", e);
    }
    return Error();
  }

  // Stamps the rows with these ids with the scan time, a run of consecutive
  // ids per statement.
  Error touchRows(Stmt& touch, std::vector<int64_t>& ids) {
    std::sort(ids.begin(), ids.end());
    for (size_t i = 0; i < ids.size();) {
      size_t j = i + 1;
      while (j < ids.size() && ids[j] == ids[j - 1] + 1) ++j;
      touch.Reset();
      touch.BindAll(T, ids[i], ids[j - 1]);
      if (Error e = touch.Exec()) return wrapped("dosya damgası yazılamadı", e);
      i = j;
    }
    return Error();
  }

  // Applies one batch in one transaction; the state's counters grow only
  // after the commit.
  Error writeBatch(Conn& conn, const std::vector<const FileRow*>& batch) {
    auto tx = Tx::Begin(conn, Tx::Mode::Immediate);
    if (!tx) return wrapped("tarama işlemi başlatılamadı", tx.error());
    if (Error e = SetCountsWriting(conn, true)) return wrapped("sayaçlar yazılamadı", e);
    auto update = conn.Prepare(kUpdateSQL);
    if (!update) return wrapped("güncelleme hazırlanamadı", update.error());
    auto reset = conn.Prepare(kResetUpdateSQL);
    if (!reset) return wrapped("güncelleme (önizleme sıfırlama) hazırlanamadı", reset.error());
    auto drop_jobs = conn.Prepare(kDropJobsSQL);
    if (!drop_jobs) return wrapped("eski iş kayıtlarının silinmesi hazırlanamadı", drop_jobs.error());
    auto touch = conn.Prepare(kTouchSQL);
    if (!touch) return wrapped("dokunma hazırlanamadı", touch.error());

    ScanState delta;
    counts.clear();
    std::vector<const FileRow*> fresh;  // new rows
    std::vector<int64_t> same;          // ids of rows only to be stamped
    std::vector<Known> known;
    // Two roots with one ID could bring the same row twice into a batch; rows
    // then go one at a time, so the second finds the first.
    const size_t group = shared_ids ? 1 : kGroupRows;
    for (size_t at = 0; at < batch.size(); at += group) {
      const size_t n = std::min(group, batch.size() - at);
      if (Error e = lookupGroup(conn, batch, at, n, known)) return e;
      for (size_t i = 0; i < n; ++i) {
        const FileRow& r = *batch[at + i];
        const Known& k = known[i];
        const std::string_view root_id = sc.opts_.Roots[r.root].ID;
        if (!k.found) {
          fresh.push_back(&r);
          ++delta.Added;
          counts.Row(root_id, r.kind, r.rel_path, 0, +1);
          continue;
        }
        if (k.size == r.size && k.mtime == r.mtime && k.missing == 0) {
          same.push_back(k.id);
          ++delta.Unchanged;
          continue;
        }
        // Rewritten: present again, and of the kind its extension gives now.
        counts.Row(root_id, k.kind, r.rel_path, k.missing, -1);
        counts.Row(root_id, r.kind, r.rel_path, 0, +1);
        if (k.size == r.size && k.mtime == r.mtime) {
          // Back with the same content: the previews still fit.
          update->Reset();
          update->BindAll(r.name(), r.ext, r.kind, r.size, r.mtime, T, k.id);
          if (Error e = update->Exec()) return wrapped("dosya güncellenemedi", e);
          ++delta.Updated;
        } else {
          reset->Reset();
          reset->BindAll(r.name(), r.ext, r.kind, r.size, r.mtime, T, k.id);
          if (Error e = reset->Exec()) return wrapped("dosya güncellenemedi", e);
          drop_jobs->Reset();
          drop_jobs->BindAll(k.id);
          if (Error e = drop_jobs->Exec()) return wrapped("eski iş kayıtları silinemedi", e);
          ++delta.Updated;
          ++delta.PreviewsInvalidated;
        }
      }
      if (shared_ids) {
        if (Error e = insertRows(conn, fresh)) return e;
        fresh.clear();
      }
    }
    if (Error e = touchRows(*touch, same)) return e;
    if (Error e = insertRows(conn, fresh)) return e;
    if (Error e = counts.Apply(conn)) return wrapped("sayaçlar yazılamadı", e);
    if (Error e = SetCountsWriting(conn, false)) return wrapped("sayaçlar yazılamadı", e);
    counts.clear();
    if (Error e = tx->Commit()) return wrapped("tarama grubu yazılamadı", e);
    delta.Scanned = static_cast<int64_t>(batch.size());
    sc.addBatch(delta);
    return Error();
  }

  // Collects rows into batches of BatchSize and writes each. On a failure the
  // queue drops the rest (walkers never wait for it) and the error comes back.
  Error writeLoop() {
    const size_t batch_size = static_cast<size_t>(sc.opts_.BatchSize);
    std::vector<std::unique_ptr<RowChunk>> incoming;
    std::deque<std::unique_ptr<RowChunk>> held;  // chunks with rows in the batch
    std::vector<const FileRow*> batch;
    batch.reserve(batch_size);
    auto flush = [&]() -> Error {
      if (batch.empty()) return Error();
      Error err = writer.Get();
      if (!err) err = writer.Explain(writeBatch(*writer, batch));
      batch.clear();
      if (err) return err;
      if (sc.opts_.OnProgress) sc.opts_.OnProgress(sc.State());
      return Error();
    };
    while (queue.Pop(incoming)) {
      for (auto& chunk : incoming) {
        held.push_back(std::move(chunk));
        for (const FileRow& r : held.back()->rows) {
          batch.push_back(&r);
          if (batch.size() < batch_size) continue;
          if (Error err = flush()) {
            queue.Drop();
            return err;
          }
          // Only the chunk being read can still have rows to write.
          while (held.size() > 1) held.pop_front();
        }
      }
      incoming.clear();
    }
    return flush();
  }

  // Counters that another writer left dirty are counted again before this
  // scan adds to them. A failure leaves them dirty, which readers handle by
  // answering from the rows, so it does not stop the scan.
  void recountIfDirty() {
    if (writer.Get()) return;
    Conn& conn = *writer;
    auto usable = CountsUsable(conn);
    if (!usable || *usable) return;
    auto tx = Tx::Begin(conn, Tx::Mode::Immediate);
    if (tx && SyncCounts(conn)) (void)tx->Commit();
  }

  // A scan into an empty catalog writes its rows without the root list
  // indexes and makes them at its end (counts.h); any other scan makes those
  // an earlier scan left unmade. Failures leave the lists slower, not wrong,
  // and do not stop the scan.
  void deferListIndexes() {
    if (writer.Get()) return;
    Conn& conn = *writer;
    auto tx = Tx::Begin(conn, Tx::Mode::Immediate);
    if (!tx) return;
    {
      // Finished before the schema changes, which a pending statement blocks.
      auto st = conn.PrepareOnce("SELECT EXISTS (SELECT 1 FROM files)");
      auto row = st ? st->Step() : Result<bool>(Fail(st.error()));
      if (!row || !*row) return;
      lists_deferred = st->Int64(0) == 0;
    }
    if (lists_deferred ? DropListIndexes(conn) : MakeListIndexes(conn)) {
      lists_deferred = false;
      return;
    }
    if (tx->Commit()) lists_deferred = false;
  }

  void makeListIndexes() {
    if (!lists_deferred || writer.Get()) return;
    Conn& conn = *writer;
    auto tx = Tx::Begin(conn, Tx::Mode::Immediate);
    if (tx && !MakeListIndexes(conn)) (void)tx->Commit();
  }
  bool lists_deferred = false;

  // Marks the rows of a root that this scan did not stamp, on the writer's
  // connection, whose page cache holds the table already; the counters follow
  // in the same transaction.
  Result<int64_t> markMissing(const std::string& root_id) {
    auto run = [&]() -> Result<int64_t> {
      if (Error err = writer.Get()) return Fail(err);
      Conn& conn = *writer;
      auto tx = Tx::Begin(conn, Tx::Mode::Immediate);
      if (!tx) return Fail(writer.Explain(tx.error()));
      int64_t marked = 0;
      if (Error err = SetCountsWriting(conn, true)) return Fail(writer.Explain(wrapped("sayaçlar yazılamadı", err)));
      bool along = false;
      {
        auto share = conn.Prepare(kRootShareSQL);
        if (share && share->BindAll(root_id).Step().value_or(false)) along = share->Int64(0) * 8 >= share->Int64(1);
      }
      {
        auto stmt = conn.Prepare(along ? kMarkMissingAlongSQL : kMarkMissingSQL);
        if (!stmt) return Fail(stmt.error());
        stmt->BindAll(root_id, T);
        counts.clear();
        for (;;) {
          auto row = stmt->Step();
          if (!row) return Fail(writer.Explain(row.error()));
          if (!*row) break;
          counts.Row(root_id, stmt->TextView(0), stmt->TextView(1), 0, -1);
          counts.Row(root_id, stmt->TextView(0), stmt->TextView(1), 1, +1);
          ++marked;
        }
      }
      if (Error err = counts.Apply(conn)) return Fail(writer.Explain(wrapped("sayaçlar yazılamadı", err)));
      if (Error err = SetCountsWriting(conn, false)) return Fail(writer.Explain(wrapped("sayaçlar yazılamadı", err)));
      counts.clear();
      if (Error err = tx->Commit()) return Fail(writer.Explain(err));
      return marked;
    };
    auto changed = run();
    if (!changed) {
      const Error& err = changed.error();
      return Fail(Error::WithCause(fmt::format("kayıp dosyalar işaretlenemedi ({}): {}", root_id, err.text()), err));
    }
    return changed;
  }
};

Scanner::Scanner(std::shared_ptr<DB> db, ScanOptions opts) : db_(std::move(db)), opts_(std::move(opts)) {
  if (opts_.Workers <= 0) opts_.Workers = kDefaultWorkers;
  if (opts_.BatchSize <= 0) opts_.BatchSize = kDefaultBatchSize;
  for (const auto& e : opts_.IgnoreExt) {
    std::string x = lowerText(TrimSpace(e));
    if (x.empty()) continue;
    if (x.front() != '.') x.insert(x.begin(), '.');
    ignore_ext_.insert(std::move(x));
  }
  for (const auto& d : opts_.IgnoreDirs) {
    std::string x = lowerText(TrimSpace(d));
    if (!x.empty()) ignore_dirs_.insert(std::move(x));
  }
  for (const auto& p : opts_.ExcludePaths) {
    if (auto abs = platform::AbsPath(p)) excluded_.push_back(std::move(*abs));
  }
}

Scanner::~Scanner() = default;

std::unique_ptr<Scanner> NewScanner(std::shared_ptr<DB> db, ScanOptions opts) {
  return std::make_unique<Scanner>(std::move(db), std::move(opts));
}

ScanState Scanner::State() const {
  std::lock_guard<std::mutex> lk(mu_);
  return state_;
}

bool Scanner::isExcluded(std::string_view path) const {
  auto abs = platform::AbsPath(path);
  return abs && isExcludedClean(*abs);
}

bool Scanner::isExcludedClean(std::string_view p) const {
  for (const auto& e : excluded_) {
    if (platform::IsAtOrBelow(p, e)) return true;
  }
  return false;
}

void Scanner::addBatch(const ScanState& d) {
  std::lock_guard<std::mutex> lk(mu_);
  state_.Scanned += d.Scanned;
  state_.Added += d.Added;
  state_.Updated += d.Updated;
  state_.Unchanged += d.Unchanged;
  state_.PreviewsInvalidated += d.PreviewsInvalidated;
}

ScanState Scanner::finish(int64_t marked) {
  std::lock_guard<std::mutex> lk(mu_);
  state_.Scanning = false;
  state_.MarkedMissing = marked;
  state_.FinishedAt = UnixSeconds(ReadClock(opts_.Now));
  return state_;
}

std::pair<ScanState, Error> Scanner::Run(const Context& ctx) {
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) return {State(), ErrScanRunning};
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{running_};

  // The scan time stamps every row this scan sees; it must be later than the
  // previous scan's, or rows seen by that scan in the same second would look
  // seen by this one and escape the missing-marking.
  int64_t T = UnixSeconds(ReadClock(opts_.Now));
  if (auto prev = db_->MetaInt(ctx, "last_scan_started"); prev && *prev >= T) T = *prev + 1;
  {
    std::lock_guard<std::mutex> lk(mu_);
    state_ = ScanState{};
    state_.Scanning = true;
    state_.StartedAt = T;
  }
  if (Error err = db_->SetMeta(ctx, "last_scan_started", std::to_string(T))) return {finish(0), err};

  Scan scan(*this, ctx, T);
  scan.recountIfDirty();
  scan.deferListIndexes();
  scan.buildUnits();
  Registration on_stop = ctx.OnDone([&scan] {
    scan.stop.store(true);
    scan.queue.Wake();
  });

  Error writer_err;
  std::thread writer([&] { writer_err = scan.writeLoop(); });
  std::atomic<size_t> next{0};
  const size_t n_walkers = std::min(scan.units.size(), static_cast<size_t>(opts_.Workers));
  std::vector<std::thread> walkers;
  walkers.reserve(n_walkers);
  for (size_t w = 0; w < n_walkers; ++w) {
    walkers.emplace_back([&] {
      for (;;) {
        if (scan.stop.load()) return;
        const size_t i = next.fetch_add(1);
        if (i >= scan.units.size()) return;
        scan.walk(i);
      }
    });
  }
  for (auto& t : walkers) t.join();
  scan.queue.Close();
  writer.join();
  on_stop.Stop();

  Error scan_err = ctx.Err();
  if (!scan_err) scan_err = writer_err;

  int64_t marked = 0;
  int64_t errors = scan.unreachable.load();
  for (const auto& rs : scan.roots) errors += rs.errors.load();
  if (!scan_err) {
    for (size_t i = 0; i < opts_.Roots.size(); ++i) {
      if (!scan.roots[i].usable.load() || scan.roots[i].errors.load() != 0) continue;
      auto n = scan.markMissing(opts_.Roots[i].ID);
      if (!n) {
        scan_err = n.error();
        break;
      }
      marked += *n;
    }
  }
  scan.makeListIndexes();
  {
    std::lock_guard<std::mutex> lk(mu_);
    state_.Errors = errors;
  }
  ScanState final_state = finish(marked);
  if (scan_err) return {final_state, scan_err};
  const int64_t ended = UnixSeconds(ReadClock(opts_.Now));
  if (Error err = db_->SetMeta(ctx, "last_scan_ended", std::to_string(ended))) return {final_state, err};
  if (Error err = db_->SetMeta(ctx, "last_scan_files", std::to_string(final_state.Scanned))) {
    return {final_state, err};
  }
  return {final_state, Error()};
}

void Scanner::Loop(const Context& ctx, Duration period, const std::function<void(const Error&)>& on_error) {
  for (;;) {
    auto [state, err] = Run(ctx);
    if (err && on_error && !ctx.Done()) on_error(err);
    if (period <= Duration::zero()) return;
    if (!ctx.SleepFor(period)) return;
  }
}

}  // namespace zelvora::index
