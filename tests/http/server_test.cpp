// The HTTP server over real loopback connections, driven by a raw socket client
// so that malformed and hostile input can be sent byte for byte.
#include "http/server.h"

#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>

#include "http/file_body.h"
#include "http/serve_conn.h"
#include "platform/file.h"
#include "testing/mem_stream.h"
#include "testing/raw_client.h"

namespace zelvora::http {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::WithoutDates;

std::string Get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

// A server on a free loopback port, serving in a thread of its own.
class TestServer {
 public:
  explicit TestServer(ServerOptions opts, const Runtime* rt = nullptr) {
    opts.error_log = [this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    };
    server_ = rt ? std::make_unique<Server>(std::move(opts), *rt) : std::make_unique<Server>(std::move(opts));
    Error err = server_->Listen("127.0.0.1:0");
    EXPECT_FALSE(err) << err.text();
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  ~TestServer() {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
    server_->Shutdown(ctx);
    cancel();
    if (serving_.valid()) serving_.wait();
  }
  Server& server() { return *server_; }
  std::string addr() const { return server_->Addr(); }
  std::future<Error>& serving() { return serving_; }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::unique_ptr<Server> server_;
  std::future<Error> serving_;
};

Response Echo(Request& req) {
  Response res(200);
  res.headers.Set("Content-Type", "text/plain");
  res.body = req.method + " " + req.url.path + " q=" + req.Query("q") + " h=" + std::string(req.headers.Get("x-probe")) +
             " body=" + req.body + " err=" + req.body_error.text();
  return res;
}

ServerOptions EchoOptions() {
  ServerOptions o;
  o.handler = Echo;
  o.threads = 2;
  return o;
}

TEST(Server, KeepAliveServesTwoRequestsOnOneConnection) {
  std::string remote;
  ServerOptions o = EchoOptions();
  o.handler = [&](Request& req) {
    remote = req.remote_addr;
    return Echo(req);
  };
  TestServer ts(std::move(o));
  RawClient c(ts.addr());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Send(Get("/one?q=kedi+foto", "X-PROBE: a\r\n")));
  auto r1 = c.Read();
  EXPECT_EQ(r1.status, 200);
  EXPECT_EQ(r1.body, "GET /one q=kedi foto h=a body= err=");
  EXPECT_TRUE(r1.headers.count("date"));
  EXPECT_NE(r1.headers["connection"], "close");
  // The second request, with a body, on the same connection.
  ASSERT_TRUE(c.Send("POST /two HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"));
  auto r2 = c.Read();
  EXPECT_EQ(r2.status, 200);
  EXPECT_EQ(r2.body, "POST /two q= h= body=hello err=");
  EXPECT_TRUE(remote.starts_with("127.0.0.1:")) << remote;
  // Two pipelined requests in one write are answered in order.
  ASSERT_TRUE(c.Send(Get("/p1") + Get("/p2")));
  EXPECT_EQ(c.Read().body, "GET /p1 q= h= body= err=");
  EXPECT_EQ(c.Read().body, "GET /p2 q= h= body= err=");
}

TEST(Server, ConnectionCloseAndHttp10AreHonoured) {
  ServerOptions o = EchoOptions();
  o.handler = [](Request& req) {
    Response res = Echo(req);
    if (req.headers.Get("X-Probe") == "bye") res.headers.Set("Connection", "keep-alive, Close");
    return res;
  };
  TestServer ts(std::move(o));
  // Asked by the client, or by the handler's answer.
  for (const char* extra : {"Connection: close\r\n", "X-Probe: bye\r\n"}) {
    RawClient c(ts.addr());
    ASSERT_TRUE(c.Send(Get("/x", extra)));
    auto r = c.Read();
    EXPECT_EQ(r.status, 200) << extra;
    EXPECT_EQ(r.headers["connection"], "close") << extra;
    EXPECT_TRUE(c.ClosedWithin(2s)) << extra;
  }
  {
    RawClient c(ts.addr());
    ASSERT_TRUE(c.Send("GET /old HTTP/1.0\r\n\r\n"));
    auto r = c.Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "GET /old q= h= body= err=");
    EXPECT_TRUE(c.ClosedWithin(2s));
  }
  // The clients have gone: nothing is left for a shutdown to wait on (the
  // server's last read saw their end and is not repeated).
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 500ms);
  EXPECT_FALSE(ts.server().Shutdown(ctx));
  cancel();
}

