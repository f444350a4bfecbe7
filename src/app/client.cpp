/*
 * Signs API requests and sends them. SignRequest adds its fields to the request, and Send then
 * copies them unchanged, so signing comes first and the method, target and body must stay as they
 * were signed.
 */
#include "app/client.h"

#include <fmt/format.h>

#include "api/auth.h"
#include "base/hostport.h"

namespace zelvora::app {

void SignRequest(ClientRequest& req, std::string_view secret, int64_t unix_seconds) {
  req.headers.Add("X-ZV-Timestamp", std::to_string(unix_seconds));
  req.headers.Add("X-ZV-Signature", api::Signature(secret, req.method, req.target, unix_seconds, req.body));
}

Result<ClientResponse> Send(std::string_view addr, const ClientRequest& req, const SendOptions& opts) {
  auto hp = SplitHostPort(addr);
  if (!hp) return Fail(hp.error());
  if (hp->host.empty()) hp->host = "127.0.0.1";
  if (!req.target.starts_with('/')) return Fail(Error::New(fmt::format("yol / ile başlamalı: {}", req.target)));

  http::ClientOptions copts;
  copts.dial_timeout = opts.timeout;
  copts.tls_handshake_timeout = opts.timeout;
  copts.response_header_timeout = opts.timeout;
  copts.read_timeout = opts.timeout;
  http::Client client(copts);

  http::ClientRequest hreq;
  hreq.method = req.method;
  const bool v6 = hp->host.find(':') != std::string::npos;
  hreq.url = v6 ? fmt::format("http://[{}]:{}{}", hp->host, hp->port, req.target)
                : fmt::format("http://{}:{}{}", hp->host, hp->port, req.target);
  hreq.headers.Add("User-Agent", "zelvora-client");
  for (const auto& [name, value] : req.headers.fields()) hreq.headers.Add(name, value);
  hreq.body = req.body;
  hreq.sink = opts.body_sink;
  return client.Do(Context::Background(), hreq);
}

}  // namespace zelvora::app
