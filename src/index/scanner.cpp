#include "index/scanner.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include <fmt/format.h>

#include "base/strings.h"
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
constexpr size_t kChunkRows = 64;

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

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

// One regular file found by a walker.
struct FileRow {
  uint32_t root = 0;  // index into the roots
  uint32_t name_off = 0;  // the name is rel_path from here on
  std::string rel_path;
  std::string ext;
  std::string_view kind;
  int64_t size = 0;
  int64_t mtime = 0;

  std::string_view name() const { return std::string_view(rel_path).substr(name_off); }
};

// The bounded queue between the walkers and the writer. It holds at most
// `capacity` rows; walkers wait while it is full, so memory stays bounded and
// walking never runs far ahead of writing. After the writer fails the queue
// drops whatever is pushed, so walkers never wait for a writer that is gone.
class RowQueue {
 public:
  explicit RowQueue(size_t capacity) : capacity_(capacity) {}

  // Hands rows over, waiting for room. False when the scan is stopping.
  bool Push(std::vector<FileRow>& rows, const std::atomic<bool>& stop) {
    std::unique_lock<std::mutex> lk(mu_);
    not_full_.wait(lk, [&] {
      return dropping_ || stop.load(std::memory_order_relaxed) || size_ == 0 || size_ + rows.size() <= capacity_;
    });
    if (dropping_) {
      rows.clear();
      return true;
    }
    if (stop.load(std::memory_order_relaxed)) return false;
    size_ += rows.size();
    for (auto& r : rows) items_.push_back(std::move(r));
    rows.clear();
    not_empty_.notify_one();
    return true;
  }

  // Takes every queued row into out (appending), waiting for some. False when
  // the queue is closed and empty.
  bool Pop(std::vector<FileRow>& out) {
    std::unique_lock<std::mutex> lk(mu_);
    not_empty_.wait(lk, [&] { return size_ > 0 || closed_; });
    if (size_ == 0) return false;
    for (auto& r : items_) out.push_back(std::move(r));
    items_.clear();
    size_ = 0;
    not_full_.notify_all();
    return true;
  }

  void Close() {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    not_empty_.notify_all();
  }

  // From now on rows are dropped (the writer has failed).
  void Drop() {
    std::lock_guard<std::mutex> lk(mu_);
    dropping_ = true;
    items_.clear();
    size_ = 0;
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
  std::deque<FileRow> items_;
  size_t size_ = 0;
  bool closed_ = false;
  bool dropping_ = false;
};

// The statements of one write batch.
constexpr std::string_view kLookupSQL = "SELECT id, size, mtime, missing FROM files WHERE root_id = ? AND rel_path = ?";
constexpr std::string_view kInsertSQL =
    "INSERT INTO files (root_id, rel_path, name, ext, kind, size, mtime, indexed_at, missing) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0)";
constexpr std::string_view kUpdateSQL =
    "UPDATE files SET name = ?, ext = ?, kind = ?, size = ?, mtime = ?, indexed_at = ?, missing = 0 WHERE id = ?";
constexpr std::string_view kResetUpdateSQL =
    "UPDATE files SET name = ?, ext = ?, kind = ?, size = ?, mtime = ?, indexed_at = ?, missing = 0, "
    "thumb = NULL, web_variant = NULL WHERE id = ?";
constexpr std::string_view kDropJobsSQL = "DELETE FROM jobs WHERE file_id = ? AND state IN ('done', 'error')";
constexpr std::string_view kTouchSQL = "UPDATE files SET indexed_at = ? WHERE id = ?";
constexpr std::string_view kMarkMissingSQL =
    "UPDATE files SET missing = 1 WHERE root_id = ? AND missing = 0 AND indexed_at < ?";

Error wrapped(std::string_view context, const Error& cause) { return Error::Wrap(context, cause); }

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

  Scan(Scanner& s, const Context& c, int64_t t)
      : sc(s), ctx(c), T(t), roots(s.opts_.Roots.size()), queue(2 * static_cast<size_t>(s.opts_.BatchSize)) {}

