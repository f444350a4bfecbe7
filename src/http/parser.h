// The request parser of the connection task: Beast's HTTP/1.1 grammar, with
// the request line and fields written straight into a Request and the body
// appended to Request::body under the server's limits. Internal to the HTTP
// layer (it pulls in Beast).
//
// A parser belongs to one request of one connection task.
#pragma once

#include <cstddef>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "http/budget.h"
#include "http/types.h"

namespace zelvora::http::detail {

// A single header field (name and value) longer than this is refused with 431.
inline constexpr size_t kMaxFieldBytes = 64 * 1024;

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  // The body may grow to max_body bytes; its memory is covered by lease.
  RequestParser(Request& req, size_t max_body, Lease& lease);

  // After a body error: the body went beyond max_body (it holds the first
  // max_body bytes), or the lease could not cover it.
  bool body_too_large() const { return too_large_; }
  bool out_of_budget() const { return out_of_budget_; }

 private:
  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field f, string_view name, string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length, error_code& ec) override;
  size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
  size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
  void on_finish_impl(error_code& ec) override;

  size_t Append(string_view body, error_code& ec);

  Request& req_;
  size_t max_body_;
  Lease& lease_;
  std::string transfer_encoding_;  // every Transfer-Encoding field, joined by commas
  bool has_transfer_encoding_ = false;
  bool too_large_ = false;
  bool out_of_budget_ = false;
};

// Whether a request's Transfer-Encoding (all its fields joined by commas)
// names exactly one coding, "chunked": the only framing this server reads.
bool SingleChunkedCoding(std::string_view value);

}  // namespace zelvora::http::detail