TEST(Server, OversizedHeaderGets431AndClose) {
  ServerOptions o = EchoOptions();
  o.max_header_bytes = 64 * 1024;
  TestServer ts(std::move(o));
  const std::string big(200 * 1024, 'a');
  for (const std::string& req : {"GET /" + big + " HTTP/1.1\r\nHost: t\r\n\r\n",
                                 "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + big + "\r\n\r\n"}) {
    RawClient c(ts.addr());
    c.Send(req);
    auto r = c.Read();
    EXPECT_EQ(r.status, 431);
    EXPECT_EQ(r.body, "431 Request Header Fields Too Large");
    EXPECT_TRUE(c.ClosedWithin(3s));
  }
  // A header just under the limit is served.
  RawClient c(ts.addr());
  c.Send(Get("/ok", "X-Probe: " + std::string(60 * 1024, 'b') + "\r\n"));
  EXPECT_EQ(c.Read().status, 200);
}

TEST(Server, MalformedRequestsGet400AndClose) {
  TestServer ts(EchoOptions());
  const std::pair<std::string, int> cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: t\r\nNo colon here\r\n\r\n", 400},
      {"GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"GET relative HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n\r\n", 400},                       // no Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},  // two Hosts
      {"GET / HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\nHost: t\r\n\r\n", 400},
      // Codings other than one final "chunked" leave the body's length
      // unknown; read as no body, it would run as a second request.
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\nContent-Length: 3\r\n\r\nabc", 400},
  };
  for (const auto& [req, status] : cases) {
    SCOPED_TRACE(req);
    RawClient c(ts.addr());
    c.Send(req);
    auto r = c.Read();
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.headers["connection"], "close");
    EXPECT_TRUE(c.ClosedWithin(3s));
  }
  // The server still serves.
  RawClient c(ts.addr());
  c.Send(Get("/after"));
  EXPECT_EQ(c.Read().status, 200);
}

