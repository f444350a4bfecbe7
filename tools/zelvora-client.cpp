// zelvora-client signs one API request with the shared secret, sends it and
// shows the answer: the status line on standard error, the body on standard
// output (or, with -o, in a file). Exit status 0 for an answer below 400, 2
// for an HTTP error answer, 1 when the request could not be made.
//
//   ZELVORA_API_SECRET=... zelvora-client /api/v1/health
//   zelvora-client -secret-file demo/api_secret '/api/v1/files?q=deniz&per_page=5'
//   zelvora-client -o foto.jpg /api/v1/download/42
//   zelvora-client -body istek.json POST /api/v1/transcode/42
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/client.h"
#include "base/flags.h"
#include "base/strings.h"
#include "platform/fs.h"

namespace {

using namespace zelvora;

constexpr int kExitOK = 0;
constexpr int kExitFailed = 1;
constexpr int kExitHTTPError = 2;

constexpr const char* kUsage =
    "zelvora-client — imzalı API isteği gönderir\n"
    "\n"
    "Kullanım: zelvora-client [seçenekler] [METOT] YOL\n"
    "  METOT verilmezse GET; YOL sorgusuyla birlikte gönderildiği gibi imzalanır\n"
    "  (ör. '/api/v1/files?q=deniz&per_page=5').\n"
    "  Gizli anahtar ZELVORA_API_SECRET ortam değişkeninden ya da -secret-file dosyasından okunur.\n"
    "  Durum satırı standart hataya, gövde standart çıkışa (ya da -o dosyasına) yazılır.\n"
    "  Çıkış kodu: 0 başarı, 2 HTTP hata yanıtı (400 ve üstü), 1 istek yapılamadı.\n"
    "\n"
    "Seçenekler:\n";

// Returns the exit status as well as printing, so a caller in run can report and leave in one
// statement.
int failWith(const std::string& text) {
  std::cerr << "zelvora-client: " << text << "\n";
  return kExitFailed;
}

// A given -secret-file wins outright: if it is unreadable or blank the call fails and does not
// fall back to the environment variable.
Result<std::string> readSecret(const std::string& secret_file) {
  if (!secret_file.empty()) {
    auto data = platform::ReadFile(secret_file);
    if (!data) return Fail(Error::Wrap("gizli anahtar dosyası okunamadı", data.error()));
    // Trimming keeps the newline that editors put at the end of a file from becoming part of the
    // signing key.
    std::string s(TrimSpace(*data));
    if (s.empty()) return Fail(Error::New(fmt::format("gizli anahtar dosyası boş: {}", secret_file)));
    return s;
  }
  const char* env = std::getenv("ZELVORA_API_SECRET");
  // getenv returns null for an unset variable, which must not reach a string constructor. Unset
  // and blank both end as an empty string and give the same error below.
  std::string s = env ? std::string(TrimSpace(env)) : std::string();
  if (s.empty()) return Fail(Error::New("gizli anahtar yok: ZELVORA_API_SECRET ya da -secret-file verin"));
  return s;
}

// An empty source means a request without a body. Unlike the secret, the bytes are not trimmed.
// Because "-" stands for standard input, a file of that name has to be given as "./-".
Result<std::string> readBody(const std::string& source) {
  if (source.empty()) return std::string();
  if (source == "-") {
    std::string data((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (std::cin.bad()) return Fail(Error::New("standart girdi okunamadı"));
    return data;
  }
  auto data = platform::ReadFile(source);
  if (!data) return Fail(Error::Wrap("gövde dosyası okunamadı", data.error()));
  return std::move(*data);
}

// Writes a download to a temporary name beside the target and renames it into
// place only when the whole body arrived.
class Download {
 public:
  explicit Download(std::string path) : path_(std::move(path)), tmp_(path_ + ".part") {}
  // The stream is still open only if Finish was not reached, for example when the transfer broke
  // off, and then the partial file is removed. After Finish has closed the stream, this does
  // nothing.
  ~Download() {
    if (out_.is_open()) {
      out_.close();
      // The overload taking an error code does not throw on a failed removal, which matters inside
      // a destructor.
      std::error_code ec;
      std::filesystem::remove(tmp_, ec);
    }
  }

  Error Open() {
    out_.open(tmp_, std::ios::binary | std::ios::trunc);
    if (!out_) return Error::New(fmt::format("{} yazılamadı", tmp_));
    return {};
  }
  Error Write(std::string_view piece) {
    out_.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (!out_) return Error::New(fmt::format("{} yazılamadı", tmp_));
    return {};
  }
  // Call once, after the last Write. Closing flushes what the stream still buffers, so a full disk
  // may show up only here; that is why the state is tested before the rename.
  Error Finish() {
    out_.close();
    if (!out_) return Error::New(fmt::format("{} yazılamadı", tmp_));
    std::error_code ec;
    std::filesystem::rename(tmp_, path_, ec);
    if (ec) return Error::New(fmt::format("{} yerine konamadı: {}", path_, ec.message()));
    return {};
  }

 private:
  std::string path_;
  std::string tmp_;
  std::ofstream out_;
};

int run(int argc, char** argv) {
  FlagSet flags("zelvora-client");
  std::string* addr = flags.String("addr", "127.0.0.1:7788", "servisin adresi (host:port)");
  std::string* secret_file = flags.String("secret-file", "", "gizli anahtarın okunacağı `dosya` (yoksa ZELVORA_API_SECRET)");
  std::string* body_src = flags.String("body", "", "istek gövdesinin okunacağı `dosya` (- standart girdi)");
  std::string* out_file = flags.String("o", "", "yanıt gövdesini bu `dosya`ya kaydet (yalnız başarılı yanıtta)");
  std::string* timeout = flags.String("timeout", "30s", "bağlantı ve her okuma için süre sınırı");
  flags.SetUsage([&] {
    flags.Output() << kUsage;
    flags.PrintDefaults();
  });
  std::vector<std::string> args(argv + 1, argv + argc);
  if (Error err = flags.Parse(args)) return kExitFailed;

  app::ClientRequest req;
  const auto& rest = flags.Args();
  if (rest.size() == 1) {
    req.target = rest[0];
  } else if (rest.size() == 2) {
    req.method = rest[0];
    req.target = rest[1];
  } else {
    flags.Usage();
    return kExitFailed;
  }
  // The empty test must come first, as it guards the index. The check also catches swapped
  // arguments: "/api/v1/health GET" makes "GET" the target and is refused.
  if (req.target.empty() || req.target[0] != '/') return failWith(fmt::format("yol / ile başlamalı: {}", req.target));
  auto limit = ParseDuration(*timeout);
  if (!limit) return failWith(limit.error().text());

  auto secret = readSecret(*secret_file);
  if (!secret) return failWith(secret.error().text());
  auto body = readBody(*body_src);
  if (!body) return failWith(body.error().text());
  req.body = std::move(*body);

  // The clock is read after the secret and body are loaded, so a slow standard input does not age
  // the time that goes into the signature. The request must be complete by now, body included.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  app::SignRequest(req, *secret, now.count());

  std::unique_ptr<Download> download;
  app::SendOptions opts;
  opts.timeout = *limit;
  Error open_err;
  // Chooses the destination once the response head is known. With -o, status 200 goes to the file,
  // while 404 goes to standard output and leaves download null, so no temporary file is created
  // for an error answer.
  opts.body_sink = [&](const app::ClientResponse& head) -> app::BodySink {
    if (!out_file->empty() && head.status < 400) {
      download = std::make_unique<Download>(*out_file);
      // The sink can report a failure only when a piece arrives, so the open error is returned
      // from there. If the body is empty no piece comes, but Finish still fails because its stream
      // was never opened.
      if ((open_err = download->Open())) return [&](std::string_view) { return open_err; };
      return [&](std::string_view piece) { return download->Write(piece); };
    }
    return [](std::string_view piece) {
      std::fwrite(piece.data(), 1, piece.size(), stdout);
      return Error();
    };
  };
  auto res = app::Send(*addr, req, opts);
  // Pushes the buffered body out before anything goes to standard error, including when Send
  // failed partway.
  std::fflush(stdout);
  if (!res) return failWith(res.error().text());
  std::cerr << fmt::format("HTTP {} {}", res->status, res->reason) << std::endl;
  if (download) {
    // Reached only when Send succeeded. A failure to save gives exit status 1 even though the
    // server answered below 400.
    if (Error err = download->Finish()) return failWith(err.text());
    std::cerr << fmt::format("kaydedildi: {}", *out_file) << std::endl;
  } else if (isatty(STDOUT_FILENO)) {
    std::fputs("\n", stdout);
  }
  return res->status >= 400 ? kExitHTTPError : kExitOK;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
