// Helper of bench/hostile.sh, the client side of two attacks:
//   stall PORT N SIGNED SECONDS
//       opens N connections that each send the header of a 1 MiB upload and
//       all of its body but the last byte (SIGNED 1: with the current time and
//       a well-formed but wrong signature, which only the whole check refuses),
//       prints "ready <MiB sent>" once nothing more goes out, and holds the
//       connections for SECONDS
//   bighead PORT
//       sends a request with one 70 KB header field and prints the answer's
//       status line, or "no answer"
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

using SteadyClock = std::chrono::steady_clock;

int Connect(int port, bool nonblocking) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    if (fd >= 0) ::close(fd);
    return -1;
  }
  if (nonblocking) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

int stall(int port, int n, bool sign, int seconds) {
  constexpr size_t kBody = 1 << 20;
  std::string head = "POST /api/v1/transcode/1 HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) + "\r\n";
  if (sign) {
    head += "X-ZV-Timestamp: " + std::to_string(std::time(nullptr)) + "\r\n";
    head += "X-ZV-Signature: " + std::string(64, '0') + "\r\n";
  }
  head += "\r\n";
  const std::string message = head + std::string(kBody - 1, 'x');

  struct Conn {
    int fd;
    size_t sent = 0;
    bool open = true;
  };
  std::vector<Conn> conns;
  for (int i = 0; i < n; ++i) {
    int fd = Connect(port, true);
    if (fd >= 0) conns.push_back({fd});
  }
  size_t total = 0;
  auto last_progress = SteadyClock::now();
  for (;;) {
    std::vector<pollfd> pfds;
    std::vector<size_t> which;
    for (size_t i = 0; i < conns.size(); ++i) {
      if (!conns[i].open) continue;
      short ev = POLLIN;
      if (conns[i].sent < message.size()) ev |= POLLOUT;
      pfds.push_back({conns[i].fd, ev, 0});
      which.push_back(i);
    }
    bool sending = false;
    for (const auto& c : conns) sending |= c.open && c.sent < message.size();
    if (!sending || SteadyClock::now() - last_progress > std::chrono::seconds(2)) break;
    if (::poll(pfds.data(), pfds.size(), 200) <= 0) continue;
    for (size_t k = 0; k < pfds.size(); ++k) {
      Conn& c = conns[which[k]];
      if (pfds[k].revents & (POLLIN | POLLERR | POLLHUP)) {
        char buf[4096];
        ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
        if (r == 0 || (r < 0 && errno != EAGAIN)) c.open = false;  // answered and closed, or reset
      }
      if (c.open && (pfds[k].revents & POLLOUT) && c.sent < message.size()) {
        ssize_t w = ::send(c.fd, message.data() + c.sent, message.size() - c.sent, MSG_NOSIGNAL);
        if (w > 0) {
          c.sent += static_cast<size_t>(w);
          total += static_cast<size_t>(w);
          last_progress = SteadyClock::now();
        } else if (errno != EAGAIN) {
          c.open = false;
        }
      }
    }
  }
  std::printf("ready %.0f\n", static_cast<double>(total) / (1 << 20));
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  for (const auto& c : conns) ::close(c.fd);
  return 0;
}

int bighead(int port) {
  int fd = Connect(port, false);
  if (fd < 0) return 1;
  std::string req = "GET /api/v1/health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1000, 'b') + "\r\n\r\n";
  size_t off = 0;
  while (off < req.size()) {
    ssize_t w = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  ssize_t r = ::recv(fd, buf, sizeof buf, 0);
  std::string answer = r > 0 ? std::string(buf, static_cast<size_t>(r)) : "";
  std::string line = answer.substr(0, answer.find("\r\n"));
  std::printf("%s\n", line.empty() ? "no answer" : line.c_str());
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "stall" && argc == 6) return stall(std::atoi(argv[2]), std::atoi(argv[3]), argv[4][0] == '1', std::atoi(argv[5]));
  if (cmd == "bighead" && argc == 3) return bighead(std::atoi(argv[2]));
  std::fprintf(stderr, "usage: hostile_helper stall PORT N SIGNED SECONDS | bighead PORT\n");
  return 2;
}
