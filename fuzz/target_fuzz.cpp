// Request targets and queries as the API reads them. A target that parses
// gives, through its own RequestURI, a target that parses to the same path
// and query; escaping a path or a segment and unescaping it again gives the
// text back; a cleaned path is absolute, holds no empty, "." or ".." segment,
// and cleaning it again changes nothing; a query yields only pairs that
// decode, and the first value of a name is the one Get gives.
#include "fuzz.h"
#include "http/url.h"

namespace {

using zelvora::fuzz::Show;

void CheckClean(std::string_view in, const std::string& c) {
  FUZZ_RULE(!c.empty() && c.front() == '/', Show(in) + " cleans to " + Show(c));
  FUZZ_RULE(c.find("//") == std::string::npos && c.find("/./") == std::string::npos &&
                c.find("/../") == std::string::npos && !c.ends_with("/.") && !c.ends_with("/.."),
            Show(in) + " cleans to " + Show(c));
  FUZZ_RULE(zelvora::http::CleanPath(c) == c, Show(in) + " cleans to " + Show(c) + ", which is not clean");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelvora;
  using namespace zelvora::http;
  const std::string_view text = fuzz::Text(data, size);

  if (auto u = ParseRequestURI(text); u && u->opaque.empty()) {
    // (An opaque target, "scheme:opaque", gives its opaque part back, which is
    // no request target of its own.)
    const std::string uri = u->RequestURI();
    auto again = ParseRequestURI(uri);
    FUZZ_RULE(again.has_value(), Show(text) + " gives the request URI " + Show(uri) + ", which does not parse");
    if (!u->path.empty()) {
      FUZZ_RULE(again->path == u->path && again->raw_query == u->raw_query,
                Show(text) + " has path " + Show(u->path) + " and query " + Show(u->raw_query) + "; " + Show(uri) +
                    " has path " + Show(again->path) + " and query " + Show(again->raw_query));
      auto unescaped = PathUnescape(u->EscapedPath());
      FUZZ_RULE(unescaped.has_value() && *unescaped == u->path,
                Show(text) + ": the escaped path " + Show(u->EscapedPath()) + " does not unescape to the path");
      CheckClean(u->path, CleanPath(u->path));
    }
    const Values q = ParseQuery(u->raw_query);
    for (const auto& [name, value] : q.pairs()) {
      FUZZ_RULE(q.Has(name), Show(u->raw_query) + " lost the name " + Show(name));
    }
    if (!q.pairs().empty()) {
      const auto& [name, value] = q.pairs().front();
      FUZZ_RULE(q.Get(name) == value, Show(u->raw_query) + ": Get(" + Show(name) + ") is not the first value");
    }
  }

  CheckClean(text, CleanPath(text));
  auto seg = PathUnescape(PathEscape(text));
  FUZZ_RULE(seg.has_value() && *seg == text, Show(text) + " escaped as a segment to " + Show(PathEscape(text)));
  auto path = PathUnescape(EscapePath(text));
  FUZZ_RULE(path.has_value() && *path == text, Show(text) + " escaped as a path to " + Show(EscapePath(text)));
  // An escaped segment holds no separator, blank or quote, and every '%'
  // begins an escape of two upper-case hexadecimal digits.
  const std::string esc = PathEscape(text);
  FUZZ_RULE(esc.find_first_of("/?# \"\r\n") == std::string::npos, Show(text) + " escaped to " + Show(esc));
  for (size_t at = esc.find('%'); at != std::string::npos; at = esc.find('%', at + 1)) {
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
    FUZZ_RULE(at + 2 < esc.size() && hex(esc[at + 1]) && hex(esc[at + 2]), Show(text) + " escaped to " + Show(esc));
  }
  return 0;
}
