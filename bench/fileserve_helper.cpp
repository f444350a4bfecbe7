// Helper of bench/ranges_vs_nginx.sh and bench/download_original.sh:
//   serve ROOT PORT   serves the files below ROOT on 127.0.0.1:PORT as static
//                     resources (GET /<relative path>) with the code the download
//                     endpoint serves an original with, until SIGINT or SIGTERM
//   sign SECRET TARGET
//                     prints the two signature headers of a GET of TARGET at the
//                     current time, one a line, for curl -H
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "api/server.h"
#include "base/clock.h"
#include "http/serve_content.h"
#include "http/server.h"
#include "index/path.h"
#include "platform/signals.h"

namespace {

using namespace zelvora;

http::Response Serve(const std::string& root, http::Request& r) {
  http::Response w;
  auto file = index::OpenInRoot(root, std::string_view(r.url.path).substr(1));
  if (!file) {
    w.status = 404;
    w.body = file.error().text() + "\n";
    return w;
  }
  auto info = file->Stat();
  if (!info) {
    w.status = 500;
    return w;
  }
  std::string name = r.url.path.substr(r.url.path.rfind('/') + 1);
  Error err = http::ServeContent(w, r, name, info->mtime, std::make_shared<const platform::File>(std::move(*file)));
  if (err) {
    w = http::Response(500);
    w.body = err.text() + "\n";
  }
  return w;
}

int serve(const std::string& root, const std::string& port) {
  auto stop = platform::StopSignals::Watch(Context::Background());
  if (!stop) {
    std::fprintf(stderr, "%s\n", stop.error().text().c_str());
    return 1;
  }
  http::ServerOptions opts;
  opts.handler = [root](http::Request& r) { return Serve(root, r); };
  opts.error_log = [](std::string_view line) { std::fprintf(stderr, "%.*s\n", int(line.size()), line.data()); };
  http::Server server(std::move(opts));
  if (Error err = server.Listen("127.0.0.1:" + port)) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  std::thread waiter([&] {
    (*stop)->context().Wait();
    server.Close();
  });
  server.Serve();
  waiter.join();
  return 0;
}

int sign(const std::string& secret, const std::string& target) {
  int64_t ts = UnixSeconds(std::chrono::system_clock::now());
  std::printf("X-ZV-Timestamp: %lld\nX-ZV-Signature: %s\n", static_cast<long long>(ts),
              api::Signature(secret, "GET", target, ts, "").c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "serve" && argc == 4) return serve(argv[2], argv[3]);
  if (cmd == "sign" && argc == 4) return sign(argv[2], argv[3]);
  std::fprintf(stderr, "usage: %s serve ROOT PORT | sign SECRET TARGET\n", argv[0]);
  return 2;
}
