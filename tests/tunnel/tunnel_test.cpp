// The agent's checks and small rules that need no relay: option checks and
// back-off bounds, the state's JSON, the handshake frames, the redaction of
// errors and URLs, and the context-bound sleep.
#include "tunnel/tunnel.h"

#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "base/context.h"
#include "http/client.h"
#include "testing/log_capture.h"
#include "testing/raw_server.h"
#include "tunnel/websocket.h"
#include "tunnel/agent.h"
#include "tunnel/yamux.h"

namespace zelvora::tunnel {
namespace {

using namespace std::chrono_literals;

TEST(NewAgent, ChecksItsOptions) {
  struct Case {
    std::string url, token, want;
  } cases[] = {
      {"   ", "anahtar", "tünel adresi (tunnel.url) boş"},
      {" wss://relay.example/agent", "anahtar", "tünel adresi ws:// ya da wss:// olmalı: \" wss://relay.example/agent\""},
      {"WSS://relay.example/agent", "anahtar", "tünel adresi ws:// ya da wss:// olmalı: \"WSS://relay.example/agent\""},
      {"https://relay.example/agent", "anahtar", "tünel adresi ws:// ya da wss:// olmalı: \"https://relay.example/agent\""},
      {"wss://relay.example/agent", " \t ", "tünel anahtarı (tunnel.token) boş"},
      {"ws://127.0.0.1:1/agent", "anahtar", ""},
  };
  for (const auto& c : cases) {
    auto a = NewAgent({.URL = c.url, .Token = c.token});
    if (c.want.empty()) {
      EXPECT_TRUE(a.has_value()) << c.url;
    } else {
      ASSERT_FALSE(a.has_value()) << c.url;
      EXPECT_EQ(a.error().text(), c.want);
    }
  }
}

TEST(NewAgent, FixesTheBackOffBounds) {
  struct Case {
    Duration min, max, want_min, want_max;
  } cases[] = {
      {0s, 0s, 1s, 60s},
      {-1s, -1s, 1s, 60s},
      {5s, 3s, 5s, 60s},
      {2min, 0s, 2min, 2min},
      {2s, 10s, 2s, 10s},
  };
  for (const auto& c : cases) {
    auto a = NewAgent({.URL = "ws://relay/agent", .Token = "anahtar", .MinBackoff = c.min, .MaxBackoff = c.max});
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ((*a)->minWait(), c.want_min);
    EXPECT_EQ((*a)->maxWait(), c.want_max);
  }
}

TEST(NewAgent, FixesTheHandshakeAndPingLimits) {
  struct Case {
    Duration handshake, ping, want_handshake, want_ping;
  } cases[] = {
      {0s, 0s, 10s, 15s},
      {-1s, -1s, 10s, 15s},
      {300ms, 200ms, 300ms, 200ms},
  };
  for (const auto& c : cases) {
    auto a = NewAgent(
        {.URL = "ws://relay/agent", .Token = "anahtar", .PingTimeout = c.ping, .HandshakeTimeout = c.handshake});
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ((*a)->handshakeTimeout(), c.want_handshake);
    EXPECT_EQ((*a)->pingTimeout(), c.want_ping);
  }
}

std::string JSON(const AgentState& s) {
  JSONWriter w;
  EncodeJSON(w, s);
  return w.Take();
}

TEST(AgentState, JSONLeavesOutWhatIsEmpty) {
  auto a = NewAgent({.URL = "ws://relay/agent", .Token = "anahtar"});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(JSON((*a)->State()), R"({"enabled":true,"connected":false,"attempts":0})");
  EXPECT_EQ(JSON(AgentState{true, true, 1765789445, 3, "", false}),
            R"({"enabled":true,"connected":true,"connected_at":1765789445,"attempts":3})");
  EXPECT_EQ(JSON(AgentState{true, false, 0, 7, "relay bağlantıyı reddetti (HTTP 401)", true}),
            R"j({"enabled":true,"connected":false,"attempts":7,"last_error":"relay bağlantıyı reddetti (HTTP 401)","unauthorized":true})j");
}

TEST(Frames, HelloIsCompactAndInOrder) {
  auto bytes = EncodeHello(Hello{1, "gizli<&>", "zelvora", "1.0.0"});
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, R"({"protocol":1,"token":"gizli\u003c\u0026\u003e","agent":"zelvora","version":"1.0.0"})");
}

TEST(Frames, HelloAckIgnoresUnknownKeysAndRefusesWrongTypes) {
  HelloAck ack;
  ASSERT_FALSE(DecodeHelloAck(R"({"ok":true,"protocol":1,"relay":"r1","extra":{"a":[1]}})", ack));
  EXPECT_TRUE(ack.OK);
  EXPECT_EQ(ack.Protocol, 1);
  EXPECT_EQ(ack.Relay, "r1");
  EXPECT_EQ(ack.Message, "");
  HelloAck partial;
  ASSERT_FALSE(DecodeHelloAck(R"({"ok":null,"message":"kapalı"})", partial));
  EXPECT_FALSE(partial.OK);
  EXPECT_EQ(partial.Protocol, 0);
  for (const char* bad : {R"({"ok":"yes"})", R"({"protocol":1.5})", R"([1])", "merhaba", ""}) {
    HelloAck out;
    EXPECT_TRUE(DecodeHelloAck(bad, out)) << bad;
  }
}

TEST(SafeErr, CutsAtTokenAndMarksTimeOuts) {
  Error timeout = Error::Wrap("dial tcp 10.0.0.1:443", http::ErrTimeout);
  struct Case {
    Error err;
    std::string want;
  } cases[] = {
      {Error(), ""},
      {Error::New("websocket: close 1000"), "websocket: close 1000"},
      {Error::New("bad token abc123 given"), "bad token=***"},
      {Error::New("tokenless"), "token=***"},
      {timeout, "dial tcp 10.0.0.1:443: i/o timeout (zaman aşımı)"},
      {Error::Wrap("websocket: read", ErrDeadlineExceeded), "websocket: read: context deadline exceeded (zaman aşımı)"},
      {yamux::ErrKeepAliveTimeout, "yamux: keepalive timeout (zaman aşımı)"},
      {Error::Wrap("token sızdı", timeout), "token=*** (zaman aşımı)"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeErr(c.err), c.want) << c.err.text();
}

TEST(RedactURL, DropsQueryAndUserInformation) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"wss://relay.example/agent", "wss://relay.example/agent"},
      {"wss://relay.example/agent?token=abc#x", "wss://relay.example/agent"},
      {"wss://relay.example/agent?next=a@b", "wss://relay.example/agent"},
      {"wss://kim:parola@relay.example/agent?x=1", "wss://***@relay.example/agent"},
      {"relay.example/a@b", "relay.example/a@b"},
      {"a@b://c", "a@b://c"},
      // The user information ends at the last "@" before the path.
      {"wss://kim:pa@ss@relay.example/agent", "wss://***@relay.example/agent"},
      {"wss://relay.example/a@b", "wss://relay.example/a@b"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactURL(c.url), c.want) << c.url;
}

