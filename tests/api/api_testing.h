// Helpers for the API tests: requests built as the HTTP server builds them,
// signed or not.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/server.h"
#include "base/logger.h"
#include "http/types.h"
#include "http/url.h"
#include "testing/log_capture.h"

namespace zelvora::api::testing {

inline constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";

using ::zelvora::testing::CaptureSink;

// A request as the server hands it to the handler, without signature headers.
inline http::Request MakeRequest(std::string method, std::string target, std::string body = "") {
  http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  auto url = http::ParseRequestURI(r.target);
  EXPECT_TRUE(url) << r.target;
  if (url) r.url = *url;
  r.body = std::move(body);
  r.remote_addr = "127.0.0.1:50000";
  return r;
}

// The same request signed over its raw target at time ts.
inline http::Request SignedRequest(std::string method, std::string target, int64_t ts, std::string body = "",
                                   std::string_view secret = kSecret) {
  http::Request r = MakeRequest(std::move(method), std::move(target), std::move(body));
  r.headers.Set("X-ZV-Timestamp", std::to_string(ts));
  r.headers.Set("X-ZV-Signature", Signature(secret, r.method, r.target, ts, r.body));
  return r;
}

}  // namespace zelvora::api::testing
