#include "http/parser.h"

#include <algorithm>

#include <boost/beast/http/error.hpp>

namespace zelvora::http::detail {

namespace bhttp = boost::beast::http;

RequestParser::RequestParser(Request& req, size_t max_body, Lease& lease)
    : req_(req), max_body_(max_body), lease_(lease) {
  body_limit(boost::none);  // the limit is enforced in Append, keeping what fits
}

void RequestParser::on_request_impl(bhttp::verb, string_view method, string_view target, int version,
                                    error_code&) {
  req_.method.assign(method.data(), method.size());
  req_.target.assign(target.data(), target.size());
  req_.version = version;
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) { ec = bhttp::error::bad_version; }

void RequestParser::on_field_impl(bhttp::field f, string_view name, string_view value, error_code& ec) {
  if (name.size() + value.size() > kMaxFieldBytes) {
    ec = bhttp::error::header_limit;
    return;
  }
  if (f == bhttp::field::transfer_encoding) {
    if (has_transfer_encoding_) transfer_encoding_ += ',';
    transfer_encoding_.append(value.data(), value.size());
    has_transfer_encoding_ = true;
  }
  req_.headers.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
}

void RequestParser::on_header_impl(error_code& ec) {
  // Any other coding leaves the body's length unknown: read as no body, its
  // bytes would be taken for the next request.
  if (has_transfer_encoding_ && !SingleChunkedCoding(transfer_encoding_)) ec = bhttp::error::bad_transfer_encoding;
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) {}

size_t RequestParser::on_body_impl(string_view body, error_code& ec) { return Append(body, ec); }

void RequestParser::on_chunk_header_impl(std::uint64_t, string_view, error_code&) {}

size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) { return Append(body, ec); }

void RequestParser::on_finish_impl(error_code&) {}

size_t RequestParser::Append(string_view body, error_code& ec) {
  std::string& out = req_.body;
  size_t take = body.size();
  if (out.size() + take > max_body_) {
    take = max_body_ - out.size();
    too_large_ = true;
  }
  if (out.size() + take > out.capacity()) {
    // Grow by doubling up to the limit; the lease covers the whole capacity.
    size_t cap = std::max({out.capacity() * 2, out.size() + take, size_t{16} << 10});
    cap = std::max(std::min(cap, max_body_), out.size() + take);
    if (!lease_.Cover(cap)) {
      out_of_budget_ = true;
      ec = bhttp::error::buffer_overflow;
      return 0;
    }
    out.reserve(cap);
  }
  out.append(body.data(), take);
  if (too_large_) ec = bhttp::error::body_limit;
  return take;
}

bool SingleChunkedCoding(std::string_view value) {
  int codings = 0;
  bool chunked = false;
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.empty()) continue;  // empty list elements are allowed and mean nothing
    ++codings;
    chunked = EqualFold(item, "chunked");
  }
  return codings == 1 && chunked;
}

}  // namespace zelvora::http::detail
