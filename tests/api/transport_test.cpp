// The API served by the HTTP server over TCP and over an in-memory stream
// shaped like a tunnel's multiplexed stream: the same session code gives the
// same bytes for signed, refused and early-refused requests.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "api/api_testing.h"
#include "api/server.h"
#include "http/runtime.h"
#include "http/server.h"
#include "index/db_fixture.h"
#include "testing/mem_stream.h"
#include "testing/raw_client.h"

namespace zelvora::api {
namespace {

using namespace std::chrono_literals;
using zelvora::testing::WithoutDates;

constexpr int64_t kT0 = 1'700'000'000;

std::string Signed(const std::string& method, const std::string& target, const std::string& body = "",
                   int64_t ts = kT0) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: t\r\nX-ZV-Timestamp: " + std::to_string(ts) +
                    "\r\nX-ZV-Signature: " + Signature(testing::kSecret, method, target, ts, body) + "\r\n";
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return req + "\r\n" + body;
}

TEST(Transport, InMemoryStreamAnswersSignedRequestsAsTCPDoes) {
  zelvora::testing::TempTree dir;
  auto db = index::testing::OpenMigrated(dir.Path("katalog.db"));
  ASSERT_TRUE(db);
  index::testing::ExecSQL(*db, R"SQL(
INSERT INTO files (id, root_id, rel_path, name, ext, kind, size, mtime, indexed_at, missing) VALUES
 (1, 'a', 'foto/kedi.jpg', 'kedi.jpg', '.jpg', 'image', 100, 1000, 5000, 0),
 (2, 'a', 'deniz.mp4', 'deniz.mp4', '.mp4', 'video', 5000, 2000, 5001, 0);
)SQL");
  auto sink = std::make_shared<testing::CaptureSink>();
  NowFunc fixed = [] { return WallTime(std::chrono::seconds(kT0)); };
  auto api = New({.DB = db,
                  .Roots = {index::Root{"a", "Arşiv", "/srv/a"}},
                  .Secret = std::string(testing::kSecret),
                  .Version = "1.0.0",
                  .Log = Logger(sink, LogLevel::Info).WithClock(fixed),
                  .Now = fixed});

  http::Runtime rt(2);
  http::ServerOptions opts;
  opts.handler = api->Handler();
  opts.header_check = api->HeaderCheck();
  http::Server server(std::move(opts), rt);
  ASSERT_FALSE(server.Listen("127.0.0.1:0"));
  auto serving = std::async(std::launch::async, [&] { return server.Serve(); });

  // Answered in turn on one connection; a refusal closes it, made in the
  // handler or before the body is read.
  const std::string scripts[] = {
      Signed("GET", "/api/v1/health") + Signed("GET", "/api/v1/files?recursive=1&sort=name_asc") +
          Signed("GET", "/api/v1/files/2") + Signed("GET", "/api/v1/files/999") +
          Signed("POST", "/api/v1/health", "{}") + "GET /api/v1/health HTTP/1.1\r\nHost: t\r\n\r\n" +
          Signed("GET", "/api/v1/health"),
      Signed("POST", "/api/v1/transcode/1", "{}", kT0 - 301) + Signed("GET", "/api/v1/health"),
  };

  std::string over_tcp;
  for (const auto& script : scripts) {
    zelvora::testing::RawClient tcp(server.Addr());
    tcp.Send(script);
    over_tcp += tcp.ReadAll();
  }
  const auto tcp_log = sink->records();

  std::string over_mem;
  for (const auto& script : scripts) {
    auto [stream, client] = zelvora::testing::MemStreamPair(boost::asio::make_strand(rt.context()));
    zelvora::testing::ServeMemStream(server, std::move(stream), "127.0.0.1:50000");
    client.Send(script);
    for (std::string piece; !(piece = client.Receive()).empty();) over_mem += piece;
    client.Close();
  }

  EXPECT_EQ(WithoutDates(over_mem), WithoutDates(over_tcp));
  for (const char* status : {"HTTP/1.1 200 OK", "HTTP/1.1 404 Not Found", "HTTP/1.1 405 Method Not Allowed",
                             "HTTP/1.1 401 Unauthorized"}) {
    EXPECT_NE(over_tcp.find(status), std::string::npos) << status;
  }
  EXPECT_NE(over_tcp.find(R"("name":"deniz.mp4")"), std::string::npos);
  // Nothing after a refusal is answered: six answers, then one.
  size_t answers = 0;
  for (size_t at = 0; (at = over_tcp.find("HTTP/1.1 ", at)) != std::string::npos; at += 9) ++answers;
  EXPECT_EQ(answers, 7u);
  // Both refusals were logged on each path, the early one with its reason.
  auto all = sink->records();
  ASSERT_EQ(all.size(), 2 * tcp_log.size());
  ASSERT_EQ(tcp_log.size(), 2u);
  EXPECT_NE(tcp_log[1].find(R"(sebep="zaman damgası penceresi dışında" metot=POST yol=/api/v1/transcode/1)"),
            std::string::npos)
      << tcp_log[1];

  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
  EXPECT_FALSE(server.Shutdown(ctx));
  cancel();
  serving.wait();
}

// Clients without the secret that send a request each and then stay, quiet,
// do not keep a signed client out: each refusal ends its connection, and at
// the cap a connection on its way out makes room at once.
TEST(Transport, QuietUnsignedClientsDoNotKeepSignedOnesOut) {
  constexpr size_t kCap = 16;
  zelvora::testing::TempTree dir;
  auto db = index::testing::OpenMigrated(dir.Path("katalog.db"));
  ASSERT_TRUE(db);
  NowFunc fixed = [] { return WallTime(std::chrono::seconds(kT0)); };
  auto api = New({.DB = db,
                  .Secret = std::string(testing::kSecret),
                  .Version = "1.0.0",
                  .Log = Logger(std::make_shared<testing::CaptureSink>(), LogLevel::Info),
                  .Now = fixed});
  http::ServerOptions opts;
  opts.handler = api->Handler();
  opts.header_check = api->HeaderCheck();
  opts.max_conns = kCap;
  http::Server server(std::move(opts));
  ASSERT_FALSE(server.Listen("127.0.0.1:0"));
  auto serving = std::async(std::launch::async, [&] { return server.Serve(); });

  std::vector<std::unique_ptr<zelvora::testing::RawClient>> quiet;
  for (size_t i = 0; i < kCap; ++i) {
    quiet.push_back(std::make_unique<zelvora::testing::RawClient>(server.Addr()));
    quiet.back()->Send("GET /api/v1/health HTTP/1.1\r\nHost: t\r\n\r\n");
    auto r = quiet.back()->Read();
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.headers["connection"], "close");
  }
  // The server has ended its side of each (it lingers a moment for what the
  // client may still send); the clients keep theirs open.
  for (auto& c : quiet) EXPECT_TRUE(c->ClosedWithin(3s));

  zelvora::testing::RawClient signed_client(server.Addr());
  signed_client.Send(Signed("GET", "/api/v1/health"));
  EXPECT_EQ(signed_client.Read().status, 200);

  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
  EXPECT_FALSE(server.Shutdown(ctx));
  cancel();
  serving.wait();
}

}  // namespace
}  // namespace zelvora::api
