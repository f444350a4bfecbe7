// The handler chain of the API server: recovery, the signature check, the
// router with its method check and the not-found answer.
#include "api/server.h"

#include <gtest/gtest.h>

#include "api/api_testing.h"

namespace zelvora::api {
namespace {

using testing::CaptureSink;
using testing::kSecret;
using testing::MakeRequest;
using testing::SignedRequest;

// Each test gets a fresh server, log and clock and calls the handler directly, without a network.
// Members are initialised in the order they stand in, so sink_ and clock_ must come before
// server_, and server_ before handler_.
class Chain : public ::testing::Test {
 protected:
  // Requests are signed for this time, so it has to follow clock_; a fixed number could fall
  // outside the accepted window once a test moves the clock.
  int64_t Now() const { return std::chrono::duration_cast<std::chrono::seconds>(clock_.time_since_epoch()).count(); }
  http::Response Serve(http::Request r) { return handler_(r); }

  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::chrono::system_clock::time_point clock_{std::chrono::seconds(1'700'000'000)};
  // The .Now function reads clock_ through this at each call, so a test moves the server's time by
  // changing the member.
  std::shared_ptr<Server> server_ =
      New({.Roots = {index::Root{"a", "Arşiv", "/srv/a"}},
           .Secret = std::string(kSecret),
           .Version = "1.0.0",
           .Log = Logger(sink_, LogLevel::Info),
           .Now = [this] { return clock_; }});
  http::Handler handler_ = server_->Handler();
};

TEST_F(Chain, UnsignedRequestsGetTheOne401AndTheReasonIsLogged) {
  // A known path, an unknown one and one not in clean form get the same answer: the signature is
  // checked before the router can give a 404 or a 301.
  for (const std::string target : {"/api/v1/health", "/no/such/path", "//api/v1/health"}) {
    auto w = Serve(MakeRequest("GET", target));
    EXPECT_EQ(w.status, 401) << target;
    EXPECT_EQ(w.body, R"({"error":"unauthorized","message":"Yetkisiz istek."})");
  }
  auto recs = sink_->records();
  ASSERT_EQ(recs.size(), 3u);
  // The reason, here the missing timestamp header, goes to the log, while the body above is the
  // same for each target.
  EXPECT_NE(recs[0].find("level=WARN msg=\"yetkisiz istek\" sebep=\"zaman damgası başlığı yok\" metot=GET "
                         "yol=/api/v1/health uzak_adres=127.0.0.1:50000\n"),
            std::string::npos)
      << recs[0];
}

// A flood of unsigned requests: each answer closes its connection, the
// records carry a cut path, and past a few per interval the rest are only
// counted, in one record when the next interval begins.
TEST_F(Chain, UnsignedFloodIsLoggedInBrief) {
  // One slash and 2^20 letters make 1048577 bytes. The record keeps the slash and 255 letters, 256
  // bytes, and gives the rest as a number: 1048577 - 256 = 1048321.
  const std::string huge = "/" + std::string(1 << 20, 'a');
  for (int i = 0; i < 50; ++i) {
    auto w = Serve(MakeRequest("GET", huge));
    EXPECT_EQ(w.status, 401);
    EXPECT_EQ(w.headers.Get("Connection"), "close");
  }
  auto recs = sink_->records();
  // clock_ stands still during the loop, so the 50 requests share one interval: 20 are written and
  // 30 are counted.
  ASSERT_EQ(recs.size(), 20u);
  for (const auto& r : recs) {
    EXPECT_LT(r.size(), 600u);
    EXPECT_NE(r.find(" yol=\"/" + std::string(255, 'a') + "…(+1048321 bayt)\" "), std::string::npos) << r.substr(0, 400);
  }
  // The next refusal brings out the count ahead of its own record: 20 + 1 + 1 = 22.
  clock_ += std::chrono::seconds(10);
  Serve(MakeRequest("GET", "/api/v1/health"));
  recs = sink_->records();
  ASSERT_EQ(recs.size(), 22u);
  EXPECT_NE(recs[20].find("msg=\"tekrarlanan kayıtlar yazılmadı\" mesaj=\"yetkisiz istek\" sayı=30\n"),
            std::string::npos)
      << recs[20];
  EXPECT_NE(recs[21].find("msg=\"yetkisiz istek\""), std::string::npos) << recs[21];
}

TEST_F(Chain, SignedUnknownPathIs404) {
  auto w = Serve(SignedRequest("GET", "/api/v1/nothing?x=1", Now()));
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "{\"error\":\"not_found\",\"message\":\"Böyle bir uç yok.\"}");
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8");
  // Any method reaches the not-found answer.
  EXPECT_EQ(Serve(SignedRequest("DELETE", "/", Now())).status, 404);
}

TEST_F(Chain, PathsNotInCleanFormAreRedirectedAfterTheSignatureCheck) {
  // Location holds the cleaned path with the query kept. Escapes are decoded before cleaning:
  // %2E%2E becomes "..", which removes the v1 before it, so /api/v1/../v1/health ends as
  // /api/v1/health.
  const std::pair<std::string, std::string> cases[] = {
      {"//api/v1/health", "/api/v1/health"},
      {"/api/v1/./health?x=1", "/api/v1/health?x=1"},
      {"/api/v1/files/../health", "/api/v1/health"},
      {"/api//v1/files/7", "/api/v1/files/7"},
      {"/api/v1/%2E%2E/v1/health", "/api/v1/health"},
  };
  for (const auto& [target, location] : cases) {
    auto w = Serve(SignedRequest("GET", target, Now()));
    EXPECT_EQ(w.status, 301) << target;
    EXPECT_EQ(w.headers.Get("Location"), location) << target;
  }
}

TEST(Router, ExactPatternsOneSegmentValuesAndTheMethodCheck) {
  // The handler given here answers paths that match no pattern. It leaves the body empty, so the
  // 404 rows expect none.
  Router router([](http::Request&) { return http::Response(404); });
  router.Add("/api/v1/files", "GET", [](http::Request&) { return http::Response(200); });
  router.Add("/api/v1/files/{id}", "GET", [](http::Request& r) {
    http::Response w(200);
    // Echoes the value, so the body shows what {id} matched after unescaping.
    w.body = std::string(r.PathValue("id"));
    return w;
  });
  router.Add("/api/v1/transcode/{id}", "POST", [](http::Request&) { return http::Response(202); });

  struct Case {
    std::string method, target;
    int status;
    std::string body, allow;
  };
  // A known path with the wrong method gives 405 and names the right method in Allow; an unknown
  // path gives 404. Methods are compared exactly: "get" is not GET, and a GET pattern does not
  // serve HEAD.
  const Case cases[] = {
      {"GET", "/api/v1/files", 200, "", ""},
      {"GET", "/api/v1/files/42", 200, "42", ""},
      {"GET", "/api/v1/files/a%2Fb", 200, "a/b", ""},  // an escaped slash stays in its segment
      {"GET", "/api/v1/files/", 404, "", ""},          // no empty segment for {id}
      {"GET", "/api/v1/files/1/2", 404, "", ""},
      {"GET", "/api/v1/files/x/", 404, "", ""},
      {"GET", "/api/v1/Files", 404, "", ""},
      {"GET", "/api/v1/transcode/5", 405, "{\"error\":\"bad_request\",\"message\":\"Bu uç yalnızca POST kabul eder.\"}",
       "POST"},
      {"POST", "/api/v1/files/5", 405, "{\"error\":\"bad_request\",\"message\":\"Bu uç yalnızca GET kabul eder.\"}",
       "GET"},
      {"HEAD", "/api/v1/files", 405, "{\"error\":\"bad_request\",\"message\":\"Bu uç yalnızca GET kabul eder.\"}",
       "GET"},
      {"get", "/api/v1/files", 405, "{\"error\":\"bad_request\",\"message\":\"Bu uç yalnızca GET kabul eder.\"}",
       "GET"},
      {"POST", "/api/v1/transcode/5", 202, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    http::Request r = MakeRequest(c.method, c.target);
    auto w = router.Serve(r);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.headers.Get("Allow"), c.allow);
  }
}

TEST(Recovery, AFaultBecomes500AndTheNextRequestIsServed) {
  auto sink = std::make_shared<CaptureSink>();
  Logger log(sink, LogLevel::Info);
  int calls = 0;
  http::Handler next = [&](http::Request& r) -> http::Response {
    ++calls;
    if (r.url.path == "/boom") throw std::runtime_error("nil map");
    // An int is no std::exception, so a handler for that type alone would let this one past
    // recoverFrom.
    if (r.url.path == "/odd") throw 42;
    return http::Response(200);
  };
  http::Request boom = MakeRequest("GET", "/boom");
  auto w = recoverFrom(log, boom, next);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "{\"error\":\"internal\",\"message\":\"Sunucu hatası.\"}");
  http::Request odd = MakeRequest("GET", "/odd");
  EXPECT_EQ(recoverFrom(log, odd, next).status, 500);
  http::Request ok = MakeRequest("GET", "/fine");
  EXPECT_EQ(recoverFrom(log, ok, next).status, 200);
  // All three requests reached next, the last one after two faults.
  EXPECT_EQ(calls, 3);
  auto recs = sink->records();
  // One record for each fault; the request that succeeded adds none.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_NE(recs[0].find("level=ERROR msg=\"istek işlenirken panik\" yol=/boom panik=\"nil map\""),
            std::string::npos)
      << recs[0];
}

TEST(Fail, LogsAndAnswers500) {
  auto sink = std::make_shared<CaptureSink>();
  auto s = New({.Secret = std::string(kSecret), .Version = "1.0.0", .Log = Logger(sink, LogLevel::Info)});
  http::Response w;
  // The cause goes to the log, while the client gets a fixed message without it.
  s->fail(w, MakeRequest("GET", "/api/v1/files"), Error::New("disk I/O error"));
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "{\"error\":\"internal\",\"message\":\"Arşiv indeksine erişilemedi.\"}");
  ASSERT_EQ(sink->records().size(), 1u);
  EXPECT_NE(sink->records()[0].find("level=ERROR msg=\"istek başarısız\" yol=/api/v1/files hata=\"disk I/O error\""),
            std::string::npos);
}

}  // namespace
}  // namespace zelvora::api
