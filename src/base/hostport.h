// Network address text "host:port": the split used for listen addresses.
// The last colon separates host and port; a host holding colons (IPv6) is
// written in square brackets; host and port may each be empty.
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

}  // namespace zelvora
