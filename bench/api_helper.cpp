// Helper of bench/api.sh:
//   port                     prints a loopback port that is free at the moment
//   archive DIR N            makes N one-byte files below DIR, 1000 per folder, for a large catalog;
//                            "deniz" is in 37 of every 200 names (37,000 of 200,000)
//   sign SECRET OUT TARGET...
//                            writes the Lua list of bench/api.lua: each target signed for GET
//                            with the current time
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/server.h"

namespace {

using namespace zelvora;

// Words for file names: "deniz" in 37 of every 200, the others share the rest.
const char* const kWords[] = {"deniz", "dag", "orman", "sehir", "kar", "gunes", "yaz", "kis", "bahar", "guz",
                              "aile", "dugun", "tatil", "gezi", "okul", "is", "spor", "konser", "parti", "yemek"};
const char* wordOf(long i) { return i % 200 < 37 ? kWords[0] : kWords[1 + i % 19]; }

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
  // Kinds that get no previews: no media work runs beside the measurements
  // (one-byte images and videos would keep the workers failing and writing jobs).
  const char* const exts[] = {".txt", ".pdf", ".docx", ".zip", ".csv"};
  for (long i = 0; i < n; ++i) {
    std::string folder = fmt::format("{}/klasor-{:04}", dir, i / 1000);
    if (i % 1000 == 0) std::filesystem::create_directories(folder);
    std::string name = fmt::format("{}/{}-{:06}{}", folder, wordOf(i), i, exts[i % 5]);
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

int sign(const std::string& secret, const std::string& out_path, const std::vector<std::string>& targets) {
  const int64_t ts =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::ofstream out(out_path);
  out << "return {\n";
  for (const auto& t : targets) {
    out << "  {\"" << t << "\", " << ts << ", \"" << api::Signature(secret, "GET", t, ts, "") << "\"},\n";
  }
  out << "}\n";
  return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 1 && a[0] == "port") return port();
  if (a.size() == 3 && a[0] == "archive") return archive(a[1], std::atol(a[2].c_str()));
  if (a.size() >= 4 && a[0] == "sign") return sign(a[1], a[2], std::vector<std::string>(a.begin() + 3, a.end()));
  std::fprintf(stderr,
               "usage: bench_api_helper port | archive DIR N | sign SECRET OUT TARGET...\n");
  return 2;
}