TEST(Server, BodyLimit) {
  ServerOptions o = EchoOptions();
  o.max_body_bytes = 1000;
  std::atomic<size_t> seen{0};
  o.handler = [&](Request& req) {
    seen = req.body.size();
    Response res(200);
    res.body = req.body_error ? (Is(req.body_error, ErrBodyTooLarge) ? "too large" : req.body_error.text()) : "ok";
    return res;
  };
  TestServer ts(std::move(o));
  auto post = [](size_t n) {
    return "POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" + std::string(n, 'x');
  };
  {  // exactly the limit: read whole, connection kept
    RawClient c(ts.addr());
    c.Send(post(1000));
    auto r = c.Read();
    EXPECT_EQ(r.body, "ok");
    EXPECT_EQ(seen, 1000u);
    c.Send(Get("/again"));
    EXPECT_EQ(c.Read().status, 200);
  }
  {  // one byte more: the handler is told, the answer arrives, then the close
    RawClient c(ts.addr());
    c.Send(post(1001));
    auto r = c.Read();
    EXPECT_EQ(r.body, "too large");
    EXPECT_EQ(r.headers["connection"], "close");
    EXPECT_EQ(seen, 0u);
    EXPECT_TRUE(c.ClosedWithin(3s));
  }
  {  // a chunked body over the limit is cut at limit + 1
    RawClient c(ts.addr());
    std::string chunk(600, 'y');
    c.Send("POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n258\r\n" + chunk + "\r\n258\r\n" + chunk +
           "\r\n0\r\n\r\n");
    auto r = c.Read();
    EXPECT_EQ(r.body, "too large");
    EXPECT_EQ(seen, 1000u);
    EXPECT_TRUE(c.ClosedWithin(3s));
  }
  {  // a big body that the client is still sending does not destroy the answer
    RawClient c(ts.addr());
    std::thread sender([&] { c.Send(post(3 << 20)); });
    auto r = c.Read();
    EXPECT_EQ(r.body, "too large");
    sender.join();
  }
  {  // Expect: 100-continue gets the interim answer first
    RawClient c(ts.addr());
    c.Send("POST /e HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(c.Read().status, 100);
    c.Send("abc");
    EXPECT_EQ(c.Read().body, "ok");
  }
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zv-http-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(Server, FileBodyIsStreamed) {
  TempDir dir;
  const std::string path = dir.path() + "/big.bin";
  std::string content(3 * 1024 * 1024 + 123, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
  std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));

  ServerOptions o = EchoOptions();
  o.handler = [&](Request& req) {
    Response res(200);
    auto f = platform::OpenRead(path);
    if (!f) throw std::runtime_error(f.error().text());
    auto file = std::make_shared<const platform::File>(std::move(*f));
    if (req.url.path == "/range") {
      SetFileBody(res, file, 1000, 70000);
    } else if (req.url.path == "/chunked") {
      res.stream = FileRangeSource(file, 0, static_cast<int64_t>(content.size()));
    } else if (req.url.path == "/short") {
      SetFileBody(res, file, static_cast<int64_t>(content.size()) - 10, 100);  // file ends early
    } else {
      SetFileBody(res, file, 0, static_cast<int64_t>(content.size()));
    }
    return res;
  };
  TestServer ts(std::move(o));
  RawClient c(ts.addr());
  c.Send(Get("/whole"));
  auto whole = c.Read();
  EXPECT_EQ(whole.headers["content-length"], std::to_string(content.size()));
  EXPECT_TRUE(whole.body == content);
  c.Send(Get("/range"));
  auto part = c.Read();
  EXPECT_TRUE(part.body == content.substr(1000, 70000));
  c.Send(Get("/chunked"));
  auto chunked = c.Read();
  EXPECT_EQ(chunked.headers["transfer-encoding"], "chunked");
  EXPECT_TRUE(chunked.body == content);
  // A HEAD answer carries the length but no body; the connection goes on.
  c.HeadOnly(true);
  c.Send("HEAD /whole HTTP/1.1\r\nHost: t\r\n\r\n");
  auto head = c.Read();
  EXPECT_EQ(head.headers["content-length"], std::to_string(content.size()));
  c.HeadOnly(false);
  // A source that ends before its declared length cuts the connection.
  c.Send(Get("/short"));
  auto s = c.Read(2000ms);
  EXPECT_LT(s.body.size(), 100u);
  EXPECT_TRUE(c.ClosedWithin(2s));
}

TEST(Server, GracefulShutdownWaitsForASlowHandler) {
  std::promise<void> started;
  std::atomic<bool> finished{false};
  ServerOptions o = EchoOptions();
  o.handler = [&](Request& req) {
    if (req.url.path == "/slow") {
      started.set_value();
      std::this_thread::sleep_for(600ms);
      finished = true;
    }
    return Echo(req);
  };
  TestServer ts(std::move(o));
  RawClient idle(ts.addr());
  idle.Send(Get("/fast"));
  EXPECT_EQ(idle.Read().status, 200);  // now idle between requests
  RawClient busy(ts.addr());
  busy.Send(Get("/slow"));
  started.get_future().wait();

  auto t0 = std::chrono::steady_clock::now();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
  Error err = ts.server().Shutdown(ctx);
  cancel();
  EXPECT_FALSE(err) << err.text();
  EXPECT_TRUE(finished);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_TRUE(Is(ts.serving().get(), ErrServerClosed));
  // The request in flight got its whole answer, marked as the last.
  auto r = busy.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["connection"], "close");
  EXPECT_TRUE(idle.ClosedWithin(1s));
  // No new connections are taken.
  RawClient late(ts.addr());
  EXPECT_TRUE(!late.connected() || late.ClosedWithin(1s));
}

TEST(Server, ShutdownPastItsDeadlineCutsTheRequest) {
  std::promise<void> started;
  ServerOptions o = EchoOptions();
  std::promise<bool> ctx_ended;
  o.handler = [&](Request& req) {
    started.set_value();
    // A handler that waits on its request context is released by the cut.
    req.ctx.SleepFor(3s);
    ctx_ended.set_value(req.ctx.Done());
    return Echo(req);
  };
  TestServer ts(std::move(o));
  RawClient busy(ts.addr());
  busy.Send(Get("/slow"));
  started.get_future().wait();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
  Error err = ts.server().Shutdown(ctx);
  cancel();
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.text();
  EXPECT_TRUE(busy.ClosedWithin(2s));
  EXPECT_TRUE(ctx_ended.get_future().get());
}

