// URLs and host:port. The host a client dials is the host the address rule
// judged, and carries no control byte into the resolver or the Host field;
// the download rule passes only https, or http to this machine; a host the
// loopback test accepts is this machine's by the system's own address
// reading; a split host:port joined again splits the same; a redacted URL
// shows no password, query or fragment.
#include <arpa/inet.h>

#include <cstring>

#include "base/hostport.h"
#include "base/strings.h"
#include "fuzz.h"
#include "http/client.h"
#include "selfupdate/manifest.h"
#include "tunnel/tunnel.h"

namespace {

using zelvora::fuzz::Show;

bool SystemLoopback(const std::string& host) {
  if (zelvora::EqualFold(host, "localhost")) return true;
  unsigned char addr[16];
  if (inet_pton(AF_INET, host.c_str(), addr) == 1) return addr[0] == 127;
  static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return inet_pton(AF_INET6, host.c_str(), addr) == 1 && std::memcmp(addr, kOne, 16) == 0;
}

bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

void CheckURL(std::string_view url) {
  using namespace zelvora;
  auto u = ParseURLHost(url);
  auto ep = http::ParseEndpoint(url);
  if (ep) {
    FUZZ_RULE(!HasControl(ep->host) && !HasControl(ep->authority) && ep->host.find(' ') == std::string::npos,
              Show(url) + " dials " + Show(ep->host) + " with the Host field " + Show(ep->authority));
    FUZZ_RULE(u.has_value() && u->hostname == ep->host,
              Show(url) + " dials " + Show(ep->host) + " but the address rule judged " +
                  (u ? Show(u->hostname) : "nothing: " + u.error().text()));
  }
  if (!selfupdate::CheckDownloadURL(url)) {
    auto t = ParseURLHost(TrimSpace(url));
    FUZZ_RULE(t.has_value(), Show(url) + " passed the download rule without a host");
    const std::string scheme = AsciiLower(t->scheme);
    FUZZ_RULE(scheme == "https" || (scheme == "http" && SystemLoopback(t->hostname)),
              Show(url) + " passed the download rule");
  }
  const std::string red = tunnel::redactURL(url);
  FUZZ_RULE(red.find_first_of("?#") == std::string::npos, Show(url) + " redacts to " + Show(red));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelvora;
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:
      CheckURL(in.ConsumeRemainingBytesAsString());
      break;
    case 1: {
      const std::string text = in.ConsumeRemainingBytesAsString();
      if (IsLoopbackHost(text)) FUZZ_RULE(SystemLoopback(text), Show(text) + " was taken for this machine");
      auto hp = SplitHostPort(text);
      if (!hp) break;
      const std::string joined =
          hp->host.find(':') != std::string::npos ? "[" + hp->host + "]:" + hp->port : hp->host + ":" + hp->port;
      auto again = SplitHostPort(joined);
      FUZZ_RULE(again.has_value() && again->host == hp->host && again->port == hp->port,
                Show(text) + " split into " + Show(hp->host) + " and " + Show(hp->port) + ", joined as " +
                    Show(joined) + " it splits otherwise");
      break;
    }
    default: {
      // A URL with user information: the password may hold any byte that
      // does not end the authority, '@' and ':' included.
      const std::string user = in.ConsumeRandomLengthString(16);
      const std::string pass = in.ConsumeRandomLengthString(24);
      const std::string rest = in.ConsumeRemainingBytesAsString();
      if (user.find_first_of(":@/?#") != std::string::npos || pass.find_first_of("/?#") != std::string::npos ||
          pass.size() < 2 || rest.find('@') != std::string::npos) {
        break;
      }
      const std::string url = "wss://" + user + ":" + pass + "@relay.example:8443/" + rest;
      const std::string red = tunnel::redactURL(url);
      const std::string want = "wss://***@relay.example:8443/" + rest.substr(0, rest.find_first_of("?#"));
      FUZZ_RULE(red == want, Show(url) + " redacts to " + Show(red));
      CheckURL(url);
    }
  }
  return 0;
}
