/*
 * Looks up a service's TCP port with the reentrant getservbyname_r, so concurrent calls share no
 * static result.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <netdb.h>

namespace zelvora::platform {

std::optional<uint16_t> LookupTcpPort(const std::string& service) {
  servent result{};
  servent* found = nullptr;
  char buf[1024];
  // An unknown name may return 0 and leave found null.
  if (getservbyname_r(service.c_str(), "tcp", &result, buf, sizeof buf, &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(ntohs(static_cast<uint16_t>(found->s_port)));
}

}  // namespace zelvora::platform
