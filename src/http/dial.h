// The connect step of every client connection (HTTP requests and WebSocket
// dials alike): resolve, connect, and for https and wss the TLS handshake with
// the certificate verified. It yields a ClientStream, one stream type for
// plain and TLS connections, on which Beast's HTTP reads and writes and its
// websocket::stream run unchanged. Internal to the HTTP layer and its
// transports: it pulls in Asio and Beast.
//
// A ClientStream and a Watchdog belong to one coroutine at a time and run on
// its executor, which must serialise their handlers (an io_context run by one
// thread, or a strand).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "http/client.h"
#include "http/tls.h"

namespace zelvora::http {

// A connected client stream: TCP, or TLS over TCP. Movable; the TLS context
// it was made with is kept alive by it.
class ClientStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using Socket = boost::asio::ip::tcp::socket;
  using TLSStream = boost::asio::ssl::stream<Socket>;

  explicit ClientStream(Socket socket);
  ClientStream(std::unique_ptr<TLSStream> tls, std::shared_ptr<TLSContext> ctx);
  ClientStream(ClientStream&&) noexcept = default;
  ClientStream& operator=(ClientStream&&) noexcept = default;
  ~ClientStream();

  executor_type get_executor() { return socket().get_executor(); }
  // The TCP socket underneath (for closing it, or for its addresses).
  Socket& socket() { return tls_ ? tls_->next_layer() : *tcp_; }
  // The TLS layer; nullptr for a plain connection.
  TLSStream* tls() { return tls_.get(); }
  // Closes the socket at once, without a TLS close_notify.
  void close();

  // Reads and writes go through one handler type, so that the TLS layer's
  // operations are compiled once (dial.cpp) and not again for every
  // composed operation of Beast that runs over the stream.
  using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          std::vector<boost::asio::mutable_buffer> v;
          for (auto it = boost::asio::buffer_sequence_begin(b); it != boost::asio::buffer_sequence_end(b); ++it) {
            v.emplace_back(boost::asio::mutable_buffer(*it));
          }
          StartRead(std::move(v), IoHandler(std::move(handler)));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          std::vector<boost::asio::const_buffer> v;
          for (auto it = boost::asio::buffer_sequence_begin(b); it != boost::asio::buffer_sequence_end(b); ++it) {
            v.emplace_back(boost::asio::const_buffer(*it));
          }
          StartWrite(std::move(v), IoHandler(std::move(handler)));
        },
        token, buffers);
  }

 private:
  void StartRead(std::vector<boost::asio::mutable_buffer> buffers, IoHandler handler);
  void StartWrite(std::vector<boost::asio::const_buffer> buffers, IoHandler handler);

  std::unique_ptr<Socket> tcp_;
  std::unique_ptr<TLSStream> tls_;
  std::shared_ptr<TLSContext> ctx_;
};

// What websocket::stream<ClientStream> calls to cut or end the connection
// beneath it.
inline void beast_close_socket(ClientStream& s) { s.close(); }
void teardown(boost::beast::role_type role, ClientStream& s, boost::beast::error_code& ec);

template <class Handler>
void async_teardown(boost::beast::role_type role, ClientStream& s, Handler&& handler) {
  if (s.tls() != nullptr) {
    boost::beast::async_teardown(role, *s.tls(), std::forward<Handler>(handler));
  } else {
    boost::beast::websocket::async_teardown(role, s.socket(), std::forward<Handler>(handler));
  }
}

// Cuts one step of a connection when its time limit passes or ctx ends. The
// cut runs on the executor given, between the coroutine's own steps, so it
// may touch the stream or resolver of the step in progress.
class Watchdog {
 public:
  Watchdog(const Context& ctx, boost::asio::any_io_executor ex);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Until Disarm: cut() runs when limit passes (zero: no limit) or ctx ends.
  // When ctx has ended already, cut() runs at once.
  void Arm(Duration limit, std::function<void()> cut);
  void Disarm();
  // The last armed step was cut by its time limit.
  bool TimedOut() const;

  // When ctx has ended or the step's limit passed: that cause (ctx's error or
  // ErrTimeout) wrapped with what. Empty when nothing cut the step.
  Error CutError(std::string_view what) const;
  // CutError, or else "what: detail".
  Error StepError(std::string_view what, std::string_view detail) const;

 private:
  struct Shared;
  Context ctx_;
  std::shared_ptr<Shared> sh_;
  boost::asio::steady_timer timer_;
  Registration reg_;
};

// Resolves ep's host, connects (within the client's dial limit) and, for a TLS
// endpoint, runs the verified handshake (within its handshake limit). The end
// of ctx cuts every step. Errors read "lookup host: ...", "dial tcp
// host:port: ...", "tls handshake with host:port: ...".
boost::asio::awaitable<Result<ClientStream>> Dial(Context ctx, Endpoint ep, Client client);

}  // namespace zelvora::http
