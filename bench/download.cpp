// Helper of bench/download.sh: downloads URL into OUT through the HTTP client,
// streamed to the file piece by piece, trusting CAFILE in addition to the
// system store when given. Exit status 0 on a 200 answer.
//
//   bench_download URL OUT [CAFILE]
#include <cstdio>
#include <memory>
#include <string>

#include "http/client.h"

int main(int argc, char** argv) {
  using namespace zelvora;
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: bench_download URL OUT [CAFILE]\n");
    return 2;
  }
  http::ClientOptions opts;
  if (argc == 4) opts.extra_ca_file = argv[3];
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(argv[2], "wb"), std::fclose);
  if (!out) {
    std::perror(argv[2]);
    return 1;
  }
  http::ClientRequest req;
  req.url = argv[1];
  req.sink = [&](const http::ClientResponse&) -> http::BodySink {
    return [&](std::string_view piece) {
      if (std::fwrite(piece.data(), 1, piece.size(), out.get()) != piece.size()) return Error::New("write failed");
      return Error();
    };
  };
  auto res = http::Client(opts).Do(Context::Background(), req);
  if (!res) {
    std::fprintf(stderr, "bench_download: %s\n", res.error().text().c_str());
    return 1;
  }
  if (std::fflush(out.get()) != 0) return 1;
  return res->status == 200 ? 0 : 1;
}
