// The client of the signed API: it signs a request with the shared secret (the
// same Signature the server checks) and sends it to the service's address
// through the HTTP client, keeping the body in memory or handing it piece by
// piece to a sink (downloads). Used by the command-line client and the
// end-to-end tests.
//
// Every call runs on the calling thread with its own connection; calls from
// several threads at once are fine.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "http/client.h"

namespace zelvora::app {

struct ClientRequest {
  std::string method = "GET";
  std::string target;  // path with query, sent and signed as it is ("/api/v1/files?q=deniz")
  std::string body;
  // Extra header fields, sent after Host (and the signing fields when signed).
  http::Headers headers;
};

using ClientResponse = http::ClientResponse;
using BodySink = http::BodySink;

// Adds "X-ZV-Timestamp" (unix_seconds) and "X-ZV-Signature" for secret over
// the request's method, target, timestamp and body.
void SignRequest(ClientRequest& req, std::string_view secret, int64_t unix_seconds);

struct SendOptions {
  // Connecting, sending, reading the header and each piece of the body; the
  // whole body may take as long as it keeps arriving. Zero: no limit.
  Duration timeout = std::chrono::seconds(30);
  // Called once the answer's status and header are read; the sink it gives
  // takes the body. Absent, or an absent sink: the body is kept in
  // ClientResponse::body.
  std::function<BodySink(const ClientResponse& head)> body_sink;
};

// Sends req over plain HTTP to addr ("host:port"; an empty host is
// 127.0.0.1) on a fresh connection and reads the answer. Fails on connection,
// transfer and protocol errors; any HTTP status is a successful exchange.
Result<ClientResponse> Send(std::string_view addr, const ClientRequest& req, const SendOptions& opts = {});

}  // namespace zelvora::app
