#include "index/sqlite.h"

#include <sqlite3.h>

#include <charconv>

#include <fmt/format.h>

namespace zelvora::index {

const Error ErrClosed = Error::New("veritabanı kapalı");
const Error ErrBusy = Error::New("database is locked");
const Error ErrConstraint = Error::New("constraint failed");
const Error ErrInterrupt = Error::New("interrupted");

namespace {

// The statement cache of a connection keeps at most this many statements; the
// catalog's own texts (scanner, queries, media queue) stay well below it.
constexpr std::size_t kMaxCachedStatements = 96;

// Virtual machine steps between two looks at a connection's halt flag: a
// few microseconds of work, and a relaxed load each time.
constexpr int kHaltCheckSteps = 256;

Error codeError(std::string_view msg, int code) {
  std::string text = fmt::format("{} (kod {})", msg, code);
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Error::WithCause(std::move(text), ErrBusy);
    case SQLITE_CONSTRAINT:
      return Error::WithCause(std::move(text), ErrConstraint);
    case SQLITE_INTERRUPT:
      return Error::WithCause(std::move(text), ErrInterrupt);
    default:
      return Error::New(std::move(text));
  }
}

Error connError(sqlite3* db, int rc) {
  if (db == nullptr) return codeError(sqlite3_errstr(rc), rc);
  return codeError(sqlite3_errmsg(db), sqlite3_extended_errcode(db));
}

}  // namespace

// ---- Stmt -------------------------------------------------------------------

Stmt::Stmt(Stmt&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      entry_(std::exchange(other.entry_, nullptr)),
      bind_err_(std::move(other.bind_err_)) {}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    release();
    conn_ = std::exchange(other.conn_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    entry_ = std::exchange(other.entry_, nullptr);
    bind_err_ = std::move(other.bind_err_);
  }
  return *this;
}

Stmt::~Stmt() { release(); }

void Stmt::release() {
  if (stmt_ == nullptr) return;
  if (entry_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    conn_->returnCached(entry_);
  } else {
    sqlite3_finalize(stmt_);
  }
  conn_ = nullptr;
  stmt_ = nullptr;
  entry_ = nullptr;
  bind_err_ = Error();
}

void Stmt::bindResult(int rc) {
  if (rc != SQLITE_OK && !bind_err_) bind_err_ = connError(conn_->raw(), rc);
}

Stmt& Stmt::Bind(int index, int64_t v) {
  bindResult(sqlite3_bind_int64(stmt_, index, v));
  return *this;
}

Stmt& Stmt::Bind(int index, std::string_view v) {
  // SQLITE_TRANSIENT: SQLite copies the bytes, so the caller's buffer may go.
  // A zero-length text needs a non-null pointer or it would bind NULL.
  bindResult(sqlite3_bind_text64(stmt_, index, v.data() != nullptr ? v.data() : "", v.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8));
  return *this;
}

Stmt& Stmt::Bind(int index, std::nullopt_t) {
  bindResult(sqlite3_bind_null(stmt_, index));
  return *this;
}

Stmt& Stmt::Bind(int index, const std::optional<int64_t>& v) {
  return v ? Bind(index, *v) : Bind(index, std::nullopt);
}

Stmt& Stmt::Bind(int index, const std::optional<std::string>& v) {
  return v ? Bind(index, std::string_view(*v)) : Bind(index, std::nullopt);
}

