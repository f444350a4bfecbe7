// Router picks a route by the request's path: patterns match the path exactly,
// segment by segment, and a "{name}" segment stands for exactly one segment,
// which the handler reads with Request::PathValue(name). A path that matches no
// pattern goes to the fallback. Paths that are not in clean form (repeated
// slashes, "." or ".." segments) are never routed: they are redirected (301)
// to their clean form, so that only the route the clean path names can ever
// answer them. Each route's handler runs behind the method check for its
// method.
//
// Built once, then only read: safe for concurrent use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/types.h"

namespace zelvora::api {

class Router {
 public:
  explicit Router(http::Handler fallback) : fallback_(std::move(fallback)) {}

  void Add(std::string_view pattern, std::string method, http::Handler handler);
  http::Response Serve(http::Request& req) const;

 private:
  struct Route {
    std::vector<std::string> segments;  // "{name}" for a path value
    std::string method;
    http::Handler handler;
  };
  std::vector<Route> routes_;
  http::Handler fallback_;
};

// The method check: the handler when the request's method is exactly method;
// otherwise 405 with "Allow" and the bad_request envelope.
http::Response only(const std::string& method, const http::Handler& handler, http::Request& req);

}  // namespace zelvora::api
