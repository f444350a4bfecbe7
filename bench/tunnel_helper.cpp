// Helper of bench/tunnel.sh:
//   serve FILE RELAY_URL     serves FILE (to a GET of any path) on a local
//                            listener and through a tunnel agent dialling
//                            RELAY_URL, one handler and one runtime for both,
//                            as the service wires them; the token comes from
//                            ZELVORA_TUNNEL_TOKEN. Prints "local=ADDR", then
//                            "tunnel up" once the session is up; runs until
//                            SIGTERM or SIGINT.
//   streams ADDR N TARGET    opens N connections to ADDR, sends one GET of
//                            TARGET on each, signed with ZELVORA_API_SECRET,
//                            reads each answer and keeps every connection
//                            open; prints "open N ok=K" and holds them until
//                            SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/client.h"
#include "base/context.h"
#include "http/file_body.h"
#include "http/runtime.h"
#include "http/server.h"
#include "platform/file.h"
#include "tunnel/agent.h"

namespace {

using namespace zelvora;
using namespace std::chrono_literals;

// Blocks SIGTERM and SIGINT in every thread started after it and waits for one.
void BlockStopSignals(sigset_t& set) {
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

int Serve(const std::string& path, const std::string& url) {
  sigset_t stop;
  BlockStopSignals(stop);
  auto opened = platform::OpenRead(path);
  if (!opened) {
    std::fprintf(stderr, "tunnel_helper: %s\n", opened.error().text().c_str());
    return 1;
  }
  auto file = std::make_shared<const platform::File>(std::move(*opened));
  auto info = file->Stat();
  if (!info) {
    std::fprintf(stderr, "tunnel_helper: %s\n", info.error().text().c_str());
    return 1;
  }
  http::Handler handler = [file, length = info->size](http::Request&) {
    http::Response res;
    http::SetFileBody(res, file, 0, length);
    return res;
  };

  http::Runtime runtime(2);
  http::ServerOptions so;
  so.handler = handler;
  http::Server local(so, runtime);
  if (Error err = local.Listen("127.0.0.1:0")) {
    std::fprintf(stderr, "tunnel_helper: %s\n", err.text().c_str());
    return 1;
  }
  std::thread serving([&] { (void)local.Serve(); });

  auto made = tunnel::NewAgent({.URL = url,
                                .Token = Env("ZELVORA_TUNNEL_TOKEN"),
                                .Version = "bench",
                                .Logger = Logger(NewFdSink(2), LogLevel::Warn),
                                .Runtime = &runtime});
  if (!made) {
    std::fprintf(stderr, "tunnel_helper: %s\n", made.error().text().c_str());
    return 1;
  }
  std::shared_ptr<tunnel::Agent> agent = *made;
  agent->SetHandler(handler);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread running([agent, ctx] { agent->Run(ctx); });

  std::printf("local=%s\n", local.Addr().c_str());
  std::fflush(stdout);
  std::thread reporter([agent, ctx] {
    while (!ctx.Done() && !agent->State().Connected) std::this_thread::sleep_for(10ms);
    if (!ctx.Done()) {
      std::printf("tunnel up\n");
      std::fflush(stdout);
    }
  });

  int sig = 0;
  sigwait(&stop, &sig);
  cancel();
  local.Close();
  reporter.join();
  running.join();
  serving.join();
  return 0;
}

// Reads one answer (header and a Content-Length body) from fd; true for a 200.
bool ReadAnswer(int fd) {
  std::string got;
  char buf[4096];
  size_t header_end = std::string::npos;
  size_t want = 0;
  for (;;) {
    if (header_end == std::string::npos) {
      header_end = got.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        auto cl = got.find("Content-Length: ");
        if (cl == std::string::npos || cl > header_end) return false;
        want = header_end + 4 + std::strtoull(got.c_str() + cl + 16, nullptr, 10);
      }
    }
    if (header_end != std::string::npos && got.size() >= want) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.starts_with("HTTP/1.1 200 ");
}

int Streams(const std::string& addr, int count, const std::string& target) {
  sigset_t stop;
  BlockStopSignals(stop);
  auto colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(addr.c_str() + colon + 1)));
  if (colon == std::string::npos || inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr) != 1) {
    std::fprintf(stderr, "tunnel_helper: bad address %s\n", addr.c_str());
    return 2;
  }
  const std::string secret = Env("ZELVORA_API_SECRET");
  std::vector<int> fds;
  int ok = 0;
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      std::perror("tunnel_helper: connect");
      return 1;
    }
    fds.push_back(fd);
    app::ClientRequest req;
    req.target = target;
    app::SignRequest(req, secret, std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
    std::string text = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n", target, addr);
    for (const auto& [name, value] : req.headers.fields()) text += fmt::format("{}: {}\r\n", name, value);
    text += "\r\n";
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 1;
    if (ReadAnswer(fd)) ++ok;
  }
  std::printf("open %d ok=%d\n", count, ok);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  for (int fd : fds) ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 3 && a[0] == "serve") return Serve(a[1], a[2]);
  if (a.size() == 4 && a[0] == "streams") return Streams(a[1], std::atoi(a[2].c_str()), a[3]);
  std::fprintf(stderr, "usage: bench_tunnel_helper serve FILE RELAY_URL | streams ADDR N TARGET\n");
  return 2;
}