Result<bool> Stmt::Step() {
  if (bind_err_) return Fail(bind_err_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error err = connError(conn_->raw(), rc);
  // The statement must be reset before the connection can report anything else.
  sqlite3_reset(stmt_);
  return Fail(err);
}

Error Stmt::Exec() {
  for (;;) {
    auto r = Step();
    if (!r) return r.error();
    if (!*r) return Error();
  }
}

void Stmt::Reset() { sqlite3_reset(stmt_); }

void Stmt::ClearBindings() {
  sqlite3_clear_bindings(stmt_);
  bind_err_ = Error();
}

int Stmt::ColumnCount() const { return sqlite3_column_count(stmt_); }

Stmt::Type Stmt::ColumnType(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER: return Type::Integer;
    case SQLITE_FLOAT: return Type::Float;
    case SQLITE_TEXT: return Type::Text;
    case SQLITE_BLOB: return Type::Blob;
    default: return Type::Null;
  }
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

int64_t Stmt::Int64(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Stmt::Text(int col) const { return std::string(TextView(col)); }

std::string_view Stmt::TextView(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return std::string_view();
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<int64_t> Stmt::OptInt64(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Int64(col);
}

std::optional<std::string> Stmt::OptText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

int64_t Stmt::Changes() const { return conn_->Changes(); }

std::string_view Stmt::SQL() const {
  const char* s = sqlite3_sql(stmt_);
  return s == nullptr ? std::string_view() : std::string_view(s);
}

// ---- Conn -------------------------------------------------------------------

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& uri) {
  // Unless told otherwise, SQLite keeps memory statistics under one
  // process-wide mutex taken on every allocation, which the pool's threads
  // then queue for; nothing here reads them. Set before the library starts.
  static std::once_flag configured;
  std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_URI | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    Error err = connError(db, rc);
    sqlite3_close_v2(db);
    return Fail(err);
  }
  // SQLite opens a file it may not write read-only without a word. The
  // catalog is always written to, and a read-only run leaves its "-wal" and
  // "-shm" files behind with the database file's read-only mode, which stops
  // the next start even once the file is writable again: refuse it here,
  // before a read creates them.
  if (sqlite3_db_readonly(db, "main") == 1) {
    sqlite3_close_v2(db);
    return Fail(codeError(sqlite3_errstr(SQLITE_READONLY), SQLITE_READONLY));
  }
  sqlite3_extended_result_codes(db, 1);
  std::unique_ptr<Conn> conn(new Conn(db));
  sqlite3_progress_handler(
      db, kHaltCheckSteps,
      [](void* c) -> int { return static_cast<Conn*>(c)->halted_.load(std::memory_order_relaxed) ? 1 : 0; },
      conn.get());
  return conn;
}

namespace {
std::atomic<uint64_t> g_next_serial{1};
}  // namespace

Conn::Conn(sqlite3* db) : db_(db), serial_(g_next_serial.fetch_add(1, std::memory_order_relaxed)) {}

Conn::~Conn() { Close(); }

uint32_t Conn::DataVersion() const {
  unsigned int v = 0;
  sqlite3_file_control(db_, "main", SQLITE_FCNTL_DATA_VERSION, &v);
  return v;
}

Error Conn::Close() {
  if (db_ == nullptr) return Error();
  for (auto& [sql, entry] : cache_) sqlite3_finalize(entry.stmt);
  cache_.clear();
  int rc = sqlite3_close_v2(db_);
  Error err = rc == SQLITE_OK ? Error() : connError(db_, rc);
  db_ = nullptr;
  return err;
}

Error Conn::Exec(std::string_view sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return Error();
  Error err = codeError(msg != nullptr ? msg : sqlite3_errstr(rc), sqlite3_extended_errcode(db_));
  sqlite3_free(msg);
  return err;
}

Result<Stmt> Conn::PrepareOnce(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) return Fail(connError(db_, rc));
  if (st == nullptr) return Fail(Error::New("boş SQL metni"));
  return Stmt(this, st, nullptr);
}

Result<Stmt> Conn::Prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) {
    if (it->second.in_use) return PrepareOnce(sql);
    it->second.in_use = true;
    return Stmt(this, it->second.stmt, &it->second);
  }
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  if (rc != SQLITE_OK) return Fail(connError(db_, rc));
  if (st == nullptr) return Fail(Error::New("boş SQL metni"));
  if (cache_.size() >= kMaxCachedStatements) evictIdle();
  auto [pos, inserted] = cache_.emplace(std::string(sql), StmtCacheEntry{st, true, ++use_clock_});
  (void)inserted;
  return Stmt(this, st, &pos->second);
}

