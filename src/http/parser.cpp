#include "http/parser.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include <boost/beast/http/error.hpp>

namespace zelvora::http::detail {

namespace bhttp = boost::beast::http;

namespace {
// The fewest bytes that can take a chunked body on from a chunk header: CRLF
// of the chunk before, a size digit and its CRLF; for the last chunk its
// digit, CRLF and the empty line. Fed fewer after a stop there, Beast's
// parser trips an assertion of its own (n >= 5) in the last chunk's path.
constexpr size_t kChunkStep = 5;
}  // namespace

RequestParser::RequestParser(Request& req, size_t max_header, size_t max_body, Lease& lease)
    : req_(req),
      max_header_(std::min<size_t>(max_header, std::numeric_limits<std::uint32_t>::max())),
      max_body_(max_body),
      lease_(lease) {
  body_limit(boost::none);  // the limit is enforced in Append, keeping what fits
}

size_t RequestParser::Feed(boost::asio::const_buffer data, error_code& ec) {
  if (!is_header_done()) {
    // Beast applies its header limit to the request line and to the fields
    // separately, each from the start of the bytes it is given: the parser
    // sees no more than the head may still take, and its limit is what is
    // left of the head's.
    const size_t room = head_room();
    const bool cut = data.size() > room;
    header_limit(static_cast<std::uint32_t>(room));
    size_t used = put(boost::asio::buffer(data.data(), std::min(data.size(), room)), ec);
    if (!is_header_done()) {
      head_used_ += used;
      if (ec == bhttp::error::need_more && cut) ec = bhttp::error::header_limit;
    }
    return used;
  }
  if (held_ && data.size() < kChunkStep) {
    ec = bhttp::error::need_more;
    return 0;
  }
  size_t used = put(data, ec);
  held_ = chunked() && ec == bhttp::error::need_more;
  return used;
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
    // reserve() on a string that holds memory may
    // round up to twice its capacity, past the limit and the lease: the new
    // memory is reserved by a fresh string, which takes exactly what it asks.
    size_t cap = std::max({out.capacity() * 2, out.size() + take, size_t{16} << 10});
    cap = std::max(std::min(cap, max_body_), out.size() + take);
    if (!lease_.Cover(cap)) {
      out_of_budget_ = true;
      ec = bhttp::error::buffer_overflow;
      return 0;
    }
    std::string grown;
    grown.reserve(cap);
    grown.append(out);
    out.swap(grown);
    // What the allocator was asked for, should it differ from the request.
    if (!lease_.Cover(out.capacity())) {
      out_of_budget_ = true;
      ec = bhttp::error::buffer_overflow;
      return 0;
    }
  }
  out.append(body.data(), take);
  if (too_large_) ec = bhttp::error::body_limit;
  return take;
}

std::string_view NextListItem(std::string_view& rest) {
  size_t comma = rest.find(',');
  std::string_view item = rest.substr(0, comma);
  rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
  while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
  return item;
}

bool SingleChunkedCoding(std::string_view value) {
  int codings = 0;
  bool chunked = false;
  while (!value.empty()) {
    std::string_view item = NextListItem(value);
    if (item.empty()) continue;  // empty list elements are allowed and mean nothing
    ++codings;
    chunked = EqualFold(item, "chunked");
  }
  return codings == 1 && chunked;
}

}  // namespace zelvora::http::detail
