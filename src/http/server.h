// Server is the HTTP/1.1 server: it serves connections with one handler
// (keep-alive, a time limit for reading a request's header and one for its
// body, an idle limit between requests, a limit on how long the writing of an
// answer may make no progress), and shuts down gracefully. Connections come from its TCP listener (Listen,
// Serve) or from any other transport through ServeConn (http/serve_conn.h),
// which runs the same code with the same options. Malformed requests,
// oversized headers, slow clients and abrupt disconnects cost the one
// connection, never the process.
//
// Connections are parsed and written on a Runtime's I/O threads; the handler
// (and the reading of streamed response bodies) runs on the server's own
// bounded pool of handler threads, several at once, and must be safe for
// that. It may block: a blocked handler holds one pool thread.
//
// Listen, Serve, Shutdown and Close may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "http/runtime.h"
#include "http/types.h"

namespace zelvora::http {

// What Serve returns after Shutdown or Close.
extern const Error ErrServerClosed;  // "http: Server closed"

struct ServerOptions {
  Handler handler;
  // Absent: every body is read before the handler is called.
  HeaderCheck header_check;
  // Reading a request's header, from the moment its first byte arrives (for a
  // connection's first request: from the accept). Zero: no limit.
  Duration read_header_timeout = std::chrono::seconds(10);
  // Reading a request's body, from the end of its header. Beyond it the
  // connection is closed without an answer. Zero: no limit.
  Duration read_body_timeout = std::chrono::seconds(60);
  // A kept-alive connection waiting for its next request is closed after this.
  // Zero: no limit.
  Duration idle_timeout = std::chrono::seconds(120);
  // Writing an answer: a write that takes no byte for this long (the client
  // has stopped reading) closes the connection. Zero: no limit.
  Duration write_timeout = std::chrono::seconds(60);
  // Request line and header fields together; beyond it the answer is 431.
  size_t max_header_bytes = (size_t{1} << 20) + 4096;
  // Longer bodies are not read: the handler sees Request::body_error =
  // ErrBodyTooLarge and the connection is closed after the answer.
  size_t max_body_bytes = size_t{1} << 20;
  // Connections served at once. At the cap a new connection takes the place
  // of one that waits between requests (or is closing after its last
  // answer), the longest waiting first; with none such it is answered 503
  // and closed.
  size_t max_conns = 1024;
  // Bytes held in memory by all connections together: request bodies, header
  // buffers beyond a small allowance each, and the pieces of streamed
  // answers. A request that would go beyond it is answered 503 and its
  // connection closed; a streamed answer is sent in small pieces instead
  // (counted, but not refused).
  size_t max_buffered_bytes = size_t{64} << 20;
  // Threads that run handlers and read streamed response bodies.
  int handler_threads = 32;
  // Of those, how many run jobs that started less than handler_stall ago (0:
  // twice the processor count, at least 4); a job running longer stops
  // counting, so a handler that waits leaves room for the next.
  int handler_parallel = 0;
  Duration handler_stall = std::chrono::milliseconds(2);
  // Absent: the lines are dropped.
  ErrorLog error_log;
  // I/O threads of the server's own runtime, when it is not given one.
  int threads = 2;
};

namespace detail {
struct ServerCore;
}

class Server {
 public:
  // A server on a runtime of its own with opts.threads I/O threads.
  explicit Server(ServerOptions opts);
  // A server on rt, which must outlive it.
  Server(ServerOptions opts, const Runtime& rt);
  // Closes the listener and every connection, and waits for handlers still
  // running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on "host:port" (empty host: every interface, IPv6 and
  // IPv4; port 0: any free port). Errors read like
  // "listen tcp 127.0.0.1:7788: bind: address already in use".
  Error Listen(std::string_view addr);
  // The bound address ("127.0.0.1:41234") once listening, else "".
  std::string Addr() const;
  // Accepts and serves connections until Shutdown or Close (ErrServerClosed)
  // or a fatal accept failure (that error). Blocks the calling thread.
  Error Serve();
  // Listen, then Serve.
  Error ListenAndServe(std::string_view addr);

  // Stops accepting (connections the system has already accepted are still
  // taken), closes idle connections, lets requests in progress finish (their
  // connections close after the answer), and waits until none is left or ctx
  // ends. Then cuts what is left and gives ctx's error.
  Error Shutdown(const Context& ctx);
  // Stops accepting and cuts every connection at once.
  void Close();

  // Connections open now, and the bytes they hold from the budget (for tests
  // and status).
  size_t OpenConns() const;
  size_t BufferedBytes() const;

 private:
  template <class Stream>
  friend void ServeConn(Server& server, Stream stream, std::string remote_addr);
  std::shared_ptr<detail::ServerCore> core() const;

  struct Impl;
  std::unique_ptr<Runtime> own_rt_;  // only for a server made without a runtime
  std::shared_ptr<Impl> impl_;
};

}  // namespace zelvora::http
