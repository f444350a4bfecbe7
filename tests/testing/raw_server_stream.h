// The streams of a RawServer connection, for a handler that speaks a protocol
// of its own on them (a WebSocket, say). It brings in Asio's TCP and TLS
// streams; the rest of raw_server.h needs neither.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "testing/raw_server.h"

namespace zelvora::testing {

struct RawServer::Conn::Streams {
  using Socket = boost::asio::ip::tcp::socket;
  Socket* sock = nullptr;
  boost::asio::ssl::stream<Socket&>* tls = nullptr;  // null for a plain connection
};

template <class F>
void RawServer::Conn::WithStream(F f) {
  if (streams_->tls) {
    f(*streams_->tls);
  } else {
    f(*streams_->sock);
  }
}

}  // namespace zelvora::testing
