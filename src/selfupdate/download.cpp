// The download of a release: streamed from the HTTP client into the file and
// into a SHA-256 hash in one pass, never held in memory, bounded in size. The
// hash runs on a thread of its own beside the receiving and writing.
#include <cstdio>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "base/strings.h"
#include "platform/syserror.h"
#include "selfupdate/digest.h"
#include "selfupdate/updater.h"

namespace zelvora::selfupdate {

namespace {

// Ends the transfer of an answer whose body is not wanted.
const Error errNotWanted = Error::New("yanıt gövdesi istenmiyor");

// How much written data the system is asked to start putting on the disk at
// a time, so that the flush at the end finds little left to do.
constexpr int64_t kWritebackStep = 8 << 20;

// The file a download is written to: created or truncated, with the running
// executable's permission bits (it becomes an executable), flushed to the disk
// before it is closed so that a crash after the rename never leaves a short
// executable.
class Output {
 public:
  static Result<Output> Create(const std::string& path, const std::string& exe) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return Fail(platform::SysError("open", path, errno));
    Output out(f);
    std::error_code ec;
    const auto perms = std::filesystem::status(exe, ec).permissions();
    if (ec || perms == std::filesystem::perms::unknown) {
      std::filesystem::permissions(path, std::filesystem::perms(0755), ec);
    } else {
      std::filesystem::permissions(path, perms, ec);
    }
    if (ec) return Fail(Error::New(fmt::format("chmod {}: {}", path, ec.message())));
    return out;
  }
  Error Write(std::string_view piece) {
    if (std::fwrite(piece.data(), 1, piece.size(), f_.get()) != piece.size()) return platform::SysError("write", "", errno);
    written_ += static_cast<int64_t>(piece.size());
#ifdef __linux__
    // Writeback of what has arrived runs while the rest downloads.
    if (written_ - started_ >= kWritebackStep && std::fflush(f_.get()) == 0) {
      ::sync_file_range(fileno(f_.get()), started_, written_ - started_, SYNC_FILE_RANGE_WRITE);
      started_ = written_;
    }
#endif
    return Error();
  }
  Error Close() {
    std::FILE* f = f_.release();
    bool ok = std::fflush(f) == 0;
    int err = ok ? 0 : errno;
#ifdef _WIN32
    if (ok && _commit(_fileno(f)) != 0) ok = false, err = errno;
#else
    if (ok && ::fsync(fileno(f)) != 0) ok = false, err = errno;
#endif
    if (std::fclose(f) != 0 && ok) ok = false, err = errno;
    return ok ? Error() : platform::SysError("close", "", err);
  }

 private:
  explicit Output(std::FILE* f) : f_(f, std::fclose) {}
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f_;
  int64_t written_ = 0;
  int64_t started_ = 0;  // writeback has been started below this offset
};

}  // namespace

Error Updater::download(const Context& ctx, const Manifest& m, const std::string& dest) const {
  if (Error err = CheckDownloadURL(m.URL)) return err;
  const std::string url(TrimSpace(m.URL));
  if (auto ep = http::ParseEndpoint(url); !ep) {
    return Error::WithCause("indirme isteği kurulamadı: " + ep.error().text(), ep.error());
  }
  http::ClientRequest req;
  req.url = url;
  req.headers.Set("User-Agent", "zelvora/" + opts_.CurrentVersion);
  req.max_body_bytes = opts_.MaxDownloadBytes;

  int status = 0;
  Error open_err;
  std::optional<Output> out;
  BackgroundSHA256 hash;
  req.sink = [&](const http::ClientResponse& head) -> http::BodySink {
    status = head.status;
    if (status == 200) {
      auto created = Output::Create(dest, opts_.ExePath);
      if (created) {
        out.emplace(std::move(*created));
      } else {
        open_err = created.error();
      }
    }
    return [&](std::string_view piece) -> Error {
      if (!out) return open_err ? open_err : errNotWanted;
      hash.Update(piece);
      return out->Write(piece);
    };
  };
  auto res = client_.Do(ctx, req);
  // The file is closed on every path; a partial one is removed by apply.
  Error close_err = out ? out->Close() : Error();

  if (!res && Is(res.error(), http::ErrResponseTooLarge)) {
    return Error::New(fmt::format("indirilen dosya sınırı aştı ({} bayttan büyük)", opts_.MaxDownloadBytes));
  }
  if (status == 0 && !res) {
    return Error::WithCause(fmt::format("indirme başarısız ({}): {}", url, res.error().text()), res.error());
  }
  if (status != 200) return Error::New(fmt::format("indirme başarısız: sunucu {} döndü ({})", status, url));
  if (open_err) return Error::WithCause(fmt::format("indirme dosyası açılamadı ({}): {}", dest, open_err.text()), open_err);
  if (!res) return Error::WithCause("indirme yarıda kesildi: " + res.error().text(), res.error());
  if (close_err) return Error::WithCause("indirilen dosya kapatılamadı: " + close_err.text(), close_err);

  const std::string got = hash.Hex();
  const std::string want = AsciiLower(TrimSpace(m.SHA256));
  if (got != want) return kindError(ErrChecksumMismatch, fmt::format("beklenen {}, gelen {}", want, got));
  return Error();
}

}  // namespace zelvora::selfupdate
