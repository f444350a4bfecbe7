// A small blocking HTTP/1.1 client for the signed API: it signs a request
// with the shared secret (the same Signature the server checks), sends it on
// one connection and reads the answer, keeping the body in memory or handing
// it piece by piece to a sink (downloads). Used by the command-line client,
// the end-to-end tests and the benchmarks.
//
// Every call runs on the calling thread with its own connection; calls from
// several threads at once are fine.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace zelvora::app {

struct ClientRequest {
  std::string method = "GET";
  std::string target;  // path with query, sent as it is ("/api/v1/files?q=deniz")
  std::string body;
  // Extra header fields, sent after Host (and the signing fields when signed).
  std::vector<std::pair<std::string, std::string>> headers;
};

struct ClientResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // empty when a sink took the body

  // The first value of a header field (names without regard to case); "" when absent.
  std::string Header(std::string_view name) const;
};

// Adds "X-ZV-Timestamp" (unix_seconds) and "X-ZV-Signature" for secret over
// the request's method, target, timestamp and body.
void SignRequest(ClientRequest& req, std::string_view secret, int64_t unix_seconds);

// Receives the answer's body in pieces; an error ends the transfer with it.
using BodySink = std::function<Error(std::string_view piece)>;

struct SendOptions {
  // Connecting, sending, reading the header and each piece of the body; the
  // whole body may take as long as it keeps arriving. Zero: no limit.
  Duration timeout = std::chrono::seconds(30);
  // Called once the answer's status and header are read; the sink it gives
  // takes the body. Absent, or an absent sink: the body is kept in
  // ClientResponse::body.
  std::function<BodySink(const ClientResponse& head)> body_sink;
};

// Sends req to addr ("host:port") on a fresh connection and reads the answer.
// Fails on connection, transfer and protocol errors; any HTTP status is a
// successful exchange.
Result<ClientResponse> Send(std::string_view addr, const ClientRequest& req, const SendOptions& opts = {});

}  // namespace zelvora::app
