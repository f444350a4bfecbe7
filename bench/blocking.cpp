// Blocking handlers against the HTTP server: the latency of a cheap request
// while 16 requests sit in a handler that sleeps 5 s (a catalog lock, a slow
// disk), against the same latency on the idle server in the same run. The
// server has 8 I/O threads, as the service used to run with.
//   bench_blocking [SLEEPERS]
// The last line is the figure.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/client.h"
#include "http/server.h"

namespace {

using namespace zelvora;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

struct Latency {
  double p50_ms = 0;
  double max_ms = 0;
  int failed = 0;
};

Latency Measure(const std::string& addr, int n) {
  std::vector<double> ms;
  Latency l;
  for (int i = 0; i < n; ++i) {
    app::ClientRequest req;
    req.target = "/health";
    app::SendOptions opts;
    opts.timeout = 30s;
    auto t0 = SteadyClock::now();
    auto res = app::Send(addr, req, opts);
    ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
    if (!res || res->status != 200) ++l.failed;
  }
  std::sort(ms.begin(), ms.end());
  l.p50_ms = ms[ms.size() / 2];
  l.max_ms = ms.back();
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  const int sleepers = argc > 1 ? std::atoi(argv[1]) : 16;
  http::ServerOptions o;
  o.threads = 8;
  o.handler = [](http::Request& r) {
    if (r.url.path == "/sleep") std::this_thread::sleep_for(5s);
    http::Response res(200);
    res.body = "ok";
    return res;
  };
  http::Server server(std::move(o));
  if (Error err = server.Listen("127.0.0.1:0")) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  auto serving = std::async(std::launch::async, [&] { return server.Serve(); });
  const std::string addr = server.Addr();

  Latency idle = Measure(addr, 200);
  std::vector<std::thread> asleep;
  for (int i = 0; i < sleepers; ++i) {
    asleep.emplace_back([&] {
      app::ClientRequest req;
      req.target = "/sleep";
      app::SendOptions opts;
      opts.timeout = 60s;
      (void)app::Send(addr, req, opts);
    });
  }
  std::this_thread::sleep_for(300ms);  // the sleepers are in their handlers
  Latency busy = Measure(addr, 20);
  for (auto& t : asleep) t.join();
  server.Shutdown(Context::Background());
  serving.wait();

  std::printf("idle: p50 %.2f ms, max %.2f ms, %d failed\n", idle.p50_ms, idle.max_ms, idle.failed);
  std::printf("%d handlers asleep: p50 %.2f ms, max %.2f ms, %d failed\n", sleepers, busy.p50_ms, busy.max_ms,
              busy.failed);
  std::printf("health beside %d sleeping handlers: p50 %.2f ms, max %.2f ms (idle p50 %.2f ms)\n", sleepers,
              busy.p50_ms, busy.max_ms, idle.p50_ms);
  return 0;
}
