// A release server for the update tests, plain or TLS on 127.0.0.1: it
// answers GET requests for the paths it was given, with whole answers or with
// broken ones (a declared length it never sends in full, with the connection
// closed or held open), and keeps the request heads it received.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testing/raw_server.h"

namespace zelvora::testing {

class ReleaseServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    // Sent as Content-Length instead of the body's size; a larger value
    // makes the answer end early when the connection closes.
    std::optional<uint64_t> declared_length;
    // Sent in chunks of 8 bytes without a length.
    bool chunked = false;
  };

  // With a certificate and key the server speaks TLS.
  explicit ReleaseServer(const std::string& cert = "", const std::string& key = "")
      : tls_(!cert.empty()), server_([this](RawServer::Conn& c) { Handle(c); }, cert, key) {}

  void Set(const std::string& path, Answer a) {
    std::lock_guard lk(mu_);
    answers_[path] = std::move(a);
  }
  // After the answer for path the connection stays open until the client
  // leaves: an answer shorter than its declared length then never ends.
  void HoldOpen(const std::string& path) {
    std::lock_guard lk(mu_);
    held_.insert(path);
  }
  std::string URL(const std::string& path) const {
    return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "https" : "http", server_.port(), path);
  }
  std::vector<std::string> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  void Handle(RawServer::Conn& c) {
    std::string head;
    if (!c.ReadRequest(&head)) return;
    const size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    Answer a{404, "yok\n", std::nullopt, false};
    bool hold = false;
    {
      std::lock_guard lk(mu_);
      requests_.push_back(head);
      if (auto it = answers_.find(path); it != answers_.end()) a = it->second;
      hold = held_.contains(path);
    }
    if (a.chunked) {
      c.Write(fmt::format("HTTP/1.1 {} X\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n", a.status));
      for (size_t at = 0; at < a.body.size(); at += 8) {
        const std::string piece = a.body.substr(at, 8);
        if (!c.Write(fmt::format("{:x}\r\n{}\r\n", piece.size(), piece))) return;
      }
      c.Write("0\r\n\r\n");
      return;
    }
    c.Write(fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", a.status,
                        a.declared_length.value_or(a.body.size())));
    if (c.Write(a.body) && hold) c.WaitClosed();
  }

  bool tls_;
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> requests_;
  std::set<std::string> held_;
  RawServer server_;  // last: its threads use the members above
};

}  // namespace zelvora::testing
