// A release server for the update tests, plain or TLS on 127.0.0.1: it
// answers GET requests for the paths it was given, with whole answers, with
// redirects, or with broken ones (a declared length it never sends in full,
// with the connection closed or held open), can hold an answer half way until
// the test lets it go on, and keeps the request heads it received.
#pragma once

#include <algorithm>
#include <functional>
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
    answers_[path] = Entry{std::move(a), "", 0, {}};
  }
  // A redirect (status 3xx) to location.
  void Redirect(const std::string& path, int status, std::string location) {
    std::lock_guard lk(mu_);
    answers_[path] = Entry{Answer{status, "", std::nullopt, false}, std::move(location), 0, {}};
  }
  // The answer for the next request of path only (several wait in turn);
  // pause, when given, is called once the body's first pause_at bytes are
  // sent, before the rest: a test holds the answer there.
  void SetNext(const std::string& path, Answer a, size_t pause_at = 0, std::function<void()> pause = {}) {
    std::lock_guard lk(mu_);
    next_[path].push_back(Entry{std::move(a), "", pause_at, std::move(pause)});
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
    Entry e{Answer{404, "yok\n", std::nullopt, false}, "", 0, {}};
    bool hold = false;
    {
      std::lock_guard lk(mu_);
      requests_.push_back(head);
      if (auto next = next_.find(path); next != next_.end() && !next->second.empty()) {
        e = std::move(next->second.front());
        next->second.erase(next->second.begin());
      } else if (auto it = answers_.find(path); it != answers_.end()) {
        e = it->second;
      }
      hold = held_.contains(path);
    }
    Answer& a = e.answer;
    const std::string location = e.location.empty() ? "" : fmt::format("Location: {}\r\n", e.location);
    if (a.chunked) {
      c.Write(fmt::format("HTTP/1.1 {} X\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n", a.status));
      for (size_t at = 0; at < a.body.size(); at += 8) {
        const std::string piece = a.body.substr(at, 8);
        if (!c.Write(fmt::format("{:x}\r\n{}\r\n", piece.size(), piece))) return;
      }
      c.Write("0\r\n\r\n");
      return;
    }
    c.Write(fmt::format("HTTP/1.1 {} X\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n", a.status, location,
                        a.declared_length.value_or(a.body.size())));
    if (e.pause) {
      const size_t at = std::min(e.pause_at, a.body.size());
      if (!c.Write(a.body.substr(0, at))) return;
      e.pause();
      a.body.erase(0, at);
    }
    if (c.Write(a.body) && hold) c.WaitClosed();
  }

  struct Entry {
    Answer answer;
    std::string location;  // sent as the Location field
    size_t pause_at = 0;
    std::function<void()> pause;
  };

  bool tls_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> answers_;
  std::map<std::string, std::vector<Entry>> next_;
  std::vector<std::string> requests_;
  std::set<std::string> held_;
  RawServer server_;  // last: its threads use the members above
};

}  // namespace zelvora::testing
