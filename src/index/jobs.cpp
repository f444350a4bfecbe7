/*
 * Keeps a queue of background jobs in the catalog's jobs table and writes the preview columns
 * those jobs produce for files. A job enters in a state the caller names, is claimed from pending
 * to running, and is then given its final state; rows left running can be put back to pending in
 * one go. Operations that write more than one statement, or read before they write, run in an
 * immediate transaction, so competing callers cannot both act on the same reading. The helpers in
 * the unnamed namespace work on a connection already held, so they run inside whatever transaction
 * their caller has open.
 */
#include "index/jobs.h"

#include <fmt/format.h>

#include "index/db.h"
#include "index/db_internal.h"
#include "index/search.h"
#include "index/sqlite.h"

namespace zelvora::index {

namespace {

// A job is open while it is pending or running. Rows in other states do not match, so a file can
// gain a new job of the same kind once the earlier one has ended. Should several be open, the
// lowest id wins.
constexpr std::string_view kOpenJobSQL =
    "SELECT id, file_id, kind, state, error, created_at, updated_at FROM jobs\n"
    "WHERE file_id = ? AND kind = ? AND state IN ('pending', 'running')\n"
    "ORDER BY id LIMIT 1";
// The lowest id goes first within one kind. With id 3 running, id 4 pending under another kind and
// id 5 pending under the kind asked for, the answer is 5.
constexpr std::string_view kNextJobSQL =
    "SELECT id, file_id, kind, state, error, created_at, updated_at FROM jobs WHERE state = 'pending' AND kind = ? "
    "ORDER BY id LIMIT 1";
constexpr std::string_view kJobSQL =
    "SELECT id, file_id, kind, state, error, created_at, updated_at FROM jobs WHERE id = ?";
constexpr std::string_view kInsertJobSQL =
    "INSERT INTO jobs (file_id, kind, state, created_at, updated_at) VALUES (?, ?, ?, ?, ?)";
// The WHERE clause does not test the state: Claim picks a pending row and runs this in the same
// transaction, which is what keeps the step from pending to running sound.
constexpr std::string_view kClaimSQL = "UPDATE jobs SET state = 'running', error = NULL, updated_at = ? WHERE id = ?";
constexpr std::string_view kFinishSQL = "UPDATE jobs SET state = ?, error = ?, updated_at = ? WHERE id = ?";
// One fixed statement for every mix of columns: an absent value is bound as
// NULL and keeps what the column holds.
constexpr std::string_view kPreviewSQL =
    "UPDATE files SET width = COALESCE(?, width), height = COALESCE(?, height),\n"
    "duration_ms = COALESCE(?, duration_ms), thumb = COALESCE(?, thumb), web_variant = COALESCE(?, web_variant)\n"
    "WHERE id = ?";
// The error column and created_at stay as they were; only the state and the update time change.
constexpr std::string_view kResetSQL = "UPDATE jobs SET state = 'pending', updated_at = ? WHERE state = 'running'";
// A thumb job in whatever state keeps its file off this list, so a file whose job ended in an
// error is not offered again. Newest files come first.
constexpr std::string_view kWithoutThumbSQL =
    "SELECT f.id FROM files f\n"
    "WHERE f.missing = 0\n"
    "AND f.thumb IS NULL\n"
    "AND f.kind IN ('image', 'video', 'audio')\n"
    "AND NOT EXISTS (SELECT 1 FROM jobs j WHERE j.file_id = f.id AND j.kind = 'thumb')\n"
    "ORDER BY f.mtime DESC\n"
    "LIMIT ?";
// There is no test on missing, so a row marked missing still owns its thumbnail and web variant.
constexpr std::string_view kOwnedSQL = "SELECT 1 FROM files WHERE thumb = ? OR web_variant = ? LIMIT 1";

// Reads by position: every SELECT handed to this must list the same seven columns in the same
// order as the job statements above.
Job scanJob(const Stmt& row) {
  Job j;
  j.ID = row.Int64(0);
  j.FileID = row.Int64(1);
  j.Kind = row.Text(2);
  j.State = row.Text(3);
  j.Error = row.Text(4);  // NULL reads as ""
  j.CreatedAt = row.Int64(5);
  j.UpdatedAt = row.Int64(6);
  return j;
}

// The first row of a statement that selects a job, if any.
Result<std::optional<Job>> firstJob(Stmt& st) {
  auto row = st.Step();
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<Job>();
  return std::optional<Job>(scanJob(st));
}

// The statement ends with this function, so no cursor is left open when Enqueue goes on to write
// or commit.
Result<std::optional<Job>> openJob(Conn& conn, int64_t fileID, std::string_view kind) {
  auto st = conn.Prepare(kOpenJobSQL);
  if (!st) return Fail(st.error());
  st->BindAll(fileID, kind);
  return firstJob(*st);
}

// The columns of cols on the file's row; nothing to write is no statement.
Error writePreview(Conn& conn, int64_t fileID, const PreviewColumns& cols) {
  if (cols.empty()) return Error();
  auto st = conn.Prepare(kPreviewSQL);
  if (!st) return st.error();
  // The order of the values follows the placeholders, the file id last. An id without a row
  // updates nothing, which SQL does not treat as an error.
  return st->BindAll(cols.Width, cols.Height, cols.DurationMS, cols.Thumb, cols.WebVariant, fileID).Exec();
}

// What the columns of cols are, for the message of a failed write: the
// thumbnail's and web variant's names, the dimensions otherwise.
std::string previewWhat(int64_t fileID, const PreviewColumns& cols, const Error& err) {
  // The web variant is tested first, so a write that carries both paths is reported as a web
  // variant failure.
  if (cols.WebVariant) return fmt::format("web sürümü yolu yazılamadı (dosya {}): {}", fileID, err.text());
  if (cols.Thumb) return fmt::format("önizleme yolu yazılamadı (dosya {}): {}", fileID, err.text());
  return fmt::format("üstveri yazılamadı (dosya {}): {}", fileID, err.text());
}

// Answers many ownership lookups with one prepared statement. It keeps its pooled connection for
// as long as it lives, so holders should drop it once the lookups are done.
class stmtOwners final : public OutputOwners {
 public:
  stmtOwners(PooledConn conn, Stmt st) : conn_(std::move(conn)), st_(std::move(st)) {}
  ~stmtOwners() override { st_ = Stmt(); }

