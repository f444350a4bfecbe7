// Thin RAII wrappers over the SQLite C API: a connection (Conn) with a cache of
// prepared statements, a statement handle (Stmt), a transaction guard (Tx) and
// the connection pool (Pool) that the whole process shares.
//
// Threads: a Conn and every Stmt taken from it belong to one thread at a time
// (connections are opened without SQLite's own mutex). The Pool is safe for
// concurrent use; its mutex guards the idle list and the counters. A pooled
// connection is handed to exactly one caller until it is released.
//
// Errors carry SQLite's own message and its extended result code, e.g.
// "database is locked (kod 5)". Parameters are always bound, never spliced.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zelvora::index {

// Returned by every operation of a pool (and so of a DB) after Close:
// "veritabanı kapalı".
extern const Error ErrClosed;

class Conn;
struct StmtCacheEntry;

// Sentinels that SQLite failures wrap, so that callers can tell the common
// cases apart through any wrapping (the error's text stays SQLite's own).
extern const Error ErrBusy;        // SQLITE_BUSY / SQLITE_LOCKED
extern const Error ErrConstraint;  // SQLITE_CONSTRAINT (unique, foreign key, not null, ...)
extern const Error ErrInterrupt;   // SQLITE_INTERRUPT (Conn::Interrupt, or a context that ended)

// A prepared statement. Statements taken with Conn::Prepare come from the
// connection's cache: when the handle goes out of scope the statement is reset
// and its bindings cleared, ready for the next user. Move-only.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Binding: index from 1, as in SQL's "?" order. A failed bind is remembered
  // and reported by the next Step/Exec, so calls can be chained.
  Stmt& Bind(int index, int64_t v);
  Stmt& Bind(int index, int v) { return Bind(index, static_cast<int64_t>(v)); }
  Stmt& Bind(int index, std::string_view v);
  Stmt& Bind(int index, const char* v) { return Bind(index, std::string_view(v)); }
  Stmt& Bind(int index, const std::string& v) { return Bind(index, std::string_view(v)); }
  Stmt& Bind(int index, std::nullopt_t);
  Stmt& Bind(int index, const std::optional<int64_t>& v);
  Stmt& Bind(int index, const std::optional<std::string>& v);
  // Binds args to the parameters 1, 2, 3, ... in order.
  template <typename... Args>
  Stmt& BindAll(const Args&... args) {
    int i = 0;
    (Bind(++i, args), ...);
    return *this;
  }

  // One step: true when a row is ready, false when the statement is done.
  Result<bool> Step();
  // Steps to the end, for statements that return no rows (or whose rows are
  // not wanted).
  Error Exec();
  // Rewinds for another run with the same bindings; ClearBindings sets all to NULL.
  void Reset();
  void ClearBindings();

  // Column getters, index from 0. A NULL reads as 0 / "" in the plain forms
  // and as nullopt in the Opt forms.
  enum class Type { Integer, Float, Text, Blob, Null };
  int ColumnCount() const;
  Type ColumnType(int col) const;
  bool IsNull(int col) const;
  int64_t Int64(int col) const;
  std::string Text(int col) const;
  // The text of a column without a copy; valid until the next Step or Reset.
  std::string_view TextView(int col) const;
  std::optional<int64_t> OptInt64(int col) const;
  std::optional<std::string> OptText(int col) const;

  // Rows changed by the last Exec/Step of this statement's connection.
  int64_t Changes() const;
  std::string_view SQL() const;
  bool valid() const { return stmt_ != nullptr; }

 private:
  friend class Conn;
  Stmt(Conn* conn, sqlite3_stmt* stmt, StmtCacheEntry* entry) : conn_(conn), stmt_(stmt), entry_(entry) {}
  void release();
  void bindResult(int rc);

  Conn* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  StmtCacheEntry* entry_ = nullptr;  // null for a statement that is not cached
  Error bind_err_;
};

struct StmtCacheEntry {
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
  uint64_t last_use = 0;
};

// Handles of a connection must be dropped before the connection is released
// to its pool or closed.

// One SQLite connection with its statement cache.
class Conn {
 public:
  // Opens a connection to a URI file name ("file:..."), with
  // SQLITE_OPEN_URI | READWRITE | CREATE | NOMUTEX.
  static Result<std::unique_ptr<Conn>> Open(const std::string& uri);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs one or more statements given as text (no parameters, no rows wanted).
  Error Exec(std::string_view sql);

  // A prepared statement for sql. The connection keeps one prepared copy per
  // SQL text and hands it out again on the next Prepare; when that copy is
  // already in use (a nested query with the same text) a private one is made.
  Result<Stmt> Prepare(std::string_view sql);
  // A statement that is not cached (finalized when its handle is dropped), for
  // texts that are run once.
  Result<Stmt> PrepareOnce(std::string_view sql);

  int64_t Changes() const;
  int64_t LastInsertRowID() const;
  bool InTransaction() const;
  // Makes running and later statements of this connection fail with
  // SQLITE_INTERRUPT until no statement is active; safe from any thread.
  void Interrupt();
  // Makes running statements, and every statement started later, fail with
  // SQLITE_INTERRUPT until Resume; safe from any thread. Unlike Interrupt it
  // also holds when no statement runs at the moment (SQLite forgets an
  // interrupt once no statement is active, so a context that ended between
  // two statements would let the second run to its end).
  void Halt();
  void Resume();
  // The error of the last failed call on this connection: SQLite's message and
  // the extended code, wrapping ErrBusy/ErrConstraint/ErrInterrupt as they apply.
  Error LastError() const;
  // Finalizes the cached statements and closes the connection.
  Error Close();