void Conn::evictIdle() {
  auto victim = cache_.end();
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->second.in_use) continue;
    if (victim == cache_.end() || it->second.last_use < victim->second.last_use) victim = it;
  }
  if (victim == cache_.end()) return;
  sqlite3_finalize(victim->second.stmt);
  cache_.erase(victim);
}

void Conn::returnCached(StmtCacheEntry* entry) {
  entry->in_use = false;
  entry->last_use = ++use_clock_;
}

int64_t Conn::Changes() const { return sqlite3_changes64(db_); }
int64_t Conn::LastInsertRowID() const { return sqlite3_last_insert_rowid(db_); }
bool Conn::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }
void Conn::Interrupt() { sqlite3_interrupt(db_); }
void Conn::Halt() {
  halted_.store(true, std::memory_order_relaxed);
  sqlite3_interrupt(db_);
}
void Conn::Resume() { halted_.store(false, std::memory_order_relaxed); }
Error Conn::LastError() const { return connError(db_, sqlite3_errcode(db_)); }

// ---- Tx ---------------------------------------------------------------------

Result<Tx> Tx::Begin(Conn& conn, Mode mode) {
  auto st = conn.Prepare(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!st) return Fail(st.error());
  if (Error err = st->Exec()) return Fail(err);
  return Tx(&conn);
}

Tx::Tx(Tx&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)), done_(std::exchange(other.done_, true)) {}

Tx::~Tx() {
  if (conn_ != nullptr && !done_) Rollback();
}

Error Tx::Commit() {
  if (done_) return Error::New("işlem zaten bitti");
  done_ = true;
  auto st = conn_->Prepare("COMMIT");
  Error err = st ? st->Exec() : st.error();
  // A commit that failed (a busy reader, a full disk) leaves the transaction
  // open; end it here so the connection goes back to its pool clean.
  if (err && conn_->InTransaction()) conn_->Exec("ROLLBACK");
  return err;
}

Error Tx::Rollback() {
  if (done_) return Error::New("işlem zaten bitti");
  done_ = true;
  // Some failures (a full disk, an I/O error) have rolled back already.
  if (!conn_->InTransaction()) return Error();
  return conn_->Exec("ROLLBACK");
}

// ---- PooledConn -------------------------------------------------------------

PooledConn& PooledConn::operator=(PooledConn&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    ctx_ = std::move(other.ctx_);
    interrupt_ = std::move(other.interrupt_);
  }
  return *this;
}

PooledConn::~PooledConn() { release(); }

void PooledConn::release() {
  if (!conn_) return;
  // After Stop the halting callback is not running and will not run; the
  // rollback below and the next borrower run unhalted.
  interrupt_.Stop();
  conn_->Resume();
  if (conn_->InTransaction() && conn_->Exec("ROLLBACK")) {
    // A connection stuck in a transaction would hold its locks for good.
    conn_.reset();
  }
  pool_->put(std::move(conn_));
  pool_.reset();
}

Error PooledConn::Explain(const Error& err) const {
  if (err && Is(err, ErrInterrupt) && ctx_.Done()) return Error::WithCause(err.text(), ctx_.Err());
  return err;
}

// ---- Pool -------------------------------------------------------------------

std::string Pool::URIFor(std::string_view path) {
  std::string out = "file:";
  // "file://x/..." would name x as the URI authority, which SQLite refuses; an
  // empty authority keeps a path such as a network share intact.
  if (path.size() >= 2 && (path[0] == '/' || path[0] == '\\') && (path[1] == '/' || path[1] == '\\')) out += "//";
  for (char c : path) {
    switch (c) {
      case '\\': out += '/'; break;
      case '%': out += "%25"; break;
      case '?': out += "%3f"; break;
      case '#': out += "%23"; break;
      default: out += c;
    }
  }
  return out;
}