  Result<bool> Owned(std::string_view rel) override {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // must come before the bind on each call.
    st_.Reset();
    st_.BindAll(rel, rel);
    auto row = st_.Step();
    if (!row) return Fail(conn_.Explain(row.error()));
    // The row's content does not matter: having one means some file names this path as its
    // thumbnail or web variant.
    return *row;
  }

 private:
  // Declared before st_ because members are destroyed in reverse order, and a statement must not
  // outlive its connection.
  PooledConn conn_;
  Stmt st_;  // dropped before the connection
};

}  // namespace

// Opens no transaction of its own, so DB::Health can call it within its snapshot. States other
// than the three tested are skipped, and a state without a row leaves its count at the default.
Result<JobCounts> readJobCounts(Conn& conn) {
  // The job triggers keep these counts (one row per state that has jobs), so
  // the queue is not counted row by row.
  auto st = conn.Prepare("SELECT state, jobs FROM job_counts");
  if (!st) return Fail(st.error());
  JobCounts counts;
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    // The view points at the current row's text, so it is used up before the next Step.
    const std::string_view state = st->TextView(0);
    const int64_t n = st->Int64(1);
    if (state == kJobPending) {
      counts.Pending = n;
    } else if (state == kJobRunning) {
      counts.Running = n;
    } else if (state == kJobError) {
      counts.Error = n;
    }
  }
  return counts;
}