TEST(Server, TimeLimitsCloseSlowAndIdleConnections) {
  ServerOptions o = EchoOptions();
  o.read_header_timeout = 300ms;
  o.idle_timeout = 500ms;
  o.read_body_timeout = 1500ms;
  TestServer ts(std::move(o));
  {  // a header trickling in is cut at the header limit, with no answer
    RawClient c(ts.addr());
    c.Send("GET / HTTP/1.1\r\n");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.ClosedWithin(3s));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  }
  {  // a connection that never sends anything
    RawClient c(ts.addr());
    EXPECT_TRUE(c.ClosedWithin(3s));
  }
  {  // idle after an answer: kept beyond the header limit, closed at the idle limit
    RawClient c(ts.addr());
    c.Send(Get("/x"));
    EXPECT_EQ(c.Read().status, 200);
    EXPECT_FALSE(c.ClosedWithin(350ms));
    EXPECT_TRUE(c.ClosedWithin(3s));
  }
  {  // a body may take longer than the header limit
    RawClient c(ts.addr());
    c.Send("POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nab");
    std::this_thread::sleep_for(600ms);
    c.Send("cd");
    EXPECT_EQ(c.Read().body, "POST /b q= h= body=abcd err=");
  }
  {  // a body that stops coming is cut at the body limit, with no answer
    RawClient c(ts.addr());
    c.Send("POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nab");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.ClosedWithin(4s));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(c.ReadAll(0ms), "");
  }
}

TEST(Server, AbruptDisconnectsCostOneConnection) {
  std::promise<void> streaming;
  std::atomic<bool> once{false};
  ServerOptions o = EchoOptions();
  o.handler = [&](Request& req) {
    if (req.url.path == "/endless") {
      // A body longer than any client will read.
      struct Zeros : BodySource {
        Result<size_t> Read(std::span<char> buf) override {
          std::fill(buf.begin(), buf.end(), '0');
          return buf.size();
        }
      };
      Response res(200);
      res.stream = std::make_unique<Zeros>();
      if (!once.exchange(true)) streaming.set_value();
      return res;
    }
    return Echo(req);
  };
  TestServer ts(std::move(o));
  for (int i = 0; i < 1500; ++i) {
    RawClient c(ts.addr());
    switch (i % 4) {
      case 0: break;                                          // open and drop
      case 1: c.Send("GET /half HTTP/1.1\r\nHo"); break;      // mid-header
      case 2: c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nab"); break;  // mid-body
      case 3: {  // reset instead of a clean close
        linger l{1, 0};
        setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        c.Send(Get("/x"));
        break;
      }
    }
  }
  {  // a client that leaves in the middle of a streamed answer
    RawClient c(ts.addr());
    c.Send(Get("/endless"));
    streaming.get_future().wait();
    std::this_thread::sleep_for(50ms);
  }
  RawClient c(ts.addr());
  c.Send(Get("/still"));
  EXPECT_EQ(c.Read().body, "GET /still q= h= body= err=");
}

TEST(Server, HandlerExceptionCostsItsConnectionOnly) {
  ServerOptions o = EchoOptions();
  o.handler = [](Request& req) -> Response {
    if (req.url.path == "/boom") throw std::runtime_error("kaboom\nsecond line");
    return Echo(req);
  };
  TestServer ts(std::move(o));
  RawClient c(ts.addr());
  c.Send(Get("/boom"));
  EXPECT_TRUE(c.ClosedWithin(2s));
  RawClient d(ts.addr());
  d.Send(Get("/fine"));
  EXPECT_EQ(d.Read().status, 200);
  // One error line per line of text.
  auto lines = ts.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("http: panic serving 127.0.0.1:")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(": kaboom")) << lines[0];
  EXPECT_EQ(lines[1], "second line");
}

TEST(Server, HeaderValuesCannotSplitTheAnswer) {
  ServerOptions o = EchoOptions();
  o.handler = [](Request&) {
    Response res(200);
    res.headers.Set("X-Name", "a\r\nSet-Cookie: evil");
    res.headers.Set("Content-Length", "999");  // framing belongs to the server
    res.body = "ok";
    return res;
  };
  TestServer ts(std::move(o));
  RawClient c(ts.addr());
  c.Send(Get("/"));
  auto r = c.Read();
  EXPECT_EQ(r.headers["x-name"], "a  Set-Cookie: evil");
  EXPECT_FALSE(r.headers.count("set-cookie"));
  EXPECT_EQ(r.headers["content-length"], "2");
  EXPECT_EQ(r.body, "ok");
}