Result<std::shared_ptr<Pool>> Pool::Open(std::string_view path, Options opts) {
  if (opts.max_open < 1) opts.max_open = 1;
  if (opts.max_idle < 0) opts.max_idle = 0;
  if (opts.max_idle > opts.max_open) opts.max_idle = opts.max_open;
  std::shared_ptr<Pool> pool(new Pool(URIFor(path), opts));
  auto conn = pool->connect();
  if (!conn) return Fail(conn.error());
  pool->open_ = 1;
  pool->made_ = 1;
  pool->put(std::move(*conn));
  return pool;
}

Pool::~Pool() { Close(); }

Result<std::unique_ptr<Conn>> Pool::connect() {
  auto conn = Conn::Open(uri_);
  if (!conn) return conn;
  // Reads through a memory map of the file: the connections share the
  // operating system's copy of the pages instead of each copying them into
  // its own small page cache on every read, which on a large catalog was a
  // third of a search's time.
  for (const char* pragma : {"PRAGMA busy_timeout = 10000", "PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL",
                             "PRAGMA foreign_keys = ON", "PRAGMA mmap_size = 1073741824"}) {
    if (Error err = (*conn)->Exec(pragma)) return Fail(err);
  }
  return conn;
}

Result<PooledConn> Pool::Acquire(const Context& ctx) {
  std::unique_ptr<Conn> conn;
  {
    std::unique_lock lk(mu_);
    for (;;) {
      if (closed_) return Fail(ErrClosed);
      if (Error err = ctx.Err()) return Fail(err);
      if (!idle_.empty()) {
        conn = std::move(idle_.back());
        idle_.pop_back();
        break;
      }
      if (open_ < opts_.max_open) {
        ++open_;
        lk.unlock();
        auto made = connect();
        if (!made) {
          lk.lock();
          --open_;
          cv_.notify_one();
          return Fail(made.error());
        }
        conn = std::move(*made);
        lk.lock();
        ++made_;
        break;
      }
      ++waiting_;
      ctx.WaitUntil(lk, cv_, [&] { return closed_ || !idle_.empty() || open_ < opts_.max_open; });
      --waiting_;
      if (ctx.Err() && static_cast<int>(idle_.size()) > opts_.max_idle + waiting_) {
        // A connection kept for this caller is surplus now that it gave up.
        std::unique_ptr<Conn> surplus = std::move(idle_.back());
        idle_.pop_back();
        --open_;
        lk.unlock();
        surplus.reset();
        lk.lock();
      }
    }
  }
  PooledConn pc;
  pc.pool_ = shared_from_this();
  pc.conn_ = std::move(conn);
  pc.ctx_ = ctx;
  Conn* raw = pc.conn_.get();
  pc.interrupt_ = ctx.OnDone([raw] { raw->Halt(); });
  return pc;
}

void Pool::put(std::unique_ptr<Conn> conn) {
  std::unique_lock lk(mu_);
  // A connection someone is waiting for goes to them rather than being closed
  // and opened again: under load, closing beyond the idle limit would make
  // every waiter pay for a new connection.
  if (conn && !closed_ && static_cast<int>(idle_.size()) < opts_.max_idle + waiting_) {
    idle_.push_back(std::move(conn));
  } else {
    --open_;
    lk.unlock();
    cv_.notify_one();
    conn.reset();  // closes it
    return;
  }
  lk.unlock();
  cv_.notify_one();
}

Error Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Error();
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
  }
  cv_.notify_all();
  Error first;
  for (auto& c : idle) {
    Error err = c->Close();
    if (err && !first) first = err;
  }
  return first;
}

bool Pool::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

Pool::Counts Pool::counts() const {
  std::lock_guard lk(mu_);
  Counts c;
  c.open = open_;
  c.idle = static_cast<int>(idle_.size());
  c.in_use = open_ - c.idle;
  c.waiting = waiting_;
  c.made = made_;
  return c;
}

}  // namespace zelvora::index
