// The media endpoints: thumbnails, downloads of originals and web variants,
// transcode requests and job status. Previews are never made inside a
// request: a missing one is queued with the media manager and the answer
// carries the job.
#include "api/media.h"

#include <fmt/format.h>

#include "api/server.h"
#include "base/quote.h"
#include "base/strings.h"
#include "http/serve_content.h"
#include "http/url.h"
#include "index/path.h"
#include "media/manager.h"
#include "platform/fs.h"

namespace zelvora::api {

namespace {

constexpr std::string_view kNotInRoot = "Dosya arşiv kökünde bulunamadı.";
constexpr std::string_view kNotOnDisk = "Dosya diskte bulunamadı.";

// True while a job still has work ahead of it. handleTranscode uses this to choose between 202 and
// 200.
bool IsOpen(std::string_view state) { return state == media::kStatePending || state == media::kStateRunning; }

}  // namespace

// The values are matched to the fields by position. Several neighbours share a type, so reordering
// jobResponse without this line would compile and swap values silently.
jobResponse toJobResponse(const index::Job& job) {
  return jobResponse{job.ID, job.State, job.Kind, job.FileID, job.Error, job.CreatedAt, job.UpdatedAt};
}

void EncodeJSON(JSONWriter& w, const jobResponse& v) {
  w.BeginObject();
  w.Key("job_id").Int(v.JobID);
  w.Key("state").String(v.State);
  w.Key("kind").String(v.Kind);
  w.Key("file_id").Int(v.FileID);
  if (!v.Error.empty()) w.Key("error").String(v.Error);
  w.Key("created_at").Int(v.CreatedAt);
  w.Key("updated_at").Int(v.UpdatedAt);
  w.EndObject();
}

// "thumb: unsupported file" becomes "Unsupported file", as the 16 bytes after the colon are more
// than 10. "open: denied" leaves only 6, so it stays whole and becomes "Open: denied". Only the
// first prefix is cut; later colons remain.
std::string firstSentence(const Error& err) {
  std::string text = err.text();
  size_t colon = text.find(": ");
  // find matched both bytes of ": ", so colon + 2 is at most the size and the unsigned subtraction
  // cannot wrap.
  if (colon != std::string::npos && colon > 0 && text.size() - (colon + 2) > 10) text.erase(0, colon + 2);
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

// Sends the name twice: a plain form for clients that read only filename, and the exact one in
// filename*. For kış "1".mp4 the plain form is k__ _1_.mp4.
std::string contentDisposition(std::string_view name) {
  std::string plain;
  plain.reserve(name.size());
  for (std::string_view rest = name; !rest.empty();) {
    DecodedRune r = DecodeRune(rest);
    rest.remove_prefix(static_cast<size_t>(r.size));
    // Quotes and backslashes are replaced here, so the Quote call below finds nothing to escape
    // and the header value cannot be ended early by the name.
    bool printable = r.valid && r.rune >= 32 && r.rune <= 126 && r.rune != '"' && r.rune != '\\';
    plain += printable ? static_cast<char>(r.rune) : '_';
  }
  return fmt::format("inline; filename={}; filename*=UTF-8''{}", Quote(plain), http::PathEscape(name));
}

// "a.b.mkv" gives "a.b.web.mp4", and "clip" without a dot gives "clip.web.mp4".
std::string webVariantName(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) name = name.substr(0, dot);
  return std::string(name) + ".web.mp4";
}

// Must pass before anything uses media_: openOutput and the Enqueue calls dereference it without a
// check of their own. On false the 503 is already in w.
bool Server::mediaReady(http::Response& w) const {
  if (media_) return true;
  writeError(w, 503, "internal", "Medya işleme kapalı: önizleme ve sıkıştırma bu kurulumda çalışmıyor.");
  return false;
}

// The first two cases show the client the error's own text, trimmed by firstSentence; the next two
// use fixed sentences, and whatever is left goes to fail.
void Server::enqueueError(http::Response& w, const http::Request& r, const Error& err) const {
  if (Is(err, media::ErrUnsupported)) {
    writeError(w, 400, "bad_request", firstSentence(err));
  } else if (Is(err, media::ErrToolMissing)) {
    writeError(w, 503, "internal", firstSentence(err));
  } else if (Is(err, index::ErrOutsideRoot) || Is(err, media::ErrRootUnknown)) {
    writeError(w, 404, "not_found", kNotInRoot);
  } else if (Is(err, platform::ErrNotExist)) {
    writeError(w, 404, "not_found", kNotOnDisk);
  } else {
    fail(w, r, err);
  }
}

// Adds the download headers on top of serveContent. Thumbnails call serveContent directly, as they
// need no download name.
void Server::serveFile(http::Response& w, const http::Request& r, std::shared_ptr<const platform::File> file,
                       int64_t modtime, std::string_view name) const {
  w.headers.Set("X-Content-Type-Options", "nosniff");
  w.headers.Set("Content-Disposition", contentDisposition(name));
  serveContent(w, r, std::move(file), modtime, name);
}

void Server::serveContent(http::Response& w, const http::Request& r, std::shared_ptr<const platform::File> file,
                          int64_t modtime, std::string_view name) const {
  if (Error err = http::ServeContent(w, r, name, modtime, std::move(file))) {
    // Starts from a fresh response so that headers set for the file, such as its content type,
    // Cache-Control or download name, do not travel with the error.
    w = http::Response();
    fail(w, r, err);
  }
}

// A missing path, a failed open or Stat and an empty file all give nullopt. Callers need no
// reason: each of them means the output has to be made again.
std::optional<std::pair<std::shared_ptr<const platform::File>, int64_t>> Server::openOutput(
    const std::optional<std::string>& rel) const {
  if (!rel || rel->empty()) return std::nullopt;
  auto file = media_->OpenOutput(*rel);
  if (!file) return std::nullopt;
  auto info = file->Stat();
  if (!info || info->size <= 0) return std::nullopt;
  return std::make_pair(std::make_shared<const platform::File>(std::move(*file)), info->mtime);
}

http::Response Server::handleThumb(http::Request& r) const {
  http::Response w;
  auto id = fileIDParam(w, r);
  if (!id) return w;
  auto file = lookupFile(w, r, *id);
  // The order matters: after a failed lookup mediaReady must not run, or its 503 would replace the
  // 404 already in w.
  if (!file || !mediaReady(w)) return w;

  if (file->Thumb && !file->Thumb->empty()) {
    if (auto out = openOutput(file->Thumb)) {
      w.headers.Set("Content-Type", "image/jpeg");
      w.headers.Set("X-Content-Type-Options", "nosniff");
      w.headers.Set("Cache-Control", "private, max-age=300");
      serveContent(w, r, std::move(out->first), out->second, "thumb.jpg");
      return w;
    }
    // Falls through to the queueing below, so a preview that is recorded but gone is requested
    // again.
    log_.Warn("önizleme dosyası kayıp, yeniden üretilecek", {{"dosya", file->ID}});
  }
  if (file->Kind == "audio") {
    writeError(w, 404, "not_found", "Ses dosyalarının önizleme görseli olmaz; listede süre bilgisi kullanılır.");
    return w;
  }
  auto job = media_->Enqueue(r.ctx, media::kKindThumb, *file);
  if (!job) {
    enqueueError(w, r, job.error());
    return w;
  }
  // Still a 404, since there is no image to show, but the body carries the job id, which the
  // client can follow through handleJob.
  writeJSON(w, 404,
            queuedBody{"not_found", "Önizleme henüz hazır değil; üretim kuyruğa alındı.", job->ID, job->State});
  return w;
}

http::Response Server::handleDownload(http::Request& r) const {
  http::Response w;
  auto id = fileIDParam(w, r);
  if (!id) return w;
  std::string variant = r.Query("variant");
  if (!variant.empty() && variant != "original" && variant != "web") {
    writeError(w, 400, "bad_request", "variant yalnızca original veya web olabilir.");
    return w;
  }
  auto file = lookupFile(w, r, *id);
  if (!file) return w;
  // Branches off before the Missing check, so a web variant can still be served after its original
  // has left the archive.
  if (variant == "web") {
    serveWebVariant(w, r, *file);
    return w;
  }

  if (file->Missing) {
    writeError(w, 404, "not_found", "Dosya arşivden kaldırılmış.");
    return w;
  }
  auto opened = roots_.Open(*file);
  if (!opened) {
    if (Is(opened.error(), index::ErrRootUnknown)) {
      // An outside-root path gets the same answer as an absent file, so the client cannot tell the
      // two apart.
      writeError(w, 404, "not_found", "Dosyanın arşiv kökü tanımlı değil.");
    } else if (Is(opened.error(), platform::ErrNotExist) || Is(opened.error(), index::ErrOutsideRoot)) {
      writeError(w, 404, "not_found", kNotOnDisk);
    } else {
      fail(w, r, opened.error());
    }
    return w;
  }
  auto info = opened->Stat();
  if (!info) {
    fail(w, r, info.error());
    return w;
  }
  serveFile(w, r, std::make_shared<const platform::File>(std::move(*opened)), info->mtime, file->Name);
  return w;
}

void Server::serveWebVariant(http::Response& w, const http::Request& r, const index::File& file) const {
  if (!mediaReady(w)) return;
  if (file.WebVariant && !file.WebVariant->empty()) {
    if (auto out = openOutput(file.WebVariant)) {
      w.headers.Set("Content-Type", "video/mp4");
      serveFile(w, r, std::move(out->first), out->second, webVariantName(file.Name));
      return;
    }
    log_.Warn("web sürümü kayıp, yeniden üretilecek", {{"dosya", file.ID}});
  }
  auto job = media_->Enqueue(r.ctx, media::kKindTranscode, file);
  if (!job) {
    enqueueError(w, r, job.error());
    return;
  }
  // Reached only when no stored variant could be opened. A job that is already done will not
  // produce one, so "busy" would keep the client waiting for nothing.
  if (job->State == media::kStateDone) {
    writeError(w, 500, "internal", "Sıkıştırılmış sürüm kayıtlı ama okunamıyor.");
    return;
  }
  writeJSON(w, 409,
            queuedBody{"busy", "Sıkıştırılmış sürüm henüz hazır değil; üretim kuyruğa alındı.", job->ID, job->State});
}

http::Response Server::handleTranscode(http::Request& r) const {
  http::Response w;
  auto id = fileIDParam(w, r);
  if (!id) return w;
  auto file = lookupFile(w, r, *id);
  if (!file || !mediaReady(w)) return w;
  auto job = media_->Enqueue(r.ctx, media::kKindTranscode, *file);
  if (!job) {
    enqueueError(w, r, job.error());
    return w;
  }
  // 202 while the job is pending or running; 200 for any other state, which the client reads from
  // the body.
  writeJSON(w, IsOpen(job->State) ? 202 : 200, toJobResponse(*job));
  return w;
}

// The id is checked before mediaReady, so a malformed one gets 400 even where media processing is
// off.
http::Response Server::handleJob(http::Request& r) const {
  http::Response w;
  auto id = ParseInt64(r.PathValue("id"));
  if (!id || *id <= 0) {
    writeError(w, 400, "bad_request", "İş kimliği sayı olmalı.");
    return w;
  }
  if (!mediaReady(w)) return w;
  auto job = media_->Job(r.ctx, *id);
  if (!job) {
    if (Is(job.error(), media::ErrJobNotFound)) {
      writeError(w, 404, "not_found", "İş bulunamadı.");
    } else {
      fail(w, r, job.error());
    }
    return w;
  }
  writeJSON(w, 200, toJobResponse(*job));
  return w;
}

}  // namespace zelvora::api
