// A yamux session under test, driven by hand from the peer's side: the test
// feeds raw bytes (frames it builds, garbage, cut pieces) into an in-memory
// transport and reads back the frames the session wrote. Everything runs on
// one io_context that the test polls, so every step is deterministic.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tunnel/yamux.h"

namespace zelvora::tunnel::yamux::testing {

namespace asio = boost::asio;

// What both ends of the in-memory transport share.
struct Wire {
  std::deque<std::string> incoming;  // pieces the session will read
  bool eof = false;
  std::string written;               // every byte the session wrote
  size_t writes = 0;                 // Write calls (one per batch)
  bool stall_writes = false;         // writes never complete (a peer that stopped reading)
  bool closed = false;
  // Wake a waiting read and a waiting write.
  std::unique_ptr<asio::steady_timer> read_signal;
  std::unique_ptr<asio::steady_timer> write_signal;

  void Wake() {
    if (read_signal) read_signal->cancel();
    if (write_signal) write_signal->cancel();
  }
};

class MemTransport : public Transport {
 public:
  explicit MemTransport(std::shared_ptr<Wire> w) : w_(std::move(w)) {}

  asio::awaitable<Error> Read(boost::beast::flat_buffer& buf) override {
    for (;;) {
      if (w_->closed) co_return Error::New("mem: closed");
      if (!w_->incoming.empty()) {
        std::string piece = std::move(w_->incoming.front());
        w_->incoming.pop_front();
        auto b = buf.prepare(piece.size());
        asio::buffer_copy(b, asio::buffer(piece));
        buf.commit(piece.size());
        co_return Error();
      }
      if (w_->eof) co_return Error::New("mem: end of file");
      co_await Wait(*w_->read_signal);
    }
  }

  asio::awaitable<Error> Write(std::string_view data) override {
    while (w_->stall_writes && !w_->closed) co_await Wait(*w_->write_signal);
    if (w_->closed) co_return Error::New("mem: closed");
    w_->written.append(data);
    ++w_->writes;
    co_return Error();
  }

  void Close() override {
    w_->closed = true;
    w_->Wake();
  }

 private:
  static asio::awaitable<void> Wait(asio::steady_timer& t) {
    boost::system::error_code ec;
    t.expires_at(asio::steady_timer::time_point::max());
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  std::shared_ptr<Wire> w_;
};

struct Frame {
  FrameHeader h;
  std::string payload;
};

inline std::string Encode(uint8_t type, uint16_t flags, uint32_t id, uint32_t length, std::string_view payload = {}) {
  std::string out;
  AppendHeader(out, FrameHeader{kProtoVersion, type, flags, id, length});
  out.append(payload);
  return out;
}
inline std::string Data(uint32_t id, std::string_view payload, uint16_t flags = 0) {
  return Encode(kTypeData, flags, id, static_cast<uint32_t>(payload.size()), payload);
}

// Accepts the streams the peer opens, one after another, into streams, for as
// long as the session runs; accepting is set while an accept waits, and
// accepted (when given) counts the streams.
inline void AcceptAll(Session& session, std::vector<Stream>& streams, bool& accepting, int* accepted = nullptr) {
  if (accepting) return;
  accepting = true;
  session.async_accept([&session, &streams, &accepting, accepted](Error e, Stream s) {
    accepting = false;
    if (e) return;
    streams.push_back(std::move(s));
    if (accepted) ++*accepted;
    AcceptAll(session, streams, accepting, accepted);
  });
}

// A session over a MemTransport with the peer's controls.
class Peer {
 public:
  explicit Peer(Config cfg = Config()) : wire_(std::make_shared<Wire>()), strand_(asio::make_strand(ioc_)) {
    wire_->read_signal = std::make_unique<asio::steady_timer>(strand_);
    wire_->write_signal = std::make_unique<asio::steady_timer>(strand_);
    auto s = Session::Server(strand_, std::make_unique<MemTransport>(wire_), std::move(cfg));
    if (s) session_ = *s;
    Poll();
  }
  // The session's loops end before the loop they run on goes.
  ~Peer() {
    session_.Close();
    Poll();
    session_ = Session();
    Poll();
  }

  Session& session() { return session_; }
  Wire& wire() { return *wire_; }
  asio::io_context& ioc() { return ioc_; }

  void Send(std::string bytes) {
    wire_->incoming.push_back(std::move(bytes));
    wire_->Wake();
    Poll();
  }
  void SendEOF() {
    wire_->eof = true;
    wire_->Wake();
    Poll();
  }
  void Poll() {
    for (int i = 0; i < 64 && ioc_.poll() > 0; ++i) {
    }
    ioc_.restart();
  }
  // Runs the loop for a while of real time (timers).
  void RunFor(std::chrono::milliseconds d) {
    ioc_.run_for(d);
    ioc_.restart();
  }
  // Lets stalled writes go on.
  void ResumeWrites() {
    wire_->stall_writes = false;
    wire_->Wake();
    Poll();
  }

  // Frames written since the last call.
  std::vector<Frame> Frames() {
    std::vector<Frame> out;
    while (wire_->written.size() - consumed_ >= kHeaderSize) {
      auto h = DecodeHeader(reinterpret_cast<const unsigned char*>(wire_->written.data() + consumed_));
      size_t payload = h.type == kTypeData ? h.length : 0;
      if (wire_->written.size() - consumed_ < kHeaderSize + payload) break;
      out.push_back(Frame{h, wire_->written.substr(consumed_ + kHeaderSize, payload)});
      consumed_ += kHeaderSize + payload;
    }
    return out;
  }

  // Accepts one stream (the session must have one ready or get one while
  // polling).
  std::optional<Stream> Accept() {
    std::optional<Stream> got;
    Error err;
    session_.async_accept([&](Error e, Stream s) {
      err = e;
      if (!e) got = std::move(s);
    });
    Poll();
    last_accept_error_ = err;
    return got;
  }
  const Error& last_accept_error() const { return last_accept_error_; }

 private:
  asio::io_context ioc_;
  std::shared_ptr<Wire> wire_;
  asio::strand<asio::io_context::executor_type> strand_;
  Session session_;
  size_t consumed_ = 0;
  Error last_accept_error_;
};

}  // namespace zelvora::tunnel::yamux::testing