TEST(Server, ListenErrors) {
  TestServer ts(EchoOptions());
  Server second(EchoOptions());
  Error err = second.Listen(ts.addr());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "listen tcp " + ts.addr() + ": bind: address already in use");
  EXPECT_TRUE(second.Listen("127.0.0.1").text().starts_with("listen tcp: "));
  EXPECT_EQ(second.Listen("127.0.0.1:70000").text(), "listen tcp: address 70000: invalid port");
  // Serve without a listener, and after a shutdown.
  EXPECT_TRUE(second.Serve());
  EXPECT_FALSE(second.Shutdown(Context::Background()));
  EXPECT_TRUE(Is(second.Serve(), ErrServerClosed));
}

TEST(Server, ListensOnEveryInterfaceForAnEmptyHost) {
  Server s(EchoOptions());
  ASSERT_FALSE(s.Listen(":0"));
  auto addr = s.Addr();
  auto port = addr.substr(addr.rfind(':') + 1);
  auto serving = std::async(std::launch::async, [&] { return s.Serve(); });
  RawClient c("127.0.0.1:" + port);
  c.Send(Get("/any"));
  EXPECT_EQ(c.Read().status, 200);
  s.Shutdown(Context::Background());
  EXPECT_TRUE(Is(serving.get(), ErrServerClosed));
}


// One server on a shared runtime, reached over TCP, over a local socket pair
// and over an in-memory stream, each served by ServeConn except TCP.
class AnyStream : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o = EchoOptions();
    o.max_body_bytes = 1000;
    server_ = std::make_unique<Server>(std::move(o), rt_);
    ASSERT_FALSE(server_->Listen("127.0.0.1:0"));
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  void TearDown() override {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
    server_->Shutdown(ctx);
    cancel();
    serving_.wait();
  }

  // Sends script on a fresh connection of the kind and reads until the
  // server closes.
  std::string Exchange(std::string_view kind, const std::string& script) {
    namespace asio = boost::asio;
    if (kind == "tcp") {
      RawClient c(server_->Addr());
      c.Send(script);
      return c.ReadAll();
    }
    if (kind == "socketpair") {
      asio::local::stream_protocol::socket ours(rt_.context());
      asio::local::stream_protocol::socket theirs(asio::make_strand(rt_.context()));
      asio::local::connect_pair(ours, theirs);
      ServeConn(*server_, std::move(theirs), "socketpair");
      RawClient c = RawClient::FromFd(ours.release());
      c.Send(script);
      return c.ReadAll();
    }
    auto [stream, client] = testing::MemStreamPair(asio::make_strand(rt_.context()));
    testing::ServeMemStream(*server_, std::move(stream), "mem");
    client.Send(script);
    std::string out;
    for (std::string piece; !(piece = client.Receive()).empty();) out += piece;
    client.Close();
    return out;
  }

  Runtime rt_{2};
  std::unique_ptr<Server> server_;
  std::future<Error> serving_;
};

