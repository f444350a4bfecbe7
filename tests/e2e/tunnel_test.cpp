// End-to-end: the real zelvora binary with the tunnel enabled, dialling the
// Go test relay; signed requests sent through the relay's front port reach
// the same API as the local listener, in parallel, and the health answer
// shows the agent's state. The token never reaches the log.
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

  // A stop takes the tunnel down within its wait.
  ASSERT_NO_FATAL_FAILURE(z.Stop());
  EXPECT_EQ(z.Find("tünel zamanında kapanmadı"), -1) << z.Log();
  EXPECT_EQ(z.Log().find(kTunnelToken), std::string::npos);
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
