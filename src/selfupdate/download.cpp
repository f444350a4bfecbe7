// The download of a release: streamed from the HTTP client into a file of
// its own, never held in memory, bounded in size, and then checked where it
// matters, on the disk: the file's size and SHA-256 digest must be the
// manifest's before it is made executable. The file is always created new
// (never opened where something was, never through a link).
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/hostport.h"
#include "base/strings.h"
#include "http/url.h"
#include "selfupdate/digest.h"
#include "selfupdate/files.h"
#include "selfupdate/updater.h"
#include "selfupdate/updater_internal.h"

namespace zelvora::selfupdate {

namespace {

// Ends the transfer of an answer whose body is not wanted.
const Error errNotWanted = Error::New("yanıt gövdesi istenmiyor");

// How much written data the system is asked to start putting on the disk at
// a time, so that the flush at the end finds little left to do.
constexpr int64_t kWritebackStep = 8 << 20;
constexpr size_t kReadPiece = 256 << 10;

// The download file while it is written: flushed to the disk before it is
// closed, so that a crash after the rename never leaves a short executable.
class Output {
 public:
  explicit Output(UpdateFile f) : f_(std::move(f)) {}
  Error Write(std::string_view piece) {
    if (Error err = f_.Write(piece)) return err;
    written_ += static_cast<int64_t>(piece.size());
    // Writeback of what has arrived runs while the rest downloads.
    if (written_ - started_ >= kWritebackStep) {
      f_.StartWriteback(started_, written_);
      started_ = written_;
    }
    return Error();
  }
  int64_t written() const { return written_; }
  Error Close() {
    Error err = f_.Sync();
    Error close_err = f_.Close();
    return err ? err : close_err;
  }

 private:
  UpdateFile f_;
  int64_t written_ = 0;
  int64_t started_ = 0;  // writeback has been started below this offset
};

// The digest of the file at path as it is on the disk, and its size; a file
// that matches is given the executable's permissions through the same
// opening.
Error checkOnDisk(const std::string& path, int64_t want_size, const std::string& want_digest,
                  const std::string& exe) {
  auto f = UpdateFile::OpenRead(path);
  if (!f) return Error::WithCause("indirilen dosya okunamadı: " + f.error().text(), f.error());
  auto size = f->Size();
  if (!size) return Error::WithCause("indirilen dosya okunamadı: " + size.error().text(), size.error());
  if (*size != want_size) {
    return Error::New(fmt::format("indirilen dosya diskte {} bayt, gelen {} bayt", *size, want_size));
  }
  SHA256 hash;
  std::unique_ptr<char[]> buf(new char[kReadPiece]);
  for (;;) {
    auto n = f->Read(buf.get(), kReadPiece);
    if (!n) return Error::WithCause("indirilen dosya okunamadı: " + n.error().text(), n.error());
    if (*n == 0) break;
    hash.Update(std::string_view(buf.get(), *n));
  }
  const std::string got = hash.Hex();
  if (got != want_digest) return kindError(ErrChecksumMismatch, fmt::format("beklenen {}, gelen {}", want_digest, got));
  if (Error err = f->SetModeLike(exe)) return Error::WithCause("indirilen dosya çalıştırılabilir yapılamadı: " + err.text(), err);
  return f->Close();
}

}  // namespace

Error Updater::download(const Context& ctx, const Manifest& m, const std::string& dest) const {
  if (Error err = CheckDownloadURL(m.URL)) return err;
  const std::string url(TrimSpace(m.URL));
  const std::string shown = RedactURL(url);
  if (auto ep = http::ParseEndpoint(url); !ep) {
    return Error::WithCause("indirme isteği kurulamadı: " + ep.error().text(), ep.error());
  }
  http::ClientRequest req;
  req.url = url;
  req.headers.Set("User-Agent", "zelvora/" + opts_.CurrentVersion);
  req.max_body_bytes = opts_.MaxDownloadBytes;
  followRedirects(req);

  int status = 0;
  Error open_err;
  std::optional<Output> out;
  bool created = false;
  req.sink = [&](const http::ClientResponse& head) -> http::BodySink {
    status = head.status;
    if (status == 200) {
      auto file = UpdateFile::CreateNew(dest);
      if (file) {
        out.emplace(std::move(*file));
        created = true;
      } else {
        open_err = file.error();
      }
    }
    return [&](std::string_view piece) -> Error {
      if (!out) return open_err ? open_err : errNotWanted;
      return out->Write(piece);
    };
  };
  auto res = client_.Do(ctx, req);
  // The file is closed on every path; one made here is removed on failure.
  Error close_err = out ? out->Close() : Error();
  const int64_t received = out ? out->written() : 0;
  Error err = [&]() -> Error {
    if (!res && Is(res.error(), http::ErrResponseTooLarge)) {
      return Error::New(fmt::format("indirilen dosya sınırı aştı ({} bayttan büyük)", opts_.MaxDownloadBytes));
    }
    if (status == 0 && !res) {
      return Error::WithCause(fmt::format("indirme başarısız ({}): {}", shown, res.error().text()), res.error());
    }
    if (status != 200) return Error::New(fmt::format("indirme başarısız: sunucu {} döndü ({})", status, shown));
    if (open_err) {
      return Error::WithCause(fmt::format("indirme dosyası açılamadı ({}): {}", dest, open_err.text()), open_err);
    }
    if (!res) return Error::WithCause("indirme yarıda kesildi: " + res.error().text(), res.error());
    if (close_err) return Error::WithCause("indirilen dosya kapatılamadı: " + close_err.text(), close_err);
    return checkOnDisk(dest, received, AsciiLower(TrimSpace(m.SHA256)), opts_.ExePath);
  }();
  if (err && created) removeIfExists(dest);
  return err;
}

}  // namespace zelvora::selfupdate
