// Server is the HTTP/1.1 server: it listens on "host:port", serves every
// connection with one handler (keep-alive, a time limit for reading a request's
// header, an idle limit between requests, no limit on reading a body or writing
// an answer), and shuts down gracefully. Malformed requests, oversized headers,
// slow clients and abrupt disconnects cost the one connection, never the
// process.
//
// Connections run as tasks on a small pool of I/O threads; the handler is
// called on those threads, several at once, and must be safe for that. It may
// block briefly (a catalog query) but should not wait long.
//
// Listen, Serve, Shutdown and Close may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "http/types.h"

namespace zelvora::http {

// What Serve returns after Shutdown or Close.
extern const Error ErrServerClosed;  // "http: Server closed"

// The server's own error lines (accept failures, a handler that threw, a body
// source that failed). One call per line, without a line break.
using ErrorLog = std::function<void(std::string_view line)>;

struct ServerOptions {
  Handler handler;
  // Reading a request's header, from the moment its first byte arrives (for a
  // connection's first request: from the accept). Zero: no limit.
  Duration read_header_timeout = std::chrono::seconds(10);
  // A kept-alive connection waiting for its next request is closed after this.
  // Zero: no limit.
  Duration idle_timeout = std::chrono::seconds(120);
  // Request line and header fields together; beyond it the answer is 431.
  size_t max_header_bytes = (size_t{1} << 20) + 4096;
  // Longer bodies are not read: the handler sees Request::body_error =
  // ErrBodyTooLarge and the connection is closed after the answer.
  size_t max_body_bytes = size_t{1} << 20;
  // Absent: the lines are dropped.
  ErrorLog error_log;
  // I/O threads.
  int threads = 4;
};

class Server {
 public:
  explicit Server(ServerOptions opts);
  // Closes the listener and every connection and stops the threads; a handler
  // still running is waited for.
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

  // Stops accepting, closes idle connections, lets requests in progress finish
  // (their connections close after the answer), and waits until none is left
  // or ctx ends. Then cuts what is left and gives ctx's error.
  Error Shutdown(const Context& ctx);
  // Stops accepting and cuts every connection at once.
  void Close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zelvora::http
