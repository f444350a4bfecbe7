// End-to-end: the real zelvora binary with the tunnel enabled, dialling the
// Go test relay; signed requests sent through the relay's front port get the
// local listener's answers, in parallel, and the health answer shows the
// agent's state. The relay dropping and coming back, and a relay sending
// hostile frames, cost a session each and never the service. The token never
// reaches the log.
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/client.h"
#include "testing/raw_client.h"
#include "testing/relay_process.h"
#include "testing/temp_tree.h"
#include "testing/zelvora_process.h"

namespace zelvora {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::FreePort;
using testing::kServiceSecret;
using testing::RelayProcess;
using testing::UnixNow;
using testing::Zelvora;

constexpr const char* kTunnelToken = "tunel-anahtari-0123456789abcdef";

Result<app::ClientResponse> SendThrough(const RelayProcess& relay, const std::string& target, bool sign = true) {
  app::ClientRequest req;
  req.target = target;
  if (sign) app::SignRequest(req, kServiceSecret, UnixNow());
  app::SendOptions opts;
  opts.timeout = 10s;
  return app::Send(relay.front_addr(), req, opts);
}

TEST(TunnelE2E, ServesTheAPIThroughTheRelay) {
  RelayProcess relay({.mode = "ok", .token = kTunnelToken});
  ASSERT_TRUE(relay.ok());
  testing::TempTree dir;
  Zelvora z(dir, FreePort(),
            fmt::format("tunnel:\n  enabled: true\n  url: \"{}\"\n  token: \"{}\"\n", relay.URL("/agent?k=1"),
                        kTunnelToken));
  ASSERT_NO_FATAL_FAILURE(z.StartAndWaitForScan());
  ASSERT_TRUE(z.WaitForLog("msg=\"tünel kuruldu\" bilesen=tunel-agent relay=test-relay adres=ws://" + relay.ws_addr() +
                           "/agent"))
      << z.Log();
  EXPECT_TRUE(relay.WaitFor("hello ok agent=zelvora version=" ZELVORA_VERSION));
  ASSERT_TRUE(relay.WaitFor("session up"));
  EXPECT_EQ(z.Find("tünel kapalı"), -1);

  // The health answer, through the tunnel, embeds the agent's state.
  auto res = SendThrough(relay, "/api/v1/health");
  ASSERT_TRUE(res.has_value()) << res.error().text();
  ASSERT_EQ(res->status, 200) << res->body;
  json h = json::parse(res->body);
  ASSERT_TRUE(h.contains("tunnel")) << res->body;
  json t = h["tunnel"];
  EXPECT_EQ(t.size(), 4u) << t.dump();
  EXPECT_EQ(t["enabled"], true);
  EXPECT_EQ(t["connected"], true);
  EXPECT_NEAR(t["connected_at"].get<double>(), static_cast<double>(UnixNow()), 60);
  EXPECT_EQ(t["attempts"], 1);
  // The key sits between media and update, as the answer orders them.
  EXPECT_NE(res->body.find("},\"tunnel\":{\"enabled\":true"), std::string::npos) << res->body;

  // The same signature check as on the local listener.
  auto unsigned_res = SendThrough(relay, "/api/v1/health", false);
  ASSERT_TRUE(unsigned_res.has_value());
  EXPECT_EQ(unsigned_res->status, 401);
  EXPECT_EQ(unsigned_res->body, R"({"error":"unauthorized","message":"Yetkisiz istek."})");

  // Many signed requests at once, each on its own stream.
  std::atomic<int> right{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 32; ++i) {
    clients.emplace_back([&, i] {
      auto r = SendThrough(relay, i % 2 ? "/api/v1/files?recursive=1" : "/api/v1/folders");
      if (r && r->status == 200 && json::parse(r->body, nullptr, false).is_object()) ++right;
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(right.load(), 32);

  // Every answer through the tunnel is the local listener's answer.
  for (const char* target : {"/api/v1/folders", "/api/v1/files?recursive=1", "/api/v1/files?q=deniz",
                             "/api/v1/files/999999", "/api/v1/yok"}) {
    SCOPED_TRACE(target);
    auto through = SendThrough(relay, target);
    auto local = z.Get(target);
    ASSERT_TRUE(through.has_value() && local.has_value());
    EXPECT_EQ(through->status, local->status);
    EXPECT_EQ(through->body, local->body);
    EXPECT_EQ(through->headers.Get("Content-Type"), local->headers.Get("Content-Type"));
  }

  // A stop takes the tunnel down within its wait.
  ASSERT_NO_FATAL_FAILURE(z.Stop());
  EXPECT_EQ(z.Find("tünel zamanında kapanmadı"), -1) << z.Log();
  EXPECT_EQ(z.Log().find(kTunnelToken), std::string::npos);
  EXPECT_EQ(z.Log().find(testing::kServiceSecret), std::string::npos);
}

std::string TunnelConfig(const RelayProcess& relay) {
  return fmt::format("tunnel:\n  enabled: true\n  url: \"{}\"\n  token: \"{}\"\n", relay.URL(), kTunnelToken);
}

TEST(TunnelE2E, ReconnectsWithBackOffAfterTheRelayDrops) {
  auto relay = std::make_unique<RelayProcess>(RelayProcess::Options{.mode = "ok", .token = kTunnelToken});
  ASSERT_TRUE(relay->ok());
  const std::string ws_addr = relay->ws_addr();
  testing::TempTree dir;
  Zelvora z(dir, FreePort(), TunnelConfig(*relay));
  ASSERT_NO_FATAL_FAILURE(z.StartAndWaitForScan());
  ASSERT_TRUE(z.WaitForLog("msg=\"tünel kuruldu\"")) << z.Log();

  // The relay vanishes: the session ends, then dials are refused, waiting
  // 1 s, then 2 s (each spread by a fifth).
  relay.reset();
  ASSERT_TRUE(z.WaitForLog("level=WARN msg=\"tünel bağlantısı kurulamadı\" bilesen=tunel-agent sebep=")) << z.Log();
  ASSERT_TRUE(z.WaitForLog("bekleme=2s")) << z.Log();
  auto lines = z.LogLines();
  std::vector<std::string> failures;
  for (const auto& l : lines) {
    if (l.find("tünel bağlantısı kurulamadı") != std::string::npos) failures.push_back(l);
  }
  ASSERT_GE(failures.size(), 2u);
  EXPECT_NE(failures[0].find("bekleme=1s"), std::string::npos) << failures[0];
  EXPECT_NE(failures[1].find("sebep=\"relay'e bağlanılamadı: dial tcp " + ws_addr), std::string::npos) << failures[1];
  EXPECT_NE(failures[1].find("bekleme=2s"), std::string::npos) << failures[1];
  json t = z.GetJSON("/api/v1/health")["tunnel"];
  EXPECT_EQ(t["connected"], false);
  EXPECT_FALSE(t.contains("connected_at")) << t.dump();
  EXPECT_GE(t["attempts"].get<int>(), 2);
  EXPECT_TRUE(t["last_error"].is_string()) << t.dump();

  // It comes back on the same address and the agent finds it again.
  RelayProcess back({.mode = "ok", .token = kTunnelToken, .listen = ws_addr});
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(back.WaitFor("session up", 15s)) << z.Log();
  auto res = SendThrough(back, "/api/v1/health");
  ASSERT_TRUE(res.has_value()) << res.error().text();
  ASSERT_EQ(res->status, 200) << res->body;
  t = json::parse(res->body)["tunnel"];
  EXPECT_EQ(t["connected"], true);
  EXPECT_FALSE(t.contains("last_error")) << t.dump();
  EXPECT_GE(t["attempts"].get<int>(), 3);
  EXPECT_EQ(z.Count("msg=\"tünel kuruldu\""), 2);
  ASSERT_NO_FATAL_FAILURE(z.Stop());
  EXPECT_EQ(z.Log().find(kTunnelToken), std::string::npos);
}

// A relay that sends what no yamux peer may send: each session ends with a
// logged reason (a go-away where the frames were at fault), the service lives
// on and the next session serves again.
TEST(TunnelE2E, HostileFramesEndTheSessionNotTheService) {
  RelayProcess relay({.mode = "hostile", .token = kTunnelToken});
  ASSERT_TRUE(relay.ok());
  testing::TempTree dir;
  Zelvora z(dir, FreePort(), TunnelConfig(relay));
  ASSERT_NO_FATAL_FAILURE(z.StartAndWaitForScan());
  ASSERT_TRUE(relay.WaitFor("session up", 40s)) << z.Log();
  // The relay knows of the session a moment before the service logs it.
  for (int i = 0; i < 250 && z.Count("msg=\"tünel kuruldu\"") < 5; ++i) std::this_thread::sleep_for(20ms);
  struct Case {
    const char* kind;
    const char* sebep;
    const char* bekleme;
    bool goaway;
  } cases[] = {
      {"garbage", "yamux: protocol error: unsupported version 71", "1s", true},
      {"oversize", "websocket: message too big (limit 16777216 bytes)", "2s", false},
      {"window", "yamux: protocol error: receive window of stream 1 exceeded (262145 bytes sent, 262144 allowed)",
       "4s", true},
      {"reuse", "yamux: protocol error: stream id 1 reused", "8s", true},
  };
  std::vector<std::string> failures;
  for (const auto& l : z.LogLines()) {
    if (l.find("msg=\"tünel bağlantısı kurulamadı\"") != std::string::npos) failures.push_back(l);
  }
  ASSERT_EQ(failures.size(), std::size(cases)) << z.Log();
  std::vector<std::string> relay_lines = relay.Lines();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].kind);
    EXPECT_NE(failures[i].find(fmt::format("level=WARN msg=\"tünel bağlantısı kurulamadı\" bilesen=tunel-agent "
                                           "sebep=\"{}\" bekleme={}",
                                           cases[i].sebep, cases[i].bekleme)),
              std::string::npos)
        << failures[i];
    // What the relay saw after its hostile input: a go-away with the
    // protocol-error code, or the connection simply gone.
    auto at = std::find(relay_lines.begin(), relay_lines.end(), std::string("hostile ") + cases[i].kind);
    ASSERT_NE(at, relay_lines.end());
    ASSERT_NE(at + 1, relay_lines.end());
    EXPECT_EQ(*(at + 1) == "goaway code=1", cases[i].goaway) << *(at + 1);
  }
  EXPECT_EQ(z.Count("msg=\"tünel kuruldu\""), 5);

  // The fifth session serves as usual.
  auto res = SendThrough(relay, "/api/v1/health");
  ASSERT_TRUE(res.has_value()) << res.error().text();
  ASSERT_EQ(res->status, 200) << res->body;
  json t = json::parse(res->body)["tunnel"];
  EXPECT_EQ(t["attempts"], 5);
  EXPECT_EQ(t["connected"], true);
  ASSERT_NO_FATAL_FAILURE(z.Stop());
}

TEST(TunnelE2E, ARefusedTokenShowsInTheHealthAnswer) {
  RelayProcess relay({.mode = "ok", .token = "relaydeki-baska-anahtar-0123"});
  ASSERT_TRUE(relay.ok());
  testing::TempTree dir;
  Zelvora z(dir, FreePort(),
            fmt::format("tunnel:\n  enabled: true\n  url: \"{}\"\n  token: \"{}\"\n", relay.URL(), kTunnelToken));
  ASSERT_NO_FATAL_FAILURE(z.StartAndWaitForScan());
  ASSERT_TRUE(z.WaitForLog("level=ERROR msg=\"relay tüneli reddetti")) << z.Log();
  json t = z.GetJSON("/api/v1/health")["tunnel"];
  EXPECT_EQ(t, json::parse(R"({"enabled":true,"connected":false,"attempts":1,)"
                           R"("last_error":"websocket: close 4401: unauthorized","unauthorized":true})"));
  ASSERT_NO_FATAL_FAILURE(z.Stop());
  EXPECT_EQ(z.Log().find(kTunnelToken), std::string::npos);
}

}  // namespace
}  // namespace zelvora
