// HTTP dates (Last-Modified, If-Modified-Since and friends): written in the
// preferred IMF-fixdate form, read in all three forms a recipient must accept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelvora::http {

// "Sun, 06 Nov 1994 08:49:37 GMT" for the Unix time t (seconds); nullopt for
// a time outside the years 1 to 9999, which the form cannot write.
std::optional<std::string> FormatHTTPDate(int64_t t);

// The server's Date field for the current second, in the same form. Made
// once a second on each thread.
std::string HttpDate();

// Unix seconds of an HTTP-date in IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"),
// the obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT") or the asctime
// form ("Sun Nov  6 08:49:37 1994"); nullopt for anything else, a day that its
// month lacks included. A two-digit year below 70 is read as 20xx, the rest as
// 19xx. The day name must be one of the week's but is not checked against the
// date.
std::optional<int64_t> ParseHTTPDate(std::string_view s);

}  // namespace zelvora::http
