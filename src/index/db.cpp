#include "index/db.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/strings.h"
#include "index/counts.h"
#include "index/db_internal.h"
#include "index/read_cache.h"
#include "index/schema.h"
#include "platform/file.h"
#include "platform/fs.h"

namespace zelvora::index {

namespace fs = std::filesystem;

namespace {

const Error ErrNullValue = Error::New("değer NULL");

constexpr std::string_view kMetaSelect = "SELECT v FROM meta WHERE k = ?";

// Reads a meta value on a connection already held: nullopt for no row.
Result<std::optional<std::string>> readMeta(Conn& conn, std::string_view key) {
  auto st = conn.Prepare(kMetaSelect);
  if (!st) return Fail(st.error());
  st->Bind(1, key);
  auto row = st->Step();
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<std::string>();
  if (st->IsNull(0)) return Fail(ErrNullValue);
  return std::optional<std::string>(st->Text(0));
}

// SQLite makes the "-wal" and "-shm" files with the database file's permission
// bits, so a run on a read-only database file (which Conn::Open refuses now)
// left them behind read-only. Once the database file is writable again SQLite
// opens them read-only and every write fails: such a file gets the database
// file's bits back. One of another owner is left to SQLite's own error.
void repairCompanionModes(const std::string& path) {
  constexpr uint32_t kOwnerWrite = 0200;
  auto db = platform::Stat(path);
  if (!db || (db->mode & kOwnerWrite) == 0) return;
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string companion = path + suffix;
    auto info = platform::Lstat(companion);
    if (!info || !info->IsRegular() || (info->mode & kOwnerWrite) != 0) continue;
    (void)platform::Chmod(companion, db->mode & 0777);
  }
}

}  // namespace

Result<std::shared_ptr<DB>> DB::Open(std::string_view path) {
  if (TrimSpace(path).empty()) return Fail(Error::New("veritabanı yolu boş"));
  fs::path dir = fs::path(std::string(path)).parent_path();
  if (!dir.empty() && dir != ".") {
    if (Error err = platform::MkdirAll(dir.string())) {
      return Fail(Error::WithCause(fmt::format("veritabanı klasörü oluşturulamadı ({}): {}", dir.string(), err.text()), err));
    }
  }
  repairCompanionModes(std::string(path));
  auto pool = Pool::Open(path);
  if (!pool) {
    return Fail(Error::WithCause(fmt::format("veritabanı açılamadı ({}): {}", path, pool.error().text()), pool.error()));
  }
  auto db = std::make_shared<DB>(*pool, std::string(path));
  // The ping: a connection from the pool answers a statement.
  Error err;
  {
    auto conn = (*pool)->Acquire(Context::Background());
    if (!conn) {
      err = conn.error();
    } else if (auto st = (*conn)->Prepare("SELECT 1"); !st) {
      err = st.error();
    } else if (auto row = st->Step(); !row) {
      err = row.error();
    }
  }
  if (err) {
    (*pool)->Close();
    return Fail(Error::WithCause(fmt::format("veritabanına bağlanılamadı ({}): {}", path, err.text()), err));
  }
  return db;
}

// Enough for the pages a few clients browse at once; an entry is one answer,
// at most a page of 200 rows.
constexpr std::size_t kReadCacheEntries = 256;
// The searches a few clients page through at once; an entry is at most
// kMaxHitList ids (800 KB).
constexpr std::size_t kHitListEntries = 16;

DB::DB(std::shared_ptr<Pool> pool, std::string path)
    : pool_(std::move(pool)),
      path_(std::move(path)),
      cache_(std::make_unique<ReadCache>(kReadCacheEntries)),
      hits_(std::make_unique<ReadCache>(kHitListEntries)),
      jobs_(std::make_unique<JobQueue>(pool_)) {}

DB::~DB() = default;

void DB::SetReadCacheCapacity(std::size_t entries) {
  cache_->SetCapacity(entries);
  hits_->SetCapacity(entries == 0 ? 0 : kHitListEntries);
}

Error DB::Close() { return pool_->Close(); }

Error DB::Migrate(const Context& ctx) {
  auto conn = pool_->Acquire(ctx);
  if (!conn) return Error::Wrap("şema işlemi başlatılamadı", conn.error());
  auto tx = Tx::Begin(**conn, Tx::Mode::Immediate);
  if (!tx) return Error::Wrap("şema işlemi başlatılamadı", conn->Explain(tx.error()));
  // Every return below before the commit rolls back (the Tx destructor), so a
  // refused database keeps exactly what it had, schema objects included.
  if (Error err = (*conn)->Exec(kSchema)) return Error::Wrap("şema kurulamadı", conn->Explain(err));

  auto stored = readMeta(**conn, "schema_version");
  if (!stored) return Error::Wrap("şema sürümü okunamadı", conn->Explain(stored.error()));
  if (!stored->has_value()) {
    auto ins = (*conn)->Prepare("INSERT INTO meta(k, v) VALUES(?, ?)");
    Error err = ins ? ins->BindAll("schema_version", fmt::format("{}", kSchemaVersion)).Exec() : ins.error();
    if (err) return Error::Wrap("şema sürümü yazılamadı", conn->Explain(err));
  } else {
    auto version = ParseInt64(**stored);
    if (!version) return Error::New(fmt::format("şema sürümü okunamadı: {} sayı değil", Quote(**stored)));
    if (*version > kSchemaVersion) {
      return Error::New(fmt::format("veritabanı şeması sürüm {}, bu sürüm en fazla {} destekliyor — zelvora'i güncelleyin",
                                    *version, kSchemaVersion));
    }
  }
  // The counters and their indexes, checked against the rows at every start.
  // They add no schema version: an earlier executable runs on them unchanged,
  // and what it writes past them is counted again here.
  if (auto synced = SyncCounts(**conn); !synced) return Error::Wrap("şema kurulamadı", conn->Explain(synced.error()));
  return conn->Explain(tx->Commit());
}