JobQueue::JobQueue(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

Result<std::optional<Job>> JobQueue::Open(const Context& ctx, int64_t fileID, std::string_view kind) {
  auto fail = [](const Error& err) { return Fail(Error::Wrap("mevcut iş okunamadı", err)); };
  auto conn = pool_->Acquire(ctx);
  if (!conn) return fail(conn.error());
  auto job = openJob(**conn, fileID, kind);
  if (!job) return fail(conn->Explain(job.error()));
  return job;
}

// Gives back the open job for this file and kind if there is one; then state, now and cols are all
// ignored and nothing is written, and the returned job may already be running. Otherwise the
// preview columns and the new job are stored together or not at all. The immediate transaction
// takes the write lock before the check, so two callers cannot both find no open job and insert
// one each.
Result<Job> JobQueue::Enqueue(const Context& ctx, int64_t fileID, std::string_view kind, std::string_view state,
                              int64_t now, const PreviewColumns& cols) {
  auto conn = pool_->Acquire(ctx);
  if (!conn) return Fail(Error::Wrap("iş kuyruğa alınamadı", conn.error()));
  auto tx = Tx::Begin(**conn, Tx::Mode::Immediate);
  if (!tx) return Fail(Error::Wrap("iş kuyruğa alınamadı", conn->Explain(tx.error())));
  {
    auto open = openJob(**conn, fileID, kind);
    if (!open) return Fail(Error::Wrap("mevcut iş okunamadı", conn->Explain(open.error())));
    if (*open) {
      if (Error err = tx->Commit()) return Fail(Error::Wrap("mevcut iş okunamadı", conn->Explain(err)));
      return std::move(**open);
    }
  }
  if (Error err = writePreview(**conn, fileID, cols)) {
    return Fail(Error::WithCause(previewWhat(fileID, cols, conn->Explain(err)), conn->Explain(err)));
  }
  int64_t id = 0;
  {
    auto st = (*conn)->Prepare(kInsertJobSQL);
    if (!st) return Fail(Error::Wrap("iş kuyruğa alınamadı", st.error()));
    if (Error err = st->BindAll(fileID, kind, state, now, now).Exec()) {
      return Fail(Error::Wrap("iş kuyruğa alınamadı", conn->Explain(err)));
    }
    // The triggers on jobs write job_counts during this insert, but SQLite restores the last row
    // id when a trigger ends, so this is still the job's id.
    id = (*conn)->LastInsertRowID();
    if (id <= 0) return Fail(Error::Wrap("iş kimliği alınamadı", Error::New("satır kimliği yok")));
  }
  if (Error err = tx->Commit()) return Fail(Error::Wrap("iş kuyruğa alınamadı", conn->Explain(err)));
  // Built from the bound values instead of a second read; the empty error matches what scanJob
  // gives for NULL.
  return Job{id, fileID, std::string(kind), std::string(state), "", now, now};
}

// Taking the write lock before the SELECT means two workers cannot be handed the same job. An
// empty result means no pending job of this kind, which is not an error.
Result<std::optional<Job>> JobQueue::Claim(const Context& ctx, std::string_view kind, int64_t now) {
  auto conn = pool_->Acquire(ctx);
  if (!conn) return Fail(Error::Wrap("sıradaki iş okunamadı", conn.error()));
  auto tx = Tx::Begin(**conn, Tx::Mode::Immediate);
  if (!tx) return Fail(Error::Wrap("sıradaki iş okunamadı", conn->Explain(tx.error())));
  Job job;
  {
    auto st = (*conn)->Prepare(kNextJobSQL);
    if (!st) return Fail(Error::Wrap("sıradaki iş okunamadı", st.error()));
    st->Bind(1, kind);
    auto next = firstJob(*st);
    if (!next) return Fail(Error::Wrap("sıradaki iş okunamadı", conn->Explain(next.error())));
    if (!*next) return std::optional<Job>();  // the empty transaction rolls back
    job = std::move(**next);
  }
  {
    auto st = (*conn)->Prepare(kClaimSQL);
    if (!st) return Fail(Error::Wrap("iş çalışıyor işaretlenemedi", st.error()));
    if (Error err = st->BindAll(now, job.ID).Exec()) {
      return Fail(Error::Wrap("iş çalışıyor işaretlenemedi", conn->Explain(err)));
    }
  }
  if (Error err = tx->Commit()) return Fail(Error::Wrap("iş çalışıyor işaretlenemedi", conn->Explain(err)));
  // The copy was read before the update, so these three lines repeat what kClaimSQL wrote and must
  // change along with it.
  job.State = kJobRunning;
  job.Error.clear();
  job.UpdatedAt = now;
  return std::optional<Job>(std::move(job));
}

// Only the ID and FileID of job are used. The file's columns and the job's state commit together,
// so a job is not recorded as ended without its output paths. An absent error is stored as NULL,
// clearing the column.
Error JobQueue::Finish(const Context& ctx, const Job& job, std::string_view state,
                       const std::optional<std::string>& error, int64_t now, const PreviewColumns& cols) {
  auto conn = pool_->Acquire(ctx);
  if (!conn) return Error::Wrap("iş sonucu yazılamadı", conn.error());
  auto tx = Tx::Begin(**conn, Tx::Mode::Immediate);
  if (!tx) return Error::Wrap("iş sonucu yazılamadı", conn->Explain(tx.error()));
  if (Error err = writePreview(**conn, job.FileID, cols)) {
    const Error why = conn->Explain(err);
    return Error::WithCause("iş sonucu yazılamadı: " + previewWhat(job.FileID, cols, why), why);
  }
  {
    auto st = (*conn)->Prepare(kFinishSQL);
    if (!st) return Error::Wrap("iş sonucu yazılamadı", st.error());
    if (Error err = st->BindAll(state, error, now, job.ID).Exec()) {
      return Error::Wrap("iş sonucu yazılamadı", conn->Explain(err));
    }
  }
  if (Error err = tx->Commit()) return Error::Wrap("iş sonucu yazılamadı", conn->Explain(err));
  return Error();
}

// A single UPDATE is its own transaction in SQLite, so none is opened here; with no columns set,
// not even a connection is taken.
Error JobQueue::SavePreview(const Context& ctx, int64_t fileID, const PreviewColumns& cols) {
  if (cols.empty()) return Error();
  auto conn = pool_->Acquire(ctx);
  if (!conn) return Error::WithCause(previewWhat(fileID, cols, conn.error()), conn.error());
  if (Error err = writePreview(**conn, fileID, cols)) {
    const Error why = conn->Explain(err);
    return Error::WithCause(previewWhat(fileID, cols, why), why);
  }
  return Error();
}

Result<Job> JobQueue::Get(const Context& ctx, int64_t id) {
  auto conn = pool_->Acquire(ctx);
  if (!conn) return Fail(Error::Wrap("iş okunamadı", conn.error()));
  auto st = (*conn)->Prepare(kJobSQL);
  if (!st) return Fail(Error::Wrap("iş okunamadı", st.error()));
  st->Bind(1, id);
  auto job = firstJob(*st);
  if (!job) return Fail(Error::Wrap("iş okunamadı", conn->Explain(job.error())));
  // Returned without a wrapping message, unlike the read failures above, so a caller can tell an
  // unknown id from a database error.
  if (!*job) return Fail(ErrNotFound);
  return std::move(**job);
}

// Resets every running row, whoever claimed it. Called while a worker is still busy with a job, it
// would let that job be claimed a second time.
Result<int64_t> JobQueue::ResetRunning(const Context& ctx, int64_t now) {
  auto fail = [](const Error& err) { return Fail(Error::Wrap("yarım kalan işler kuyruğa döndürülemedi", err)); };
  auto conn = pool_->Acquire(ctx);
  if (!conn) return fail(conn.error());
  auto st = (*conn)->Prepare(kResetSQL);
  if (!st) return fail(st.error());
  if (Error err = st->BindAll(now).Exec()) return fail(conn->Explain(err));
  // SQLite keeps this count per connection, so it is read on the same one before another statement
  // can replace it.
  return (*conn)->Changes();
}

Result<JobCounts> JobQueue::Counts(const Context& ctx) {
  auto conn = pool_->Acquire(ctx);
  if (!conn) return Fail(Error::Wrap("kuyruk sayaçları okunamadı", conn.error()));
  auto counts = readJobCounts(**conn);
  if (!counts) return Fail(Error::Wrap("kuyruk sayaçları okunamadı", conn->Explain(counts.error())));
  return counts;
}

// The limit goes to SQLite as given: 0 yields an empty list and a negative value means no limit.
Result<std::vector<int64_t>> JobQueue::WithoutThumb(const Context& ctx, int limit) {
  auto fail = [](const Error& err) { return Fail(Error::Wrap("önizlemesi eksik dosyalar okunamadı", err)); };
  auto conn = pool_->Acquire(ctx);
  if (!conn) return fail(conn.error());
  auto st = (*conn)->Prepare(kWithoutThumbSQL);
  if (!st) return fail(st.error());
  st->Bind(1, limit);
  std::vector<int64_t> ids;
  for (;;) {
    auto row = st->Step();
    if (!row) return fail(conn->Explain(row.error()));
    if (!*row) break;
    ids.push_back(st->Int64(0));
  }
  return ids;
}

// Connection and statement move together into the returned object, since the statement works only
// on the connection that prepared it. The connection returns to the pool when the caller destroys
// that object.
Result<std::unique_ptr<OutputOwners>> JobQueue::Owners(const Context& ctx) {
  auto conn = pool_->Acquire(ctx);
  if (!conn) return Fail(Error::Wrap("sahiplik sorgusu hazırlanamadı", conn.error()));
  auto st = (*conn)->Prepare(kOwnedSQL);
  if (!st) return Fail(Error::Wrap("sahiplik sorgusu hazırlanamadı", st.error()));
  Stmt owned = std::move(*st);
  return std::unique_ptr<OutputOwners>(std::make_unique<stmtOwners>(std::move(*conn), std::move(owned)));
}

}  // namespace zelvora::index