TEST_F(AnyStream, AnswersExactlyAsTCPDoes) {
  const std::string big(70 * 1024, 'b');
  const std::pair<std::string, std::string> scripts[] = {
      {"keep-alive, bodies, HEAD, then close",
       Get("/a?q=1", "X-Probe: p\r\n") + "POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello" +
           "POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n" +
           "HEAD /d HTTP/1.1\r\nHost: t\r\n\r\n" + Get("/e", "Connection: close\r\n")},
      {"malformed", "GARBAGE\r\n\r\n"},
      {"field over its limit", Get("/", "X-Big: " + big + "\r\n")},
      {"transfer coding", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n" + Get("/smuggled")},
      {"body over the limit", "POST /big HTTP/1.1\r\nHost: t\r\nContent-Length: 1001\r\n\r\n" + std::string(1001, 'x')},
  };
  for (const auto& [name, script] : scripts) {
    SCOPED_TRACE(name);
    std::string tcp = WithoutDates(Exchange("tcp", script));
    EXPECT_EQ(WithoutDates(Exchange("socketpair", script)), tcp);
    EXPECT_EQ(WithoutDates(Exchange("mem", script)), tcp);
    EXPECT_TRUE(tcp.starts_with("HTTP/1.1 ")) << tcp;
  }
  std::string first = Exchange("mem", scripts[0].second);
  EXPECT_NE(first.find("POST /c q= h= body=abcde err="), std::string::npos) << first;
  EXPECT_NE(first.find("GET /e q= h= body= err="), std::string::npos) << first;
  EXPECT_TRUE(Exchange("mem", scripts[2].second).starts_with("HTTP/1.1 431 "));
  EXPECT_TRUE(Exchange("mem", scripts[3].second).starts_with("HTTP/1.1 400 "));
  EXPECT_NE(Exchange("mem", scripts[4].second).find("err=http: request body too large"), std::string::npos);
}

// Several loops, one thread each: the next connection's loop comes in turn,
// every loop runs on a thread of its own, and a server on them serves
// connections dealt to all of them.
TEST(Server, ConnectionsAreDealtToTheLoopsInTurn) {
  namespace asio = boost::asio;
  Runtime rt(1, {}, 3);
  ASSERT_EQ(rt.Loops(), 3);
  std::vector<asio::io_context*> order;
  for (int i = 0; i < 6; ++i) order.push_back(&rt.NextContext());
  EXPECT_NE(order[0], order[1]);
  EXPECT_NE(order[1], order[2]);
  EXPECT_NE(order[0], order[2]);
  EXPECT_EQ(std::vector<asio::io_context*>(order.begin() + 3, order.end()),
            std::vector<asio::io_context*>(order.begin(), order.begin() + 3));
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::atomic<int> on_runtime{0};
  std::promise<void> all;
  for (asio::io_context* loop : {order[0], order[1], order[2]}) {
    asio::post(*loop, [&] {
      if (rt.OnRuntimeThread()) ++on_runtime;
      std::lock_guard lk(mu);
      threads.insert(std::this_thread::get_id());
      if (threads.size() == 3) all.set_value();
    });
  }
  ASSERT_EQ(all.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(on_runtime, 3);
  EXPECT_FALSE(rt.OnRuntimeThread());

  TestServer ts(EchoOptions(), &rt);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 12; ++i) clients.push_back(std::make_unique<RawClient>(ts.addr()));
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < clients.size(); ++i) clients[i]->Send(Get(fmt::format("/c{}", i)));
    for (size_t i = 0; i < clients.size(); ++i) {
      EXPECT_EQ(clients[i]->Read().body, fmt::format("GET /c{} q= h= body= err=", i));
    }
  }
}

// Handlers and streamed bodies run on the pool: sixteen handlers that block
// leave the I/O thread (one here) free to serve others.
TEST(Server, BlockedHandlersLeaveTheIOThreadsFree) {
  Runtime rt(1);
  std::mutex mu;
  std::condition_variable cv;
  int blocked = 0;
  bool release = false;
  std::atomic<bool> on_io_thread{false};
  ServerOptions o = EchoOptions();
  o.handler = [&](Request& req) {
    if (rt.OnRuntimeThread()) on_io_thread = true;
    if (req.url.path == "/block") {
      std::unique_lock lk(mu);
      ++blocked;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
    }
    if (req.url.path == "/stream") {
      struct Source : BodySource {
        explicit Source(const Runtime& r, std::atomic<bool>& flag) : rt(r), on_io(flag) {}
        Result<size_t> Read(std::span<char> buf) override {
          if (rt.OnRuntimeThread()) on_io = true;
          if (sent == 3) return size_t{0};
          ++sent;
          buf[0] = 'x';
          return size_t{1};
        }
        const Runtime& rt;
        std::atomic<bool>& on_io;
        int sent = 0;
      };
      Response res(200);
      res.stream = std::make_unique<Source>(rt, on_io_thread);
      return res;
    }
    return Echo(req);
  };
  TestServer ts(std::move(o), &rt);
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < 16; ++i) {
    waiting.push_back(std::make_unique<RawClient>(ts.addr()));
    waiting.back()->Send(Get("/block"));
  }
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return blocked == 16; }));
  }
  RawClient health(ts.addr());
  health.Send(Get("/health"));
  EXPECT_EQ(health.Read().body, "GET /health q= h= body= err=");
  health.Send(Get("/stream"));
  EXPECT_EQ(health.Read().body, "xxx");
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& c : waiting) EXPECT_EQ(c->Read().status, 200);
  EXPECT_FALSE(on_io_thread);
}

