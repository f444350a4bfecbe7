// Helper of bench/tunnel.sh:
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
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/client.h"

namespace {

using namespace zelvora;

// Blocks SIGTERM and SIGINT, so that sigwait takes them.
void BlockStopSignals(sigset_t& set) {
  // Blocking comes before any connection is opened, so a stop signal that arrives during setup
  // stays pending until sigwait instead of ending the process.
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string Env(const char* name) {
  // getenv gives null for an unset variable, and a std::string must not be built from null.
  const char* v = std::getenv(name);
  return v ? v : "";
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
        // A match past header_end lies in the body and does not count. The 16 skips
        // "Content-Length: ", and strtoull stops at the line's end. With header_end 100 and a
        // length of 20, want is 100 + 4 + 20 = 124 bytes in total.
        auto cl = got.find("Content-Length: ");
        if (cl == std::string::npos || cl > header_end) return false;
        want = header_end + 4 + std::strtoull(got.c_str() + cl + 16, nullptr, 10);
      }
    }
    // Checked before reading, since body bytes may have come with the header; another read on a
    // connection that stays open could block forever.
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
  // Without a colon, npos + 1 wraps to 0 and this parses addr from its start; the next check then
  // refuses the address.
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
    // Signing must precede building the text, which copies the request's header fields. Each
    // request takes the current time in seconds.
    app::SignRequest(req, secret, std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
    std::string text = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n", target, addr);
    for (const auto& [name, value] : req.headers.fields()) text += fmt::format("{}: {}\r\n", name, value);
    text += "\r\n";
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 1;
    // Any other answer only leaves ok lower; the connection stays open and the loop goes on.
    if (ReadAnswer(fd)) ++ok;
  }
  std::printf("open %d ok=%d\n", count, ok);
  // Output to a pipe is buffered, so without the flush a reader would not see the line while
  // sigwait blocks.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  for (int fd : fds) ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  // atoi turns a count that is no number into 0, which opens nothing and prints "open 0 ok=0".
  if (a.size() == 4 && a[0] == "streams") return Streams(a[1], std::atoi(a[2].c_str()), a[3]);
  std::fprintf(stderr, "usage: bench_tunnel_helper streams ADDR N TARGET\n");
  return 2;
}
