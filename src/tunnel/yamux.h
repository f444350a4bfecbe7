// A yamux session in the server role: the peer (the relay) opens streams over
// one byte stream, and this side accepts them. Written from the protocol's
// public frame layout: a 12-byte header (version 0, type, flags, stream id,
// length, big-endian) before each frame; data frames carry `length` bytes,
// window updates grow the peer's send credit by `length`, pings and go-aways
// carry their value in `length`.
//
// Flow control: every stream may receive 256 KiB before its first window
// update. Window updates give back what the application has read (never
// what merely arrived), once it has read half a window; a window grows
// (doubling, up to Config::MaxStreamWindowSize) only when the application
// has taken every byte the peer could send, so the window and not the reader
// held the stream back. The whole session keeps to one receive budget: the
// bytes waiting to be read plus the window the peer may still fill, over all
// streams, never pass Config::SessionReceiveBudget. Windows are refilled only
// within it, and a stream whose first window does not fit is reset at its
// SYN, as is one beyond Config::MaxStreams.
//
// A peer that sends beyond its window, reuses a stream id, sends a malformed
// frame or stops reading ends the session with a reason (and, for protocol
// errors, a go-away), never with a crash, a hang or unbounded buffering:
// outgoing bytes are bounded (stream writes wait, and the reader pauses while
// the peer does not take what is queued), and every write to the transport
// has a time limit.
//
// Internal to the tunnel: it pulls in Asio. A session lives on one strand;
// its public operations may be called from any thread (they post to the
// strand). A Stream belongs to one connection task on that strand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>

#include "base/duration.h"
#include "base/error.h"
#include "tunnel/yamux_config.h"

namespace zelvora::tunnel::yamux {

namespace asio = boost::asio;

// The frame layout.
inline constexpr uint8_t kProtoVersion = 0;
inline constexpr size_t kHeaderSize = 12;
enum FrameType : uint8_t { kTypeData = 0, kTypeWindowUpdate = 1, kTypePing = 2, kTypeGoAway = 3 };
enum FrameFlag : uint16_t { kFlagSYN = 1, kFlagACK = 2, kFlagFIN = 4, kFlagRST = 8 };
enum GoAwayCode : uint32_t { kGoAwayNormal = 0, kGoAwayProtocolError = 1, kGoAwayInternalError = 2 };

struct FrameHeader {
  uint8_t version = kProtoVersion;
  uint8_t type = kTypeData;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;
};

// Appends the 12 header bytes.
void AppendHeader(std::string& out, const FrameHeader& h);
// Reads 12 header bytes.
FrameHeader DecodeHeader(const unsigned char* in);

extern const Error ErrSessionShutdown;  // "yamux: session shutdown"
extern const Error ErrProtocol;         // "yamux: protocol error"; the reason follows it
extern const Error ErrTimeout;          // "yamux: i/o timeout"; wrapped by the three below
extern const Error ErrPingTimeout;      // "yamux: ping timeout"
extern const Error ErrKeepAliveTimeout; // "yamux: keepalive timeout"
extern const Error ErrWriteTimeout;     // "yamux: connection write timeout"
extern const Error ErrRemoteGoAway;     // "yamux: relay sent go away"

// The byte stream a session runs over. Called only on the session's strand.
class Transport {
 public:
  virtual ~Transport() = default;
  // Appends the next bytes that arrive (at least one) to buf.
  virtual asio::awaitable<Error> Read(boost::beast::flat_buffer& buf) = 0;
  // Writes all of data.
  virtual asio::awaitable<Error> Write(std::string_view data) = 0;
  // Ends reads and writes in progress and every later one, at once.
  virtual void Close() = 0;
};

namespace detail {
struct SessionImpl;
struct StreamState;
using IoHandler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
void StartRead(const std::shared_ptr<StreamState>& st, std::vector<asio::mutable_buffer> bufs, IoHandler h);
void StartWrite(const std::shared_ptr<StreamState>& st, std::vector<asio::const_buffer> bufs, IoHandler h);
void CloseStream(const std::shared_ptr<StreamState>& st);
void ShutdownSend(const std::shared_ptr<StreamState>& st);
uint32_t StreamID(const std::shared_ptr<StreamState>& st);
}  // namespace detail

// One stream the peer opened, as an Asio stream (AsyncReadStream and
// AsyncWriteStream; one read and one write may be open at once). Reads end
// with asio::error::eof after the peer's FIN and the bytes before it; a reset
// stream fails with connection_reset, a stream of an ended session with
// connection_aborted. Must be used on its executor (the session's strand).
// Closing sends FIN; the peer's data that arrives afterwards is dropped.
class Stream {
 public:
  using executor_type = asio::any_io_executor;

