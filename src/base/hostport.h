// Network address text: the "host:port" split used for listen addresses (the
// last colon separates host and port; a host holding colons, IPv6, is written
// in square brackets; host and port may each be empty), and the loopback test
// that decides where plain http may be used. Pure functions, safe anywhere.
#pragma once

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

}  // namespace zelvora
