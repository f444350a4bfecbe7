// The TLS side of client connections: one context with the trust anchors and
// the verification rules, and the per-connection settings (SNI, the name the
// certificate must carry). Internal to the HTTP layer and its transports: it
// pulls in Asio's SSL headers.
//
// A TLSContext is read-only once made and serves any number of connections on
// any threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.h"

namespace zelvora::http {

class TLSContext {
 public:
  // Trusts the system store and, when given, the certificates of a PEM file;
  // verifies the peer; refuses protocols older than TLS 1.2.
  static Result<std::shared_ptr<TLSContext>> New(const std::string& extra_ca_file);

  boost::asio::ssl::context& native() { return ctx_; }

 private:
  TLSContext();
  boost::asio::ssl::context ctx_;
};

// Sets SNI (for names; addresses are not sent) and the name or address that
// the server's certificate must be valid for.
Error PrepareClientTLS(SSL* ssl, std::string_view host);

// The error for a failed handshake with addr: the verification result when
// the certificate was refused (wrapping ErrCertificate), else ec's text.
Error HandshakeError(SSL* ssl, const boost::system::error_code& ec, std::string_view addr);

}  // namespace zelvora::http
