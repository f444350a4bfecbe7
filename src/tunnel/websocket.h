// The relay's WebSocket (RFC 6455), client side: dialled through the HTTP
// layer's connect step (ws:// over TCP, wss:// over TLS with the certificate
// chain and host name verified), upgraded with no subprotocol, no
// compression offer and no header of our own. During the handshake it is
// used message by message; for the session it becomes a byte stream whose
// every write is one binary message.
//
// Internal to the tunnel: it pulls in Beast. A WebSocket runs on one strand.
// Dial, WriteText and Read block the calling thread, which must not be one of
// the runtime's; Close may be called from any thread at any time.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/context.h"
#include "base/error.h"
#include "http/client.h"
#include "http/dial.h"
#include "tunnel/yamux.h"

namespace zelvora::tunnel {

// Wrapped by the error of every close the peer sent ("websocket: close 4401:
// reason"), also when the connection then failed before the closing
// handshake was done; CloseStatus reads the status back.
extern const Error ErrWebSocketClosed;  // "websocket: closed by the peer"

// The close status the peer sent, when err (or an error it wraps) is such a
// close; nullopt otherwise.
std::optional<int> CloseStatus(const Error& err);

class WebSocket : public std::enable_shared_from_this<WebSocket> {
 public:
  struct DialResult {
    std::shared_ptr<WebSocket> ws;
    Error err;
    // The HTTP status of an upgrade answered with anything but 101; 0 when
    // the dial failed before an answer.
    int status = 0;
  };

  // Connects to url (ws:// or wss://, used as written) through client and
  // upgrades, on strand. The end of ctx (its deadline included) cuts every
  // step.
  static DialResult Dial(const Context& ctx, const std::string& url, const http::Client& client,
                         boost::asio::any_io_executor strand);

  // Sends one text message.
  Error WriteText(const Context& ctx, std::string data);
  // Reads one message of either type into out. A message longer than the
  // read limit fails ("websocket: message too big").
  Error Read(const Context& ctx, std::string& out);
  // The longest message Read and the byte stream accept. Only between
  // operations.
  void SetReadLimit(size_t bytes) { read_limit_ = bytes; }

  // The byte stream for the session: reads take binary messages (a text
  // message is an error), every write goes out as one binary message, and
  // the end of ctx closes the connection.
  std::unique_ptr<yamux::Transport> ByteStream(const Context& ctx);

  // Closes the connection at once, without the closing handshake.
  void Close();

  // "host:port" of the relay.
  const std::string& RemoteAddr() const { return remote_; }
  const boost::asio::any_io_executor& executor() const { return ex_; }

  using Stream = boost::beast::websocket::stream<http::ClientStream>;
  WebSocket(boost::asio::any_io_executor ex, http::ClientStream stream, std::string remote);

 private:
  friend class ByteStreamTransport;
  static boost::asio::awaitable<DialResult> DialOn(Context ctx, std::string url, http::Client client);
  Error ReadError(const boost::system::error_code& ec);

  boost::asio::any_io_executor ex_;
  Stream ws_;
  std::string remote_;
  size_t read_limit_ = 4096;
  bool close_received_ = false;  // the peer's close frame was read (its status is in ws_.reason())
};

}  // namespace zelvora::tunnel
