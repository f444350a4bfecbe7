#include "base/hostport.h"

#include <algorithm>
#include <optional>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/quote.h"
#include "base/strings.h"

namespace zelvora {

namespace {

Error addrError(std::string_view hostport, std::string_view reason) {
  return Error::New(fmt::format("adres {}: {}", Quote(hostport), reason));
}

// The first part of a dotted-decimal IPv4 literal ("a.b.c.d", each part 0 to
// 255 in decimal without leading zeros), or nullopt when host is not one.
std::optional<int> ipv4FirstOctet(std::string_view host) {
  int first = -1;
  int parts = 0;
  size_t pos = 0;
  while (true) {
    const size_t dot = host.find('.', pos);
    const std::string_view part = host.substr(pos, dot == std::string_view::npos ? dot : dot - pos);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return std::nullopt;
    if (++parts == 1) first = value;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  if (parts != 4) return std::nullopt;
  return first;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (host == "::1" || AsciiLower(host) == "localhost") return true;
  return ipv4FirstOctet(host) == 127;
}

Result<URLHost> ParseURLHost(std::string_view url) {
  auto unreadable = [&](std::string_view why) { return Fail(Error::New(fmt::format("url {}: {}", Quote(url), why))); };
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return unreadable(parsed.error().message());
  if (!parsed->has_authority()) return unreadable("sunucu yok");

  URLHost out;
  out.scheme = std::string(parsed->scheme());
  // A parsed reference with an authority is "scheme://..." or "//...".
  const size_t begin = (parsed->has_scheme() ? out.scheme.size() + 1 : 0) + 2;
  const size_t end = std::min(url.find_first_of("/?#", begin), url.size());
  std::string_view authority = url.substr(begin, end - begin);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  out.host = std::string(authority);

  std::string_view name = authority;
  std::string_view port;
  if (name.starts_with('[')) {
    const size_t close = name.find(']');
    if (close == std::string_view::npos) return unreadable("']' eksik");
    port = name.substr(close + 1);
    name = name.substr(1, close - 1);
    if (!port.empty() && port.front() != ':') return unreadable("']' sonrası beklenmeyen metin");
  } else if (const size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    port = name.substr(colon);
    name = name.substr(0, colon);
  }
  if (!port.empty()) port.remove_prefix(1);
  for (char c : port) {
    if (c < '0' || c > '9') return unreadable("port sayı değil");
  }
  if (name.empty()) return unreadable("sunucu adı boş");
  out.hostname = std::string(name);
  return out;
}

Result<HostPort> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "port eksik";
  constexpr std::string_view kTooManyColons = "fazla iki nokta üst üste";

  const size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return Fail(addrError(hostport, kMissingPort));

  HostPort out;
  size_t j = 0, k = 0;  // no '[' may appear from j on, no ']' from k on
  if (hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return Fail(addrError(hostport, "']' eksik"));
    if (end + 1 == hostport.size()) return Fail(addrError(hostport, kMissingPort));
    if (end + 1 != i) {
      // Either ']' is not followed by a colon, or the colon after it is not
      // the last one.
      return Fail(addrError(hostport, hostport[end + 1] == ':' ? kTooManyColons : kMissingPort));
    }
    out.host = std::string(hostport.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(hostport.substr(0, i));
    if (out.host.find(':') != std::string::npos) return Fail(addrError(hostport, kTooManyColons));
  }
  if (hostport.find('[', j) != std::string_view::npos) return Fail(addrError(hostport, "beklenmeyen '['"));
  if (hostport.find(']', k) != std::string_view::npos) return Fail(addrError(hostport, "beklenmeyen ']'"));
  out.port = std::string(hostport.substr(i + 1));
  return out;
}

std::optional<TextSpan> FindUserInfo(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  for (size_t i = 0; i < sep; ++i) {
    const unsigned char c = url[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return std::nullopt;
  }
  const size_t begin = sep + 3;
  const std::string_view authority = url.substr(begin, url.find_first_of("/?#", begin) - begin);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return TextSpan{begin, begin + at};
}

std::string RedactURL(std::string_view url) {
  const auto span = FindUserInfo(url);
  if (!span) return std::string(url);
  const std::string_view info = url.substr(span->begin, span->end - span->begin);
  const size_t colon = info.find(':');
  std::string out(url.substr(0, span->begin));
  if (colon != std::string_view::npos) out += info.substr(0, colon + 1);
  out += "xxxxx";
  out += url.substr(span->end);
  return out;
}

}  // namespace zelvora
