// The job queue in the catalog: admission, claiming, finishing, running a job,
// the sweep, the counters, and the writers of the preview columns of files.
#include <algorithm>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/strings.h"
#include "index/search.h"
#include "index/sqlite.h"
#include "media/manager.h"
#include "media/tool_output.h"
#include "platform/path.h"

namespace zelvora::media {

using namespace std::chrono_literals;

namespace {

constexpr int kSweepBatch = 200;
constexpr int64_t kSweepBrake = 500;
constexpr Duration kFinishLimit = 10s;

constexpr std::string_view kOpenJobSQL =
    "SELECT id, file_id, kind, state, error, created_at, updated_at FROM jobs\n"
    "WHERE file_id = ? AND kind = ? AND state IN ('pending', 'running')\n"
    "ORDER BY id LIMIT 1";
constexpr std::string_view kNextJobSQL =
    "SELECT id, file_id, kind, state, error, created_at, updated_at FROM jobs WHERE state = ? AND kind = ? "
    "ORDER BY id LIMIT 1";
constexpr std::string_view kJobSQL =
    "SELECT id, file_id, kind, state, error, created_at, updated_at FROM jobs WHERE id = ?";
constexpr std::string_view kSweepSQL =
    "SELECT f.id FROM files f\n"
    "WHERE f.missing = 0\n"
    "AND f.thumb IS NULL\n"
    "AND f.kind IN ('image', 'video', 'audio')\n"
    "AND NOT EXISTS (SELECT 1 FROM jobs j WHERE j.file_id = f.id AND j.kind = 'thumb')\n"
    "ORDER BY f.mtime DESC\n"
    "LIMIT ?";

// Runs one statement that returns no rows on a pooled connection; the error
// is explained by the connection (a context that ended shows as such).
template <typename Bind>
Error execOn(index::DB& db, const Context& ctx, std::string_view sql, Bind bind) {
  auto conn = db.SQL()->Acquire(ctx);
  if (!conn) return conn.error();
  auto st = (*conn)->Prepare(sql);
  if (!st) return conn->Explain(st.error());
  bind(*st);
  return conn->Explain(st->Exec());
}

}  // namespace

Error Manager::canQueue(std::string_view kind, const index::File& file) const {
  if (file.Missing) return Error::New("dosya arşivde bulunamıyor (kayıp işaretli)");
  const std::string& fk = file.Kind;
  auto missing = [](std::string_view detail) {
    return Error::WithCause(fmt::format("{}: {}", ErrToolMissing.text(), detail), ErrToolMissing);
  };
  auto unsupported = [](std::string_view detail) {
    return Error::WithCause(fmt::format("{}: {}", ErrUnsupported.text(), detail), ErrUnsupported);
  };
  if (kind == kKindThumb) {
    if (fk == "image") return Error();
    if (fk == "video" || fk == "audio") {
      if (!HasFFmpeg() && !HasFFprobe()) {
        return missing(fmt::format("video/ses önizlemesi için ffmpeg ve ffprobe gerekli ({})", ffmpegErr_));
      }
      if (fk == "video" && !HasFFmpeg()) return missing(fmt::format("video önizlemesi için ffmpeg gerekli ({})", ffmpegErr_));
      if (fk == "audio" && !HasFFprobe()) return missing(fmt::format("ses süresi için ffprobe gerekli ({})", ffprobeErr_));
      return Error();
    }
    return unsupported(fmt::format("{} türü için önizleme üretilmez", Quote(fk)));
  }
  if (kind == kKindTranscode) {
    if (fk == "video") {
      if (HasFFmpeg()) return Error();
      return missing(fmt::format("sıkıştırma için ffmpeg gerekli ({})", ffmpegErr_));
    }
    return unsupported(fmt::format("sıkıştırma yalnızca video için yapılır ({})", Quote(fk)));
  }
  return Error::New(fmt::format("bilinmeyen iş türü: {}", Quote(kind)));
}

Result<media::Job> Manager::scanJob(const index::Stmt& row) {
  media::Job j;
  j.ID = row.Int64(0);
  j.FileID = row.Int64(1);
  j.Kind = row.Text(2);
  j.State = row.Text(3);
  j.Error = row.Text(4);  // NULL reads as ""
  j.CreatedAt = row.Int64(5);
  j.UpdatedAt = row.Int64(6);
  return j;
}

Result<std::optional<media::Job>> Manager::openJob(const Context& ctx, int64_t fileID, std::string_view kind) {
  auto fail = [](const Error& err) { return Fail(Error::Wrap("mevcut iş okunamadı", err)); };
  auto conn = db_->SQL()->Acquire(ctx);
  if (!conn) return fail(conn.error());
  auto st = (*conn)->Prepare(kOpenJobSQL);
  if (!st) return fail(st.error());
  st->BindAll(fileID, kind);
  auto row = st->Step();
  if (!row) return fail(conn->Explain(row.error()));
  if (!*row) return std::optional<media::Job>();
  auto job = scanJob(*st);
  if (!job) return fail(job.error());
  return std::optional<media::Job>(std::move(*job));
}

Result<media::Job> Manager::Enqueue(const Context& ctx, std::string_view kind, const index::File& file) {
  if (Error err = canQueue(kind, file)) return Fail(err);
  std::lock_guard lk(jobMu_);
  auto open = openJob(ctx, file.ID, kind);
  if (!open) return Fail(open.error());
  if (*open) return std::move(**open);

  const int64_t t = UnixSeconds(now());
  std::string_view state = kStatePending;
  if (kind == kKindTranscode) {
    const std::string rel = webVariantRel(contentKey(file));
    if (outputExists(rel)) {
      if (Error err = saveWebVariant(ctx, file.ID, rel)) return Fail(err);
      state = kStateDone;
    }
  }
  int64_t id = 0;
  {
    auto conn = db_->SQL()->Acquire(ctx);
    if (!conn) return Fail(Error::Wrap("iş kuyruğa alınamadı", conn.error()));
    auto st = (*conn)->Prepare("INSERT INTO jobs (file_id, kind, state, created_at, updated_at) VALUES (?, ?, ?, ?, ?)");
    if (!st) return Fail(Error::Wrap("iş kuyruğa alınamadı", st.error()));
    if (Error err = st->BindAll(file.ID, kind, state, t, t).Exec()) {
      return Fail(Error::Wrap("iş kuyruğa alınamadı", conn->Explain(err)));
    }
    id = (*conn)->LastInsertRowID();
    if (id <= 0) return Fail(Error::Wrap("iş kimliği alınamadı", Error::New("satır kimliği yok")));
  }
  if (state == kStatePending) wake();
  return media::Job{id, file.ID, std::string(kind), std::string(state), "", t, t};
}

Result<std::optional<media::Job>> Manager::claim(const Context& ctx, std::string_view kind) {
  std::lock_guard lk(jobMu_);
  auto conn = db_->SQL()->Acquire(ctx);
  if (!conn) return Fail(Error::Wrap("sıradaki iş okunamadı", conn.error()));
  media::Job job;
  {
    auto st = (*conn)->Prepare(kNextJobSQL);
    if (!st) return Fail(Error::Wrap("sıradaki iş okunamadı", st.error()));
    st->BindAll(kStatePending, kind);
    auto row = st->Step();
    if (!row) return Fail(Error::Wrap("sıradaki iş okunamadı", conn->Explain(row.error())));
    if (!*row) return std::optional<media::Job>();
    auto j = scanJob(*st);
    if (!j) return Fail(Error::Wrap("sıradaki iş okunamadı", j.error()));
    job = std::move(*j);
  }
  const int64_t t = UnixSeconds(now());
  auto st = (*conn)->Prepare("UPDATE jobs SET state = ?, error = NULL, updated_at = ? WHERE id = ?");
  if (!st) return Fail(Error::Wrap("iş çalışıyor işaretlenemedi", st.error()));
  if (Error err = st->BindAll(kStateRunning, t, job.ID).Exec()) {
    return Fail(Error::Wrap("iş çalışıyor işaretlenemedi", conn->Explain(err)));
  }
  job.State = kStateRunning;
  job.Error.clear();
  job.UpdatedAt = t;
  return std::optional<media::Job>(std::move(job));
}

std::string Manager::relativeText(std::string_view text) const {
  // Longest first, so a folder inside another is taken as itself.
  std::vector<std::string_view> folders;
  for (const auto& [id, r] : rootByID_) folders.push_back(r.Path);
  folders.push_back(thumbsDir_);
  std::sort(folders.begin(), folders.end(), [](auto a, auto b) { return a.size() > b.size(); });
  std::vector<std::pair<std::string, std::string>> tools;
  for (const std::string* t : {&ffmpeg_, &ffprobe_}) {
    if (!t->empty()) tools.emplace_back(*t, t->substr(t->rfind(platform::kPathSeparator) + 1));
  }
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    for (const auto& [tool, name] : tools) {
      if (text.substr(i).starts_with(tool)) {
        out += name;
        i += tool.size();
        replaced = true;
        break;
      }
    }
    for (std::string_view folder : folders) {
      if (replaced || folder.empty() || !text.substr(i).starts_with(folder)) continue;
      const size_t end = i + folder.size();
      // A name inside the folder keeps only its part below it; the folder
      // itself becomes "."; a longer name that only starts alike is no match.
      if (end < text.size() && text[end] == platform::kPathSeparator) {
        i = end + 1;
      } else if (end == text.size() || std::string_view(" :\"')],").find(text[end]) != std::string_view::npos) {
        out += '.';
        i = end;
      } else {
        continue;
      }
      replaced = true;
      break;
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

Error Manager::finish(const Context& ctx, int64_t jobID, const Error& err) {
  (void)ctx;
  std::string_view state = kStateDone;
  std::optional<std::string> text;
  if (err) {
    state = kStateError;
    // The stored text shows names below the roots and the preview folder,
    // not where these lie on the server.
    text = cutUTF8(TrimSpace(relativeText(err.text())), kMaxMessageBytes);
  }
  // The outcome is written even when the job's context has just ended (a
  // stop cut the job off): a context of its own, with a limit.
  auto [wctx, release] = Context::WithTimeout(Context::Background(), kFinishLimit);
  Error werr = execOn(*db_, wctx, "UPDATE jobs SET state = ?, error = ?, updated_at = ? WHERE id = ?",
                      [&](index::Stmt& st) { st.BindAll(state, text, UnixSeconds(now()), jobID); });
  release();
  if (werr) return Error::Wrap("iş sonucu yazılamadı", werr);
  return Error();
}

Error Manager::RunJob(const Context& ctx, const media::Job& job) {
  auto file = db_->Get(ctx, job.FileID);
  if (!file) {
    if (Is(file.error(), index::ErrNotFound)) return Error::New(fmt::format("dosya indekste yok (id={})", job.FileID));
    return file.error();
  }
  if (job.Kind == kKindThumb) return EnsureThumb(ctx, *file);
  if (job.Kind == kKindTranscode) return EnsureWebVariant(ctx, *file);
  return Error::New(fmt::format("bilinmeyen iş türü: {}", Quote(job.Kind)));
}

std::pair<bool, Error> Manager::ProcessNext(const Context& ctx, std::string_view kind) {
  auto job = claim(ctx, kind);
  if (!job) return {false, job.error()};
  if (!*job) return {false, Error()};
  const media::Job& j = **job;
  Error err = RunJob(ctx, j);
  if (err) log_.Warn("iş başarısız", {{"iş", j.ID}, {"tür", j.Kind}, {"dosya", j.FileID}, {"hata", err}});
  if (Error ferr = finish(ctx, j.ID, err)) return {true, ferr};
  return {true, Error()};
}

Result<int64_t> Manager::ResetRunning(const Context& ctx) {
  auto conn = db_->SQL()->Acquire(ctx);
  if (!conn) return Fail(Error::Wrap("yarım kalan işler kuyruğa döndürülemedi", conn.error()));
  auto st = (*conn)->Prepare("UPDATE jobs SET state = ?, updated_at = ? WHERE state = ?");
  if (!st) return Fail(Error::Wrap("yarım kalan işler kuyruğa döndürülemedi", st.error()));
  if (Error err = st->BindAll(kStatePending, UnixSeconds(now()), kStateRunning).Exec()) {
    return Fail(Error::Wrap("yarım kalan işler kuyruğa döndürülemedi", conn->Explain(err)));
  }
  return (*conn)->Changes();
}

Result<media::QueueStats> Manager::QueueStats(const Context& ctx) {
  auto conn = db_->SQL()->Acquire(ctx);
  if (!conn) return Fail(Error::Wrap("kuyruk sayaçları okunamadı", conn.error()));
  // The job triggers keep these counts (one row per state that has jobs), so
  // the queue is not counted row by row.
  auto st = (*conn)->Prepare("SELECT state, jobs FROM job_counts");
  if (!st) return Fail(Error::Wrap("kuyruk sayaçları okunamadı", st.error()));
  media::QueueStats qs;
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(Error::Wrap("kuyruk sayaçları okunamadı", conn->Explain(row.error())));
    if (!*row) break;
    const std::string_view state = st->TextView(0);
    const int64_t n = st->Int64(1);
    if (state == kStatePending) {
      qs.Pending = n;
    } else if (state == kStateRunning) {
      qs.Running = n;
    } else if (state == kStateError) {
      qs.Error = n;
    }
  }
  return qs;
}

Result<media::Job> Manager::Job(const Context& ctx, int64_t id) {
  auto conn = db_->SQL()->Acquire(ctx);
  if (!conn) return Fail(Error::Wrap("iş okunamadı", conn.error()));
  auto st = (*conn)->Prepare(kJobSQL);
  if (!st) return Fail(Error::Wrap("iş okunamadı", st.error()));
  st->Bind(1, id);
  auto row = st->Step();
  if (!row) return Fail(Error::Wrap("iş okunamadı", conn->Explain(row.error())));
  if (!*row) return Fail(ErrJobNotFound);
  return scanJob(*st);
}

Result<int> Manager::SweepPending(const Context& ctx) {
  auto qs = QueueStats(ctx);
  if (!qs) return Fail(qs.error());
  if (qs->Pending + qs->Running >= kSweepBrake) return 0;

  std::vector<int64_t> ids;
  {
    auto conn = db_->SQL()->Acquire(ctx);
    if (!conn) return Fail(Error::Wrap("önizlemesi eksik dosyalar okunamadı", conn.error()));
    auto st = (*conn)->Prepare(kSweepSQL);
    if (!st) return Fail(Error::Wrap("önizlemesi eksik dosyalar okunamadı", st.error()));
    st->Bind(1, kSweepBatch);
    for (;;) {
      auto row = st->Step();
      if (!row) return Fail(Error::Wrap("önizlemesi eksik dosyalar okunamadı", conn->Explain(row.error())));
      if (!*row) break;
      ids.push_back(st->Int64(0));
    }
  }
  int queued = 0;
  for (int64_t id : ids) {
    if (Error err = ctx.Err()) return Fail(err);
    auto file = db_->Get(ctx, id);
    if (!file) continue;
    if (auto job = Enqueue(ctx, kKindThumb, *file); !job) {
      log_.Debug("dosya kuyruğa alınamadı", {{"dosya", id}, {"sebep", job.error()}});
      continue;
    }
    ++queued;
  }
  return queued;
}

Error Manager::saveMeta(const Context& ctx, int64_t fileID, const Meta& meta) {
  if (meta.empty()) return Error();
  // The statement is built from fixed fragments only; the values are bound.
  std::vector<std::string> sets;
  std::vector<int64_t> values;
  if (meta.Width > 0 && meta.Height > 0) {
    sets.emplace_back("width = ?");
    values.push_back(meta.Width);
    sets.emplace_back("height = ?");
    values.push_back(meta.Height);
  }
  if (meta.DurationMS > 0) {
    sets.emplace_back("duration_ms = ?");
    values.push_back(meta.DurationMS);
  }
  if (sets.empty()) return Error();
  const std::string sql = "UPDATE files SET " + Join(sets, ", ") + " WHERE id = ?";
  Error err = execOn(*db_, ctx, sql, [&](index::Stmt& st) {
    int i = 0;
    for (int64_t v : values) st.Bind(++i, v);
    st.Bind(++i, fileID);
  });
  if (err) return Error::WithCause(fmt::format("üstveri yazılamadı (dosya {}): {}", fileID, err.text()), err);
  return Error();
}

Error Manager::saveThumb(const Context& ctx, int64_t fileID, std::string_view rel) {
  Error err = execOn(*db_, ctx, "UPDATE files SET thumb = ? WHERE id = ?",
                     [&](index::Stmt& st) { st.BindAll(rel, fileID); });
  if (err) return Error::WithCause(fmt::format("önizleme yolu yazılamadı (dosya {}): {}", fileID, err.text()), err);
  return Error();
}

Error Manager::saveWebVariant(const Context& ctx, int64_t fileID, std::string_view rel) {
  Error err = execOn(*db_, ctx, "UPDATE files SET web_variant = ? WHERE id = ?",
                     [&](index::Stmt& st) { st.BindAll(rel, fileID); });
  if (err) return Error::WithCause(fmt::format("web sürümü yolu yazılamadı (dosya {}): {}", fileID, err.text()), err);
  return Error();
}

}  // namespace zelvora::media
