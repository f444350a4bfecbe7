/*
 * Builds the client-side TLS context and, for each connection, ties the certificate check to the
 * host being dialled. New is the sole way to get a TLSContext, and it returns one only after every
 * setup step has succeeded. PrepareClientTLS must run on a connection's SSL object before its
 * handshake, and HandshakeError reads that same object after a failure.
 */
#include "http/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "http/client.h"

namespace zelvora::http {

namespace asio = boost::asio;

namespace {

bool IsAddress(std::string_view host) {
  boost::system::error_code ec;
  // The error_code overload reports a host name as a plain parse failure instead of throwing.
  asio::ip::make_address(std::string(host), ec);
  return !ec;
}

}  // namespace

TLSContext::TLSContext() : ctx_(asio::ssl::context::tls_client) {}

Result<std::shared_ptr<TLSContext>> TLSContext::New(const std::string& extra_ca_file) {
  // The constructor is private, so std::make_shared could not reach it.
  std::shared_ptr<TLSContext> c(new TLSContext());
  SSL_CTX* native = c->ctx_.native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
    return Fail(Error::New("tls: cannot require TLS 1.2 or later"));
  }
  boost::system::error_code ec;
  c->ctx_.set_default_verify_paths(ec);
  if (ec) return Fail(Error::New(fmt::format("tls: cannot load the system trust store: {}", ec.message())));
  if (!extra_ca_file.empty()) {
    c->ctx_.load_verify_file(extra_ca_file, ec);
    if (ec) {
      return Fail(Error::New(fmt::format("tls: cannot load CA file {}: {}", extra_ca_file, ec.message())));
    }
  }
  c->ctx_.set_verify_mode(asio::ssl::verify_peer, ec);
  if (ec) return Fail(Error::New(fmt::format("tls: cannot require peer verification: {}", ec.message())));
  return c;
}

Error PrepareClientTLS(SSL* ssl, std::string_view host) {
  std::string h(host);
  if (IsAddress(h)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), h.c_str()) != 1) {
      return Error::New(fmt::format("tls: cannot verify address {}", h));
    }
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, h.c_str()) != 1) {
    return Error::New(fmt::format("tls: cannot send server name {}", h));
  }
  // Refuses wildcards that cover only part of a label, such as "w*.example.com".
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, h.c_str()) != 1) return Error::New(fmt::format("tls: cannot verify host name {}", h));
  return {};
}

Error HandshakeError(SSL* ssl, const boost::system::error_code& ec, std::string_view addr) {
  long verify = SSL_get_verify_result(ssl);
  // The result also stays X509_V_OK when the handshake broke for another reason, and then ec
  // carries the cause.
  if (verify != X509_V_OK) {
    // OpenSSL's error queue belongs to the thread; entries left here could be taken for the
    // failure of a later call.
    ERR_clear_error();
    return Error::WithCause(fmt::format("tls handshake with {}: certificate refused: {}", addr,
                                        X509_verify_cert_error_string(verify)),
                            ErrCertificate);
  }
  return Error::New(fmt::format("tls handshake with {}: {}", addr, ec.message()));
}

}  // namespace zelvora::http