TEST(WebSocketDial, UserInformationTravelsAsTheHandshakesAuthorization) {
  std::mutex mu;
  std::string head;
  testing::RawServer relay([&](testing::RawServer::Conn& c) {
    std::string h;
    if (!c.ReadRequest(&h)) return;
    {
      std::lock_guard lk(mu);
      head = h;
    }
    c.Write("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  boost::asio::io_context ioc;
  auto work = boost::asio::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });
  auto dialed = WebSocket::Dial(Context::Background(), "ws://kim:p%40rola@" + relay.Addr() + "/agent", http::Client(),
                                boost::asio::make_strand(ioc));
  work.reset();
  runner.join();
  EXPECT_EQ(dialed.status, 401) << dialed.err.text();
  std::lock_guard lk(mu);
  // base64("kim:p@rola")
  EXPECT_NE(head.find("\r\nAuthorization: Basic a2ltOnBAcm9sYQ==\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nHost: " + relay.Addr() + "\r\n"), std::string::npos) << head;
}

TEST(SleepCtx, EndsWithTheContext) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  EXPECT_TRUE(sleepCtx(ctx, 0s));
  EXPECT_TRUE(sleepCtx(ctx, 1ms));
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto start = Clock::now();
  EXPECT_FALSE(sleepCtx(ctx, 1h));
  EXPECT_LT(Clock::now() - start, 10s);
  canceller.join();
  EXPECT_FALSE(sleepCtx(ctx, 0s));
  EXPECT_FALSE(sleepCtx(ctx, -1s));
}

TEST(YamuxConfig, HoldsTheSessionSettings) {
  auto sink = std::make_shared<testing::CaptureSink>();
  yamux::Config c = yamuxConfig(Logger(sink, LogLevel::Debug), "agent");
  EXPECT_EQ(c.AcceptBacklog, 256);
  EXPECT_EQ(c.MaxStreams, 1024);
  EXPECT_EQ(c.SessionReceiveBudget, size_t{64} << 20);
  EXPECT_TRUE(c.EnableKeepAlive);
  EXPECT_EQ(c.KeepAliveInterval, 15s);
  EXPECT_EQ(c.ConnectionWriteTimeout, 20s);
  EXPECT_EQ(c.MaxStreamWindowSize, 4194304u);
  EXPECT_EQ(c.StreamOpenTimeout, 75s);
  EXPECT_EQ(c.StreamCloseTimeout, 300s);
  EXPECT_FALSE(yamux::VerifyConfig(c));
  // The multiplexer's own lines: debug records of their own component.
  c.Log("yamux: peer sent go away");
  ASSERT_EQ(sink->records().size(), 1u);
  EXPECT_NE(sink->all().find(R"(level=DEBUG msg="yamux: peer sent go away" bilesen=yamux-agent)"), std::string::npos)
      << sink->all();
}

}  // namespace
}  // namespace zelvora::tunnel
