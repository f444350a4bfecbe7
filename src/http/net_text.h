// Small texts shared by the server and the client for network messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace zelvora::http {

// "host:port", with brackets around an IPv6 address.
std::string JoinHostPort(std::string_view host, uint16_t port);

// An error code's text in the lower-case style of network error texts
// ("connection refused", not "Connection refused"); system errors read as the
// platform layer words them.
std::string NetErrorText(const boost::system::error_code& ec);

}  // namespace zelvora::http
