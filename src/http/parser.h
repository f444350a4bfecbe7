// The request parser of the connection task: Beast's HTTP/1.1 grammar, with
// the request line and fields written straight into a Request and the body
// appended to Request::body under the server's limits. Internal to the HTTP
// layer (it pulls in Beast).
//
// A parser belongs to one request of one connection task.
#pragma once

#include <cstddef>
#include <string_view>

#include <boost/asio/buffer.hpp>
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

  // The request line and fields together may take max_header bytes; the
  // body may grow to max_body bytes, its memory covered by lease.
  RequestParser(Request& req, size_t max_header, size_t max_body, Lease& lease);

  // Parses what it can of data, the unconsumed bytes of the connection from
  // its start; returns how many it took. Use it, never put(): the header
  // limit holds for the whole head however its bytes are split between calls
  // (error::header_limit beyond it), and a chunked body that stopped at a
  // chunk header is fed again only once it can go on (error::need_more, 0
  // bytes taken, until then).
  size_t Feed(boost::asio::const_buffer data, error_code& ec);
  // Bytes the head may still take before the header limit.
  size_t head_room() const { return max_header_ - head_used_; }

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
  size_t max_header_;
  size_t head_used_ = 0;  // bytes of the head taken so far
  bool held_ = false;     // the last body call stopped for want of bytes
  size_t max_body_;
  Lease& lease_;
  std::string transfer_encoding_;  // every Transfer-Encoding field, joined by commas
  bool has_transfer_encoding_ = false;
  bool too_large_ = false;
  bool out_of_budget_ = false;
};

// The next element of a comma-separated field value without its blanks
// (empty for an empty element); rest moves past it and its comma.
std::string_view NextListItem(std::string_view& rest);

// Whether a request's Transfer-Encoding (all its fields joined by commas)
// names exactly one coding, "chunked": the only framing this server reads.
bool SingleChunkedCoding(std::string_view value);

}  // namespace zelvora::http::detail