  // A number no other connection of this process has had; it outlives
  // nothing, so values remembered with it can never be mistaken for another
  // connection's.
  uint64_t Serial() const { return serial_; }
  // The data version of the main database as this connection sees it: it
  // changes whenever a transaction is committed, by this connection or by any
  // other, in this process or another. Read inside a transaction that has
  // read the database, it names the snapshot that transaction reads, so two
  // equal values on one connection mean the same data.
  uint32_t DataVersion() const;

  sqlite3* raw() const { return db_; }
  std::size_t CachedStatements() const { return cache_.size(); }

 private:
  friend class Stmt;
  explicit Conn(sqlite3* db);
  void returnCached(StmtCacheEntry* entry);
  void evictIdle();

  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  sqlite3* db_ = nullptr;
  const uint64_t serial_;
  // Set by Halt; read by the progress handler that SQLite calls every few
  // hundred virtual machine steps.
  std::atomic<bool> halted_{false};
  // Node-based, so entry pointers held by Stmt handles stay valid.
  std::unordered_map<std::string, StmtCacheEntry, StringHash, std::equal_to<>> cache_;
  uint64_t use_clock_ = 0;
};

// A transaction on one connection. Begin starts it ("BEGIN", or "BEGIN
// IMMEDIATE" for writers, which takes the write lock at once and so cannot fail
// later with a busy error on the upgrade from reader to writer); the destructor
// rolls back unless Commit or Rollback ran.
class Tx {
 public:
  enum class Mode { Deferred, Immediate };
  static Result<Tx> Begin(Conn& conn, Mode mode = Mode::Deferred);
  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  ~Tx();

  Error Commit();
  Error Rollback();
  Conn& conn() { return *conn_; }

 private:
  explicit Tx(Conn* conn) : conn_(conn) {}
  Conn* conn_ = nullptr;
  bool done_ = false;
};

class Pool;

// A connection lent by the pool; goes back to the pool when dropped (after a
// rollback when a transaction was left open, or closed when even that fails).
// While it is held, the end of the context given to Acquire halts it: the
// running statement and every later one fail with SQLITE_INTERRUPT. Drop
// every Stmt and Tx of the connection before the PooledConn.
class PooledConn {
 public:
  PooledConn() = default;
  PooledConn(PooledConn&& other) noexcept = default;
  PooledConn& operator=(PooledConn&& other) noexcept;
  PooledConn(const PooledConn&) = delete;
  PooledConn& operator=(const PooledConn&) = delete;
  ~PooledConn();

  Conn& operator*() const { return *conn_; }
  Conn* operator->() const { return conn_.get(); }
  Conn* get() const { return conn_.get(); }

  // When a statement failed because the context ended, the context's error
  // (ErrCanceled / ErrDeadlineExceeded) wrapped with SQLite's text; otherwise err.
  Error Explain(const Error& err) const;

 private:
  friend class Pool;
  void release();
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
  Context ctx_;
  Registration interrupt_;
};

// The process-wide pool of connections to one database file: at most
// max_open connections exist at once and at most max_idle are kept open while
// unused (a connection given back while callers wait goes to one of them);
// connections have no lifetime limit. Every new connection runs, in
// order: busy_timeout 10000 ms, journal_mode WAL, synchronous NORMAL,
// foreign_keys ON.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  struct Options {
    int max_open = 8;
    int max_idle = 4;
  };

  // Opens the pool on the file at path and opens its first connection (which
  // stays idle), so that a file that cannot be opened fails here.
  static Result<std::shared_ptr<Pool>> Open(std::string_view path, Options opts);
  static Result<std::shared_ptr<Pool>> Open(std::string_view path) { return Open(path, Options{}); }

  // The URI file name for a path: "file:" + the path with backslashes turned
  // into '/', and '%', '?' and '#' percent-escaped so that a path cannot add URI
  // parameters; a path starting with "//" keeps an empty authority.
  static std::string URIFor(std::string_view path);

  ~Pool();

  // Lends a connection, waiting while max_open are in use. Fails with ErrClosed
  // after Close and with the context's error when it ends first.
  Result<PooledConn> Acquire(const Context& ctx);

  // Closes idle connections at once and lent ones when they come back; later
  // Acquire calls fail with ErrClosed. Returns the first close error.
  Error Close();
  bool closed() const;

  struct Counts {
    int open = 0;
    int idle = 0;
    int in_use = 0;
    int waiting = 0;   // callers of Acquire waiting for a connection
    int64_t made = 0;  // connections opened over the pool's life
  };
  Counts counts() const;

 private:
  friend class PooledConn;
  Pool(std::string uri, Options opts) : uri_(std::move(uri)), opts_(opts) {}
  Result<std::unique_ptr<Conn>> connect();
  void put(std::unique_ptr<Conn> conn);

  const std::string uri_;
  const Options opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;  // idle + lent + being opened
  int waiting_ = 0;  // callers of Acquire waiting for a connection
  int64_t made_ = 0;
  bool closed_ = false;
};

}  // namespace zelvora::index