// A client that goes away while its handler runs ends the request's context,
// so that the work done for it (a catalog statement) can stop.
TEST(Server, RequestContextEndsWhenTheClientGoesAway) {
  Runtime rt(1);
  for (std::string_view how : {"close", "reset", "mem close"}) {
    SCOPED_TRACE(how);
    std::promise<void> started;
    std::promise<Error> ended;
    ServerOptions o = EchoOptions();
    o.handler = [&](Request& req) {
      started.set_value();
      req.ctx.SleepFor(10s);
      ended.set_value(req.ctx.Err());
      return Echo(req);
    };
    TestServer ts(std::move(o), &rt);
    if (how == "mem close") {
      auto [stream, client] = testing::MemStreamPair(boost::asio::make_strand(rt.context()));
      testing::ServeMemStream(ts.server(), std::move(stream), "mem");
      client.Send(Get("/wait"));
      started.get_future().wait();
      client.Close();
    } else {
      RawClient c(ts.addr());
      c.Send(Get("/wait"));
      started.get_future().wait();
      if (how == "reset") c.Reset();
    }
    auto f = ended.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(Is(f.get(), ErrCanceled));
  }
}

// The header check refuses before any body byte is read or held.
TEST(Server, HeaderCheckRefusesBeforeTheBody) {
  std::atomic<int> checked{0}, handled{0};
  ServerOptions o = EchoOptions();
  o.header_check = [&](Request& req) -> std::optional<Response> {
    ++checked;
    if (req.headers.Has("X-Key")) return std::nullopt;
    Response res(401);
    res.body = "no key";
    return res;
  };
  o.handler = [&](Request& req) {
    ++handled;
    return Echo(req);
  };
  TestServer ts(std::move(o));
  {  // the client sends only the header of a 1 MiB body
    RawClient c(ts.addr());
    c.Send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 1048576\r\n\r\n");
    auto r = c.Read();
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "no key");
    EXPECT_EQ(r.headers["connection"], "close");
    EXPECT_TRUE(c.ClosedWithin(3s));
  }
  {  // accepted: the body is read and the handler answers
    RawClient c(ts.addr());
    c.Send("POST /up HTTP/1.1\r\nHost: t\r\nX-Key: 1\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(c.Read().body, "POST /up q= h= body=ok err=");
    c.Send(Get("/no-body"));  // a request without a body goes straight to the handler
    EXPECT_EQ(c.Read().status, 200);
  }
  EXPECT_EQ(checked, 2);
  EXPECT_EQ(handled, 2);
}

// At the cap a new connection takes the place of the one idle the longest;
// only when none waits idle is it answered 503.
TEST(Server, ConnectionsPastTheCap) {
  ServerOptions o = EchoOptions();
  o.max_conns = 3;
  TestServer ts(std::move(o));
  auto wait_open = [&](size_t n) {
    for (int i = 0; i < 250 && ts.server().OpenConns() > n; ++i) std::this_thread::sleep_for(20ms);
    return ts.server().OpenConns();
  };
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<RawClient>(ts.addr()));
    idle.back()->Send(Get("/x"));
    EXPECT_EQ(idle.back()->Read().status, 200);
  }
  {
    RawClient next(ts.addr());
    next.Send(Get("/x"));
    EXPECT_EQ(next.Read().status, 200);
    EXPECT_TRUE(idle[0]->ClosedWithin(30s));  // the oldest made room
    idle[1]->Send(Get("/x"));
    EXPECT_EQ(idle[1]->Read().status, 200);
  }
  idle.clear();
  EXPECT_EQ(wait_open(0), 0u);
  // Connections that sent nothing, or only part of their first request's
  // head, are taken too, the oldest first: silent or trickling clients cannot
  // keep a real one out.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::make_unique<RawClient>(ts.addr()));
    if (i > 0) slow.back()->Send("GET /x HT");
    for (int j = 0; j < 250 && ts.server().OpenConns() < static_cast<size_t>(i + 1); ++j) {
      std::this_thread::sleep_for(20ms);
    }
  }
  RawClient next(ts.addr());
  next.Send(Get("/x"));
  EXPECT_EQ(next.Read().status, 200);
  EXPECT_TRUE(slow[0]->ClosedWithin(30s));  // the oldest made room
  EXPECT_FALSE(slow[1]->ClosedWithin(100ms));
  EXPECT_FALSE(slow[2]->ClosedWithin(100ms));
}