  Stream() = default;
  Stream(std::shared_ptr<detail::StreamState> st, executor_type ex) : st_(std::move(st)), ex_(std::move(ex)) {}

  executor_type get_executor() const { return ex_; }
  uint32_t id() const { return detail::StreamID(st_); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [st = st_](auto handler, const MutableBuffers& b) {
          std::vector<asio::mutable_buffer> v;
          for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
            v.emplace_back(asio::mutable_buffer(*it));
          }
          detail::StartRead(st, std::move(v), detail::IoHandler(std::move(handler)));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [st = st_](auto handler, const ConstBuffers& b) {
          std::vector<asio::const_buffer> v;
          for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
            v.emplace_back(asio::const_buffer(*it));
          }
          detail::StartWrite(st, std::move(v), detail::IoHandler(std::move(handler)));
        },
        token, buffers);
  }

  // Sends FIN (when not sent yet) and gives up reading.
  void close(boost::system::error_code& ec) {
    ec = {};
    detail::CloseStream(st_);
  }
  // shutdown_send and shutdown_both send FIN; reading goes on until close.
  void shutdown(asio::socket_base::shutdown_type what, boost::system::error_code& ec) {
    ec = {};
    if (what != asio::socket_base::shutdown_receive) detail::ShutdownSend(st_);
  }

 private:
  std::shared_ptr<detail::StreamState> st_;
  executor_type ex_;
};

class Session {
 public:
  using AcceptHandler = asio::any_completion_handler<void(Error, Stream)>;
  using PingHandler = asio::any_completion_handler<void(Error, Duration)>;

  // Starts a server session over transport; it runs on strand (which must
  // run one handler at a time) until Close, a transport failure or a
  // protocol error. Fails only on a bad configuration.
  static Result<Session> Server(asio::any_io_executor strand, std::unique_ptr<Transport> transport, Config cfg);

  Session() = default;

  // The next stream the peer opened (its acknowledgement is sent now). Fails
  // with the reason the session ended once it has.
  template <class Token>
  auto async_accept(Token&& token) {
    return asio::async_initiate<Token, void(Error, Stream)>(
        [impl = impl_](auto handler) { Accept(impl, AcceptHandler(std::move(handler))); }, token);
  }

  // Sends a ping and gives the round trip once its answer arrives; fails
  // after ConnectionWriteTimeout (ErrPingTimeout) or when the session ends.
  template <class Token>
  auto async_ping(Token&& token) {
    return asio::async_initiate<Token, void(Error, Duration)>(
        [impl = impl_](auto handler) { Ping(impl, PingHandler(std::move(handler))); }, token);
  }

  // Ends the session: the transport is closed at once, streams and waiting
  // accepts fail. Any thread; more than once is harmless.
  void Close() const;
  // Why the session ended; empty while it runs. Any thread.
  Error Err() const;
  // Streams the session keeps now (open, or closed by one side only). Any thread.
  size_t NumStreams() const;
  // Bytes received on the streams and not yet read by the application. Any
  // thread.
  size_t BufferedBytes() const;

 private:
  explicit Session(std::shared_ptr<detail::SessionImpl> impl) : impl_(std::move(impl)) {}
  static void Accept(const std::shared_ptr<detail::SessionImpl>& impl, AcceptHandler h);
  static void Ping(const std::shared_ptr<detail::SessionImpl>& impl, PingHandler h);
  std::shared_ptr<detail::SessionImpl> impl_;
};

}  // namespace zelvora::tunnel::yamux
