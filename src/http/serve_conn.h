// ServeConn serves one HTTP/1.1 connection over any byte stream with a
// server's handler, limits, pool and shutdown: a tunnel hands each stream it
// accepts to it and gets exactly what a TCP connection to that server gets.
// It pulls in Boost.Beast; include it only where streams are accepted.
//
// What a stream must offer (ConnStream below):
//  - async_read_some(MutableBufferSequence, token) and
//    async_write_some(ConstBufferSequence, token) as Asio's AsyncReadStream
//    and AsyncWriteStream: completion void(error_code, size_t); end of stream
//    is an error (asio::error::eof); one read and one write may be open at
//    the same time. Completions without an executor of their own run on the
//    stream's executor.
//  - get_executor(): the executor the connection runs on. It must run one
//    handler at a time (a strand, or a single-threaded context), and belong
//    to a runtime that outlives the connection.
//  - close(error_code&) on the stream (or on its lowest layer, as Beast's
//    get_lowest_layer finds it), called on the stream's executor: it ends
//    open reads and writes with an error, and later ones fail.
//    shutdown(shutdown_type, error_code&) is used when present, to end the
//    sending side before the close.
// The stream is moved into the connection task and closed by it.
#pragma once

#include <concepts>
#include <cstddef>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "http/server.h"
#include "http/session.h"

namespace zelvora::http {

template <class S>
concept ConnStream = std::move_constructible<S> && requires(S& s, boost::beast::error_code& ec) {
  typename S::executor_type;
  { s.get_executor() } -> std::convertible_to<typename S::executor_type>;
  boost::beast::get_lowest_layer(s).close(ec);
} && boost::beast::is_async_stream<S>::value;

// Serves the stream as one connection of server (remote_addr is what
// Request::remote_addr shows). Returns at once; the connection runs on the
// stream's executor until it ends or the server closes it. A server that is
// shutting down, or at its connection cap, refuses it (the cap with a 503).
template <class Stream>
void ServeConn(Server& server, Stream stream, std::string remote_addr) {
  static_assert(ConnStream<Stream>, "see the stream contract at the top of http/serve_conn.h");
  detail::StartSession(server.core(), std::move(stream), std::move(remote_addr));
}

}  // namespace zelvora::http