// A client that stops reading its download: the pieces the answer holds are
// counted in the budget (a second answer, which the budget cannot cover as
// well, is sent in small pieces), and the connection is closed once its
// writing has made no progress for the write time limit.
TEST(Server, StalledDownloadIsClosedAndItsPiecesCounted) {
  class Letters : public BodySource {
   public:
    Result<size_t> Read(std::span<char> buf) override {
      for (char& c : buf) c = static_cast<char>('a' + (sent_++ % 26));
      return buf.size();
    }

   private:
    size_t sent_ = 0;
  };
  ServerOptions o = EchoOptions();
  o.write_timeout = 1s;
  o.max_buffered_bytes = 768 * 1024;  // one answer's two large pieces, not two answers'
  o.handler = [](Request& req) {
    Response res(200);
    res.stream = std::make_unique<Letters>();
    res.stream_length = req.url.path == "/small" ? 1 << 20 : int64_t{1} << 32;
    return res;
  };
  TestServer ts(std::move(o));
  RawClient stalled(ts.addr());
  stalled.Send(Get("/big"));
  for (int i = 0; i < 250 && ts.server().BufferedBytes() < 512 * 1024; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ts.server().BufferedBytes(), 512u * 1024);
  {
    RawClient reader(ts.addr());
    reader.Send(Get("/small"));
    auto r = reader.Read();
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(r.body.size(), size_t{1} << 20);
    EXPECT_EQ(r.body.substr(0, 3), "abc");
    EXPECT_EQ(r.body.back(), static_cast<char>('a' + ((1 << 20) - 1) % 26));
  }
  for (int i = 0; i < 250 && ts.server().OpenConns() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ts.server().OpenConns(), 0u);
  EXPECT_EQ(ts.server().BufferedBytes(), 0u);
}

// Bodies that stall just short of their end hold memory from one budget; past
// it a request is refused, and what a connection held is given back when it
// ends.
TEST(Server, BufferedBytesStayWithinTheBudget) {
  ServerOptions o = EchoOptions();
  o.max_buffered_bytes = 512 * 1024;
  o.handler = [](Request& req) {
    Response res(200);
    res.body = std::to_string(req.body.size());
    return res;
  };
  TestServer ts(std::move(o));
  auto upload = [](size_t n) { return "POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n"; };
  const size_t size = 400 * 1024;
  auto stalled = std::make_unique<RawClient>(ts.addr());
  stalled->Send(upload(size) + std::string(size - 1, 'x'));
  std::this_thread::sleep_for(300ms);  // let the server take what was sent
  {
    RawClient refused(ts.addr());
    refused.Send(upload(size) + std::string(size, 'y'));
    auto r = refused.Read();
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.headers["connection"], "close");
  }
  stalled.reset();
  for (int i = 0; i < 100 && ts.server().OpenConns() > 0; ++i) std::this_thread::sleep_for(20ms);
  RawClient served(ts.addr());
  served.Send(upload(size) + std::string(size, 'z'));
  EXPECT_EQ(served.Read().body, std::to_string(size));
}

// A field longer than 64 KiB, under the header limit, gets 431, and its
// connection leaves no record behind for the shutdown to wait on.
TEST(Server, LongFieldGets431AndShutdownDoesNotWaitForIt) {
  TestServer ts(EchoOptions());
  RawClient c(ts.addr());
  c.Send(Get("/", "X-Big: " + std::string(70 * 1024, 'b') + "\r\n"));
  auto r = c.Read();
  EXPECT_EQ(r.status, 431);
  EXPECT_TRUE(c.ClosedWithin(3s));
  c.Reset();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 3s);
  Error err = ts.server().Shutdown(ctx);
  cancel();
  EXPECT_FALSE(err) << err.text();
}

// Connections the system accepted before the shutdown began get their
// request answered instead of a reset; one that sends nothing is closed after
// a short grace, not at the end of the header time limit.
TEST(Server, ShutdownAnswersConnectionsAlreadyAccepted) {
  ServerOptions o = EchoOptions();
  o.read_header_timeout = 60s;
  TestServer ts(std::move(o));
  RawClient silent(ts.addr());
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 200; ++i) {
    clients.push_back(std::make_unique<RawClient>(ts.addr()));
    ASSERT_TRUE(clients.back()->connected());
    clients.back()->Send(Get("/x"));
  }
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
  Error err = ts.server().Shutdown(ctx);
  cancel();
  EXPECT_FALSE(err) << err.text();
  int answered = 0;
  for (auto& c : clients) answered += c->Read(1000ms).status == 200;
  EXPECT_EQ(answered, 200);
  EXPECT_TRUE(silent.ClosedWithin(1ms));
}
}  // namespace
}  // namespace zelvora::http