Result<std::optional<std::string>> DB::Meta(const Context& ctx, std::string_view key) {
  auto wrap = [&](const Error& err) { return Error::WithCause(fmt::format("meta okunamadı ({}): {}", key, err.text()), err); };
  auto conn = pool_->Acquire(ctx);
  if (!conn) return Fail(wrap(conn.error()));
  auto v = readMeta(**conn, key);
  if (!v) return Fail(wrap(conn->Explain(v.error())));
  return v;
}

Error DB::SetMeta(const Context& ctx, std::string_view key, std::string_view value) {
  auto wrap = [&](const Error& err) { return Error::WithCause(fmt::format("meta yazılamadı ({}): {}", key, err.text()), err); };
  auto conn = pool_->Acquire(ctx);
  if (!conn) return wrap(conn.error());
  auto st = (*conn)->Prepare("INSERT INTO meta(k, v) VALUES(?, ?) ON CONFLICT(k) DO UPDATE SET v = excluded.v");
  if (!st) return wrap(st.error());
  if (Error err = st->BindAll(key, value).Exec()) return wrap(conn->Explain(err));
  return Error();
}

Result<int64_t> DB::MetaInt(const Context& ctx, std::string_view key) {
  auto v = Meta(ctx, key);
  if (!v) return Fail(v.error());
  if (!v->has_value()) return 0;
  return ParseInt64(**v).value_or(0);
}

std::pair<index::Stats, Error> DB::Stats(const Context& ctx) {
  auto [read, err] = Health(ctx, {});
  return {read.stats, err};
}

std::pair<HealthRead, Error> DB::Health(const Context& ctx, std::span<const std::string_view> meta_keys) {
  HealthRead out;
  out.meta.resize(meta_keys.size());
  auto wrap = [](const Error& err) { return Error::Wrap("indeks sayaçları okunamadı", err); };
  auto conn = pool_->Acquire(ctx);
  if (!conn) return {out, wrap(conn.error())};
  // Three small statements in one read transaction, so one snapshot and one
  // read lock: the health endpoint runs this on every call. The sums are
  // those of COUNT(*) and SUM(missing) over files and of COUNT(*) over the
  // jobs by state, kept by the scanner and the job triggers (counts.h); while
  // the file counters are dirty the rows are counted (only the CASE branch
  // taken is run). The meta table holds a handful of rows, read in one pass.
  auto tx = Tx::Begin(**conn);
  if (!tx) return {out, wrap(conn->Explain(tx.error()))};
  bool has_last_scan = false;
  bool last_scan_null = false;
  // The statements end, and are reset, before the commit.
  Error read = [&]() -> Error {
    auto files = (*conn)->Prepare(
        "SELECT CASE WHEN ok THEN (SELECT COALESCE(SUM(files), 0) FROM file_counts) "
        "ELSE (SELECT COUNT(*) FROM files) END, "
        "CASE WHEN ok THEN (SELECT COALESCE(SUM(missing), 0) FROM file_counts) "
        "ELSE (SELECT COALESCE(SUM(missing), 0) FROM files) END "
        "FROM (SELECT COALESCE((SELECT dirty = 0 AND writing = 0 FROM counts_state WHERE id = 1), 0) AS ok)");
    if (!files) return wrap(files.error());
    auto row = files->Step();
    if (!row) return wrap(conn->Explain(row.error()));
    out.stats.Files = files->Int64(0);
    out.stats.Missing = files->Int64(1);

    auto jobs = readJobCounts(**conn);
    if (!jobs) return wrap(conn->Explain(jobs.error()));
    out.jobs = *jobs;
    out.stats.QueueDepth = out.jobs.Pending + out.jobs.Running;

    auto meta = (*conn)->Prepare("SELECT k, v FROM meta");
    if (!meta) return wrap(meta.error());
    for (;;) {
      auto more = meta->Step();
      if (!more) return wrap(conn->Explain(more.error()));
      if (!*more) break;
      const std::string_view k = meta->TextView(0);
      const bool null = meta->IsNull(1);
      if (k == "last_scan_ended") {
        has_last_scan = true;
        last_scan_null = null;
        // As MetaInt: a missing or unreadable number is 0.
        if (!null) out.stats.LastScan = ParseInt64(meta->TextView(1)).value_or(0);
      }
      for (size_t i = 0; i < meta_keys.size(); i++) {
        if (!null && meta_keys[i] == k) out.meta[i] = meta->Text(1);
      }
    }
    return Error();
  }();
  if (read) return {out, read};
  if (Error err = tx->Commit()) return {out, wrap(conn->Explain(err))};
  // As MetaInt, a NULL value is an error; it comes with the counters.
  if (has_last_scan && last_scan_null) {
    return {out, Error::WithCause(fmt::format("meta okunamadı (last_scan_ended): {}", ErrNullValue.text()), ErrNullValue)};
  }
  return {out, Error()};
}

}  // namespace zelvora::index
