// Helper of bench/api.sh:
//   port                     prints a loopback port that is free at the moment
//   archive DIR N            makes N small files below DIR, 1000 per folder, for a large catalog
//   sign SECRET FROM TO OUT TARGET...
//                            writes a Lua table of GET signatures, one per second FROM..TO, per target
//   direct DB SECONDS THREADS
//                            runs the catalog statements of the two benchmarked API requests straight
//                            on the catalog (the same DB::Search the API calls) from THREADS threads
//                            and prints "direct <name> rps=<n> p99_ms=<x>" per request
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/server.h"
#include "index/db.h"
#include "index/search.h"

namespace {

using namespace zelvora;
using SteadyClock = std::chrono::steady_clock;

// Words for file names, so that a search for one of them matches about a
// twentieth of the catalog.
const char* const kWords[] = {"deniz", "dag", "orman", "sehir", "kar", "gunes", "yaz", "kis", "bahar", "guz",
                              "aile", "dugun", "tatil", "gezi", "okul", "is", "spor", "konser", "parti", "yemek"};

int port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("port");
    return 1;
  }
  std::printf("%d\n", ntohs(a.sin_port));
  ::close(fd);
  return 0;
}

int archive(const std::string& dir, long n) {
  const char* const exts[] = {".jpg", ".png", ".mp4", ".mp3", ".txt"};
  for (long i = 0; i < n; ++i) {
    std::string folder = fmt::format("{}/klasor-{:04}", dir, i / 1000);
    if (i % 1000 == 0) std::filesystem::create_directories(folder);
    std::string name = fmt::format("{}/{}-{:06}{}", folder, kWords[i % 20], i, exts[i % 5]);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
      std::perror(name.c_str());
      return 1;
    }
    if (::write(fd, "x", 1) != 1) std::perror(name.c_str());
    ::close(fd);
  }
  return 0;
}

int sign(const std::string& secret, int64_t from, int64_t to, const std::string& out_path,
         const std::vector<std::string>& targets) {
  std::ofstream out(out_path);
  out << "return {\n";
  for (const auto& t : targets) {
    out << "  [\"" << t << "\"] = {\n";
    for (int64_t ts = from; ts <= to; ++ts) {
      out << "    [" << ts << "] = \"" << api::Signature(secret, "GET", t, ts, "") << "\",\n";
    }
    out << "  },\n";
  }
  out << "}\n";
  return out ? 0 : 1;
}

struct Figure {
  double rps = 0;
  double p99_ms = 0;
  long errors = 0;
};

Figure drive(index::DB& db, const index::Query& q, int seconds, int threads) {
  std::atomic<bool> stop{false};
  std::atomic<long> errors{0};
  std::vector<std::vector<double>> lat(static_cast<size_t>(threads));
  std::vector<std::thread> pool;
  auto start = SteadyClock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      Context ctx = Context::Background();
      auto& mine = lat[static_cast<size_t>(t)];
      while (!stop.load(std::memory_order_relaxed)) {
        auto t0 = SteadyClock::now();
        auto r = db.Search(ctx, q);
        auto t1 = SteadyClock::now();
        if (!r) errors.fetch_add(1);
        mine.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& th : pool) th.join();
  double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  Figure f;
  f.errors = errors.load();
  if (all.empty()) return f;
  std::sort(all.begin(), all.end());
  f.rps = static_cast<double>(all.size()) / elapsed;
  f.p99_ms = all[std::min(all.size() - 1, static_cast<size_t>(static_cast<double>(all.size()) * 0.99))];
  return f;
}

int direct(const std::string& path, int seconds, int threads, const std::string& word) {
  auto db = index::DB::Open(path);
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().text().c_str());
    return 1;
  }
  // What the API builds for files?per_page=60&recursive=1 and files?q=WORD on
  // a catalog with one root.
  index::Query list;
  list.Root = "bench";
  list.Recursive = true;
  list.PerPage = 60;
  list.Sort = "mtime_desc";
  index::Query search = list;
  search.Text = word;
  for (auto [name, q] : {std::pair{"files", list}, std::pair{"search", search}}) {
    Figure f = drive(**db, q, seconds, threads);
    std::printf("direct %s rps=%.1f p99_ms=%.2f errors=%ld\n", name, f.rps, f.p99_ms, f.errors);
    std::fflush(stdout);
  }
  (*db)->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 1 && a[0] == "port") return port();
  if (a.size() == 3 && a[0] == "archive") return archive(a[1], std::atol(a[2].c_str()));
  if (a.size() >= 6 && a[0] == "sign") {
    return sign(a[1], std::atoll(a[2].c_str()), std::atoll(a[3].c_str()), a[4],
                std::vector<std::string>(a.begin() + 5, a.end()));
  }
  if (a.size() == 5 && a[0] == "direct") return direct(a[1], std::atoi(a[2].c_str()), std::atoi(a[3].c_str()), a[4]);
  std::fprintf(stderr,
               "usage: bench_api_helper port | archive DIR N | sign SECRET FROM TO OUT TARGET... | "
               "direct DB SECONDS THREADS WORD\n");
  return 2;
}
