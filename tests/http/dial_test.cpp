// The connect step reused under Beast's WebSocket client, as the tunnel uses
// it: ws:// and wss:// dials, an echoed message, and an upgrade refused with
// an HTTP status that the caller can read.
#include "http/dial.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/raw_server_stream.h"

namespace zelvora::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using testing::RawServer;
using testing::TestPKI;

// Accepts the upgrade and echoes messages until the client closes.
void Echo(RawServer::Conn& c) {
  // The lambda is generic, so one body serves whichever stream type the connection hands over. The
  // WebSocket layer is built on a reference to that stream, which leaves ownership with the
  // connection.
  c.WithStream([](auto& s) {
    ws::stream<std::remove_reference_t<decltype(s)>&> w(s);
    beast::error_code ec;
    w.accept(ec);
    // A close from the client ends the loop as well: Beast answers the close frame inside read and
    // then reports it as an error.
    while (!ec) {
      beast::flat_buffer buf;
      w.read(buf, ec);
      if (ec) break;
      // The reply keeps the text or binary kind of the message just read.
      w.text(w.got_text());
      w.write(buf.data(), ec);
    }
  });
}

// A dial that fails before any HTTP answer leaves status at 0 and echoed empty.
struct Outcome {
  Error err;
  int status = 0;  // of a refused upgrade
  std::string echoed;
};

// Both parameters are taken by value, because the coroutine frame must own them across its
// suspensions. After the handshake each step runs only while ec is clear, so the first failure is
// the one that ends up in err.
asio::awaitable<Outcome> Talk(Client client, std::string url) {
  Outcome out;
  auto ep = ParseEndpoint(url);
  if (!ep) co_return Outcome{ep.error(), 0, ""};
  auto stream = co_await Dial(Context::Background(), *ep, client);
  if (!stream) co_return Outcome{stream.error(), 0, ""};
  ws::stream<ClientStream> w(std::move(*stream));
  ws::response_type res;
  beast::error_code ec;
  co_await w.async_handshake(res, ep->authority, ep->target, asio::redirect_error(asio::use_awaitable, ec));
  // Copied before ec is looked at: a refused upgrade fails the handshake, yet Beast has already
  // filled res with the server's answer.
  out.status = static_cast<int>(res.result_int());
  if (ec) co_return Outcome{Error::New(ec.message()), out.status, ""};
  w.text(true);
  co_await w.async_write(asio::buffer(std::string_view("merhaba")), asio::redirect_error(asio::use_awaitable, ec));
  beast::flat_buffer buf;
  if (!ec) co_await w.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
  out.echoed = beast::buffers_to_string(buf.data());
  if (!ec) co_await w.async_close(ws::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) out.err = Error::New(ec.message());
  co_return out;
}

// Runs Talk to its end on a private io_context. The handler may write to the local out by
// reference because run() returns only after the coroutine has finished and its handler has run.
Outcome Exchange(Client client, std::string url) {
  asio::io_context ioc;
  Outcome out;
  asio::co_spawn(ioc, Talk(std::move(client), std::move(url)), [&](std::exception_ptr e, Outcome got) {
    out = e ? Outcome{Error::New("exception"), 0, ""} : std::move(got);
  });
  ioc.run();
  return out;
}

TEST(Dial, CarriesAWebSocketOverTCPAndTLS) {
  TestPKI pki;
  ASSERT_TRUE(pki.ok());
  ClientOptions opts;
  opts.extra_ca_file = pki.CA();
  Client client(opts);
  {
    RawServer srv(Echo);
    Outcome out = Exchange(client, fmt::format("ws://127.0.0.1:{}/relay?v=1", srv.port()));
    EXPECT_FALSE(out.err) << out.err.text();
    EXPECT_EQ(out.status, 101);
    EXPECT_EQ(out.echoed, "merhaba");
  }
  {
    RawServer srv(Echo, pki.Cert("good"), pki.Key("good"));
    Outcome out = Exchange(client, fmt::format("wss://localhost:{}/relay", srv.port()));
    EXPECT_FALSE(out.err) << out.err.text();
    EXPECT_EQ(out.status, 101);
    EXPECT_EQ(out.echoed, "merhaba");
  }
  {
    RawServer srv(Echo, pki.Cert("expired"), pki.Key("expired"));
    Outcome out = Exchange(client, fmt::format("wss://localhost:{}/relay", srv.port()));
    // Talk passes an error from Dial on unchanged, while later failures are rebuilt from message
    // text alone, so this match depends on the dial itself refusing the certificate.
    EXPECT_TRUE(Is(out.err, ErrCertificate)) << out.err.text();
  }
}

TEST(Dial, ARefusedUpgradeShowsItsStatus) {
  RawServer srv([](RawServer::Conn& c) {
    // The request is read before answering, and the zero length ends the response at its blank
    // line, so the client gets a complete answer to take 401 from.
    if (c.ReadRequest(nullptr)) c.Write("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
  });
  Outcome out = Exchange(Client(), fmt::format("ws://127.0.0.1:{}/relay", srv.port()));
  EXPECT_TRUE(out.err);
  EXPECT_EQ(out.status, 401);
}

}  // namespace
}  // namespace zelvora::http
