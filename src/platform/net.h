// Network facts that only the operating system knows. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zelvora::platform {

// The TCP port of a service name ("http" is 80) from the system's services
// database; nullopt for a name it does not know. On Windows, Winsock must be
// started first (an Asio I/O context does that).
std::optional<uint16_t> LookupTcpPort(const std::string& service);

}  // namespace zelvora::platform
