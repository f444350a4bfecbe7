#include "platform/net.h"

#include <winsock2.h>

namespace zelvora::platform {

// Winsock keeps the answer in storage of the calling thread, so the plain
// call is safe from any thread.
std::optional<uint16_t> LookupTcpPort(const std::string& service) {
  const servent* found = getservbyname(service.c_str(), "tcp");
  if (found == nullptr) return std::nullopt;
  return static_cast<uint16_t>(ntohs(static_cast<u_short>(found->s_port)));
}

}  // namespace zelvora::platform
