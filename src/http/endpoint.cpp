#include <algorithm>
#include <charconv>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "base/hostport.h"
#include "base/base64.h"
#include "base/quote.h"
#include "http/client.h"
#include "http/url.h"

namespace zelvora::http {

namespace urls = boost::urls;

namespace {

// "Basic " and the base64 of "user:password", both percent-decoded (RFC 7617).
std::string BasicAuthorization(const urls::url_view& u) {
  const std::string pair = u.user() + ":" + u.password();
  return "Basic " + Base64Encode(std::span(reinterpret_cast<const unsigned char*>(pair.data()), pair.size()));
}

}  // namespace

Result<Endpoint> ParseEndpoint(std::string_view url) {
  // Messages quote the URL without its password.
  const std::string shown = Quote(RedactURL(url));
  auto parsed = urls::parse_uri(url);
  if (!parsed) {
    return Fail(Error::New(fmt::format("parse {}: {}", shown, parsed.error().message())));
  }
  const urls::url_view& u = *parsed;
  Endpoint ep;
  for (char c : u.scheme()) ep.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  uint16_t default_port;
  if (ep.scheme == "http" || ep.scheme == "ws") {
    default_port = 80;
  } else if (ep.scheme == "https" || ep.scheme == "wss") {
    default_port = 443;
    ep.tls = true;
  } else {
    return Fail(Error::New(fmt::format("unsupported protocol scheme {}", Quote(ep.scheme))));
  }
  if (!u.has_authority() || u.encoded_host().empty()) {
    return Fail(Error::New(fmt::format("parse {}: no host in URL", shown)));
  }
  if (u.has_userinfo()) ep.authorization = BasicAuthorization(u);
  switch (u.host_type()) {
    case urls::host_type::ipv6:
      ep.host = u.host_address();
      ep.authority = "[" + ep.host + "]";
      break;
    case urls::host_type::ipv4:
    case urls::host_type::name:
      // The host is dialled and sent exactly as written, the text the address
      // rules judged: an escaped name would decode to another host, or to
      // control bytes in the lookup and the Host field.
      if (u.encoded_host().find('%') != std::string_view::npos) {
        return Fail(Error::New(fmt::format("parse {}: percent-encoded host name", shown)));
      }
      ep.host = std::string(u.encoded_host());
      ep.authority = ep.host;
      break;
    default:
      return Fail(Error::New(fmt::format("parse {}: unsupported host", shown)));
  }
  ep.port = default_port;
  // The port as written: Boost.URL gives no port text for one that is not a
  // number, so it is read from the authority.
  std::string_view host_and_port = u.encoded_host_and_port();
  std::string_view p = host_and_port.substr(std::min(host_and_port.size(), u.encoded_host().size() + 1));
  if (!p.empty()) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    if (ec != std::errc() || end != p.data() + p.size() || v == 0 || v > 65535) {
      return Fail(Error::New(fmt::format("parse {}: invalid port {}", shown, Quote(p))));
    }
    ep.port = static_cast<uint16_t>(v);
    ep.authority += ":" + std::string(p);
  }
  // After an authority a path begins with a slash; Boost.URL lets "h:x/"
  // through as host "h", an empty port and the path "x/".
  if (!u.encoded_path().empty() && u.encoded_path().front() != '/') {
    return Fail(Error::New(fmt::format("parse {}: invalid port or path", shown)));
  }
  ep.target = u.encoded_target();
  if (ep.target.empty() || ep.target[0] != '/') ep.target.insert(0, "/");
  return ep;
}

}  // namespace zelvora::http
