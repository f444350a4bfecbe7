// The relay's answer to the WebSocket handshake, and the first frame after
// it, sent by a local server as the input says ("@ACCEPT@" stands for the key
// answer the client's request calls for). The dial succeeds only for a 101
// answer carrying that key answer; a refused upgrade reports the status the
// answer's status line gave; a close frame right after the handshake, with
// the connection closed at once (the input ends with "@CUT@"), is read as a
// close with its status.
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <boost/asio/strand.hpp>

#include "base/base64.h"
#include "base/context.h"
#include "base/strings.h"
#include "fuzz.h"
#include "http/client.h"
#include "http/runtime.h"
#include "tunnel/websocket.h"

namespace {

using namespace zelvora;
using fuzz::Show;

std::string AcceptFor(std::string_view key) {
  const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return Base64Encode(std::span<const unsigned char>(digest, sizeof digest));
}

// A one-connection-at-a-time server on a loopback port that answers each
// handshake with the current answer, ends its sending side and waits for the
// client to go.
class Relay {
 public:
  Relay() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(a.sin_port);
    std::thread([this] { Serve(); }).detach();
  }
  int port() const { return port_; }
  // The answer for the next connection; the key answer it carried, after it.
  void Set(std::string answer) {
    std::lock_guard lk(mu_);
    answer_ = std::move(answer);
    accept_.clear();
  }
  std::string Accept() {
    std::lock_guard lk(mu_);
    return accept_;
  }

 private:
  void Serve() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string key;
      if (size_t at = req.find("Sec-WebSocket-Key: "); at != std::string::npos) {
        at += 19;
        key = req.substr(at, req.find("\r\n", at) - at);
      }
      std::string answer;
      {
        std::lock_guard lk(mu_);
        accept_ = AcceptFor(key);
        answer = answer_;
      }
      for (size_t at; (at = answer.find("@ACCEPT@")) != std::string::npos;) answer.replace(at, 8, AcceptFor(key));
      // "@CUT@" at the end: the connection is closed at once after the
      // answer, whatever the client still sends (which then resets it).
      const bool cut = answer.ends_with("@CUT@");
      if (cut) answer.resize(answer.size() - 5);
      (void)!send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      if (!cut) {
        shutdown(c, SHUT_WR);
        while (recv(c, buf, sizeof buf, 0) > 0) {
        }
      }
      close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::string answer_, accept_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Relay* relay = new Relay();
  static http::Runtime* rt = new http::Runtime(1);
  static http::Client* client = new http::Client();
  if (size > 8192) return 0;
  const std::string answer(fuzz::Text(data, size));
  relay->Set(answer);

  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  const std::string url = "ws://127.0.0.1:" + std::to_string(relay->port()) + "/tunnel";
  auto res = tunnel::WebSocket::Dial(ctx, url, *client, boost::asio::make_strand(rt->context()));
  const std::string accept = relay->Accept();
  const size_t head_end = answer.find("\r\n\r\n");
  const std::string head = answer.substr(0, head_end);
  if (!res.err) {
    FUZZ_RULE(res.ws != nullptr, "a dial without error gave no connection");
    FUZZ_RULE(head_end != std::string::npos && head.starts_with("HTTP/1.1 101") &&
                  (head.find("@ACCEPT@") != std::string::npos || head.find(accept) != std::string::npos),
              "the handshake succeeded on " + Show(head));
    // A close frame right after the handshake: its status is what the read reports.
    // A close frame: final, unmasked, its reason valid UTF-8.
    const std::string rest = answer.substr(head_end + 4);
    const size_t len = rest.size() >= 2 ? static_cast<unsigned char>(rest[1]) : 0;
    if (rest.size() >= 4 && static_cast<unsigned char>(rest[0]) == 0x88 && len >= 2 && len <= 125 &&
        rest.size() >= 2 + len && ValidUTF8(std::string_view(rest).substr(4, len - 2))) {
      const int code = (static_cast<unsigned char>(rest[2]) << 8) | static_cast<unsigned char>(rest[3]);
      if (code >= 3000 && code <= 4999) {
        std::string msg;
        Error err = res.ws->Read(ctx, msg);
        FUZZ_RULE(err && tunnel::CloseStatus(err) == code,
                  "a close frame with status " + std::to_string(code) + " read as " +
                      (err ? Show(err.text()) : std::string("a message")));
      }
    }
    res.ws->Close();
  } else if (res.status != 0) {
    FUZZ_RULE(head.size() >= 12 && head.substr(9, 3) == fmt::format("{:03d}", res.status) && res.status != 101,
              "the status " + std::to_string(res.status) + " was reported for " + Show(head.substr(0, 40)));
  }
  cancel();
  return 0;
}
