// Request targets and query strings, read the way Go's net/url reads them, so
// that the path a handler sees, the target a client signed and the escaping of
// names agree byte for byte with what clients built on that library compute.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zelvora::http {

// A parsed request target. For the usual origin form ("/a/b?x=1") only path,
// raw_path, raw_query and force_query are set; the absolute form
// ("http://host/a") also fills scheme and host.
struct URL {
  std::string scheme;    // lower case; empty for the origin form
  std::string opaque;    // "scheme:opaque" targets without a leading slash
  std::string host;      // authority of the absolute form, user info removed
  std::string path;      // the decoded path
  std::string raw_path;  // the path as sent, only when it is not the default escaping of path
  std::string raw_query; // the query as sent, without '?'
  bool force_query = false;  // the target ended with a lone '?'

  // The path as sent when it is a valid escaping of path, else path escaped.
  std::string EscapedPath() const;
  // Escaped path, then "?" and the raw query when there is one or force_query
  // is set; "/" for an empty path.
  std::string RequestURI() const;
  // The origin-form text of the URL (scheme and host when present).
  std::string String() const;
};

// Parses a request target from a request line. Fails on control bytes, an empty
// target, a relative reference and bad percent escapes in the path.
Result<URL> ParseRequestURI(std::string_view target);

// Escaping of a whole path: everything but unreserved characters and the
// reserved ones a path may hold ($&+,/:;=@) becomes %XX; '?' is escaped.
std::string EscapePath(std::string_view path);
// Escaping of one path segment (also used for file names in header values):
// letters, digits, - _ . ~ $ & + : = @ stay, every other byte becomes %XX
// with upper-case hex digits.
std::string PathEscape(std::string_view segment);
// Decodes %XX escapes of a path; '+' stays as it is.
Result<std::string> PathUnescape(std::string_view s);
// Decodes a query component: %XX escapes and '+' as a blank.
Result<std::string> QueryUnescape(std::string_view s);

// Parsed query parameters in the order given. Pairs that do not decode (bad
// escapes, a ';') are left out, as a lenient reader does.
class Values {
 public:
  Values() = default;
  explicit Values(std::vector<std::pair<std::string, std::string>> pairs) : pairs_(std::move(pairs)) {}
  // The first value given for the name; "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

Values ParseQuery(std::string_view raw_query);

// Cleans an absolute URL path: one leading '/', no empty, "." or ".."
// segments; a trailing slash is kept when the original had one. "" gives "/".
std::string CleanPath(std::string_view p);

}  // namespace zelvora::http