  void buildUnits() {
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
        units.push_back({i, *abs, std::move(dir), false});
      }
    }
  }

  // Walks one unit, handing its files to the queue.
  void walk(const WalkUnit& u) {
    RootStat& rs = roots[u.root];
    std::vector<FileRow> chunk;
    const size_t chunk_rows = std::min(kChunkRows, static_cast<size_t>(sc.opts_.BatchSize));
    chunk.reserve(chunk_rows);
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
        return platform::WalkAction::Continue;
      }
      // Links and special files are left out.
      if (e.type != platform::FileType::Regular) return platform::WalkAction::Continue;
      if (sc.isExcludedClean(e.path)) return platform::WalkAction::Continue;
      std::string ext = extOf(e.name);
      if (!sc.ignore_ext_.empty() && sc.ignore_ext_.contains(ext)) return platform::WalkAction::Continue;
      auto info = e.Info();
      if (!info) {
        rs.errors.fetch_add(1);
        return platform::WalkAction::Continue;
      }
      if (!info->IsRegular()) return platform::WalkAction::Continue;  // replaced since the listing
      auto rel = relFromAbs(u.absRoot, e.path);
      if (!rel || rel->empty()) {
        rs.errors.fetch_add(1);
        return platform::WalkAction::Continue;
      }
      FileRow row;
      row.root = static_cast<uint32_t>(u.root);
      row.name_off = static_cast<uint32_t>(rel->size() - e.name.size());
      row.rel_path = std::move(*rel);
      row.kind = KindForExt(ext);
      row.ext = std::move(ext);
      row.size = info->size;
      row.mtime = info->mtime;
      chunk.push_back(std::move(row));
      if (chunk.size() >= chunk_rows && !queue.Push(chunk, stop)) {
        stopped = true;
        return platform::WalkAction::Stop;
      }
      return platform::WalkAction::Continue;
    });
    if (!stopped && !chunk.empty()) queue.Push(chunk, stop);
  }

  // Applies one batch in one transaction; the state's counters grow only
  // after the commit.
  Error writeBatch(const std::vector<FileRow>& batch) {
    auto pool = sc.db_->SQL();
    auto conn = pool->Acquire(ctx);
    if (!conn) return wrapped("tarama işlemi başlatılamadı", conn.error());
    Error err = writeBatchOn(**conn, batch);
    return err ? conn->Explain(err) : err;
  }

  Error writeBatchOn(Conn& conn, const std::vector<FileRow>& batch) {
    auto tx = Tx::Begin(conn, Tx::Mode::Immediate);
    if (!tx) return wrapped("tarama işlemi başlatılamadı", tx.error());
    auto lookup = conn.Prepare(kLookupSQL);
    if (!lookup) return wrapped("sorgu hazırlanamadı", lookup.error());
    auto insert = conn.Prepare(kInsertSQL);
    if (!insert) return wrapped("ekleme hazırlanamadı", insert.error());
    auto update = conn.Prepare(kUpdateSQL);
    if (!update) return wrapped("güncelleme hazırlanamadı", update.error());
    auto reset = conn.Prepare(kResetUpdateSQL);
    if (!reset) return wrapped("güncelleme (önizleme sıfırlama) hazırlanamadı", reset.error());
    auto drop_jobs = conn.Prepare(kDropJobsSQL);
    if (!drop_jobs) return wrapped("eski iş kayıtlarının silinmesi hazırlanamadı", drop_jobs.error());
    auto touch = conn.Prepare(kTouchSQL);
    if (!touch) return wrapped("dokunma hazırlanamadı", touch.error());

    ScanState delta;
    for (const FileRow& r : batch) {
      const std::string& root_id = sc.opts_.Roots[r.root].ID;
      lookup->Reset();
      lookup->BindAll(root_id, r.rel_path);
      auto found = lookup->Step();
      if (!found) return wrapped("dosya sorgulanamadı", found.error());
      if (!*found) {
        insert->Reset();
        insert->BindAll(root_id, r.rel_path, r.name(), r.ext, r.kind, r.size, r.mtime, T);
        if (Error e = insert->Exec()) return wrapped("dosya eklenemedi", e);
        ++delta.Added;
        continue;
      }
      const int64_t id = lookup->Int64(0);
      const bool same = lookup->Int64(1) == r.size && lookup->Int64(2) == r.mtime;
      const bool missing = lookup->Int64(3) != 0;
      lookup->Reset();
      if (same && !missing) {
        touch->Reset();
        touch->BindAll(T, id);
        if (Error e = touch->Exec()) return wrapped("dosya damgası yazılamadı", e);
        ++delta.Unchanged;
      } else if (same) {
        // Back with the same content: the previews still fit.
        update->Reset();
        update->BindAll(r.name(), r.ext, r.kind, r.size, r.mtime, T, id);
        if (Error e = update->Exec()) return wrapped("dosya güncellenemedi", e);
        ++delta.Updated;
      } else {
        reset->Reset();
        reset->BindAll(r.name(), r.ext, r.kind, r.size, r.mtime, T, id);
        if (Error e = reset->Exec()) return wrapped("dosya güncellenemedi", e);
        drop_jobs->Reset();
        drop_jobs->BindAll(id);
        if (Error e = drop_jobs->Exec()) return wrapped("eski iş kayıtları silinemedi", e);
        ++delta.Updated;
        ++delta.PreviewsInvalidated;
      }
    }
    if (Error e = tx->Commit()) return wrapped("tarama grubu yazılamadı", e);
    delta.Scanned = static_cast<int64_t>(batch.size());
    sc.addBatch(delta);
    return Error();
  }

  // Collects rows into batches of BatchSize and writes each. On a failure the
  // queue drops the rest (walkers never wait for it) and the error comes back.
  Error writeLoop() {
    const size_t batch_size = static_cast<size_t>(sc.opts_.BatchSize);
    std::vector<FileRow> incoming;
    std::vector<FileRow> batch;
    batch.reserve(batch_size);
    auto flush = [&]() -> Error {
      if (batch.empty()) return Error();
      Error err = writeBatch(batch);
      batch.clear();
      if (err) return err;
      if (sc.opts_.OnProgress) sc.opts_.OnProgress(sc.State());
      return Error();
    };
    while (queue.Pop(incoming)) {
      for (auto& r : incoming) {
        batch.push_back(std::move(r));
        if (batch.size() < batch_size) continue;
        if (Error err = flush()) {
          queue.Drop();
          return err;
        }
      }
      incoming.clear();
    }
    return flush();
  }

  Result<int64_t> markMissing(const std::string& root_id) {
    auto conn = sc.db_->SQL()->Acquire(ctx);
    Error err;
    int64_t changed = 0;
    if (!conn) {
      err = conn.error();
    } else {
      auto stmt = (*conn)->Prepare(kMarkMissingSQL);
      if (!stmt) {
        err = stmt.error();
      } else {
        stmt->BindAll(root_id, T);
        err = conn->Explain(stmt->Exec());
        if (!err) changed = stmt->Changes();
      }
    }
    if (err) return Fail(Error::WithCause(fmt::format("kayıp dosyalar işaretlenemedi ({}): {}", root_id, err.text()), err));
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
    if (isAtOrBelow(p, e)) return true;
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
  state_.FinishedAt = unixNow();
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
  int64_t T = unixNow();
  if (auto prev = db_->MetaInt(ctx, "last_scan_started"); prev && *prev >= T) T = *prev + 1;
  {
    std::lock_guard<std::mutex> lk(mu_);
    state_ = ScanState{};
    state_.Scanning = true;
    state_.StartedAt = T;
  }
  if (Error err = db_->SetMeta(ctx, "last_scan_started", std::to_string(T))) return {finish(0), err};

  Scan scan(*this, ctx, T);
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
        scan.walk(scan.units[i]);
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
  int64_t errors = 0;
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
  {
    std::lock_guard<std::mutex> lk(mu_);
    state_.Errors = errors;
  }
  ScanState final_state = finish(marked);
  if (scan_err) return {final_state, scan_err};
  if (Error err = db_->SetMeta(ctx, "last_scan_ended", std::to_string(unixNow()))) return {final_state, err};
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
