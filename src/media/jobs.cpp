// The media side of the job queue: what may be queued, running a claimed job
// and recording its outcome, the sweep, and the texts stored for failed jobs.
// The statements themselves are the catalog's (index::JobQueue).
#include <algorithm>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/strings.h"
#include "index/search.h"
#include "media/manager.h"
#include "media/tool_text.h"
#include "platform/path.h"

namespace zelvora::media {

using namespace std::chrono_literals;

namespace {

constexpr int kSweepBatch = 200;
constexpr int64_t kSweepBrake = 500;
constexpr Duration kFinishLimit = 10s;

}  // namespace

void addMeta(index::PreviewColumns& cols, const Meta& meta) {
  if (meta.Width > 0 && meta.Height > 0) {
    cols.Width = meta.Width;
    cols.Height = meta.Height;
  }
  if (meta.DurationMS > 0) cols.DurationMS = meta.DurationMS;
}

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

Result<media::Job> Manager::Enqueue(const Context& ctx, std::string_view kind, const index::File& file) {
  if (Error err = canQueue(kind, file)) return Fail(err);
  std::lock_guard lk(jobMu_);
  auto open = db_->Jobs().Open(ctx, file.ID, kind);
  if (!open) return Fail(open.error());
  if (*open) return std::move(**open);

  std::string_view state = kStatePending;
  index::PreviewColumns cols;
  if (kind == kKindTranscode) {
    // A web variant made before (by an earlier row of the same content) is
    // recorded with a job that is done at once.
    const std::string rel = webVariantRel(contentKey(file));
    if (outputExists(rel)) {
      cols.WebVariant = rel;
      state = kStateDone;
    }
  }
  auto job = db_->Jobs().Enqueue(ctx, file.ID, kind, state, UnixSeconds(now()), cols);
  if (!job) return Fail(job.error());
  if (job->State == kStatePending) wake(kind);
  return job;
}

std::string Manager::relativeText(std::string_view text) const {
  // Longest first, so a folder inside another is taken as itself.
  std::vector<std::string_view> folders;
  for (const index::Root& r : roots_.All()) folders.push_back(r.Path);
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

Error Manager::finish(const Context& ctx, const media::Job& job, const Error& err, const index::PreviewColumns& cols) {
  (void)ctx;
  auto stored = [&](const Error& e) -> std::optional<std::string> {
    if (!e) return std::nullopt;
    // The stored text shows names below the roots and the preview folder,
    // not where these lie on the server.
    return cutUTF8(TrimSpace(relativeText(e.text())), kMaxMessageBytes);
  };
  // The outcome is written even when the job's context has just ended (a
  // stop cut the job off): a context of its own, with a limit.
  auto [wctx, release] = Context::WithTimeout(Context::Background(), kFinishLimit);
  const int64_t t = UnixSeconds(now());
  Error werr = db_->Jobs().Finish(wctx, job, err ? kStateError : kStateDone, stored(err), t, cols);
  if (werr && !cols.empty()) {
    // The produced columns could not be written: the job fails with that
    // reason, recorded on its own.
    log_.Warn("iş başarısız", {{"iş", job.ID}, {"tür", job.Kind}, {"dosya", job.FileID}, {"hata", werr}});
    if (!db_->Jobs().Finish(wctx, job, kStateError, stored(werr), t, {})) werr = Error();
  }
  release();
  return werr;
}

Error Manager::runJob(const Context& ctx, const media::Job& job, index::PreviewColumns& cols) {
  auto file = db_->Get(ctx, job.FileID);
  if (!file) {
    if (Is(file.error(), index::ErrNotFound)) return Error::New(fmt::format("dosya indekste yok (id={})", job.FileID));
    return file.error();
  }
  if (job.Kind == kKindThumb) return makeThumb(ctx, *file, cols);
  if (job.Kind == kKindTranscode) return makeWebVariant(ctx, *file, cols);
  return Error::New(fmt::format("bilinmeyen iş türü: {}", Quote(job.Kind)));
}

std::pair<bool, Error> Manager::ProcessNext(const Context& ctx, std::string_view kind) {
  auto job = db_->Jobs().Claim(ctx, kind, UnixSeconds(now()));
  if (!job) return {false, job.error()};
  if (!*job) return {false, Error()};
  const media::Job& j = **job;
  index::PreviewColumns cols;
  Error err = runJob(ctx, j, cols);
  if (err) log_.Warn("iş başarısız", {{"iş", j.ID}, {"tür", j.Kind}, {"dosya", j.FileID}, {"hata", err}});
  if (Error ferr = finish(ctx, j, err, cols)) return {true, ferr};
  return {true, Error()};
}

Result<int64_t> Manager::ResetRunning(const Context& ctx) { return db_->Jobs().ResetRunning(ctx, UnixSeconds(now())); }

Result<media::QueueStats> Manager::QueueStats(const Context& ctx) { return db_->Jobs().Counts(ctx); }

Result<media::Job> Manager::Job(const Context& ctx, int64_t id) {
  auto job = db_->Jobs().Get(ctx, id);
  if (!job && Is(job.error(), index::ErrNotFound)) return Fail(ErrJobNotFound);
  return job;
}

Result<int> Manager::SweepPending(const Context& ctx) {
  auto qs = QueueStats(ctx);
  if (!qs) return Fail(qs.error());
  if (qs->Pending + qs->Running >= kSweepBrake) return 0;
  auto ids = db_->Jobs().WithoutThumb(ctx, kSweepBatch);
  if (!ids) return Fail(ids.error());
  int queued = 0;
  for (int64_t id : *ids) {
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

}  // namespace zelvora::media
