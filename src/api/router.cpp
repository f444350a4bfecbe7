/*
 * Dispatches a request to the first added route whose segments fit its path. Add splits each
 * pattern once; Serve splits the escaped path the same way, decodes the pieces, compares them and
 * stores the wildcard values in the request before only runs the handler. Routes must be added
 * before serving starts, as no lock guards the list.
 */
#include "api/router.h"

#include "api/respond.h"

namespace zelvora::api {
namespace {

// "/a/b" gives "a" and "b"; "/a/" gives "a" and an empty segment, so a trailing slash makes a
// different path.
std::vector<std::string> SplitSegments(std::string_view path) {
  std::vector<std::string> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool IsWildcard(const std::string& seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }

}  // namespace

void Router::Add(std::string_view pattern, std::string method, http::Handler handler) {
  routes_.push_back({SplitSegments(pattern), std::move(method), std::move(handler)});
}

http::Response Router::Serve(http::Request& req) const {
  std::string clean = http::CleanPath(req.url.path);
  if (clean != req.url.path) {
    http::URL to;
    to.path = std::move(clean);
    to.raw_query = req.url.raw_query;
    http::Response w(301);
    w.headers.Set("Location", to.RequestURI());
    return w;
  }
  // Segments are matched decoded, one by one, so an escaped slash stays
  // inside its segment.
  std::vector<std::string> segs = SplitSegments(req.url.EscapedPath());
  for (auto& s : segs) {
    auto decoded = http::PathUnescape(s);
    // A segment that cannot be decoded is compared as it came.
    if (decoded) s = std::move(*decoded);
  }
  for (const auto& route : routes_) {
    if (route.segments.size() != segs.size()) continue;
    bool match = true;
    for (size_t i = 0; i < segs.size() && match; ++i) {
      match = IsWildcard(route.segments[i]) ? !segs[i].empty() : route.segments[i] == segs[i];
    }
    if (!match) continue;
    for (size_t i = 0; i < segs.size(); ++i) {
      if (IsWildcard(route.segments[i])) {
        req.SetPathValue(route.segments[i].substr(1, route.segments[i].size() - 2), segs[i]);
      }
    }
    // The first path match is final: a wrong method gives 405, and later routes with the same
    // pattern are not tried.
    return only(route.method, route.handler, req);
  }
  return fallback_(req);
}

http::Response only(const std::string& method, const http::Handler& handler, http::Request& req) {
  if (req.method == method) return handler(req);
  http::Response w;
  w.headers.Set("Allow", method);
  writeError(w, 405, "bad_request", "Bu uç yalnızca " + method + " kabul eder.");
  return w;
}

}  // namespace zelvora::api
