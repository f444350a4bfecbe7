#include "base/hostport.h"

#include <fmt/format.h>

#include "base/quote.h"

namespace zelvora {

namespace {

Error addrError(std::string_view hostport, std::string_view reason) {
  return Error::New(fmt::format("adres {}: {}", Quote(hostport), reason));
}

}  // namespace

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

}  // namespace zelvora
