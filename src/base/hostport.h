// Network address text: the "host:port" split used for listen addresses (the
// last colon separates host and port; a host holding colons, IPv6, is written
// in square brackets; host and port may each be empty), the host of a URL, and
// the loopback test that decides where plain http may be used, and the user
// information of a URL with the redaction that keeps its password out of
// every message. Pure functions, safe anywhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zelvora {

struct HostPort {
  std::string host;  // without brackets
  std::string port;  // as written, not checked further
};

// Fails for a text without a colon, with colons outside brackets, or with
// unbalanced or misplaced brackets.
Result<HostPort> SplitHostPort(std::string_view hostport);

// True when host names this machine's loopback interface: "localhost" (letter
// case ignored), "::1", or an IPv4 literal in 127.0.0.0/8 written as four
// decimal parts without leading zeros. Only the whole text counts: a name that
// merely begins like an address ("127.0.0.1.example.com", "127.0.0.1x") may
// resolve anywhere, and the short or octal forms some resolvers accept
// ("127.1", "0177.0.0.1") are refused rather than guessed at. The host is
// given without port or brackets. Both the configuration check and the
// updater's download rule call this one function.
bool IsLoopbackHost(std::string_view host);

// Where a URL leads, as written in it.
struct URLHost {
  std::string scheme;    // as written (letter case kept); empty for "//host/path"
  std::string host;      // the authority without user information: "h", "h:8080", "[::1]:80"
  std::string hostname;  // host without port and IPv6 brackets: "h", "::1"
};

// Reads the scheme and host of a URL with an authority ("https://h:8443/p",
// "//h/p"). Fails when the text is not a URI reference, has no authority, an
// empty host, or a port that is not decimal digits. The authority runs from
// "//" to the next "/", "?" or "#", as RFC 3986 delimits it: the URL parser
// (Boost.URL 1.81) takes an IPv4 address at the start of a longer name for the
// whole host ("127.0.0.1.example.com/m" gives host 127.0.0.1 and a path that
// does not begin with "/"), so its host is never used, only its verdict on
// the URL's syntax. Both the configuration check and the updater's address
// rule read hosts through this one function.
Result<URLHost> ParseURLHost(std::string_view url);

// Where the user information of an absolute URL ("scheme://user:pass@host/p")
// lies: from after "://" to the last "@" before the path, query or fragment
// (a password may itself hold an "@"), that "@" excluded. None for a text
// whose scheme is not a scheme's letters or that has no user information.
struct TextSpan {
  size_t begin = 0;
  size_t end = 0;
};
std::optional<TextSpan> FindUserInfo(std::string_view url);

// The URL for messages and logs: the password of its user information
// replaced by "xxxxx", the user kept ("https://kim:xxxxx@host/m.json"); user
// information without a password, which may be a token, becomes "xxxxx"
// whole. Anything else is unchanged.
std::string RedactURL(std::string_view url);

}  // namespace zelvora
