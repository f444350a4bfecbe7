// The request parser as the connection task drives it: bytes arrive in
// pieces, each call gets what is not consumed yet. This test links a copy of
// the parser built with Beast's own assertions live (see CMakeLists.txt), so
// input that trips one aborts it.
#include "http/parser.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/beast/http/error.hpp>

namespace zelvora::http::detail {
namespace {

namespace bhttp = boost::beast::http;

// What a run of the parser over some pieces came to.
struct Outcome {
  boost::beast::error_code ec;  // the last error other than need_more
  bool done = false;
  std::string body;
};

// Feeds the pieces one after another, as a connection's reads would deliver
// them, until the parser finishes or refuses.
Outcome Parse(const std::vector<std::string>& pieces, size_t max_header, size_t max_body, ByteBudget& budget) {
  Request req;
  Lease lease(budget);
  RequestParser p(req, max_header, max_body, lease);
  Outcome out;
  std::string buf;
  for (const auto& piece : pieces) {
    buf += piece;
    for (;;) {
      boost::beast::error_code ec;
      size_t used = p.Feed(boost::asio::buffer(buf), ec);
      buf.erase(0, used);
      if (ec && ec != bhttp::error::need_more) {
        out.ec = ec;
        return out;
      }
      if (p.is_done()) {
        out.done = true;
        out.body = req.body;
        return out;
      }
      if (ec || used == 0) break;  // wants the next piece
    }
  }
  return out;
}

Outcome Parse(const std::vector<std::string>& pieces, size_t max_header = 1 << 16, size_t max_body = 1 << 20) {
  ByteBudget budget(64 << 20);
  return Parse(pieces, max_header, max_body, budget);
}

// Splittings of one text: whole, byte by byte, and cut at a few points.
std::vector<std::vector<std::string>> Splits(const std::string& text, std::vector<size_t> cuts) {
  std::vector<std::vector<std::string>> out{{text}};
  std::vector<std::string> bytes;
  for (char c : text) bytes.emplace_back(1, c);
  out.push_back(bytes);
  for (size_t cut : cuts) out.push_back({text.substr(0, cut), text.substr(cut)});
  return out;
}

// One limit for the request line and the fields together, however the head
// arrives: a head of exactly the limit is read, one byte more is refused.
TEST(RequestParser, OneHeaderLimitForTheWholeHead) {
  const size_t limit = 200;
  for (size_t size : {limit, limit + 1}) {
    const std::string line = "GET /" + std::string(90, 'a') + " HTTP/1.1\r\n";
    const std::string fixed = line + "Host: t\r\nX: \r\n\r\n";
    std::string head = line + "Host: t\r\nX: " + std::string(size - fixed.size(), 'b') + "\r\n\r\n";
    ASSERT_EQ(head.size(), size);
    for (const auto& pieces : Splits(head, {line.size(), line.size() + 3, size - 1})) {
      Outcome o = Parse(pieces, limit);
      if (size == limit) {
        EXPECT_TRUE(o.done) << pieces.size() << " pieces: " << o.ec.message();
      } else {
        EXPECT_EQ(o.ec, bhttp::error::header_limit) << pieces.size() << " pieces";
      }
    }
  }
}

// Chunked bodies in every splitting of their bytes: the parser either takes
// them or refuses them, and never reaches an assertion of its own.
TEST(RequestParser, ChunkedBodiesInAnySplitting) {
  const std::string head = "POST /u HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string body;
    bool ok;
    std::string want;
  } cases[] = {
      {"0\r\n\r\n", true, ""},
      {"00\r\n\r\n", true, ""},
      {"0;x=y\r\n\r\n", true, ""},
      {"0\r\nT: v\r\n\r\n", true, ""},
      {"3\r\nabc\r\n0\r\n\r\n", true, "abc"},
      {"1\r\na\r\n2;e\r\nbc\r\n0\r\nT: 1\r\n\r\n", true, "abc"},
      {"0\r\n\r\r\n", false, ""},
      {"g\r\n\r\n", false, ""},
  };
  for (const auto& c : cases) {
    const std::string text = head + c.body;
    for (size_t first = head.size(); first <= text.size(); ++first) {
      // The head with the first bytes of the body, then the rest byte by byte.
      std::vector<std::string> pieces{text.substr(0, first)};
      for (size_t i = first; i < text.size(); ++i) pieces.emplace_back(1, text[i]);
      Outcome o = Parse(pieces);
      EXPECT_EQ(o.done, c.ok) << c.body << " from " << first << ": " << o.ec.message();
      if (c.ok) {
        EXPECT_EQ(o.body, c.want) << c.body;
      }
    }
  }
}

// The body's lease covers the memory its string actually holds, at every
// step of its growth up to a limit that is no power of two.
TEST(RequestParser, BodyLeaseCoversWhatTheBufferHolds) {
  const size_t limit = 100000;
  const std::string head = "POST /u HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(limit) + "\r\n\r\n";
  ByteBudget budget(64 << 20);
  Request req;
  Lease lease(budget);
  RequestParser p(req, 1 << 16, limit, lease);
  std::string buf = head;
  boost::beast::error_code ec;
  buf.erase(0, p.Feed(boost::asio::buffer(buf), ec));
  ASSERT_TRUE(p.is_header_done());
  size_t sent = 0;
  while (!p.is_done()) {
    const size_t n = std::min<size_t>(7000, limit - sent);
    buf.append(n, 'x');
    sent += n;
    buf.erase(0, p.Feed(boost::asio::buffer(buf), ec));
    ASSERT_FALSE(ec && ec != bhttp::error::need_more) << ec.message();
    EXPECT_GE(lease.held(), req.body.capacity()) << "at " << sent << " bytes";
    EXPECT_EQ(budget.Used(), lease.held());
  }
  EXPECT_EQ(req.body.size(), limit);
}

}  // namespace
}  // namespace zelvora::http::detail
