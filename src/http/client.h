// Client is the HTTP/1.1 client over plain TCP and over TLS: one request on a
// fresh connection, time limits for each step and a Context whose end cuts the
// connection, a bound on the answer's body, and a body that can be streamed to
// a sink so that a download is never held in memory. TLS connections verify
// the server's certificate chain against the system trust store (plus an
// optional extra CA file) and its name against the host of the URL, with SNI
// set, TLS 1.2 or later.
//
// Redirects are followed only when the request asks for it, never from https
// to http, and a hop to another origin gets no Authorization field. User
// information in a URL is sent as Basic authorization to that URL's origin;
// messages never quote its password. There is no connection reuse and no
// proxy support.
//
// A Client is a cheap handle; copies share one TLS setup. Do may be called
// from any number of threads at once: each call runs its own connection on the
// calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "http/types.h"

namespace zelvora::http {

// A time limit of a step passed; "dial tcp 10.0.0.1:443: i/o timeout" wraps it.
extern const Error ErrTimeout;  // "i/o timeout"
// The answer's body is longer than the request allowed.
extern const Error ErrResponseTooLarge;  // "http: response body too large"
// The server's certificate was refused (unknown issuer, expired, wrong name).
extern const Error ErrCertificate;  // "tls: certificate verification failed"

// Where a URL leads. Schemes: http and ws (plain), https and wss (TLS).
struct Endpoint {
  std::string scheme;     // lower case
  bool tls = false;
  std::string host;       // a name or an address; IPv6 without brackets
  uint16_t port = 0;      // the written port, else 80 or 443
  std::string authority;  // the Host field: the host as written, with the port when one was written
  std::string target;     // path and query exactly as written; "/" for an empty path
  // "Basic " and base64 of the percent-decoded "user:password" of the URL's
  // user information; empty without user information. Sent as the
  // Authorization field.
  std::string authorization;
};

// Parses an absolute URL. Fails on other schemes, a missing host, a host name
// holding percent escapes (the name dialled is the name written) and a bad
// port. Error texts quote the URL with its password hidden.
Result<Endpoint> ParseEndpoint(std::string_view url);

// The same scheme, host (letter case aside) and port.
bool SameOrigin(const Endpoint& a, const Endpoint& b);

struct ClientOptions {
  // A PEM file of further trusted certificate authorities, added to the
  // system trust store (tests trust their own CA this way). Empty: none.
  std::string extra_ca_file;
  // Name lookup and TCP connect together.
  Duration dial_timeout = std::chrono::seconds(30);
  Duration tls_handshake_timeout = std::chrono::seconds(10);
  // Sending the request and reading the answer's status and header.
  Duration response_header_timeout{};
  // Waiting for each further piece of the body.
  Duration read_timeout{};
  // The whole exchange, on top of the Context's own deadline.
  Duration timeout{};
  // Zero, for every limit above: none.
};

struct ClientResponse {
  int status = 0;
  std::string reason;
  Headers headers;
  // The body, unless a sink took it.
  std::string body;
  // The body was cut at ClientRequest::max_body_bytes (truncate_body).
  bool truncated = false;
  // The URL that gave this answer: the request's, or the last redirect's.
  std::string url;

  std::string_view Header(std::string_view name) const { return headers.Get(name); }
};

// Takes the body in pieces; an error ends the exchange with that error.
using BodySink = std::function<Error(std::string_view piece)>;

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // http://, https://, ws:// or wss://
  // Sent after Host; framing fields (Content-Length, Transfer-Encoding,
  // Connection) are the client's own and are not taken from here.
  Headers headers;
  std::string body;
  // The most body bytes accepted; negative: no bound. A longer body fails the
  // exchange with ErrResponseTooLarge (at once when Content-Length says so);
  // no byte past the bound is kept or handed to a sink.
  int64_t max_body_bytes = -1;
  // Instead of failing, keep the first max_body_bytes bytes and stop reading.
  bool truncate_body = false;
  // Called once the status and header are read; the sink it gives takes the
  // body. Absent, or giving no sink: the body is kept in ClientResponse::body.
  // With redirects followed, only the final answer reaches it.
  std::function<BodySink(const ClientResponse& head)> sink;
  // How many redirects (301, 302, 303, 307, 308 with a Location) are
  // followed; more fail the exchange. 0: a redirect is the answer. A 303, and
  // a 301 or 302 to a POST, continue as GET without a body. A hop from https
  // to http fails; a hop to another origin than the request's gets no
  // Authorization field, neither the URL's nor one set in headers.
  int max_redirects = 0;
  // Asked before each redirect is followed, with the absolute URL it leads
  // to; an error ends the exchange with it (wrapped with the URL, redacted).
  std::function<Error(std::string_view url)> check_redirect;
};

class TLSContext;

class Client {
 public:
  explicit Client(ClientOptions opts = {});

  // Sends req and reads the answer, blocking the calling thread. Any HTTP
  // status is a successful exchange; a bad URL, a failed connection or
  // handshake, a passed time limit, the end of ctx, a malformed answer, an
  // over-long body and a sink's error are failures. A server that answers
  // before it has read the whole request body still gets its answer read.
  Result<ClientResponse> Do(const Context& ctx, const ClientRequest& req) const;

  const ClientOptions& options() const;
  // The TLS setup of this client, made on first use and shared by all its
  // connections (and by WebSocket dials through it).
  Result<std::shared_ptr<TLSContext>> TLS() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zelvora::http
