/*
 * Turns endpoints and error codes into short message texts, keeping no state between calls.
 */
#include "http/net_text.h"

#include <fmt/format.h>

#include "platform/syserror.h"

namespace zelvora::http {

std::string JoinHostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string NetErrorText(const boost::system::error_code& ec) {
  std::string m = ec.category() == boost::system::system_category() ? platform::ErrnoText(ec.value()) : ec.message();
  // A second capital suggests an acronym, so "EOF" would stay as it is while "Connection refused"
  // becomes "connection refused".
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z')) {
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  }
  return m;
}

}  // namespace zelvora::http
